#include "dlna/xml_util.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>

#include "platform/charset.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace marrowlight::dlna::xml {

namespace {

// One UTF-8 sequence at the start of `s`: the code point and its length, or -1 and 1 when the bytes there do
// not form a well-formed sequence.
struct Decoded {
  std::int32_t rune;
  std::size_t size;
};

Decoded decodeRune(std::string_view s) {
  const util::Utf8Char c = util::decodeUtf8(s);
  if (c.size == 0) return {-1, 1};
  return {static_cast<std::int32_t>(c.value), c.size};
}

bool inXMLCharRange(std::int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

enum class Wide { kNone, kUTF16LE, kUTF16BE, kUTF32LE, kUTF32BE };

struct WideForm {
  Wide form = Wide::kNone;
  std::size_t bom = 0;  // bytes of the byte order mark to skip
};

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The UTF-16 or UTF-32 form the first bytes show. UTF-32LE's mark begins with UTF-16LE's, so it is
// tested first.
WideForm wideForm(std::string_view s) {
  auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    if (s.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (std::uint8_t b : prefix) {
      if (byteAt(s, i++) != b) return false;
    }
    return true;
  };
  if (starts({0xFF, 0xFE, 0x00, 0x00})) return {Wide::kUTF32LE, 4};
  if (starts({0x00, 0x00, 0xFE, 0xFF})) return {Wide::kUTF32BE, 4};
  if (starts({0xFF, 0xFE})) return {Wide::kUTF16LE, 2};
  if (starts({0xFE, 0xFF})) return {Wide::kUTF16BE, 2};
  if (starts({'<', 0x00, 0x00, 0x00})) return {Wide::kUTF32LE, 0};
  if (starts({0x00, 0x00, 0x00, '<'})) return {Wide::kUTF32BE, 0};
  if (starts({'<', 0x00})) return {Wide::kUTF16LE, 0};
  if (starts({0x00, '<'})) return {Wide::kUTF16BE, 0};
  return {};
}

std::string decodeUTF16(std::string_view s, bool bigEndian) {
  auto unit = [&](std::size_t i) -> char32_t {
    const char32_t a = byteAt(s, i), b = byteAt(s, i + 1);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      appendUTF8(out, u);
    }
  }
  if (i < s.size()) out += kReplacement;  // an odd final byte
  return out;
}

std::string decodeUTF32(std::string_view s, bool bigEndian) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (; i + 3 < s.size(); i += 4) {
    char32_t c = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      c |= static_cast<char32_t>(byteAt(s, i + k)) << (bigEndian ? 8 * (3 - k) : 8 * k);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += kReplacement;
    } else {
      appendUTF8(out, c);
    }
  }
  if (i < s.size()) out += kReplacement;  // one to three final bytes
  return out;
}

std::string decodeLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) appendUTF8(out, static_cast<std::uint8_t>(c));
  return out;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::string declaredEncoding(std::string_view bytes) {
  // Latin-1 mode: every byte is one character, so a declaration next to bytes that are not UTF-8 still
  // matches. The value's pattern is what the XML grammar allows for an encoding name.
  static const RE2 kDeclaration = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(R"re(^\s*<\?xml\s[^>]*?\bencoding\s*=\s*["']([A-Za-z][A-Za-z0-9._-]*)["'])re", options);
  }();
  std::string name;
  RE2::PartialMatch(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024)), kDeclaration, &name);
  return name;
}

std::optional<std::string> transcodeToUTF8(std::string_view bytes) {
  const WideForm wide = wideForm(bytes);
  const std::string_view body = bytes.substr(wide.bom);
  switch (wide.form) {
    case Wide::kUTF16LE: return decodeUTF16(body, false);
    case Wide::kUTF16BE: return decodeUTF16(body, true);
    case Wide::kUTF32LE: return decodeUTF32(body, false);
    case Wide::kUTF32BE: return decodeUTF32(body, true);
    case Wide::kNone: break;
  }
  // Valid UTF-8 is read as it is whatever the declaration says: devices that declare GB2312 or ISO-8859-1
  // and send UTF-8 are common, and a text in those sets is almost never valid UTF-8 by chance.
  if (bytes.starts_with("\xEF\xBB\xBF") || validUTF8(bytes)) return std::nullopt;
  const std::string name = util::toLower(declaredEncoding(bytes));
  // The wide sets' names (also iconv's "UNICODE", "WCHAR_T" and "INTERNAL") cannot describe 8-bit bytes.
  if (name.empty() || name.starts_with("utf") || name.starts_with("ucs") ||
      isOneOf(name, {"us-ascii", "ascii", "iso646-us", "ansi_x3.4-1968", "unicode", "wchar_t", "internal"})) {
    return std::nullopt;
  }
  if (isOneOf(name, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1", "cp819", "ibm819",
                     "iso-ir-100", "csisolatin1", "iso_8859-1:1987"})) {
    return decodeLatin1(bytes);
  }
  std::string charset = name;
  if (isOneOf(name, {"gb2312", "gb_2312", "gb_2312-80", "csgb2312", "euc-cn", "x-gbk", "cp936", "ms936",
                     "windows-936", "chinese", "iso-ir-58", "csiso58gb231280"})) {
    charset = "GBK";
  }
  auto converted = platform::convertCharsetToUTF8(charset, bytes);
  if (!converted) return std::nullopt;
  // A converted document starts with its declaration; a mark the set carried must not precede it.
  if (converted->starts_with("\xEF\xBB\xBF")) converted->erase(0, 3);
  return std::move(*converted);
}

bool validUTF8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs are by far the most common; skip them without decoding.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decodeRune(bytes.substr(i));
    if (d.rune < 0) return false;
    i += d.size;
  }
  return true;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decodeRune(s.substr(i));
    switch (d.rune) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (d.rune < 0 || !inXMLCharRange(d.rune)) {
          out += kReplacement;
        } else {
          out.append(s.substr(i, d.size));
        }
    }
    i += d.size;
  }
  return out;
}

std::string_view localName(std::string_view qualifiedName) {
  auto colon = qualifiedName.find(':');
  return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && localName(n.name()) == name) return n;
  }
  return {};
}

std::string text(pugi::xml_node element) {
  std::string out;
  for (pugi::xml_node n = element.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  }
  return out;
}

util::Status parse(pugi::xml_document& doc, std::string_view bytes) {
  // parse_ws_pcdata keeps character data made only of white space, so texts are exactly as written.
  // Entities other than the five predefined ones and character references are left as they are (pugixml
  // never expands DTD entities, so entity bombs cost nothing).
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
  if (!r) {
    return util::fail(fmt::format("XML syntax error: {} at offset {}", r.description(), r.offset));
  }
  if (!root(doc)) return util::fail(std::string("XML syntax error: no root element"));
  return {};
}

pugi::xml_node root(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) return n;
  }
  return {};
}

}  // namespace marrowlight::dlna::xml
