/*
 * Keeps the table of media sessions and the HTTP listener that serves them. CreateSession carries
 * a cast from validation through planning to a registered session and its stream address; after
 * that, callers reach the session by its token. mutex_ guards the listener, the port and the
 * table, while a session's own controlMutex guards its start time and pending seek. CreateSession
 * starts the listener when none is running, and Close ends it together with the sessions in the
 * table.
 */
#include "proxy/server.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/network.hpp"
#include "platform/system.hpp"
#include "proxy/delivery_plan.hpp"
#include "proxy/hls.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/routes.hpp"
#include "proxy/subtitle.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

using util::Error;

std::unique_ptr<Server> Server::New(Options options) {
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
  // The request handler holds a bare this pointer, so the connection threads must be joined before
  // the members go.
  Close();
}

namespace {
int configuredPort() {
  const std::string text = platform::environmentValue("MARROWLIGHT_PORT").value_or("");
  if (text.empty()) return kDefaultPort;
  // The whole text must be one decimal integer (an optional sign, digits only).
  std::string_view digits = text;
  // from_chars takes no leading plus, so it is removed first: +8080 gives 8080. Port 0 is accepted
  // too, while 80a or 70000 falls back to kDefaultPort.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < 0 || v > 65535) {
    return kDefaultPort;
  }
  return static_cast<int>(v);
}
}  // namespace

util::Status Server::Start() {
  std::unique_lock lock(mutex_);
  // CreateSession calls this for each cast, so a running listener counts as success. The lock is
  // held to the end, which keeps two concurrent calls from both listening.
  if (httpServer_) return {};
  int port = configuredPort();
  auto handler = [this](HttpRequest& req, ResponseWriter& w) { ServeHTTP(req, w); };
  auto server = HttpServer::listen(options_.bindAddress, port, handler, options_.http);
  // When the configured port cannot be used, port 0 lets the system choose one, which is why port_
  // is read back from the listener below.
  if (!server && port != 0) server = HttpServer::listen(options_.bindAddress, 0, handler, options_.http);
  if (!server) return util::fail(server.error());
  httpServer_ = std::move(*server);
  port_ = httpServer_->port();
  return {};
}

void Server::Close() {
  std::unique_ptr<HttpServer> server;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::unique_lock lock(mutex_);
    server = std::move(httpServer_);
    sessions.swap(sessions_);
    port_ = 0;
  }
  // Closing joins the connection threads, whose handlers may need the lock: do it outside.
  if (server) server->close();
  for (auto& [token, session] : sessions) session->close();
}

int Server::port() const {
  std::shared_lock lock(mutex_);
  return port_;
}

bool Server::listening() const {
  std::shared_lock lock(mutex_);
  return httpServer_ != nullptr;
}

std::size_t Server::sessionCount() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<Session> Server::findSession(const std::string& token) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Server::touchSession(const std::string& token) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  // Renewing CreatedAt makes kSessionLifetime count from the latest request rather than from
  // creation; this write is why the exclusive lock is needed.
  it->second->CreatedAt = options_.now();
  return it->second;
}

// The caller must hold mutex_ exclusively, as registerSession does. An expired session can stay in
// the table until the next registration.
void Server::cleanupLocked() {
  auto now = options_.now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->CreatedAt > kSessionLifetime) {
      it->second->close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::RemoveSession(const std::string& token) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return;
  it->second->close();
  sessions_.erase(it);
}

util::Status Server::PrepareStreamRestart(const std::string& token) {
  auto session = findSession(token);
  if (!session) return util::fail(Error::app("INVALID_SESSION", "投屏流会话无效"));
  if (session->Capture) session->Capture->restart();
  // A fresh StartedAt opens a new quiet period for acceptsRemoteSeek, and a seek not yet collected
  // is dropped because it belongs to the stream before the restart.
  std::lock_guard lock(session->controlMutex);
  session->StartedAt = options_.now();
  session->hasRequestedPosition = false;
  return {};
}

util::Status Server::SetStreamContentType(const std::string& token, const std::string& type) {
  auto session = findSession(token);
  if (!session) return util::fail(Error::app("INVALID_SESSION", "投屏流会话无效"));
  session->setLiveContentType(type);
  return {};
}

std::pair<bool, double> Server::ConsumeRequestedSeek(const std::string& token) {
  auto session = findSession(token);
  if (!session) return {false, 0};
  std::lock_guard lock(session->controlMutex);
  if (!session->hasRequestedPosition) return {false, 0};
  // Clearing the flag under the same lock hands each recorded seek out once. An unknown token and
  // no pending seek both give {false, 0}.
  session->hasRequestedPosition = false;
  return {true, session->requestedPosition};
}

namespace {

// The hosts of every address the extension gave for the media.
std::set<std::string> givenHosts(const model::Media& media) {
  std::set<std::string> hosts;
  auto add = [&hosts](const std::string& url) {
    if (std::string h = urlHost(url); !h.empty()) hosts.insert(std::move(h));
  };
  add(media.URL);
  if (media.Video) add(media.Video->URL);
  if (media.Audio) add(media.Audio->URL);
  for (const auto& segment : media.Segments) add(segment.URL);
  return hosts;
}

}  // namespace

util::Result<std::string> randomToken() {
  // 24 bytes encode to exactly 32 Base64 characters, with no padding, and the URL alphabet has no
  // slash, so the token stays one path segment for the router.
  auto bytes = platform::randomBytes(24);
  if (!bytes) return util::fail(bytes.error());
  return util::base64UrlEncode(*bytes);
}

std::string localAddressFor(const std::string& address) {
  // An address with a colon (IPv6) cannot be reached over IPv4; anything else is resolved, names included.
  if (address.find(':') == std::string::npos && !address.empty()) {
    if (auto local = platform::localAddressTowards(address)) return *local;
  }
  if (auto all = platform::listIPv4Addresses()) {
    for (const auto& a : *all) {
      // The first octet is the top byte of the integer: 0x7F000001 shifted by 24 gives 127, a
      // loopback address, which another device cannot reach.
      if ((a.address >> 24) != 127) return platform::ipv4ToString(a.address);
    }
  }
  return "127.0.0.1";
}

util::Status validateMedia(const model::Media& media) {
  if (auto s = validateSubtitle(media); !s) return s;
  const std::string& kind = media.Kind;
  if (kind == "hls" || kind == "progressive" || kind == "hls-transcode") {
    if (auto u = parseHTTPURL(media.URL); !u) return util::fail(u.error());
    return {};
  }
  if (kind == "split") {
    if (!media.Video || !media.Audio) return util::fail(Error::app("INVALID_MEDIA", "音视频轨信息不完整"));
    if (auto u = parseHTTPURL(media.Video->URL); !u) return util::fail(u.error());
    if (auto u = parseHTTPURL(media.Audio->URL); !u) return util::fail(u.error());
    return {};
  }
  if (kind == "segments") {
    if (media.Segments.empty() || media.Segments.size() > 200) {
      return util::fail(Error::app("INVALID_MEDIA", "视频分段信息无效"));
    }
    for (const auto& s : media.Segments) {
      if (auto u = parseHTTPURL(s.URL); !u) return util::fail(u.error());
    }
    return {};
  }
  return util::fail(Error::app("UNSUPPORTED_MEDIA", "不支持的视频源类型"));
}

// Builds a session that no request can find yet: it enters the table in registerSession. A failure
// of the random source or the subtitle file therefore leaves the table untouched.
util::Result<std::shared_ptr<Session>> Server::newSession(const model::Media& media,
                                                          model::DeliveryPlan plan) {
  auto token = randomToken();
  if (!token) return util::fail(token.error());
  auto key = platform::randomBytes(32);
  if (!key) return util::fail(key.error());
  auto session = std::make_shared<Session>();
  session->Token = *token;
  session->Media = media;
  session->Plan = std::move(plan);
  session->Headers = safeHeaders(media.Headers);
  session->signingKey = std::move(*key);
  session->credentialHosts = givenHosts(media);
  session->stallTimeout = options_.stallTimeout;
  session->CreatedAt = options_.now();
  session->StartedAt = session->CreatedAt;
  if (session->Plan.subtitles) {
    auto path = writeSessionSubtitle(*token, media);
    if (!path) return util::fail(path.error());
    session->setSubtitlePath(*path);
  }
  return session;
}

// Must run after Start, since the loopback address is built from port_. The addresses are set
// under the same lock that guards the table, so a request never finds the session without them.
int Server::registerSession(const std::shared_ptr<Session>& session) {
  std::unique_lock lock(mutex_);
  cleanupLocked();
  session->loopbackBase = fmt::format("http://127.0.0.1:{}", port_);
  if (session->servesRoute(route::kSegments)) {
    session->TranscodeInputURL = fmt::format("{}/{}/{}/{}", session->loopbackBase, route::kSegments,
                                             session->Token, kSegmentPlaylistName);
  }
  sessions_[session->Token] = session;
  return port_;
}

util::Result<Stream> Server::CreateSession(const model::Media& input, const model::Device& device) {
  if (auto s = validateMedia(input); !s) return util::fail(s.error());
  model::Media media = input;
  // The duration must be settled before planDelivery and newSession, which both take this copy of
  // the media; 0 or less means not known.
  if (media.Kind == "hls-transcode" && media.Duration <= 0) {
    media.Duration = probeHLSDuration(util::Context(), media);
  }
  model::DeliveryPlan plan = planDelivery(media);
  // Checked before Start and newSession, so a missing FFmpeg opens no listener and writes no
  // subtitle file.
  if (plan.needsFFmpeg && !options_.detectFFmpeg().Available) {
    return util::fail(Error::app("FFMPEG_REQUIRED", "当前视频需要兼容转换，请先安装视频兼容组件"));
  }
  if (auto s = Start(); !s) return util::fail(s.error());
  // The plan is moved into the session here, so the answer's fields are read from the session's
  // Plan below.
  auto session = newSession(media, std::move(plan));
  if (!session) return util::fail(session.error());
  const int port = registerSession(*session);
  const std::string base = fmt::format("http://{}:{}", localAddressFor(device.Address), port);

  Stream stream;
  stream.Token = (*session)->Token;
  stream.URL = streamAddress(**session, base);
  stream.ContentType = (*session)->Plan.contentType;
  stream.Warning = (*session)->Plan.warning;
  stream.Duration = media.Duration;
  stream.Plan = (*session)->Plan;
  return stream;
}

}  // namespace marrowlight::proxy
