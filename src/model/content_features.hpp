// The three DLNA content-features strings: in the renderer metadata of a cast and in the media proxy's
// contentFeatures.dlna.org header.
#pragma once

#include <string_view>

namespace marrowlight::model {

// No time-seek and no byte-range seek; converted content (live captures, live streams that cannot seek).
inline constexpr std::string_view liveContentFeatures =
    "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// MPEG transport stream profile; time-seek and byte-range seek; converted content.
inline constexpr std::string_view transcodedContentFeatures =
    "DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=11;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// Byte-range seek only; content as the source delivers it.
inline constexpr std::string_view directContentFeatures =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

}  // namespace marrowlight::model
