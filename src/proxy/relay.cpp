#include "proxy/relay.hpp"

#include "http/client.hpp"
#include "proxy/page_headers.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

util::HeaderSet requestHeaders(const HttpRequest& request, const Session& session) {
  util::HeaderSet headers = session.Headers;  // a copy: the session's set is never changed
  std::string range = request.headers.get("Range");
  if (!range.empty()) headers.set("Range", range);
  return headers;
}

util::Status proxyUpstream(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                           const Session& session) {
  auto checked = parseHTTPURL(url);
  if (!checked) return util::fail(checked.error());
  http::Request upstream;
  upstream.method = request.method == "HEAD" ? "HEAD" : "GET";
  upstream.url = *checked;
  upstream.headers = requestHeaders(request, session);

  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& r) -> util::Status {
    static const char* const kCopied[] = {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges",
                                          "ETag", "Last-Modified", "Cache-Control"};
    for (const char* name : kCopied) {
      std::string value = r.headers.get(name);
      if (!value.empty()) response.headers().set(name, value);
    }
    if (response.headers().get("Content-Type").empty()) response.headers().set("Content-Type", contentType(url));
    return response.writeHeader(r.status);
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
