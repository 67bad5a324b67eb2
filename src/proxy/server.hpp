// Server: the media proxy from which renderers fetch, with its table of sessions.
//
// Every cast becomes a session keyed by a random token; the stream URL handed to the renderer names a route
// and the token. The server listens only from the first session on (port 38571, "MARROWLIGHT_PORT", or a port
// the system picks when that one is taken) and keeps listening until Close. Sessions expire 4 hours after
// their last request; expiry is checked when a new session is registered.
//
// Thread safety: every public member may be called from any thread. `mutex_` guards the session table, the
// HTTP server, the port and every session's CreatedAt. A session's seek state is guarded by its own
// controlMutex, which is never taken while the server's lock is held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ffmpeg/detect.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "proxy/http_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::proxy {

using util::Json;

inline constexpr int kDefaultPort = 38571;
inline constexpr auto kSessionLifetime = std::chrono::seconds(14400);

struct Stream {
  std::string Token;
  std::string URL;
  std::string ContentType;
  std::string Warning;    // omitted when empty
  std::string UploadURL;  // omitted when empty
  double Duration = 0;    // omitted when 0
};
Json toJson(const Stream& stream);

struct Session {
  // Written before the session enters the table, read-only afterwards.
  std::string Token;
  model::Media Media;
  util::HeaderSet Headers;
  std::string TranscodeInputURL;
  // Key of the signatures on the addresses this session hands out through the "hls" route.
  std::string signingKey;
  // The host names (lower case) of the addresses the extension gave: the page's Cookie and Authorization go
  // to these hosts only, never to another host a playlist or a redirect names.
  std::set<std::string> credentialHosts;
  // The routes this session answers on; every other route is "404 page not found" for it.
  std::set<std::string, std::less<>> routes;
  // "http://127.0.0.1:<port>": FFmpeg reads its network inputs through the proxy on loopback, so every
  // request it makes gets the proxy's header rules.
  std::string loopbackBase;

  // FFmpeg processes running for this session's live routes.
  std::atomic<int> liveStreams{0};

  // Guarded by the server's mutex.
  util::Clock::time_point CreatedAt;

  // Guarded by controlMutex.
  mutable std::mutex controlMutex;
  util::Clock::time_point StartedAt;
  double requestedPosition = 0;
  bool hasRequestedPosition = false;

  // The Content-Type a live route announces for this session's stream: "video/mp2t" unless the host found
  // that the renderer wants another name for MPEG-TS ("video/mpeg"). Safe to call from request threads.
  std::string liveContentType() const;
  void setLiveContentType(std::string type);

  // The subtitle file's path, or "" (cleared by close). Safe to call from request threads.
  std::string subtitlePath() const;
  void setSubtitlePath(std::string path);
  // Releases what the session holds (deletes the subtitle file). Idempotent.
  void close();

 private:
  mutable std::mutex mutex_;  // guards the two fields below
  std::string subtitlePath_;
  std::string liveContentType_ = "video/mp2t";
};

class Server {
 public:
  struct Options {
    std::string bindAddress = "0.0.0.0";
    // FFmpeg detection; replaceable so tests can run without one.
    std::function<ffmpeg::Info()> detectFFmpeg = [] { return ffmpeg::Detect(); };
    // The clock of session expiry and seek windows.
    std::function<util::Clock::time_point()> now = [] { return util::Clock::now(); };
    HttpServerOptions http{};
  };

  static std::unique_ptr<Server> New() { return New(Options{}); }
  static std::unique_ptr<Server> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening when not yet listening.
  util::Status Start();
  // Stops listening, closes every connection and every session. A later Start listens again.
  void Close();

  util::Result<Stream> CreateSession(const model::Media& media, const model::Device& device);
  // Closes and forgets a session; an unknown token is ignored.
  void RemoveSession(const std::string& token);
  // Resets a session's seek state before the host restarts its stream ("INVALID_SESSION" when unknown).
  util::Status PrepareStreamRestart(const std::string& token);
  // Makes the session's live routes announce `type` as their Content-Type (HEAD and GET alike), for a
  // renderer that judges the stream by it ("INVALID_SESSION" when unknown).
  util::Status SetStreamContentType(const std::string& token, const std::string& type);
  // Hands out a seek the renderer made, at most once. {false, 0} when none waits or the session is unknown.
  std::pair<bool, double> ConsumeRequestedSeek(const std::string& token);

  // The HTTP handler: routes a renderer's request.
  void ServeHTTP(HttpRequest& request, ResponseWriter& response);

  int port() const;
  bool listening() const;
  std::size_t sessionCount() const;
  // The session of `token` (no refresh of its expiry), or nullptr.
  std::shared_ptr<Session> findSession(const std::string& token) const;
  util::Clock::time_point now() const { return options_.now(); }

 private:
  explicit Server(Options options);
  // REQUIRES: mutex_ held for writing
  void cleanupLocked();
  // Looks the token up and refreshes the session's expiry clock.
  std::shared_ptr<Session> touchSession(const std::string& token);
  void serveHTTP(HttpRequest& request, ResponseWriter& response);

  Options options_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::unique_ptr<HttpServer> httpServer_;
  int port_ = 0;
};

// The checks on a media record before a session is made.
util::Status validateMedia(const model::Media& media);
// An absolute http(s) URL with a host, in its normalised text form; "INVALID_URL" "视频地址无效" otherwise.
util::Result<std::string> parseHTTPURL(std::string_view text);
// The lower-case host name of an absolute URL, or "" when it has none.
std::string urlHost(std::string_view url);
// True when the page's credentials may be sent to `url`: its host is one the extension gave for the session.
bool mayCarryCredentials(const Session& session, std::string_view url);
// The address FFmpeg reads `url` at: the session's signed "hls" route on the loopback address.
std::string loopbackInput(const Session& session, std::string_view url);
// 24 random bytes in unpadded URL-safe Base64 (32 characters).
util::Result<std::string> randomToken();
// The local IPv4 address facing the renderer at `address`.
std::string localAddressFor(const std::string& address);

}  // namespace marrowlight::proxy
