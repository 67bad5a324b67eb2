/*
 * Accepts a font name by its length and ends, then byte by byte.
 */
#include "platform/fonts.hpp"

#include <algorithm>

namespace marrowlight::platform {

bool isPlainFontName(std::string_view family) {
  // Emptiness is tested first, since front() and back() need a character.
  if (family.empty() || family.size() > 64 || family.front() == ' ' || family.back() == ' ') return false;
  return std::all_of(family.begin(), family.end(), [](char c) {
    // Fixed ranges ignore the locale; non-ASCII UTF-8 bytes fail.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_' || c == '.';
  });
}

}  // namespace marrowlight::platform
