/*
 * Turns a media description into a delivery plan, and a session holding such a plan into the
 * address for the renderer. planDelivery fills in the subtitle, capture, mode and FFmpeg fields,
 * then chooseRoute adds the route, content type and warning by kind. The route links the two
 * halves: streamAddress builds a path from it, and takes an empty one to mean the media's own URL.
 */
#include "proxy/delivery_plan.hpp"

#include "proxy/hls.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/routes.hpp"
#include "proxy/subtitle.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

namespace {

constexpr std::string_view kTransportStream = "video/mp2t";
constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kSubtitleSuffix = " 字幕将直接写入视频画面。";

// What the route and its companions are, by kind; subtitles and direct delivery as the table of
// planDelivery says.
void chooseRoute(const model::Media& media, bool direct, model::DeliveryPlan& plan) {
  const std::string& kind = media.Kind;
  const bool subtitles = plan.subtitles;
  auto set = [&plan](std::string_view route, std::initializer_list<std::string_view> routes,
                     std::string_view type, std::string warning) {
    plan.route = route;
    for (std::string_view r : routes) plan.routes.emplace(r);
    plan.contentType = type;
    plan.warning = std::move(warning);
  };
  const std::string fileType = media.ContentType.empty() ? contentType(media.URL) : media.ContentType;
  if (kind == "progressive") {
    plan.source = model::SourceShape::kFile;
    // Subtitles are tested before direct delivery because writing them into the picture needs the
    // transcoder; a media with both takes the transcoding route.
    if (subtitles)
      return set(route::kMediaTranscode, {route::kMediaTranscode, route::kHLS}, kTransportStream,
                 "正在使用 FFmpeg 将字幕写入视频画面。");
    // The empty route makes streamAddress return the media's URL, while the relay route stays in
    // the plan's set.
    if (direct) return set("", {route::kStream}, fileType, "");
    return set(route::kStream, {route::kStream}, fileType,
               "正在通过本机转发视频；适合电视无法直接访问原视频地址的情况。");
  }
  if (kind == "hls") {
    plan.source = model::SourceShape::kPlaylist;
    if (subtitles)
      return set(route::kHLSTranscode, {route::kHLSTranscode, route::kHLS}, kTransportStream,
                 "正在使用 FFmpeg 将字幕写入 HLS 视频画面。");
    if (direct) return set("", {route::kHLS}, kPlaylistType, "");
    return set(route::kHLS, {route::kHLS}, kPlaylistType,
               "正在通过本机转发 HLS 视频；播放清单与分片会由投屏助手转发。");
  }
  // Used by the two kinds below whose route is the same with or without subtitles; segments
  // changes its route and whole warning instead.
  const std::string suffix = subtitles ? std::string(kSubtitleSuffix) : "";
  if (kind == "hls-transcode") {
    plan.source = model::SourceShape::kPlaylist;
    return set(route::kHLSTranscode, {route::kHLSTranscode, route::kHLS}, kTransportStream,
               "正在使用 FFmpeg 处理标准 HLS 流；启动可能需要几秒钟，DRM 视频不受支持。" + suffix);
  }
  if (kind == "split") {
    return set(route::kTranscode, {route::kTranscode, route::kHLS}, kTransportStream,
               "正在使用 FFmpeg 实时合流；可通过电视或投屏面板控制播放和进度。" + suffix);
  }
  if (kind == "segments") {
    if (subtitles)
      return set(route::kSegmentsTranscode, {route::kSegmentsTranscode, route::kSegments}, kTransportStream,
                 "正在使用 FFmpeg 合并分段并将字幕写入视频画面。");
    return set(route::kSegments, {route::kSegments}, kPlaylistType, "");
  }
  if (kind == "capture") {
    return set(route::kCapture, {route::kCapture, route::kCaptureUpload}, kTransportStream, "");
  }
}

}  // namespace

model::DeliveryPlan planDelivery(const model::Media& media) {
  model::DeliveryPlan plan;
  const std::string& kind = media.Kind;
  plan.subtitles = hasSubtitles(media);
  plan.capture = kind == "capture";
  const bool videoCapture = plan.capture && media.CaptureTarget == "video";
  // A video capture with a Duration of 90 gets "capture-seekable" even with subtitles; with 0 it
  // gets "subtitle-transcode", or "capture" when it has none.
  if (videoCapture && media.Duration > 0) {
    plan.mode = "capture-seekable";
  } else {
    plan.mode = plan.subtitles ? "subtitle-transcode" : kind;
  }
  plan.contentFeatures = model::contentFeaturesForMode(plan.mode);
  plan.live = kind == "split" || kind == "hls-transcode" || plan.subtitles || videoCapture;
  // Differs from live in one case: a capture whose target is not "video" and that has no subtitles
  // needs FFmpeg but is not marked live.
  plan.needsFFmpeg = kind == "split" || kind == "hls-transcode" || plan.capture || plan.subtitles;
  chooseRoute(media, media.DeliveryMode == "direct", plan);
  return plan;
}

std::string streamAddress(const Session& session, std::string_view base) {
  const std::string& route = session.Plan.route;
  if (route.empty()) return session.Media.URL;
  if (route == route::kHLS) return std::string(base) + hlsRoutePath(session, session.Media.URL);
  std::string address = std::string(base) + "/" + route + "/" + session.Token;
  // The playlist shares its route with the numbered segments, whose paths carry an index after the
  // token; here the playlist name takes that place.
  if (route == route::kSegments) address += "/" + std::string(kSegmentPlaylistName);
  return address;
}

}  // namespace marrowlight::proxy
