// HLS through the proxy: playlists fetched with the session's headers and rewritten so that every further
// address goes through the "hls" route, and generated playlists for segment lists.
//
// Every address the proxy hands out on the "hls" route carries a signature ("s"): an HMAC-SHA256 over the
// session's token and the address, keyed with the session's random key. The route serves only addresses the
// proxy itself issued for that session, so a token alone never lets anybody make the proxy fetch an address
// of their choice with the page's cookies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proxy/http_server.hpp"
#include "proxy/session.hpp"

namespace marrowlight::proxy {

// What an address of a playlist names, for the file name its proxy path ends in.
enum class HlsTarget {
  kPlaylist,     // a master or media playlist: ".m3u8"
  kSegment,      // a media segment of an MPEG-TS playlist: ".ts"
  kFmp4Segment,  // a media segment of a playlist with an initialisation section: ".m4s"
  kInit,         // an initialisation section (EXT-X-MAP): ".mp4"
  kKey,          // a key (EXT-X-KEY, EXT-X-SESSION-KEY): ".key"
};

// The file name a proxy path of `url` ends in: the last path segment of `url` without its extension, at most
// kMaxStemBytes bytes of it, every byte but A-Z a-z 0-9 - _ . ~ percent-encoded ("/" and "\\" become "_"),
// then "." and an extension. The extension is the source's own when it is one FFmpeg's HLS demuxer accepts
// and fits `kind` (ts, m4s, mp4, m4a, m4v, aac, ac3, ec3, mp3, vtt, webvtt for media; m3u8 for playlists),
// else the default of `kind`. A source without a usable name gets the kind's default name ("index",
// "segment", "init", "key"). Never empty, never "." or "..", never more than 160 bytes.
inline constexpr std::size_t kMaxStemBytes = 48;
std::string hlsFileName(std::string_view url, HlsTarget kind);

// "/hls/<token>/<file name>?u=<base64url(url)>&s=<signature>": the proxy path of `url` for this session. The
// file name (hlsFileName) is there for renderers that judge a segment by its extension (FFmpeg refuses HLS
// segments whose URL has none it knows); the proxy ignores it and serves only what "u" and "s" say.
std::string hlsRoutePath(const Session& session, std::string_view url, HlsTarget kind);
// The same for an address the session starts from: a playlist when the session's plan says its media is
// one or the address names an ".m3u8", a media segment otherwise.
std::string hlsRoutePath(const Session& session, std::string_view url);
// The signature of `url` for this session (unpadded URL-safe Base64 of the HMAC).
std::string signTarget(const Session& session, std::string_view url);
// True when `signature` is this session's signature of `url` (constant-time comparison).
bool verifyTarget(const Session& session, std::string_view url, std::string_view signature);

// Fetches the playlist at `url` and answers it with every address rewritten.
util::Status proxyPlaylist(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                           const Session& session);
// The rewriting alone: every URI attribute of a tag and every address line, resolved against `base`. An
// address that is not a valid URL reference only because of characters a URL cannot hold as they are
// (spaces, "|", "[" and "]" outside an IPv6 host, "%" without two hex digits, non-ASCII bytes and so on) is
// rewritten with those characters percent-encoded; one that is still not a reference stays as it was.
util::Result<std::string> rewritePlaylist(std::string_view text, std::string_view base, const Session& session);
// Answers the generated VOD playlist of a "segments" session.
util::Status serveSegmentPlaylist(ResponseWriter& response, const Session& session);
std::string segmentPlaylist(const Session& session);

}  // namespace marrowlight::proxy
