// The casting actions: discover, cast, transport (with seek), setVolume, transportStatus, and the
// bookkeeping of the active cast.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <map>

#include "dlna/cast.hpp"
#include "dlna/soap.hpp"
#include "host/native_host.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::host {

using protocol::NativeRequest;
using util::Error;

namespace {

constexpr auto kDefaultSearchTime = std::chrono::seconds(4);

// The two names of an MPEG transport stream: the proper one, and the one strict renderers (rygel, many TVs)
// take instead (they refuse "video/mp2t" with UPnP error 714).
constexpr std::string_view kTransportStreamType = "video/mp2t";
constexpr std::string_view kMPEGStreamType = "video/mpeg";

// What a renderer is remembered by: its UDN, or its AVTransport control URL when it has none (discovery then
// gives it the description's address as its ID).
std::string deviceKey(const model::Device& device) {
  if (!device.ID.empty() && device.ID != device.Location) return device.ID;
  return device.AVTransport.ControlURL;
}

// A value that makes every restart address differ from the ones before (renderers may cache by address).
long long restartNonce() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

util::Status checkDevice(const model::Device& device) {
  if (device.AVTransport.ControlURL.empty()) return util::fail(Error::app("INVALID_DEVICE", "DLNA 设备信息无效"));
  return {};
}

util::Result<std::string> restartURL(const std::string& text, double position, long long nonce) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return util::fail(fmt::format("parse \"{}\": {}", text, parsed.error().message()));
  boost::urls::url url(*parsed);
  std::map<std::string, std::vector<std::string>> values;
  for (auto param : url.params()) values[std::string(param.key)].push_back(param.has_value ? std::string(param.value) : "");
  values["marrowlightStart"] = {fmt::format("{:.3f}", position)};
  values["marrowlightNonce"] = {std::to_string(nonce)};
  std::string query;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!query.empty()) query.push_back('&');
      query += util::encodeQueryComponent(key) + "=" + util::encodeQueryComponent(v);
    }
  }
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

util::Result<std::string> NativeHost::castStream(const std::string& token, const std::string& url,
                                                 const std::string& contentType, const model::Device& device,
                                                 const model::Media& media, const model::DeliveryPlan& plan) {
  // A stream the proxy makes live (a capture always) has the proxy's own MPEG-TS content type, which may be
  // changed.
  const bool transportStream =
      (plan.live || plan.capture) && (contentType == kTransportStreamType || contentType == kMPEGStreamType);
  if (!transportStream) {
    auto cast = dlna::Cast(util::Context(), url, contentType, device, media, plan);
    if (!cast) return util::fail(cast.error());
    return contentType;
  }
  const std::string key = deviceKey(device);
  std::string type = contentType;
  if (auto known = liveStreamTypes_.find(key); known != liveStreamTypes_.end()) type = known->second;
  for (;;) {
    // Strict renderers judge the stream by the Content-Type of their own HEAD request, not by the metadata.
    if (auto s = proxyServer_->SetStreamContentType(token, type); !s) return util::fail(s.error());
    auto cast = dlna::Cast(util::Context(), url, type, device, media, plan);
    if (cast) break;
    if (type != kTransportStreamType || dlna::upnpErrorCode(cast.error()) != dlna::kUPnPIllegalMimeType) {
      return util::fail(cast.error());
    }
    type = kMPEGStreamType;
  }
  liveStreamTypes_[key] = type;
  return type;
}

void NativeHost::makeActive(const proxy::Stream& stream, const model::Media& media) {
  if (!activeToken_.empty() && activeToken_ != stream.Token) proxyServer_->RemoveSession(activeToken_);
  activeToken_ = stream.Token;
  activeMedia_ = media;
  activePlan_ = stream.Plan;
  activeStreamURL_ = stream.URL;
  activeContentType_ = stream.ContentType;
  positionOffset_ = 0;
}

void NativeHost::clearActive() {
  activeToken_.clear();
  activeMedia_ = model::Media{};
  activePlan_ = model::DeliveryPlan{};
  activeStreamURL_.clear();
  activeContentType_.clear();
  positionOffset_ = 0;
}

void NativeHost::removeActiveSession(const std::string& token) {
  proxyServer_->RemoveSession(token);
  if (token == activeToken_) clearActive();
}

util::Result<Json> NativeHost::discover(const NativeRequest& request) {
  util::Clock::duration searchTime = kDefaultSearchTime;
  if (request.Timeout != 0) searchTime = std::chrono::milliseconds(request.Timeout);
  dlna::DiscoveryResult found = options_.discover(searchTime);
  Json devices = Json::array();
  for (const auto& d : found.Devices) devices.push_back(model::toJson(d));
  Json result = Json::object();
  result["devices"] = std::move(devices);
  result["diagnostics"] = dlna::toJson(found.Diagnostics);
  return result;
}

util::Result<Json> NativeHost::cast(const NativeRequest& request) {
  if (auto s = checkDevice(request.Device); !s) return util::fail(s.error());
  auto stream = proxyServer_->CreateSession(request.Media, request.Device);
  if (!stream) return util::fail(stream.error());
  model::Media media = request.Media;
  if (media.Duration <= 0 && stream->Duration > 0) media.Duration = stream->Duration;
  // Renderers ignore (gmediarender) or refuse (rygel) a seek on a live stream that has just begun, and the
  // proxy takes no seek in a stream's first seconds: a live stream starts at the page's position itself,
  // the way a seek restarts it, and the position read from the renderer is counted from there.
  std::string castURL = stream->URL;
  model::Media castMedia = media;
  double offset = 0;
  const model::DeliveryPlan& plan = stream->Plan;
  if (plan.live && !plan.capture && media.CurrentTime >= dlna::kCastSeekThreshold) {
    auto url = restartURL(stream->URL, media.CurrentTime, restartNonce());
    if (!url) {
      proxyServer_->RemoveSession(stream->Token);
      return util::fail(url.error());
    }
    castURL = *url;
    castMedia.CurrentTime = 0;
    offset = media.CurrentTime;
  }
  auto used = castStream(stream->Token, castURL, stream->ContentType, request.Device, castMedia, plan);
  if (!used) {
    proxyServer_->RemoveSession(stream->Token);
    return util::fail(used.error());
  }
  stream->ContentType = *used;
  makeActive(*stream, media);
  positionOffset_ = offset;
  // Keys in ascending byte order.
  Json result = Json::object();
  result["device"] = request.Device.Name;
  result["duration"] = util::jsonReal(media.Duration);
  result["streamUrl"] = stream->URL;
  result["warning"] = stream->Warning;
  return result;
}

util::Result<Json> NativeHost::transport(const NativeRequest& request) {
  if (request.Command == "seek") {
    auto mode = seek(request.Position, request.Device);
    if (!mode) return util::fail(mode.error());
    Json result = Json::object();
    result["command"] = request.Command;
    result["mode"] = *mode;
    result["position"] = util::jsonReal(request.Position);
    return result;
  }
  if (auto s = dlna::Transport(util::Context(), request.Command, request.Device); !s) return util::fail(s.error());
  // A renderer may answer a command it does not carry out (Kodi's Pause on a stream it cannot pause): only
  // the state read back makes it "ok". A stop that did not happen keeps the cast and its stream.
  if (auto s = dlna::ConfirmTransport(util::Context(), request.Command, request.Device, options_.confirmTime); !s) {
    return util::fail(s.error());
  }
  if (request.Command == "stop") {
    proxyServer_->RemoveSession(activeToken_);
    clearActive();
  }
  Json result = Json::object();
  result["command"] = request.Command;
  result["position"] = util::jsonReal(request.Position);
  return result;
}

util::Result<std::string> NativeHost::seek(double position, const model::Device& device) {
  if (position < 0) position = 0;
  if (!activePlan_.live) {
    if (auto s = dlna::Seek(util::Context(), position, device); !s) return util::fail(s.error());
    if (auto s = dlna::ConfirmSeek(util::Context(), position, device, options_.confirmTime); !s) {
      return util::fail(s.error());
    }
    return std::string("avtransport");
  }
  if (activeToken_.empty() || activeStreamURL_.empty()) {
    return util::fail(Error::app("NO_ACTIVE_CAST", "当前没有可调整进度的投屏会话"));
  }
  auto url = restartURL(activeStreamURL_, position, restartNonce());
  if (!url) return util::fail(url.error());
  (void)dlna::Transport(util::Context(), "stop", device);
  if (auto s = proxyServer_->PrepareStreamRestart(activeToken_); !s) return util::fail(s.error());
  model::Media media = activeMedia_;
  media.CurrentTime = 0;
  auto used = castStream(activeToken_, *url, activeContentType_, device, media, activePlan_);
  if (!used) return util::fail(used.error());
  activeContentType_ = *used;
  positionOffset_ = position;
  // The renderer was told to play the restarted stream; one that went on stopped did not seek.
  if (auto s = dlna::ConfirmTransport(util::Context(), "play", device, options_.confirmTime); !s) {
    return util::fail(s.error());
  }
  return std::string("stream-restart");
}

util::Result<Json> NativeHost::setVolume(const NativeRequest& request) {
  if (auto s = dlna::SetVolume(util::Context(), request.Volume, request.Device); !s) return util::fail(s.error());
  Json result = Json::object();
  result["volume"] = util::jsonReal(request.Volume);
  return result;
}

util::Result<Json> NativeHost::transportStatus(const NativeRequest& request) {
  auto status = dlna::ReadTransportStatus(util::Context(), request.Device);
  if (!status) return util::fail(status.error());
  auto [asked, requested] = proxyServer_->ConsumeRequestedSeek(activeToken_);
  const bool capture = activePlan_.capture;
  // A seek the renderer made by itself in a live stream (Kodi's own remote) needs nothing here: the proxy
  // answers it with timestamps that carry the position, so the renderer counts on from the start of the
  // stream it opened, and the offset of that start stays right.
  if (asked && capture) {
    status->RequestedPosition = requested;
    status->CurrentTime = requested;
  }
  if (!capture && positionOffset_ > 0) status->CurrentTime += positionOffset_;
  // A restarted live stream is the rest of the media, and a renderer that reads the stream's own length
  // (Kodi) reports that rest as the duration: the media's duration is the one the position runs against.
  if (status->Duration <= 0 || (activePlan_.live && !capture && activeMedia_.Duration > 0)) {
    status->Duration = activeMedia_.Duration;
  }
  if (status->Duration > 0 && status->CurrentTime > status->Duration) status->CurrentTime = status->Duration;
  return dlna::toJson(*status);
}

}  // namespace marrowlight::host
