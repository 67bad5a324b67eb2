// The media proxy's choice of how a media reaches the renderer (model::DeliveryPlan), and the stream
// address that follows from it.
#pragma once

#include <string>
#include <string_view>

#include "model/delivery_plan.hpp"
#include "model/media.hpp"
#include "proxy/session.hpp"

namespace marrowlight::proxy {

// The plan for `media`, by its Kind (exactly, case matters), its subtitle text (trimmed: empty means none)
// and its DeliveryMode ("direct" exactly):
//
// clang-format off
//   kind           subtitles  delivery  route               content type                    warning
//   progressive    with       any       media-transcode     video/mp2t                      burning subtitles
//   progressive    without    direct    (the media's URL)   the media's, else guessed       none
//   progressive    without    other     stream              the media's, else guessed       relaying
//   hls            with       any       hls-transcode       video/mp2t                      burning subtitles
//   hls            without    direct    (the media's URL)   application/vnd.apple.mpegurl   none
//   hls            without    other     hls                 application/vnd.apple.mpegurl   relaying HLS
//   hls-transcode  either     any       hls-transcode       video/mp2t                      transcoding HLS (+)
//   split          either     any       transcode           video/mp2t                      joining tracks (+)
//   segments       with       any       segments-transcode  video/mp2t                      joining segments
//   segments       without    any       segments            application/vnd.apple.mpegurl   none
//   capture        either     any       capture             video/mp2t                      none here
// clang-format on
// A capture session also answers on capture-upload. Anything else: no route.
// (+): with subtitles the warning gains " 字幕将直接写入视频画面。". FFmpeg is needed for split,
// hls-transcode, capture and whatever has subtitles.
model::DeliveryPlan planDelivery(const model::Media& media);

// The address the renderer fetches for a session of the plan: the media's own URL for direct delivery,
// else `base` ("http://<address>:<port>") and the route's path for the session.
std::string streamAddress(const Session& session, std::string_view base);

}  // namespace marrowlight::proxy
