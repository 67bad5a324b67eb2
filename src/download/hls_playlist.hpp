// Reading HLS playlists for saving them, and decrypting AES-128 segments. Pure functions: text and bytes in,
// records and bytes out, no input or output.
//
// The reader knows only what a save needs: the variants of a master playlist (EXT-X-STREAM-INF), and the
// segments of a media playlist with their keys (EXT-X-KEY), their initialisation sections (EXT-X-MAP), the
// media sequence, the segments marked missing (EXT-X-GAP) and EXT-X-ENDLIST. Everything else is ignored. A
// UTF-8 byte order mark before the first line is dropped. A playlist with byte ranges (EXT-X-BYTERANGE, or an
// EXT-X-MAP with BYTERANGE) is answered with an error of kind kFFmpegFallback, the signal to hand the whole
// playlist to FFmpeg. Encryption other than AES-128 with the "identity" key format is refused as DRM.
//
// Errors (plain, shown to the user as the task's error):
//   - "media URL is invalid": the playlist's own URL is not http or https with a host;
//   - "HLS resource URL is missing" / "HLS resource URL is invalid": a blank segment, key or map URI, or one
//     that resolves to another scheme than http or https; an address that does not parse even after the
//     escaping resolveURL does gives the parser's reason;
//   - kHLSRequiresFFmpeg (kind kFFmpegFallback): byte ranges;
//   - "DRM or unsupported HLS encryption cannot be downloaded";
//   - "HLS AES-128 IV is invalid" / "HLS AES-128 segment is invalid".
// Every failure ends the parse: no partial result.
//
// Thread safety: stateless; call from any number of threads.
#pragma once

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace marrowlight::download {

inline constexpr std::string_view kHLSRequiresFFmpeg = "HLS playlist requires FFmpeg fallback";

// One entry of a master playlist.
struct Variant {
  std::string URL;             // absolute URL of the variant's media playlist
  std::int64_t Bandwidth = 0;  // BANDWIDTH (a fraction cut off), 0 when absent or not a decimal number
  std::string Audio;           // AUDIO (an audio rendition group), empty when absent
};

// One initialisation section (EXT-X-MAP). It is encrypted under the EXT-X-KEY in force where its tag stands;
// without an explicit IV its IV is the media sequence number of the segment after the tag.
struct HLSInit {
  std::string URL;     // absolute http or https URL
  std::string KeyURL;  // absolute http or https URL of its AES-128 key; empty when not encrypted
  std::string IV;      // the explicit IV (16 bytes), or empty when the playlist gave none
  std::uint64_t Sequence = 0;
};

// One media segment.
struct HLSSegment {
  std::string URL;     // absolute http or https URL
  std::string KeyURL;  // absolute http or https URL of its AES-128 key; empty when not encrypted
  std::string IV;      // the explicit IV (16 bytes), or empty when the playlist gave none
  std::uint64_t Sequence = 0;
  int Init = -1;  // index in MediaPlaylist::Inits of the EXT-X-MAP before it; -1 when none came before
};

struct MediaPlaylist {
  // In playlist order, without those marked EXT-X-GAP (which still take their sequence numbers).
  std::vector<HLSSegment> Segments;
  // The distinct initialisation sections in the order their tags first appear: a tag naming the same
  // address under the same key and IV as an earlier one shares its entry.
  std::vector<HLSInit> Inits;
  bool EndList = false;  // EXT-X-ENDLIST was present (a complete playlist)
};

// The lines of a playlist: a UTF-8 byte order mark at the start dropped, split at LF, a CR before it dropped,
// white space trimmed at both ends; blank lines stay. Reading stops before a line longer than 64 KiB.
std::vector<std::string_view> playlistLines(std::string_view text);

// An attribute list (the text after a tag's colon): NAME=VALUE pieces split at commas outside double quotes,
// names and values trimmed, quotes around values removed. A piece without "=" is skipped; a later name
// replaces an earlier one.
std::map<std::string, std::string, std::less<>> parseAttributes(std::string_view text);

// The variants of a master playlist, smallest bandwidth first (playlist order among equals). An empty list
// means the text is not a master playlist.
util::Result<std::vector<Variant>> parseMasterPlaylist(std::string_view text, std::string_view playlistURL);

// The segments of a media playlist, numbered from EXT-X-MEDIA-SEQUENCE (an unsigned 64-bit decimal; 0 when
// absent or invalid), wrapping past 2^64 - 1.
util::Result<MediaPlaylist> parseMediaPlaylist(std::string_view text, std::string_view playlistURL);

// `reference` resolved against `base` (RFC 3986); it must end up http or https with a host. Characters that
// may not stand in a URL (spaces, quotes, braces, bytes above 0x7e, ...) are percent-encoded first, as
// browsers do, and so are "[" and "]" everywhere but in the host of an authority (where they enclose an IPv6
// address).
util::Result<std::string> resolveURL(const boost::urls::url_view& base, std::string_view reference);

// An IV attribute: empty for none, else 16 bytes with the hexadecimal number right-aligned ("0x" or "0X" in
// front is optional; "0x" alone is sixteen zero bytes).
util::Result<std::string> parseIV(std::string_view text);

// Decrypts an AES-128-CBC segment. Without an IV the sequence number, big-endian in 16 bytes, is the IV.
// PKCS#7 padding is removed when it is valid, else the bytes are returned whole. Zero bytes in give zero
// bytes out. `data` is decrypted in place.
util::Result<std::string> decryptAES128(std::string data, std::string_view key, std::string_view iv,
                                        std::uint64_t sequence);

}  // namespace marrowlight::download
