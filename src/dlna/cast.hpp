// The cast sequence: hand a renderer a stream URL with DIDL-Lite metadata (SetAVTransportURI), start it
// (Play) and, when the page was already some way into the video, move it there (Seek).
//
// Renderers are not ready for a Seek the moment they accept Play: gmediarender reports PLAYING about 5 ms
// after Play and silently ignores a Seek sent then, rygel refuses one while it is still TRANSITIONING, and
// rygel may answer a Play sent right after SetAVTransportURI with 701. So Play is tried again after 701, and
// the start position is sought only once the renderer reports PLAYING, read back, and sought again when the
// renderer did not get there.
//
// Thread safety: stateless; may be called from many threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "model/content_features.hpp"
#include "model/delivery_plan.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::dlna {

using model::directContentFeatures;
using model::liveContentFeatures;
using model::transcodedContentFeatures;

// A page position at or beyond this many seconds is sought to after Play.
inline constexpr double kCastSeekThreshold = 5;

// Play answered with 701 ("transition not available") while the renderer is not yet PLAYING is sent again
// after this pause, at most this many times in all.
inline constexpr int kPlayAttempts = 5;
inline constexpr std::chrono::milliseconds kPlayRetryDelay{300};

// The start position. The whole of it (waiting, seeking, reading back) ends within kStartSeekBudget.
inline constexpr std::chrono::seconds kStartSeekBudget{6};
// The renderer's state is read this often while waiting for PLAYING, for at most kPlayingWait; after that
// the Seek is sent anyway.
inline constexpr std::chrono::milliseconds kPlayingPollInterval{100};
inline constexpr std::chrono::seconds kPlayingWait{3};
// Pause between the first PLAYING report and the first Seek (gmediarender ignores a Seek 5 ms after Play
// and takes one 20 ms later).
inline constexpr std::chrono::milliseconds kSeekSettle{200};
// At most this many Seeks in all; after each one the position is read up to kSeekChecks times, this far
// apart, before the next Seek (rygel still reports the old position for a moment after a Seek it took).
inline constexpr int kStartSeekAttempts = 3;
inline constexpr int kSeekChecks = 3;
inline constexpr std::chrono::milliseconds kSeekCheckInterval{300};
// A position this close below the target counts as arrived (renderers land on the keyframe before it).
inline constexpr double kSeekTolerance = 2;

// The DIDL-Lite document describing the stream: one object.item.videoItem with the title ("Marrowlight"
// when empty), and a res element with protocolInfo "http-get:*:<contentType>:<features>" (the content
// features of the cast mode, model::contentFeaturesForMode), a duration
// attribute "H:MM:SS.000" when `duration` is above 0, and the URL. Texts are XML-escaped; no white space.
std::string didlMetadata(std::string_view title, std::string_view url, std::string_view contentType,
                         std::string_view mode, double duration);

// SetAVTransportURI (stream URL + metadata in the plan's cast mode), Play, and when media.CurrentTime is 5
// seconds or more the start position, on the device's AVTransport service:
//   - Play answered with 701 is sent again after kPlayRetryDelay unless the renderer already reports PLAYING
//     (at most kPlayAttempts Plays);
//   - the start position waits (GetTransportInfo) until the renderer reports PLAYING, pauses kSeekSettle,
//     sends Seek and reads the position back (GetPositionInfo). While the renderer did not arrive within
//     kSeekTolerance of the target, or refused the Seek, the Seek is sent again (at most kStartSeekAttempts).
//     A stream the proxy makes live (every plan whose content features are not the direct ones) is not
//     read back: the renderer counts its position from the start of the stream the proxy restarts at the
//     target, so only a refused Seek is sent again;
//   - it all ends within kStartSeekBudget, or when `ctx` is cancelled.
// Returns the first failing request's error unchanged (no Play after a failed SetAVTransportURI; the last
// 701 of Play); the start position's outcome never fails the cast.
util::Status Cast(const util::Context& ctx, std::string_view streamURL, std::string_view contentType,
                  const model::Device& device, const model::Media& media, const model::DeliveryPlan& plan);

}  // namespace marrowlight::dlna
