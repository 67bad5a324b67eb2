// The cast sequence: hand a renderer a stream URL with DIDL-Lite metadata (SetAVTransportURI), start it
// (Play) and, when the page was already some way into the video, move it there (Seek).
//
// Thread safety: stateless; may be called from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "model/content_features.hpp"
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

// The cast mode of `media`: "capture-seekable" for a capture of a video element with a known duration,
// else "subtitle-transcode" when it carries subtitle text (not only white space), else its Kind.
std::string castMode(const model::Media& media);

// The content-features string for a cast mode: live for "capture"; transcoded for "split", "hls-transcode",
// "subtitle-transcode" and "capture-seekable"; direct for everything else. Exact, case-sensitive.
std::string_view contentFeaturesForMode(std::string_view mode);

// The DIDL-Lite document describing the stream: one object.item.videoItem with the title ("Marrowlight"
// when empty), and a res element with protocolInfo "http-get:*:<contentType>:<features>", a duration
// attribute "H:MM:SS.000" when `duration` is above 0, and the URL. Texts are XML-escaped; no white space.
std::string didlMetadata(std::string_view title, std::string_view url, std::string_view contentType,
                         std::string_view mode, double duration);

// SetAVTransportURI (stream URL + metadata), Play, and a Seek to media.CurrentTime when it is 5 seconds or
// more, on the device's AVTransport service, one right after the other. Returns the first failing request's
// error unchanged (no Play after a failed SetAVTransportURI); the Seek's outcome is ignored.
util::Status Cast(const util::Context& ctx, std::string_view streamURL, std::string_view contentType,
                  const model::Device& device, const model::Media& media);

}  // namespace marrowlight::dlna
