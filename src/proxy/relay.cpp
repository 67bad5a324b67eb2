#include "proxy/relay.hpp"

#include <boost/url/parse.hpp>
#include <optional>

#include "http/client.hpp"
#include "platform/system.hpp"
#include "platform/tcp_forward.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/wire.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

util::HeaderSet requestHeaders(const HttpRequest& request, const Session& session, std::string_view url) {
  util::HeaderSet headers = session.Headers;  // a copy: the session's set is never changed
  if (!mayCarryCredentials(session, url)) {
    for (const char* name : {"Cookie", "Authorization"}) headers.remove(name);
  }
  std::string range = request.headers.get("Range");
  if (!range.empty()) headers.set("Range", range);
  return headers;
}

namespace {

constexpr const char* kCopiedHeaders[] = {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges",
                                          "ETag",         "Last-Modified",  "Cache-Control"};

bool proxyFromEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    auto value = platform::environmentValue(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

// Answers the renderer with the source's status and the headers that pass: the seven copied ones, and a
// content type guessed from the address when the source gave none.
util::Status answerHeaders(ResponseWriter& response, const util::HeaderSet& upstream, int status,
                           const std::string& url) {
  for (const char* name : kCopiedHeaders) {
    std::string value = upstream.get(name);
    if (!value.empty()) response.headers().set(name, value);
  }
  if (response.headers().get("Content-Type").empty())
    response.headers().set("Content-Type", contentType(url));
  return response.writeHeader(status);
}

enum class Fast { kDone, kFallBack };

// Where the fast path connects and what it asks for.
struct DirectOrigin {
  std::string host;  // a name or an IPv4 address
  int port = 80;
  std::string hostAndPort;  // as the address spells it, for the Host header
  std::string target;       // origin-form
};

// The origin of a plain-HTTP address the fast path can reach on its own; nullopt for other schemes, IPv6
// hosts, port 0, and whenever the environment names an HTTP proxy (the client honours it).
std::optional<DirectOrigin> directOrigin(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || proxyFromEnvironment())
    return std::nullopt;
  if (parsed->host_type() == boost::urls::host_type::ipv6 ||
      parsed->host_type() == boost::urls::host_type::ipvfuture) {
    return std::nullopt;
  }
  DirectOrigin origin;
  origin.host = std::string(parsed->encoded_host());
  origin.port = parsed->has_port() ? static_cast<int>(parsed->port_number()) : 80;
  if (origin.port == 0) return std::nullopt;
  origin.hostAndPort = std::string(parsed->encoded_host_and_port());
  origin.target = std::string(parsed->encoded_target());
  if (origin.target.empty()) origin.target = "/";
  return origin;
}

// An answer the fast path relays as it is: a final, non-redirect status and a body that is neither
// transfer-coded nor compressed.
bool relayable(const wire::ResponseHead& answer) {
  if (answer.status < 200 || (answer.status >= 300 && answer.status < 400)) return false;
  return !answer.headers.has("Transfer-Encoding") && !answer.headers.has("Content-Encoding");
}

// A body without a length goes through write() (and the server's chunking) until the source ends.
util::Result<Fast> copyBody(ResponseWriter& response, platform::TcpConnection& source, std::stop_token stop) {
  char buffer[16384];
  for (;;) {
    auto n = source.receive(buffer, sizeof buffer, stop);
    if (!n) return util::fail(n.error());
    if (*n == 0) return Fast::kDone;
    if (auto s = response.write(std::string_view(buffer, *n)); !s) return util::fail(s.error());
  }
}

// Moves the answer's body to the renderer once its head has gone out: the bytes that came with the head
// through write(), the rest inside the kernel when the server hands out its socket.
util::Result<Fast> relayBody(ResponseWriter& response, const HttpRequest& request,
                             platform::TcpConnection& source, const wire::ResponseHead& answer) {
  const std::int64_t length = answer.contentLength;
  std::int64_t remaining = length;
  if (!answer.bodyStart.empty()) {
    std::string_view first = answer.bodyStart;
    if (length >= 0 && static_cast<std::int64_t>(first.size()) > length) first = first.substr(0, length);
    if (auto s = response.write(first); !s) return util::fail(s.error());
    if (length >= 0) remaining -= static_cast<std::int64_t>(first.size());
  }
  auto stop = request.context.stopToken();
  std::intptr_t client = response.rawBodySocket();
  if (client < 0) return copyBody(response, source, stop);
  if (remaining <= 0) return Fast::kDone;
  auto moved = platform::forwardSocket(source.handle(), client, remaining, stop);
  if (!moved) {
    if (request.context.done()) return util::fail(request.context.err().error());
    return util::fail(moved.error());
  }
  response.countBody(moved->moved);
  if (moved->moved < remaining)
    return util::fail(util::Error::ofKind(util::ErrorKind::kUnexpectedEnd, "unexpected EOF"));
  return Fast::kDone;
}

// The relay's fast path for plain-HTTP sources: one request on a fresh connection, and the body moved from
// the source's socket to the renderer's inside the kernel. Anything it does not handle (redirects, chunked
// or compressed bodies, odd answers) falls back to the HTTP client before a byte reaches the renderer.
// Unlike the client, it has no stall limit: a source that goes silent holds it until the renderer leaves (the
// kernel's forwarding cannot tell a silent source from a renderer that stopped reading). FFmpeg, which reads
// its inputs through here, has its own limit ("-rw_timeout").
util::Result<Fast> relayDirect(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                               const Session& session) {
  auto origin = directOrigin(url);
  if (!origin) return Fast::kFallBack;
  const std::string method = request.method == "HEAD" ? "HEAD" : "GET";
  auto head =
      wire::requestHead(method, origin->target, origin->hostAndPort, requestHeaders(request, session, url));
  if (!head) return Fast::kFallBack;

  auto stop = request.context.stopToken();
  auto conn = platform::TcpConnection::connect(origin->host, origin->port, stop);
  if (!conn) return Fast::kFallBack;  // the client reports connection failures with its own texts
  // The renderer leaving (or the server closing) ends the upstream transfer at once.
  std::stop_callback abandon(stop, [&conn] { conn->shutdown(); });
  if (!conn->sendAll(*head, stop)) return Fast::kFallBack;
  auto answer = wire::readResponseHead(*conn, stop);
  if (!answer || !relayable(*answer)) return Fast::kFallBack;

  if (auto s = answerHeaders(response, answer->headers, answer->status, url); !s)
    return util::fail(s.error());
  if (method == "HEAD" || answer->contentLength == 0) return Fast::kDone;
  return relayBody(response, request, *conn, *answer);
}

}  // namespace

util::Status proxyUpstream(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                           const Session& session) {
  auto checked = parseHTTPURL(url);
  if (!checked) return util::fail(checked.error());
  auto fast = relayDirect(response, request, *checked, session);
  if (!fast) return util::fail(fast.error());
  if (*fast == Fast::kDone) return {};
  http::Request upstream;
  upstream.method = request.method == "HEAD" ? "HEAD" : "GET";
  upstream.url = *checked;
  upstream.headers = requestHeaders(request, session, *checked);
  // A renderer that stops reading pauses this transfer, which does not count as the source's silence.
  upstream.stallTimeout = session.stallTimeout;

  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& r) {
    return answerHeaders(response, r.headers, r.status, url);
  };
  handler.onData = [&](std::string_view chunk) { return response.write(chunk); };
  auto result = http::stream(request.context, upstream, handler);
  if (!result) return util::fail(result.error());
  return {};
}

bool isReceiverDisconnect(const util::Error* error) {
  if (error == nullptr) return false;
  std::string text = util::toLower(error->text());
  for (const char* marker : {"broken pipe", "connection reset", "connection aborted", "forcibly closed",
                             "use of closed network connection"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace marrowlight::proxy
