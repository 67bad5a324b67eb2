// The tab capture actions: captureStart, capturePrepare, captureActivate and captureStatus. The proxy's
// capture session (proxy/capture.hpp) does the work; the host starts the renderer and reports the counters.
#include <chrono>
#include <thread>

#include "dlna/cast.hpp"
#include "dlna/soap.hpp"
#include "host/native_host.hpp"
#include "util/strings.hpp"

namespace marrowlight::host {

using protocol::NativeRequest;
using util::Error;

namespace {

constexpr auto kDefaultActivateWait = std::chrono::seconds(45);
constexpr auto kMaxActivateWait = std::chrono::seconds(60);
// Pause between two reads of the capture counters; a 45 s wait makes at most about 450 of them.
constexpr auto kActivatePoll = std::chrono::milliseconds(100);

Error invalidCapture() {
  return Error::app("INVALID_CAPTURE", "浏览器采集会话已经失效");
}

// The wait of captureActivate: the request's timeout, 45 s when not above 0, at most 60 s.
util::Clock::duration activateWait(std::int64_t timeoutMs) {
  if (timeoutMs <= 0) return kDefaultActivateWait;
  // 20000 ms waits 20 s; 90000 ms is cut to 60 s.
  return std::min<util::Clock::duration>(std::chrono::milliseconds(timeoutMs), kMaxActivateWait);
}

// The capture ID is the stream's token. Only capturePrepare asks for it, since its caller must
// send it back to captureActivate.
Json sessionAnswer(const proxy::Stream& stream, const model::Device& device, bool withID) {
  Json result = Json::object();
  if (withID) result["captureId"] = stream.Token;
  result["device"] = device.Name;
  result["streamUrl"] = stream.URL;
  result["uploadUrl"] = stream.UploadURL;
  result["warning"] = stream.Warning;
  return result;
}

}  // namespace

// Creates the session and casts it in one call, without waiting for the renderer to connect. The
// session becomes the active one only after the cast succeeds.
util::Result<Json> NativeHost::captureStart(const NativeRequest& request) {
  if (auto s = checkDevice(request.Device); !s) return util::fail(s.error());
  auto stream = proxyServer_->CreateCaptureSession(request.Media, request.Device);
  if (!stream) return util::fail(stream.error());
  auto used = castStream(stream->Token, stream->URL, stream->ContentType, request.Device, request.Media,
                         stream->Plan);
  // The new session is not active yet, so it is removed by its token and an earlier active cast
  // keeps its bookkeeping.
  if (!used) {
    proxyServer_->RemoveSession(stream->Token);
    return util::fail(used.error());
  }
  // castStream may have settled on another type than the session began with; makeActive copies it
  // from the stream, so it is set first.
  stream->ContentType = *used;
  // The kind stays as the extension sent it: a seek restarts the stream only if that kind calls for it.
  makeActive(*stream, request.Media);
  return sessionAnswer(*stream, request.Device, false);
}

// First half of a two-step start: the session becomes active, replacing any earlier one, but
// nothing is sent to the renderer until captureActivate.
util::Result<Json> NativeHost::capturePrepare(const NativeRequest& request) {
  if (auto s = checkDevice(request.Device); !s) return util::fail(s.error());
  auto stream = proxyServer_->CreateCaptureSession(request.Media, request.Device);
  if (!stream) return util::fail(stream.error());
  model::Media media = request.Media;
  media.Kind = "capture";
  makeActive(*stream, media);
  return sessionAnswer(*stream, request.Device, true);
}

util::Result<Json> NativeHost::captureActivate(const NativeRequest& request) {
  const std::string id(util::trimSpace(request.CaptureID));
  // The empty check matters: with no active session activeToken_ is empty too, and an empty ID
  // would match it.
  if (id.empty() || id != activeToken_) return util::fail(invalidCapture());
  if (auto s = checkDevice(request.Device); !s) return util::fail(s.error());
  if (activeStreamURL_.empty() || activeContentType_.empty()) {
    return util::fail(Error::app("INVALID_CAPTURE", "浏览器采集流尚未准备完成"));
  }
  auto used = castStream(id, activeStreamURL_, activeContentType_, request.Device, activeMedia_, activePlan_);
  if (!used) {
    removeActiveSession(id);
    return util::fail(used.error());
  }
  activeContentType_ = *used;
  // The wait is counted from here, so time spent in castStream does not shorten it.
  const util::Clock::time_point deadline = util::Clock::now() + activateWait(request.Timeout);
  for (;;) {
    auto [stats, exists] = proxyServer_->CaptureStats(id);
    if (!exists || id != activeToken_) return util::fail(invalidCapture());
    // Tested before ReceiverConnected, so a failed transcoder is reported even when the renderer
    // has already connected.
    if (stats.TranscoderFailure > 0) {
      (void)dlna::Transport(util::Context(), "stop", request.Device);
      removeActiveSession(id);
      std::string message = "视频兼容转换启动失败";
      if (!util::trimSpace(stats.LastTranscoderErr).empty()) message += "：" + stats.LastTranscoderErr;
      return util::fail(Error::app("CAPTURE_TRANSCODER_FAILED", message, proxy::toJson(stats)));
    }
    if (stats.ReceiverConnected) {
      Json result = Json::object();
      result["active"] = true;
      result["captureId"] = id;
      result["device"] = request.Device.Name;
      result["receiverConnected"] = true;
      result["stats"] = proxy::toJson(stats);
      return result;
    }
    // Tested after the counters are read, so a connection seen in the last round still counts as
    // success.
    if (util::Clock::now() > deadline) {
      (void)dlna::Transport(util::Context(), "stop", request.Device);
      removeActiveSession(id);
      return util::fail(Error::app("CAPTURE_RECEIVER_TIMEOUT",
                                   "电视没有连接到 Marrowlight 视频流，请确认电视仍在线后重试",
                                   proxy::toJson(stats)));
    }
    std::this_thread::sleep_for(kActivatePoll);
  }
}

// Reads the counters without changing the session. A request without an ID asks about the active
// session; another session's ID can return its counters, but "active" is then false.
util::Result<Json> NativeHost::captureStatus(const NativeRequest& request) {
  std::string id(util::trimSpace(request.CaptureID));
  if (id.empty()) id = activeToken_;
  auto [stats, exists] = proxyServer_->CaptureStats(id);
  Json result = Json::object();
  result["active"] = exists && id == activeToken_;
  result["captureId"] = id;
  result["stats"] = proxy::toJson(stats);
  return result;
}

}  // namespace marrowlight::host
