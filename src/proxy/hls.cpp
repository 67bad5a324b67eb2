#include "proxy/hls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>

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

std::string hlsRoutePath(const Session& session, std::string_view url) {
  return "/hls/" + session.Token + "?u=" + util::base64UrlEncode(url) + "&s=" + signTarget(session, url);
}

namespace {

// One address of a playlist, resolved against the playlist's own URL and sent back through the proxy.
std::string rewriteAddress(std::string_view address, const boost::urls::url_view& base,
                           const Session& session) {
  auto ref = boost::urls::parse_uri_reference(address);
  if (!ref) return std::string(address);
  boost::urls::url resolved;
  if (!util::resolveReference(base, *ref, resolved)) return std::string(address);
  return hlsRoutePath(session, resolved.buffer());
}

// Replaces the value of every URI="..." attribute (a non-empty value up to the next quote) of a tag line.
std::string rewriteTag(std::string_view line, const boost::urls::url_view& base, const Session& session) {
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
    out.append(rewriteAddress(line.substr(valueStart, close - valueStart), base, session));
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
  for (std::string_view line : playlistLines(text)) {
    if (!line.empty() && line.front() == '#') {
      out.append(rewriteTag(line, *base, session));
    } else if (std::string_view trimmed = util::trimSpace(line); !trimmed.empty()) {
      out.append(rewriteAddress(trimmed, *base, session));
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
    text += fmt::format("#EXTINF:{:.3f},\n/segments/{}/{}\n", d, session.Token, i);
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
