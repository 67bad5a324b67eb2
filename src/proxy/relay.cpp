#include "proxy/relay.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "http/client.hpp"
#include "platform/tcp_forward.hpp"
#include "proxy/page_headers.hpp"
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
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The head of an upstream answer: status and headers, and the body bytes that came with it.
struct UpstreamHead {
  int status = 0;
  util::HeaderSet headers;
  std::string bodyStart;
};

std::optional<UpstreamHead> parseHead(std::string_view raw, std::size_t headEnd) {
  UpstreamHead head;
  std::string_view text = raw.substr(0, headEnd);
  auto lineEnd = text.find("\r\n");
  std::string_view statusLine = text.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
    return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') return std::nullopt;
    status = status * 10 + (statusLine[i] - '0');
  }
  head.status = status;
  std::size_t pos = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.headers.add(line.substr(0, colon), std::string(util::trimSpace(line.substr(colon + 1))));
  }
  head.bodyStart = std::string(raw.substr(headEnd + 4));
  return head;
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

// The relay's fast path for plain-HTTP sources: one request on a fresh connection, and the body moved from
// the source's socket to the renderer's inside the kernel. Anything it does not handle (redirects, chunked
// or compressed bodies, odd answers) falls back to the HTTP client before a byte reaches the renderer.
util::Result<Fast> relayDirect(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                               const Session& session) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || proxyFromEnvironment())
    return Fast::kFallBack;
  if (parsed->host_type() == boost::urls::host_type::ipv6 ||
      parsed->host_type() == boost::urls::host_type::ipvfuture) {
    return Fast::kFallBack;
  }
  std::string host(parsed->encoded_host());
  int port = parsed->has_port() ? static_cast<int>(parsed->port_number()) : 80;
  if (port == 0) return Fast::kFallBack;
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";
  const std::string method = request.method == "HEAD" ? "HEAD" : "GET";

  std::string head =
      method + " " + target + " HTTP/1.1\r\nHost: " + std::string(parsed->encoded_host_and_port()) + "\r\n";
  for (const auto& [name, values] : requestHeaders(request, session, url)) {
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) return Fast::kFallBack;
      head += name + ": " + v + "\r\n";
    }
  }
  head += "Accept: */*\r\nConnection: close\r\n\r\n";

  auto stop = request.context.stopToken();
  auto conn = platform::TcpConnection::connect(host, port, stop);
  if (!conn) return Fast::kFallBack;  // the client reports connection failures with its own texts
  // The renderer leaving (or the server closing) ends the upstream transfer at once.
  std::stop_callback abandon(stop, [&conn] { conn->shutdown(); });
  if (!conn->sendAll(head, stop)) return Fast::kFallBack;
  std::string raw;
  std::size_t headEnd = std::string::npos;
  char buffer[16384];
  while (headEnd == std::string::npos) {
    auto n = conn->receive(buffer, sizeof buffer, stop);
    if (!n || *n == 0 || raw.size() > (64u << 10)) return Fast::kFallBack;
    raw.append(buffer, *n);
    headEnd = raw.find("\r\n\r\n");
  }
  auto answer = parseHead(raw, headEnd);
  if (!answer || answer->status < 200 || (answer->status >= 300 && answer->status < 400) ||
      answer->headers.has("Transfer-Encoding") || answer->headers.has("Content-Encoding")) {
    return Fast::kFallBack;
  }
  std::int64_t length = -1;
  if (std::string cl = answer->headers.get("Content-Length"); !cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || end != cl.data() + cl.size() || length < 0) return Fast::kFallBack;
  }

  if (auto s = answerHeaders(response, answer->headers, answer->status, url); !s)
    return util::fail(s.error());
  if (method == "HEAD" || length == 0) return Fast::kDone;

  std::int64_t remaining = length;
  if (!answer->bodyStart.empty()) {
    std::string_view first = answer->bodyStart;
    if (length >= 0 && static_cast<std::int64_t>(first.size()) > length) first = first.substr(0, length);
    if (auto s = response.write(first); !s) return util::fail(s.error());
    if (length >= 0) remaining -= static_cast<std::int64_t>(first.size());
  }
  std::intptr_t client = response.rawBodySocket();
  if (client < 0) {
    // No length: the body goes through write() (and the server's chunking) until the source ends.
    for (;;) {
      auto n = conn->receive(buffer, sizeof buffer, stop);
      if (!n) return util::fail(n.error());
      if (*n == 0) return Fast::kDone;
      if (auto s = response.write(std::string_view(buffer, *n)); !s) return util::fail(s.error());
    }
  }
  if (remaining <= 0) return Fast::kDone;
  auto moved = platform::forwardSocket(conn->handle(), client, remaining, stop);
  if (!moved) {
    if (request.context.done()) return util::fail(request.context.err().error());
    return util::fail(moved.error());
  }
  response.countBody(moved->moved);
  if (moved->moved < remaining)
    return util::fail(util::Error::ofKind(util::ErrorKind::kUnexpectedEnd, "unexpected EOF"));
  return Fast::kDone;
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
