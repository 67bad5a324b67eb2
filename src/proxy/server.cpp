#include "proxy/server.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/network.hpp"
#include "platform/system.hpp"
#include "proxy/hls.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/subtitle.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

using util::Error;

Json toJson(const Stream& s) {
  Json j = Json::object();
  j["token"] = s.Token;
  j["url"] = s.URL;
  j["contentType"] = s.ContentType;
  if (!s.Warning.empty()) j["warning"] = s.Warning;
  if (!s.UploadURL.empty()) j["uploadUrl"] = s.UploadURL;
  if (s.Duration != 0) j["duration"] = util::jsonReal(s.Duration);
  return j;
}

std::string Session::subtitlePath() const {
  std::lock_guard lock(mutex_);
  return subtitlePath_;
}

void Session::setSubtitlePath(std::string path) {
  std::lock_guard lock(mutex_);
  subtitlePath_ = std::move(path);
}

std::string Session::liveContentType() const {
  std::lock_guard lock(mutex_);
  return liveContentType_;
}

void Session::setLiveContentType(std::string type) {
  std::lock_guard lock(mutex_);
  liveContentType_ = std::move(type);
}

void Session::close() {
  std::lock_guard lock(mutex_);
  if (!subtitlePath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(subtitlePath_, ec);
    subtitlePath_.clear();
  }
}

std::unique_ptr<Server> Server::New(Options options) {
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
  Close();
}

namespace {
int configuredPort() {
  const char* env = std::getenv("MARROWLIGHT_PORT");
  if (env == nullptr || *env == '\0') return kDefaultPort;
  std::string text(env);
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be one decimal integer (an optional sign, digits only).
  if (errno != 0 || end == text.c_str() || *end != '\0' ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    return kDefaultPort;
  }
  if (v < 0 || v > 65535) return kDefaultPort;
  return static_cast<int>(v);
}
}  // namespace

util::Status Server::Start() {
  std::unique_lock lock(mutex_);
  if (httpServer_) return {};
  int port = configuredPort();
  auto handler = [this](HttpRequest& req, ResponseWriter& w) { ServeHTTP(req, w); };
  auto server = HttpServer::listen(options_.bindAddress, port, handler, options_.http);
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
  it->second->CreatedAt = options_.now();
  return it->second;
}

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
  session->hasRequestedPosition = false;
  return {true, session->requestedPosition};
}

util::Result<std::string> parseHTTPURL(std::string_view text) {
  auto invalid = [] { return util::fail(Error::app("INVALID_URL", "视频地址无效")); };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid();
  auto id = parsed->scheme_id();
  if (id != boost::urls::scheme::http && id != boost::urls::scheme::https) return invalid();
  if (parsed->encoded_host().empty()) return invalid();
  std::string out(text);
  for (std::size_t i = 0; i < parsed->scheme().size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

std::string urlHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return util::toLower(parsed->encoded_host());
}

bool mayCarryCredentials(const Session& session, std::string_view url) {
  std::string host = urlHost(url);
  return !host.empty() && session.credentialHosts.contains(host);
}

std::string loopbackInput(const Session& session, std::string_view url) {
  return session.loopbackBase + hlsRoutePath(session, url);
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

// The routes a session of this media answers on: the route of its stream address, and the routes its own
// FFmpeg or generated playlist read through.
std::set<std::string, std::less<>> sessionRoutes(const model::Media& media, bool subtitles) {
  const std::string& kind = media.Kind;
  if (kind == "progressive")
    return subtitles ? std::set<std::string, std::less<>>{"media-transcode", "hls"}
                     : std::set<std::string, std::less<>>{"stream"};
  if (kind == "hls")
    return subtitles ? std::set<std::string, std::less<>>{"hls-transcode", "hls"}
                     : std::set<std::string, std::less<>>{"hls"};
  if (kind == "hls-transcode") return {"hls-transcode", "hls"};
  if (kind == "split") return {"transcode", "hls"};
  if (kind == "segments")
    return subtitles ? std::set<std::string, std::less<>>{"segments-transcode", "segments"}
                     : std::set<std::string, std::less<>>{"segments"};
  return {};
}

}  // namespace

util::Result<std::string> randomToken() {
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

util::Result<Stream> Server::CreateSession(const model::Media& input, const model::Device& device) {
  if (auto s = validateMedia(input); !s) return util::fail(s.error());
  model::Media media = input;
  if (media.Kind == "hls-transcode" && media.Duration <= 0) {
    media.Duration = probeHLSDuration(util::Context(), media);
  }
  const bool subtitles = hasSubtitles(media);
  const bool needsFFmpeg = media.Kind == "split" || media.Kind == "hls-transcode" || subtitles;
  if (needsFFmpeg && !options_.detectFFmpeg().Available) {
    return util::fail(Error::app("FFMPEG_REQUIRED", "当前视频需要兼容转换，请先安装视频兼容组件"));
  }
  if (auto s = Start(); !s) return util::fail(s.error());
  auto token = randomToken();
  if (!token) return util::fail(token.error());
  auto key = platform::randomBytes(32);
  if (!key) return util::fail(key.error());

  auto session = std::make_shared<Session>();
  session->Token = *token;
  session->Media = media;
  session->Headers = safeHeaders(media.Headers);
  session->signingKey = std::move(*key);
  session->credentialHosts = givenHosts(media);
  session->routes = sessionRoutes(media, subtitles);
  session->CreatedAt = options_.now();
  session->StartedAt = session->CreatedAt;
  if (subtitles) {
    auto path = writeSessionSubtitle(*token, media);
    if (!path) return util::fail(path.error());
    session->setSubtitlePath(*path);
  }
  int port = 0;
  {
    std::unique_lock lock(mutex_);
    cleanupLocked();
    port = port_;
    session->loopbackBase = fmt::format("http://127.0.0.1:{}", port);
    if (media.Kind == "segments") {
      session->TranscodeInputURL = fmt::format("http://127.0.0.1:{}/segments/{}/playlist.m3u8", port, *token);
    }
    sessions_[*token] = session;
  }
  std::string base = fmt::format("http://{}:{}", localAddressFor(device.Address), port);

  Stream stream;
  stream.Token = *token;
  stream.Duration = media.Duration;
  const std::string& kind = media.Kind;
  const bool direct = media.DeliveryMode == "direct";
  const std::string subtitleSuffix = subtitles ? " 字幕将直接写入视频画面。" : "";
  if (kind == "progressive") {
    if (subtitles) {
      stream.URL = base + "/media-transcode/" + *token;
      stream.ContentType = "video/mp2t";
      stream.Warning = "正在使用 FFmpeg 将字幕写入视频画面。";
    } else {
      stream.URL = direct ? media.URL : base + "/stream/" + *token;
      stream.ContentType = media.ContentType.empty() ? contentType(media.URL) : media.ContentType;
      if (!direct) stream.Warning = "正在通过本机转发视频；适合电视无法直接访问原视频地址的情况。";
    }
  } else if (kind == "hls") {
    if (subtitles) {
      stream.URL = base + "/hls-transcode/" + *token;
      stream.ContentType = "video/mp2t";
      stream.Warning = "正在使用 FFmpeg 将字幕写入 HLS 视频画面。";
    } else {
      stream.URL = direct ? media.URL : base + hlsRoutePath(*session, media.URL);
      stream.ContentType = "application/vnd.apple.mpegurl";
      if (!direct) stream.Warning = "正在通过本机转发 HLS 视频；播放清单与分片会由投屏助手转发。";
    }
  } else if (kind == "hls-transcode") {
    stream.URL = base + "/hls-transcode/" + *token;
    stream.ContentType = "video/mp2t";
    stream.Warning =
        "正在使用 FFmpeg 处理标准 HLS 流；启动可能需要几秒钟，DRM 视频不受支持。" + subtitleSuffix;
  } else if (kind == "split") {
    stream.URL = base + "/transcode/" + *token;
    stream.ContentType = "video/mp2t";
    stream.Warning = "正在使用 FFmpeg 实时合流；可通过电视或投屏面板控制播放和进度。" + subtitleSuffix;
  } else if (kind == "segments") {
    if (subtitles) {
      stream.URL = base + "/segments-transcode/" + *token;
      stream.ContentType = "video/mp2t";
      stream.Warning = "正在使用 FFmpeg 合并分段并将字幕写入视频画面。";
    } else {
      stream.URL = base + "/segments/" + *token + "/playlist.m3u8";
      stream.ContentType = "application/vnd.apple.mpegurl";
    }
  }
  return stream;
}

}  // namespace marrowlight::proxy
