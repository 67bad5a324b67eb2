// Server: the media proxy from which renderers fetch, with its table of sessions.
//
// Every cast becomes a session (session.hpp) keyed by a random token, with the delivery plan of its media
// (delivery_plan.hpp); the stream URL handed to the renderer names a route (routes.hpp) and the token. The
// server listens only from the first session on (port 38571, "MARROWLIGHT_PORT", or a port
// the system picks when that one is taken) and keeps listening until Close. Sessions expire 4 hours after
// their last request; expiry is checked when a new session is registered.
//
// Thread safety: every public member may be called from any thread. `mutex_` guards the session table, the
// HTTP server, the port and every session's CreatedAt. A session's seek state is guarded by its own
// controlMutex, which is never taken while the server's lock is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ffmpeg/detect.hpp"
#include "http/stall.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "proxy/http_server.hpp"
#include "proxy/session.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::proxy {

inline constexpr int kDefaultPort = 38571;
inline constexpr auto kSessionLifetime = std::chrono::seconds(14400);
// How long a request of an ended session may go on before it is cancelled.
inline constexpr auto kSessionEndGrace = std::chrono::seconds(3);

class Server {
 public:
  struct Options {
    std::string bindAddress = "0.0.0.0";
    // FFmpeg detection; replaceable so tests can run without one.
    std::function<ffmpeg::Info()> detectFFmpeg = [] { return ffmpeg::Detect(); };
    // The clock of session expiry and seek windows.
    std::function<util::Clock::time_point()> now = [] { return util::Clock::now(); };
    HttpServerOptions http{};
    // The longest silence of a source before the stream that reads it gives up: the relay's upstream
    // requests and FFmpeg's network inputs ("-rw_timeout") alike. Zero or less: no limit.
    util::Clock::duration stallTimeout = http::kStallTimeout;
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
  // A tab capture session (capture.hpp): the stream for the renderer on the address facing `device`, the
  // upload address on 127.0.0.1. "FFMPEG_REQUIRED" without FFmpeg (before anything listens).
  util::Result<Stream> CreateCaptureSession(const model::Media& media, const model::Device& device);
  // The statistics of the capture session `token`, and whether there is one (all zero when not).
  std::pair<proxy::CaptureStats, bool> CaptureStats(const std::string& token) const;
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
  // A session of `media` with its token, signing key and subtitle file, not yet in the table.
  util::Result<std::shared_ptr<Session>> newSession(const model::Media& media, model::DeliveryPlan plan);
  // Puts the session into the table (expired ones leave it) with its loopback addresses; gives the port.
  int registerSession(const std::shared_ptr<Session>& session);

  Options options_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::unique_ptr<HttpServer> httpServer_;
  int port_ = 0;
};

// The checks on a media record before a session is made.
util::Status validateMedia(const model::Media& media);
// 24 random bytes in unpadded URL-safe Base64 (32 characters).
util::Result<std::string> randomToken();
// The local IPv4 address facing the renderer at `address`.
std::string localAddressFor(const std::string& address);

}  // namespace marrowlight::proxy
