#include "download/hls_playlist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "download/transfer.hpp"
#include "platform/crypto.hpp"
#include "proxy/page_headers.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::download {

namespace {

namespace urls = boost::urls;

constexpr std::string_view kMissing = "HLS resource URL is missing";
constexpr std::string_view kInvalid = "HLS resource URL is invalid";
constexpr std::string_view kBadIV = "HLS AES-128 IV is invalid";
constexpr std::string_view kBadSegment = "HLS AES-128 segment is invalid";
constexpr std::string_view kDRM = "DRM or unsupported HLS encryption cannot be downloaded";

util::Error fallback() {
  return util::Error::ofKind(util::ErrorKind::kFFmpegFallback, std::string(kHLSRequiresFFmpeg));
}

// Characters a playlist may carry unescaped although a URL may not hold them.
bool needsEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f ||
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

bool asciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the authority of a reference ends: after "scheme://host" or "//host", the first "/", "?" or "#";
// 0 when the reference has no authority.
std::size_t authorityEnd(std::string_view text) {
  std::size_t start = 0;
  const std::size_t colon = text.find(':');
  const bool scheme =
      colon != std::string_view::npos && colon > 0 && asciiAlpha(text.front()) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return asciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      });
  if (scheme) start = colon + 1;
  if (text.substr(start, 2) != "//") return 0;
  const std::size_t end = text.find_first_of("/?#", start + 2);
  return end == std::string_view::npos ? text.size() : end;
}

std::string escapeLoose(std::string_view text) {
  // Brackets enclose an IPv6 address in the host; elsewhere ("seg[1].ts") the URL grammar has no room for
  // them, so they are escaped as the other characters a URL may not hold.
  const std::size_t hostEnd = authorityEnd(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (needsEscape(c) || (i >= hostEnd && (c == '[' || c == ']'))) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += text[i];
    }
  }
  return out;
}

// The reference resolved against the base, without a scheme check.
util::Result<urls::url> resolveAny(const urls::url_view& base, std::string_view reference) {
  const std::string_view trimmed = util::trimSpace(reference);
  if (trimmed.empty()) return util::fail(std::string(kMissing));
  const std::string escaped = escapeLoose(trimmed);
  auto parsed = urls::parse_uri_reference(escaped);
  if (!parsed) {
    const std::string shown(trimmed.substr(0, 200));
    return util::fail(fmt::format("HLS address {:?} is not a URL: {}", shown, parsed.error().message()));
  }
  urls::url resolved;
  if (!util::resolveReference(base, *parsed, resolved)) return util::fail(std::string(kInvalid));
  return resolved;
}

// The playlist's own URL, checked and parsed. It owns its text: a view into a string moved with it would
// point at the old string's storage (a short one is kept inside the string object itself).
struct Base {
  urls::url view;
};
util::Result<Base> parseBase(std::string_view playlistURL) {
  auto checked = parseHTTPURL(playlistURL);
  if (!checked) return util::fail(checked.error());
  auto parsed = urls::parse_uri(*checked);
  if (!parsed) return util::fail("media URL is invalid");
  return Base{urls::url(*parsed)};
}

// A decimal-integer of up to 64 bits (RFC 8216 allows 0 to 2^64 - 1); 0 when it is not one.
std::uint64_t unsignedDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// A bandwidth in bits per second. Some packagers write it with a fraction ("1280000.5"), which is cut off
// rather than making the variant look like the smallest; 0 when it is no number.
std::int64_t bandwidth(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    text = text.substr(0, dot);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

std::string_view attribute(const std::map<std::string, std::string, std::less<>>& attrs,
                           std::string_view name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string_view() : std::string_view(it->second);
}

// Reads an EXT-X-KEY into the current key URL and IV.
util::Status readKey(const urls::url_view& base, std::string_view text, std::string& keyURL,
                     std::string& iv) {
  keyURL.clear();
  iv.clear();
  const auto attrs = parseAttributes(text);
  const std::string_view method = attribute(attrs, "METHOD");
  if (util::equalsIgnoreCase(method, "NONE")) return {};
  const std::string_view format = attribute(attrs, "KEYFORMAT");
  if (!util::equalsIgnoreCase(method, "AES-128") || !(format.empty() || format == "identity"))
    return util::fail(std::string(kDRM));
  auto url = resolveURL(base, attribute(attrs, "URI"));
  if (!url) return util::fail(url.error());
  auto parsedIV = parseIV(attribute(attrs, "IV"));
  if (!parsedIV) return util::fail(parsedIV.error());
  keyURL = std::move(*url);
  iv = std::move(*parsedIV);
  return {};
}

}  // namespace

std::vector<std::string_view> playlistLines(std::string_view text) {
  // Editors on Windows save "\xEF\xBB\xBF#EXTM3U": left in, the mark hides the first tag, and the first line
  // would be read as the address of a segment.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines = proxy::playlistLines(text);
  for (std::string_view& line : lines) line = util::trimSpace(line);
  return lines;
}

std::map<std::string, std::string, std::less<>> parseAttributes(std::string_view text) {
  std::map<std::string, std::string, std::less<>> attrs;
  auto store = [&attrs](std::string_view piece) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view value = util::trimSpace(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    attrs.insert_or_assign(std::string(util::trimSpace(piece.substr(0, eq))), std::string(value));
  };
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      store(text.substr(start, i - start));
      start = i + 1;
    }
  }
  store(text.substr(start));
  return attrs;
}

util::Result<std::string> resolveURL(const urls::url_view& base, std::string_view reference) {
  auto resolved = resolveAny(base, reference);
  if (!resolved) return util::fail(resolved.error());
  const std::string scheme = util::toLower(resolved->scheme());
  // A scheme alone ("http:x.ts") names no server to fetch from.
  if ((scheme != "http" && scheme != "https") || resolved->host().empty())
    return util::fail(std::string(kInvalid));
  return std::string(resolved->buffer());
}

util::Result<std::vector<Variant>> parseMasterPlaylist(std::string_view text, std::string_view playlistURL) {
  auto base = parseBase(playlistURL);
  if (!base) return util::fail(base.error());
  const std::vector<std::string_view> lines = playlistLines(text);
  std::vector<Variant> variants;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    static constexpr std::string_view kTag = "#EXT-X-STREAM-INF:";
    if (!lines[i].starts_with(kTag)) continue;
    const auto attrs = parseAttributes(lines[i].substr(kTag.size()));
    auto uri = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end(),
                            [](std::string_view l) { return !l.empty() && !l.starts_with('#'); });
    if (uri == lines.end()) continue;
    auto url = resolveAny(base->view, *uri);
    if (!url) return util::fail(url.error());
    variants.push_back({std::string(url->buffer()), bandwidth(attribute(attrs, "BANDWIDTH")),
                        std::string(attribute(attrs, "AUDIO"))});
  }
  std::stable_sort(variants.begin(), variants.end(),
                   [](const Variant& a, const Variant& b) { return a.Bandwidth < b.Bandwidth; });
  return variants;
}

util::Result<MediaPlaylist> parseMediaPlaylist(std::string_view text, std::string_view playlistURL) {
  auto base = parseBase(playlistURL);
  if (!base) return util::fail(base.error());
  MediaPlaylist playlist;
  std::uint64_t mediaSequence = 0;
  std::uint64_t listed = 0;  // segment URIs so far, gaps among them
  std::string keyURL;
  std::string iv;
  int init = -1;
  // Index in playlist.Inits by address, key, IV and (where it is the IV) sequence number.
  std::map<std::tuple<std::string, std::string, std::string, std::uint64_t>, int> inits;
  bool gap = false;
  auto rest = [](std::string_view line, std::string_view tag) { return line.substr(tag.size()); };
  for (std::string_view line : playlistLines(text)) {
    if (line == "#EXT-X-ENDLIST") {
      playlist.EndList = true;
    } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      mediaSequence = unsignedDecimal(util::trimSpace(rest(line, "#EXT-X-MEDIA-SEQUENCE:")));
    } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
      return util::fail(fallback());
    } else if (line.starts_with("#EXT-X-MAP:")) {
      const auto attrs = parseAttributes(rest(line, "#EXT-X-MAP:"));
      if (attrs.contains("BYTERANGE")) return util::fail(fallback());
      auto url = resolveURL(base->view, attribute(attrs, "URI"));
      if (!url) return util::fail(url.error());
      // The map applies to the segments after it, under the key in force here (RFC 8216 4.3.2.5); without
      // an IV the next segment's sequence number is its IV, as for that segment.
      HLSInit section{std::move(*url), keyURL, iv, mediaSequence + listed};
      // The sequence number tells two sections apart only where it is their IV.
      const bool sequenceIsIV = !section.KeyURL.empty() && section.IV.empty();
      auto [known, added] =
          inits.try_emplace({section.URL, section.KeyURL, section.IV, sequenceIsIV ? section.Sequence : 0},
                            static_cast<int>(playlist.Inits.size()));
      if (added) playlist.Inits.push_back(std::move(section));
      init = known->second;
    } else if (line.starts_with("#EXT-X-KEY:")) {
      if (auto s = readKey(base->view, rest(line, "#EXT-X-KEY:"), keyURL, iv); !s)
        return util::fail(s.error());
    } else if (line == "#EXT-X-GAP") {
      gap = true;
    } else if (!line.empty() && !line.starts_with('#')) {
      auto url = resolveURL(base->view, line);
      if (!url) return util::fail(url.error());
      // Unsigned arithmetic wraps instead of overflowing on a hostile sequence number near the limit.
      const std::uint64_t sequence = mediaSequence + listed++;
      // A gap is media the server does not have: it keeps its number but is not fetched.
      if (!std::exchange(gap, false))
        playlist.Segments.push_back({std::move(*url), keyURL, iv, sequence, init});
    }
  }
  return playlist;
}

util::Result<std::string> parseIV(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("0X")) text.remove_prefix(2);
  std::string digits = text.size() % 2 == 1 ? "0" + std::string(text) : std::string(text);
  if (digits.size() > 32) return util::fail(std::string(kBadIV));
  std::string iv(16, '\0');
  const std::size_t offset = 16 - digits.size() / 2;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
    if (ec != std::errc() || end != digits.data() + i + 2) return util::fail(std::string(kBadIV));
    iv[offset + i / 2] = static_cast<char>(value);
  }
  return iv;
}

util::Result<std::string> decryptAES128(std::string data, std::string_view key, std::string_view iv,
                                        std::uint64_t sequence) {
  if (key.size() != 16 || data.size() % 16 != 0) return util::fail(std::string(kBadSegment));
  std::string vector(16, '\0');
  if (iv.empty()) {
    for (int i = 0; i < 8; ++i) vector[15 - i] = static_cast<char>(sequence >> (8 * i));
  } else if (iv.size() == 16) {
    vector = iv;
  } else {
    return util::fail(std::string(kBadIV));
  }
  if (data.empty()) return data;
  if (auto st = platform::decryptAes128Cbc(data, key, vector); !st) return util::fail(st.error());
  const auto pad = static_cast<unsigned char>(data.back());
  if (pad >= 1 && pad <= 16 && pad <= data.size() && std::all_of(data.end() - pad, data.end(), [pad](char c) {
        return static_cast<unsigned char>(c) == pad;
      })) {
    data.resize(data.size() - pad);
  }
  return data;
}

}  // namespace marrowlight::download
