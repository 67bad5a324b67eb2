// UTF-8 decoding, one sequence at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace marrowlight::util {

struct Utf8Char {
  char32_t value = 0;
  std::size_t size = 0;  // bytes of the sequence; 0 when the bytes there are not a well-formed one
};

// The sequence at the start of `s` (not empty). Not well-formed: a stray continuation byte, an overlong form,
// a surrogate, a value above U+10FFFF or a sequence cut short.
Utf8Char decodeUtf8(std::string_view s);

}  // namespace marrowlight::util
