// Subtitles burnt into the picture of live streams: checking the request fields, the per-session subtitle
// file, and FFmpeg's subtitles filter with the fixed style.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/media.hpp"
#include "util/error.hpp"

namespace marrowlight::proxy {

inline constexpr std::size_t kMaxSubtitleBytes = 786432;

// Checks SubtitleMode and SubtitleText ("INVALID_SUBTITLE" errors). Both empty means no subtitles.
util::Status validateSubtitle(const model::Media& media);
// True when the media asks for subtitles (its trimmed SubtitleText is not empty).
bool hasSubtitles(const model::Media& media);
// Writes SubtitleText (untrimmed) to "marrowlight-cast-<token>.srt" in the temporary folder with mode 0600,
// replacing a file of that name; gives its path.
util::Result<std::string> writeSessionSubtitle(const std::string& token, const model::Media& media);
// `path` escaped for FFmpeg's filter syntax (backslashes to slashes, then \ : ' [ ] , ; escaped).
std::string subtitleFilterPath(std::string_view path);
// The subtitles filter with the fixed style; with an offset above 0 wrapped in setpts shifts.
std::string subtitleCaptureFilter(const std::string& path, double offset);
// The 14 encoder arguments of a live stream with subtitles burnt in.
std::vector<std::string> subtitleStreamEncodeArgs(const std::string& path, double offset);

}  // namespace marrowlight::proxy
