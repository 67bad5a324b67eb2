#include "dlna/xml_util.hpp"

#include <fmt/format.h>

#include <cstdint>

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
