// HLS through the proxy: playlists fetched with the session's headers and rewritten so that every further
// address goes through the "hls" route, and generated playlists for segment lists.
//
// Every address the proxy hands out on the "hls" route carries a signature ("s"): an HMAC-SHA256 over the
// session's token and the address, keyed with the session's random key. The route serves only addresses the
// proxy itself issued for that session, so a token alone never lets anybody make the proxy fetch an address
// of their choice with the page's cookies.
#pragma once

#include <string>
#include <string_view>

#include "proxy/http_server.hpp"
#include "proxy/session.hpp"

namespace marrowlight::proxy {

// "/hls/<token>?u=<base64url(url)>&s=<signature>": the proxy path of `url` for this session.
std::string hlsRoutePath(const Session& session, std::string_view url);
// The signature of `url` for this session (unpadded URL-safe Base64 of the HMAC).
std::string signTarget(const Session& session, std::string_view url);
// True when `signature` is this session's signature of `url` (constant-time comparison).
bool verifyTarget(const Session& session, std::string_view url, std::string_view signature);

// Fetches the playlist at `url` and answers it with every address rewritten.
util::Status proxyPlaylist(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                           const Session& session);
// The rewriting alone: every URI attribute of a tag and every address line, resolved against `base`.
util::Result<std::string> rewritePlaylist(std::string_view text, std::string_view base, const Session& session);
// Answers the generated VOD playlist of a "segments" session.
util::Status serveSegmentPlaylist(ResponseWriter& response, const Session& session);
std::string segmentPlaylist(const Session& session);

}  // namespace marrowlight::proxy
