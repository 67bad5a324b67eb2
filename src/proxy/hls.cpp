#include "proxy/hls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cmath>
#include <iterator>

#include "http/client.hpp"
#include "platform/crypto.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/relay.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::proxy {

std::string signTarget(const Session& session, std::string_view url) {
  const std::string message = session.Token + "\n" + std::string(url);
  auto mac = platform::hmacSha256(session.signingKey, message);
  // An HMAC of a buffer fails only when the system's cryptography is broken; an empty signature then
  // matches nothing (verifyTarget refuses it), so every signed address is refused rather than trusted.
  return mac ? util::base64UrlEncode(*mac) : std::string();
}

bool verifyTarget(const Session& session, std::string_view url, std::string_view signature) {
  const std::string expected = signTarget(session, url);
  return !expected.empty() && platform::equalSecret(signature, expected);
}

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0xF]);
}

// The extensions FFmpeg's HLS demuxer takes for a media segment (its allowed_segment_extensions) that the
// sources we relay use; anything else (".jpg", ".php", none) gets the kind's default.
bool isMediaExtension(std::string_view ext) {
  static constexpr std::string_view kMedia[] = {"ts",  "m4s", "mp4", "m4a", "m4v",   "aac",
                                                "ac3", "ec3", "mp3", "vtt", "webvtt"};
  return std::find(std::begin(kMedia), std::end(kMedia), ext) != std::end(kMedia);
}

std::string_view defaultExtension(HlsTarget kind) {
  switch (kind) {
    case HlsTarget::kPlaylist:
      return "m3u8";
    case HlsTarget::kSegment:
      return "ts";
    case HlsTarget::kFmp4Segment:
      return "m4s";
    case HlsTarget::kInit:
      return "mp4";
    case HlsTarget::kKey:
      return "key";
  }
  return "ts";
}

std::string_view defaultStem(HlsTarget kind) {
  switch (kind) {
    case HlsTarget::kPlaylist:
      return "index";
    case HlsTarget::kInit:
      return "init";
    case HlsTarget::kKey:
      return "key";
    case HlsTarget::kSegment:
    case HlsTarget::kFmp4Segment:
      return "segment";
  }
  return "segment";
}

// The decoded last path segment of `url`; empty when it has none or does not parse.
std::string lastSegment(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  auto segments = parsed->segments();
  if (segments.empty()) return {};
  return *std::prev(segments.end());
}

}  // namespace

std::string hlsFileName(std::string_view url, HlsTarget kind) {
  std::string name = lastSegment(url);
  std::string_view stem = name;
  std::string ext;
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos) {
    ext = util::toLower(stem.substr(dot + 1));
    stem = stem.substr(0, dot);
  }
  const bool media =
      kind == HlsTarget::kSegment || kind == HlsTarget::kFmp4Segment || kind == HlsTarget::kInit;
  if (!(media && isMediaExtension(ext))) ext = std::string(defaultExtension(kind));
  stem = stem.substr(0, kMaxStemBytes);
  if (stem.empty()) stem = defaultStem(kind);
  std::string out;
  out.reserve(stem.size() * 3 + 1 + ext.size());
  for (unsigned char c : stem) {
    // A "/" would split the proxy path anew once the renderer's request is decoded.
    if (c == '/' || c == '\\')
      out.push_back('_');
    else if (isUnreserved(c))
      out.push_back(static_cast<char>(c));
    else
      appendEscaped(out, c);
  }
  out.push_back('.');
  out.append(ext);
  return out;
}

std::string hlsRoutePath(const Session& session, std::string_view url, HlsTarget kind) {
  return "/hls/" + session.Token + "/" + hlsFileName(url, kind) + "?u=" + util::base64UrlEncode(url) +
         "&s=" + signTarget(session, url);
}

std::string hlsRoutePath(const Session& session, std::string_view url) {
  const bool own = url == session.Media.URL;
  const bool playlist = (own && session.Plan.source == model::SourceShape::kPlaylist) ||
                        (!(own && session.Plan.source == model::SourceShape::kFile) &&
                         util::toLower(url).find(".m3u8") != std::string::npos);
  return hlsRoutePath(session, url, playlist ? HlsTarget::kPlaylist : HlsTarget::kSegment);
}

namespace {

// `address` with every character that a URL cannot hold as it is percent-encoded: spaces, control and
// non-ASCII bytes, the characters RFC 3986 never allows ("\"", "<", ">", "\\", "^", "`", "{", "|", "}"),
// "%" without two hex digits, every "#" after the first, and "[" and "]" outside the authority (where only
// an IPv6 host may hold them).
std::string escapeInvalid(std::string_view address) {
  // Where an authority is: after "<scheme>://" or a leading "//", up to the next "/", "?" or "#".
  std::size_t authorityStart = std::string_view::npos;
  std::size_t authorityEnd = std::string_view::npos;
  std::size_t colon = address.find(':');
  std::size_t afterScheme = 0;
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(address[0])) &&
      std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    afterScheme = colon + 1;
  }
  if (address.substr(afterScheme).starts_with("//")) {
    authorityStart = afterScheme + 2;
    authorityEnd = address.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = address.size();
  }
  static constexpr std::string_view kAllowed = "-._~:/?#@!$&'()*+,;=";
  std::string out;
  out.reserve(address.size() + 16);
  bool fragment = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    const bool inAuthority = i >= authorityStart && i < authorityEnd;
    bool keep =
        std::isalnum(c) != 0 || (c < 0x80 && kAllowed.find(static_cast<char>(c)) != std::string_view::npos);
    if (c == '%') {
      keep = i + 2 < address.size() && std::isxdigit(static_cast<unsigned char>(address[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(address[i + 2]));
    } else if (c == '[' || c == ']') {
      keep = inAuthority;
    } else if (c == '#') {
      keep = !fragment;
      fragment = true;
    }
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      appendEscaped(out, c);
  }
  return out;
}

// One address of a playlist, resolved against the playlist's own URL and sent back through the proxy.
std::string rewriteAddress(std::string_view address, const boost::urls::url_view& base,
                           const Session& session, HlsTarget kind) {
  auto ref = boost::urls::parse_uri_reference(address);
  std::string escaped;
  if (!ref) {
    // Sources write spaces, "|" or brackets into their addresses and browsers fetch them all the same;
    // such an address left as it is would send the renderer to the proxy without a session.
    escaped = escapeInvalid(address);
    ref = boost::urls::parse_uri_reference(escaped);
    if (!ref) return std::string(address);
  }
  boost::urls::url resolved;
  if (!util::resolveReference(base, *ref, resolved)) return std::string(address);
  return hlsRoutePath(session, resolved.buffer(), kind);
}

// What the URI attribute of a tag line names.
HlsTarget tagTarget(std::string_view line) {
  if (line.starts_with("#EXT-X-KEY:") || line.starts_with("#EXT-X-SESSION-KEY:")) return HlsTarget::kKey;
  if (line.starts_with("#EXT-X-MAP:")) return HlsTarget::kInit;
  if (line.starts_with("#EXT-X-PART:")) return HlsTarget::kFmp4Segment;
  if (line.starts_with("#EXT-X-PRELOAD-HINT:")) {
    return line.find("TYPE=MAP") != std::string_view::npos ? HlsTarget::kInit : HlsTarget::kFmp4Segment;
  }
  return HlsTarget::kPlaylist;  // EXT-X-MEDIA, EXT-X-I-FRAME-STREAM-INF, EXT-X-RENDITION-REPORT
}

// Replaces the value of every URI="..." attribute (a non-empty value up to the next quote) of a tag line.
std::string rewriteTag(std::string_view line, const boost::urls::url_view& base, const Session& session) {
  const HlsTarget kind = tagTarget(line);
  static constexpr std::string_view kMarker = "URI=\"";
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t at = line.find(kMarker, pos);
    if (at == std::string_view::npos) break;
    std::size_t valueStart = at + kMarker.size();
    std::size_t close = line.find('"', valueStart);
    if (close == std::string_view::npos || close == valueStart) {
      // No match here; a later "URI=\"" may still match.
      out.append(line.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    out.append(line.substr(pos, valueStart - pos));
    out.append(rewriteAddress(line.substr(valueStart, close - valueStart), base, session, kind));
    out.push_back('"');
    pos = close + 1;
  }
  out.append(line.substr(std::min(pos, line.size())));
  return out;
}

}  // namespace

util::Result<std::string> rewritePlaylist(std::string_view text, std::string_view baseText,
                                          const Session& session) {
  auto base = boost::urls::parse_uri(baseText);
  if (!base) return util::fail(util::Error::app("INVALID_URL", "视频地址无效"));
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  // An address line names a variant playlist after EXT-X-STREAM-INF, and a media segment otherwise: an fMP4
  // one once the playlist has given an initialisation section.
  bool variantNext = false;
  bool fmp4 = false;
  for (std::string_view line : playlistLines(text)) {
    if (!line.empty() && line.front() == '#') {
      if (line.starts_with("#EXT-X-STREAM-INF:")) variantNext = true;
      if (line.starts_with("#EXT-X-MAP:")) fmp4 = true;
      out.append(rewriteTag(line, *base, session));
    } else if (std::string_view trimmed = util::trimSpace(line); !trimmed.empty()) {
      HlsTarget kind = fmp4 ? HlsTarget::kFmp4Segment : HlsTarget::kSegment;
      if (variantNext || util::toLower(trimmed).find(".m3u8") != std::string::npos)
        kind = HlsTarget::kPlaylist;
      variantNext = false;
      out.append(rewriteAddress(trimmed, *base, session, kind));
    } else {
      out.append(line);
    }
    out.push_back('\n');
  }
  // The lines joined by LF and one LF at the end: an empty playlist is a single LF.
  if (out.empty()) out.push_back('\n');
  return out;
}

util::Status proxyPlaylist(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                           const Session& session) {
  auto checked = parseHTTPURL(url);
  if (!checked) return util::fail(checked.error());
  http::Request upstream;
  upstream.url = *checked;
  upstream.headers = requestHeaders(request, session, *checked);
  upstream.maxBodyBytes = kMaxPlaylistBytes + 1;
  upstream.stallTimeout = session.stallTimeout;
  auto fetched = http::fetch(request.context, upstream);
  if (!fetched) return util::fail(fetched.error());
  if (fetched->status < 200 || fetched->status >= 300) {
    return util::fail(fmt::format("HLS playlist returned HTTP {}", fetched->status));
  }
  if (fetched->truncated || fetched->body.size() > kMaxPlaylistBytes)
    return util::fail("HLS playlist is too large");
  auto text = rewritePlaylist(fetched->body, *checked, session);
  if (!text) return util::fail(text.error());
  response.headers().set("Content-Type", "application/vnd.apple.mpegurl");
  response.headers().set("Content-Length", std::to_string(text->size()));
  response.headers().set("Cache-Control", "no-cache");
  if (auto s = response.writeHeader(200); !s) return s;
  return response.write(*text);
}

std::string segmentPlaylist(const Session& session) {
  long target = 10;
  for (const auto& s : session.Media.Segments) {
    target = std::max(target, static_cast<long>(std::trunc(s.Duration + 0.999)));
  }
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
  text += fmt::format("#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n", target);
  for (std::size_t i = 0; i < session.Media.Segments.size(); ++i) {
    double d = session.Media.Segments[i].Duration;
    if (d <= 0) d = 10;
    // The file name after the index is for renderers that judge a segment by its extension; the route
    // reads only the index.
    text += fmt::format("#EXTINF:{:.3f},\n/segments/{}/{}/{}\n", d, session.Token, i,
                        hlsFileName(session.Media.Segments[i].URL, HlsTarget::kSegment));
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

util::Status serveSegmentPlaylist(ResponseWriter& response, const Session& session) {
  std::string text = segmentPlaylist(session);
  response.headers().set("Content-Type", "application/vnd.apple.mpegurl");
  response.headers().set("Content-Length", std::to_string(text.size()));
  response.headers().set("Cache-Control", "no-cache");
  if (auto s = response.writeHeader(200); !s) return s;
  return response.write(text);
}

}  // namespace marrowlight::proxy
