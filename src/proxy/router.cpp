#include <charconv>

#include "proxy/hls.hpp"
#include "proxy/relay.hpp"
#include "proxy/seek.hpp"
#include "proxy/server.hpp"
#include "proxy/transcode.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

namespace {

bool isLiveRoute(std::string_view route) {
  return route == "transcode" || route == "media-transcode" || route == "hls-transcode" ||
         route == "segments-transcode" || route == "capture";
}

// The "hls" route fetches a playlist for an address containing ".m3u8", and for the session's own HLS address
// whatever it looks like (FFmpeg reads that one through the proxy); anything else is relayed.
bool isPlaylistTarget(const Session& session, const std::string& target) {
  if (target == session.Media.URL && (session.Media.Kind == "hls" || session.Media.Kind == "hls-transcode")) {
    return true;
  }
  if (target == session.Media.URL && session.Media.Kind == "progressive") return false;
  return util::toLower(target).find(".m3u8") != std::string::npos;
}

}  // namespace

void Server::ServeHTTP(HttpRequest& request, ResponseWriter& response) {
  serveHTTP(request, response);
}

void Server::serveHTTP(HttpRequest& request, ResponseWriter& response) {
  response.headers().set("Server", "Marrowlight/0.2");
  response.headers().set("Connection", "keep-alive");
  response.headers().set("transferMode.dlna.org", "Streaming");

  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  auto parts = util::split(path, '/');
  if (parts.size() < 2) return writeTextError(response, 404, "404 page not found");
  std::string route(parts[0]);
  auto session = touchSession(std::string(parts[1]));
  if (!session) return writeTextError(response, 404, "Marrowlight session expired");
  response.headers().set("contentFeatures.dlna.org",
                         isLiveRoute(route) ? kLiveContentFeatures : kDirectContentFeatures);
  // A token opens only its own kind's routes: a relay session never starts FFmpeg, and so on.
  if (!session->routes.contains(route)) return writeTextError(response, 404, "404 page not found");

  util::Status result;
  if (route == "stream") {
    result = proxyUpstream(response, request, session->Media.URL, *session);
  } else if (route == "hls") {
    std::string encoded = queryValue(request.rawQuery, "u").value_or("");
    auto target = util::base64UrlDecode(encoded);
    if (!target) {
      result = util::fail(target.error());
    } else if (!verifyTarget(*session, *target, queryValue(request.rawQuery, "s").value_or(""))) {
      // Only addresses this proxy issued for the session are fetched.
      result = util::fail(util::Error::app("INVALID_URL", "视频地址无效"));
    } else if (isPlaylistTarget(*session, *target)) {
      result = proxyPlaylist(response, request, *target, *session);
    } else {
      result = proxyUpstream(response, request, *target, *session);
    }
  } else if (route == "segments") {
    if (parts.size() < 3) {
      result = util::fail("missing segment path");
    } else if (parts[2] == "playlist.m3u8") {
      result = serveSegmentPlaylist(response, *session);
    } else {
      std::string_view text = parts[2];
      if (text.starts_with('+')) text.remove_prefix(1);
      long long index = -1;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
      const auto& segments = session->Media.Segments;
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || index < 0 ||
          static_cast<std::size_t>(index) >= segments.size()) {
        result = util::fail("segment not found");
      } else {
        result = proxyUpstream(response, request, segments[static_cast<std::size_t>(index)].URL, *session);
      }
    }
  } else if (route == "transcode") {
    result = transcode(response, request, *session, options_.detectFFmpeg());
  } else if (route == "media-transcode" || route == "hls-transcode") {
    result = transcodeURL(response, request, *session, loopbackInput(*session, session->Media.URL),
                          options_.detectFFmpeg());
  } else if (route == "segments-transcode") {
    result = transcodeURL(response, request, *session, session->TranscodeInputURL, options_.detectFFmpeg());
  } else {
    // Tab capture routes arrive with the capture sessions; until then they are not found.
    return writeTextError(response, 404, "404 page not found");
  }
  if (!result && !response.headerWritten()) {
    writeTextError(response, 502, "Marrowlight proxy error: " + result.error().text());
  }
}

}  // namespace marrowlight::proxy
