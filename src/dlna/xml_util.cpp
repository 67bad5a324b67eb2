#include "dlna/xml_util.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace marrowlight::dlna::xml {

namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length, or -1 and 1 when the
// bytes there do not form a well-formed sequence.
struct Decoded {
  std::int32_t rune;
  std::size_t size;
};

Decoded decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  constexpr Decoded kBad{-1, 1};
  auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {((c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
  return kBad;
}

bool inXMLCharRange(std::int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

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
