// Session and Stream: one cast's state in the media proxy, and what the host is told about it.
//
// Every cast becomes a session keyed by a random token; the stream URL handed to the renderer names a route
// (routes.hpp) and the token. The route handlers read the session; the server (server.hpp) owns the table.
//
// Thread safety: the fields written before the session enters the table are read-only afterwards. The
// seek state is guarded by controlMutex, CreatedAt by the server's mutex, the subtitle path and the live
// content type by the session's own small mutex (through their accessors).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "http/stall.hpp"
#include "model/delivery_plan.hpp"
#include "model/media.hpp"
#include "proxy/capture_buffer.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::proxy {

using util::Json;

struct Stream {
  std::string Token;
  std::string URL;
  std::string ContentType;
  std::string Warning;    // omitted when empty
  std::string UploadURL;  // omitted when empty
  double Duration = 0;    // omitted when 0
  // How the media is delivered (not part of the JSON form).
  model::DeliveryPlan Plan;
};
Json toJson(const Stream& stream);

struct Session {
  // Written before the session enters the table, read-only afterwards.
  std::string Token;
  model::Media Media;
  model::DeliveryPlan Plan;
  util::HeaderSet Headers;
  std::string TranscodeInputURL;
  // The uploaded recording of a tab capture session; null for every other session. Closed by close().
  std::shared_ptr<CaptureBuffer> Capture;
  // Key of the signatures on the addresses this session hands out through the "hls" route.
  std::string signingKey;
  // The host names (lower case) of the addresses the extension gave: the page's Cookie and Authorization go
  // to these hosts only, never to another host a playlist or a redirect names.
  std::set<std::string> credentialHosts;
  // "http://127.0.0.1:<port>": FFmpeg reads its network inputs through the proxy on loopback, so every
  // request it makes gets the proxy's header rules.
  std::string loopbackBase;
  // The longest silence of a source (Server::Options::stallTimeout): for the requests the proxy sends to it
  // and for FFmpeg reading it.
  util::Clock::duration stallTimeout = http::kStallTimeout;

  // FFmpeg processes running for this session's live routes.
  std::atomic<int> liveStreams{0};

  // Cancelled by close(): every request the session is serving ends soon after (the router gives it
  // kSessionEndGrace), even one whose renderer has stopped reading (its FFmpeg killed, its connection
  // closed).
  const util::Context ended = util::Context::background().withCancel();

  // Guarded by the server's mutex.
  util::Clock::time_point CreatedAt;

  // Guarded by controlMutex.
  mutable std::mutex controlMutex;
  util::Clock::time_point StartedAt;
  double requestedPosition = 0;
  bool hasRequestedPosition = false;

  // True when the session answers on `route`.
  bool servesRoute(std::string_view route) const { return Plan.routes.contains(route); }

  // The Content-Type a live route announces for this session's stream: "video/mp2t" unless the host found
  // that the renderer wants another name for MPEG-TS ("video/mpeg"). Safe to call from request threads.
  std::string liveContentType() const;
  void setLiveContentType(std::string type);

  // The subtitle file's path, or "" (cleared by close). Safe to call from request threads.
  std::string subtitlePath() const;
  void setSubtitlePath(std::string path);
  // Releases what the session holds: closes the capture buffer (its encoders drain it and end, uploads fail)
  // and deletes the subtitle file. Idempotent.
  void close();

 private:
  mutable std::mutex mutex_;  // guards subtitlePath_ and liveContentType_
  std::string subtitlePath_;
  std::string liveContentType_ = "video/mp2t";
};

// An absolute http(s) URL with a host, in its normalised text form; "INVALID_URL" "视频地址无效" otherwise.
util::Result<std::string> parseHTTPURL(std::string_view text);
// The lower-case host name of an absolute URL, or "" when it has none.
std::string urlHost(std::string_view url);
// True when the page's credentials may be sent to `url`: its host is one the extension gave for the session.
bool mayCarryCredentials(const Session& session, std::string_view url);
// The address FFmpeg reads `url` at: the session's signed "hls" route on the loopback address.
std::string loopbackInput(const Session& session, std::string_view url);

}  // namespace marrowlight::proxy
