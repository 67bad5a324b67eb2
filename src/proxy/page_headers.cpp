/*
 * Chooses which page headers go out to a source, guesses a MIME type from URL text, and measures
 * an HLS source through its playlists. For the measuring, probeHLSDuration fetches a playlist and
 * passes its text and address to hlsPlaylistDuration, which returns either a length or the next
 * playlist to fetch. Text that cannot be used yields an empty or zero result rather than an error.
 * No state is kept between calls.
 */
#include "proxy/page_headers.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <system_error>

#include "http/client.hpp"
#include "util/numbers.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::proxy {

namespace urls = boost::urls;

namespace {

constexpr std::size_t kMaxPageHeaderValue = 8192;
constexpr int kMaxProbeFetches = 3;
constexpr auto kProbeDeadline = std::chrono::seconds(8);

// Must stay in lower case: isPassedPageHeader lowers the incoming name before comparing.
constexpr std::array<std::string_view, 5> kPageHeaders = {"referer", "origin", "authorization", "cookie",
                                                          "accept-language"};

bool isPassedPageHeader(std::string_view name) {
  const std::string lower = util::toLower(name);
  for (std::string_view allowed : kPageHeaders) {
    if (lower == allowed) return true;
  }
  return false;
}

bool isHttpScheme(const urls::url& u) {
  return u.scheme_id() == urls::scheme::http || u.scheme_id() == urls::scheme::https;
}

// `ref` resolved against `base` when both parse and the result is an http or https URL; else empty.
std::string resolveVariant(const std::optional<urls::url>& base, std::string_view ref) {
  if (!base) return {};
  try {
    auto parsed = urls::parse_uri_reference(ref);
    if (!parsed) return {};
    urls::url out;
    if (!util::resolveReference(*base, *parsed, out)) return {};
    if (!isHttpScheme(out)) return {};
    out.set_scheme_id(out.scheme_id());  // the scheme in lower case
    return std::string(out.buffer());
  } catch (const std::exception&) {
    // A reference that throws counts as unresolvable, so one bad line does not end the scan.
    return {};
  }
}

std::optional<urls::url> parseBase(std::string_view base) {
  try {
    auto parsed = urls::parse_uri(base);
    if (!parsed) return std::nullopt;
    // The parse result only views `base`; building a url copies the text, so the result can
    // outlive it.
    return urls::url(*parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

util::HeaderSet safeHeaders(const std::optional<std::map<std::string, std::string>>& pageHeaders) {
  util::HeaderSet out;
  out.set("User-Agent", kUserAgent);
  if (!pageHeaders) return out;
  for (const auto& [name, value] : *pageHeaders) {
    // An oversized value is dropped whole, not cut; its size is taken before cleaning.
    if (!isPassedPageHeader(name) || value.size() > kMaxPageHeaderValue) continue;
    out.set(util::canonicalHeaderName(name), util::cleanFieldValue(value));
  }
  return out;
}

std::string contentType(std::string_view url) {
  const std::string lower = util::toLower(url);
  auto has = [&lower](std::string_view marker) { return lower.find(marker) != std::string::npos; };
  // The first match wins, so "/a.mp4/index.m3u8" counts as a playlist.
  if (has(".m3u8")) return "application/vnd.apple.mpegurl";
  if (has(".mp4") || has(".m4v")) return "video/mp4";
  if (has(".webm")) return "video/webm";
  if (has(".ts")) return "video/mp2t";
  if (has(".aac")) return "audio/aac";
  return "application/octet-stream";
}

// The views point into `text`, which must outlive them. Empty lines are kept, but a final LF adds
// none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> playlistLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
    }
    if (line.size() > kMaxPlaylistLine) break;
    lines.push_back(line);
  }
  return lines;
}

PlaylistDuration hlsPlaylistDuration(std::string_view text, std::string_view base) {
  if (base.empty() || text.find("#EXTM3U") == std::string_view::npos) return {};
  const std::optional<urls::url> baseUrl = parseBase(base);

  double sum = 0;
  bool complete = false;
  bool expectVariant = false;
  std::string next;
  for (std::string_view raw : playlistLines(text)) {
    const std::string_view line = util::trimSpace(raw);
    if (line.starts_with("#EXTINF:")) {
      std::string_view value = util::trimSpace(line.substr(8));
      // Drops the title: "9.5,Intro" becomes "9.5"; without a comma the whole value stays.
      value = value.substr(0, value.find(','));
      if (auto seconds = util::parseReal(value); seconds && *seconds > 0) sum += *seconds;
    } else if (line == "#EXT-X-ENDLIST") {
      complete = true;
    } else if (util::equalsIgnoreCase(line, "#EXT-X-PLAYLIST-TYPE:VOD")) {
      complete = true;
    } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
      // Stays set across blank lines and other tags until the variant's address line arrives.
      expectVariant = true;
    } else if (expectVariant && !line.empty() && !line.starts_with("#")) {
      // A later variant replaces an earlier one; one that does not resolve leaves the earlier
      // choice in place.
      if (std::string resolved = resolveVariant(baseUrl, line); !resolved.empty()) next = std::move(resolved);
      expectVariant = false;
    }
  }
  // Segments of 9.5 and 10 give 19.5 only with an end or VOD tag; otherwise the sum is discarded,
  // as the list may still grow.
  if (sum > 0 && complete) return {"", sum};
  return {std::move(next), 0};
}

double probeHLSDuration(const util::Context& ctx, const model::Media& media) {
  // Derived once before the loop, so all fetches share the 8 seconds.
  const util::Context probe = ctx.withTimeout(kProbeDeadline);
  const util::HeaderSet headers = safeHeaders(media.Headers);
  std::string url = media.URL;
  for (int fetch = 0; fetch < kMaxProbeFetches; ++fetch) {
    http::Request request;
    request.url = url;
    request.headers = headers;
    // One byte over the limit lets a body of exactly 5242880 bytes pass while a longer one is
    // still detected below.
    request.maxBodyBytes = kMaxPlaylistBytes + 1;
    auto response = http::fetch(probe, request);
    if (!response) return 0;
    if (response->status < 200 || response->status >= 300) return 0;
    if (response->truncated || response->body.size() > kMaxPlaylistBytes) return 0;
    PlaylistDuration found = hlsPlaylistDuration(response->body, response->effectiveUrl);
    if (found.seconds > 0) return found.seconds;
    if (found.next.empty()) return 0;
    url = std::move(found.next);
  }
  // Reached when the third playlist still names another variant.
  return 0;
}

}  // namespace marrowlight::proxy
