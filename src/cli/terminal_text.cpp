/*
 * Both functions walk the input one decoded UTF-8 character at a time, copying printable
 * characters and spelling out controls and undecodable bytes. The JSON form also tracks whether it
 * is inside a string.
 */
#include "cli/terminal_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/utf8.hpp"

namespace marrowlight::cli {

namespace {

bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string forTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, size] = util::decodeUtf8(text.substr(i));
    if (size == 0) {
      // A size of 0 means no character could be decoded here. Advancing one byte lets a good
      // character right after it still be read.
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\t') {
      out += ' ';
    } else if (isControl(cp)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string jsonForTerminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    const auto [cp, size] = util::decodeUtf8(json.substr(i));
    if (size == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (isControl(cp) && (inString || (cp != '\t' && cp != '\n' && cp != '\r'))) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else if (inString && cp == '\\' && i + 1 < json.size() &&
               !isControl(static_cast<std::uint8_t>(json[i + 1]))) {
      // An escape: the next character is never the string's end. A control there is written as above.
      out.append(json.substr(i, 2));
      // In "a\"b" the backslash and quote are consumed together, so the escaped quote cannot flip
      // inString.
      i += 2;
      continue;
    } else {
      if (cp == '"') inString = !inString;
      out.append(json.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace marrowlight::cli
