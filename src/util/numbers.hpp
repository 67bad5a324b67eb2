// Numbers read from outside text (headers, playlists, SOAP answers, query parameters), all by one rule.
#pragma once

#include <optional>
#include <string_view>

namespace marrowlight::util {

// A real number that is the whole of `text`, in decimal: an optional sign ("+" or "-"), digits with an
// optional fraction and exponent ("90", "-7", "+7", ".5", "5.", "1e3"). No white space, no second sign, no
// hexadecimal form, no "inf" or "nan"; a value out of the range of double gives nullopt too. Every number
// read here is a time, a size or a rate, for which those other forms are only ever mistakes.
std::optional<double> parseReal(std::string_view text);

}  // namespace marrowlight::util
