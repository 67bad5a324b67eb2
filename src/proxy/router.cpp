// The router: a renderer's request to its session's route handler.
#include <charconv>
#include <functional>
#include <mutex>
#include <optional>

#include "proxy/capture.hpp"
#include "proxy/hls.hpp"
#include "proxy/relay.hpp"
#include "proxy/routes.hpp"
#include "proxy/seek.hpp"
#include "proxy/server.hpp"
#include "proxy/transcode.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::proxy {

bool isLiveRoute(std::string_view name) {
  return name == route::kTranscode || name == route::kMediaTranscode || name == route::kHLSTranscode ||
         name == route::kSegmentsTranscode || name == route::kCapture;
}

namespace {

// The "hls" route fetches a playlist for an address containing ".m3u8", and for the session's own address
// whatever it looks like when the plan says it holds a playlist (FFmpeg reads that one through the proxy);
// anything else is relayed.
bool isPlaylistTarget(const Session& session, const std::string& target) {
  if (target == session.Media.URL && session.Plan.source == model::SourceShape::kPlaylist) return true;
  if (target == session.Media.URL && session.Plan.source == model::SourceShape::kFile) return false;
  return util::toLower(target).find(".m3u8") != std::string::npos;
}

// "/hls/<token>/<file name>?u=<Base64 of the address>&s=<signature>" (or, as older playlists wrote it,
// without the file name): only addresses this proxy signed for the session are fetched. The file name is for
// the renderer's eyes alone (its FFmpeg judges a segment by the extension) and is never read here.
util::Status serveHLSRoute(ResponseWriter& response, const HttpRequest& request, const Session& session) {
  auto target = util::base64UrlDecode(util::queryValue(request.rawQuery, "u").value_or(""));
  if (!target) return util::fail(target.error());
  if (!verifyTarget(session, *target, util::queryValue(request.rawQuery, "s").value_or(""))) {
    return util::fail(util::Error::app("INVALID_URL", "视频地址无效"));
  }
  if (isPlaylistTarget(session, *target)) return proxyPlaylist(response, request, *target, session);
  return proxyUpstream(response, request, *target, session);
}

// "/segments/<token>/playlist.m3u8" is the generated playlist; "/segments/<token>/<index>" (an optional "+"
// in front) relays that segment, whatever follows the index ("/<index>/<file name>" as the generated
// playlist writes it).
util::Status serveSegmentsRoute(ResponseWriter& response, const HttpRequest& request, const Session& session,
                                const std::vector<std::string_view>& parts) {
  if (parts.size() < 3) return util::fail("missing segment path");
  if (parts[2] == kSegmentPlaylistName) return serveSegmentPlaylist(response, session);
  std::string_view text = parts[2];
  if (text.starts_with('+')) text.remove_prefix(1);
  long long index = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  const auto& segments = session.Media.Segments;
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || index < 0 ||
      static_cast<std::size_t>(index) >= segments.size()) {
    return util::fail("segment not found");
  }
  return proxyUpstream(response, request, segments[static_cast<std::size_t>(index)].URL, session);
}

// Cancels the request kSessionEndGrace after its session has ended (nothing when the request ends first).
class SessionEndWatch {
 public:
  SessionEndWatch(const Session& session, const HttpRequest& request)
      : request_(request), ended_(session.ended.stopToken(), [this] { startGrace(); }) {}
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  void startGrace() {
    std::lock_guard lock(mutex_);
    grace_ = request_.context.withTimeout(kSessionEndGrace);
    cancel_.emplace(grace_.stopToken(), [this] { request_.context.cancel(); });
  }

  const HttpRequest& request_;
  std::mutex mutex_;
  util::Context grace_;
  std::optional<std::stop_callback<std::function<void()>>> cancel_;  // after grace_: destroyed first
  std::stop_callback<std::function<void()>> ended_;                  // last: destroyed first of all
};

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
  const std::string_view name = parts[0];
  auto session = touchSession(std::string(parts[1]));
  if (!session) return writeTextError(response, 404, "Marrowlight session expired");
  // A session that ends (stop, a new cast, expiry) takes the requests it is serving with it: a stream gets
  // kSessionEndGrace to finish what it has (a capture's encoder drains the closed buffer), then its request
  // is cancelled, which ends it even when the renderer has stopped reading.
  SessionEndWatch ending(*session, request);
  response.headers().set("contentFeatures.dlna.org",
                         isLiveRoute(name) ? kLiveContentFeatures : kDirectContentFeatures);
  // A token opens only the routes of its plan: a relay session never starts FFmpeg, and so on. The capture
  // routes turn away another session's token themselves (an upload with 405).
  const bool captureRoute = name == route::kCapture || name == route::kCaptureUpload;
  if (!captureRoute && !session->servesRoute(name))
    return writeTextError(response, 404, "404 page not found");

  util::Status result;
  if (name == route::kStream) {
    result = proxyUpstream(response, request, session->Media.URL, *session);
  } else if (name == route::kHLS) {
    result = serveHLSRoute(response, request, *session);
  } else if (name == route::kSegments) {
    result = serveSegmentsRoute(response, request, *session, parts);
  } else if (name == route::kTranscode) {
    result = transcode(response, request, *session, options_.detectFFmpeg());
  } else if (name == route::kMediaTranscode || name == route::kHLSTranscode) {
    result = transcodeURL(response, request, *session, loopbackInput(*session, session->Media.URL),
                          options_.detectFFmpeg());
  } else if (name == route::kSegmentsTranscode) {
    result = transcodeURL(response, request, *session, session->TranscodeInputURL, options_.detectFFmpeg());
  } else if (name == route::kCapture) {
    result = transcodeCapture(response, request, *session, options_.detectFFmpeg());
  } else if (name == route::kCaptureUpload) {
    result = serveCaptureUpload(response, request, *session);
  } else {
    return writeTextError(response, 404, "404 page not found");
  }
  if (!result && !response.headerWritten()) {
    writeTextError(response, 502, "Marrowlight proxy error: " + result.error().text());
  }
}

}  // namespace marrowlight::proxy
