// The page's request headers that may reach a source, a MIME type guess from a URL, and the length of an HLS
// source measured from its playlists.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/media.hpp"
#include "util/context.hpp"
#include "util/header_set.hpp"

namespace marrowlight::proxy {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/138 Safari/537.36";
inline constexpr std::size_t kMaxPlaylistBytes = 5242880;
inline constexpr std::size_t kMaxPlaylistLine = 65535;

// The fixed User-Agent plus the page's Referer, Origin, Authorization, Cookie and Accept-Language (values up
// to 8192 bytes, control characters other than tab removed). Nothing else of the page passes.
util::HeaderSet safeHeaders(const std::optional<std::map<std::string, std::string>>& pageHeaders);

// A MIME type guessed from markers anywhere in the URL (".m3u8", ".mp4"/".m4v", ".webm", ".ts", ".aac").
std::string contentType(std::string_view url);

// The lines of a playlist text: split at LF, a CR before the LF removed; reading stops before a line longer
// than kMaxPlaylistLine bytes (the lines before it are kept).
std::vector<std::string_view> playlistLines(std::string_view text);

struct PlaylistDuration {
  std::string next;    // a variant playlist to measure instead (absolute http/https URL), or empty
  double seconds = 0;  // the total length of a complete media playlist, else 0
};
PlaylistDuration hlsPlaylistDuration(std::string_view text, std::string_view base);

// Measures the length of an HLS source: at most 3 playlists fetched, 8 seconds in all; 0 when it cannot tell.
double probeHLSDuration(const util::Context& ctx, const model::Media& media);

}  // namespace marrowlight::proxy
