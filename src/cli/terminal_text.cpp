#include "cli/terminal_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace marrowlight::cli {

namespace {

// The length of the well-formed UTF-8 sequence that starts `s` (non-empty), with its code point in `cp`;
// 0 for a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a cut sequence.
std::size_t sequenceAt(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (size == 0 || s.size() < size) return 0;
  cp = lead & (0x7Fu >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[size] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return size;
}

bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string forTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t size = sequenceAt(text.substr(i), cp);
    if (size == 0) {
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
    char32_t cp = 0;
    const std::size_t size = sequenceAt(json.substr(i), cp);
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
