#include "util/numbers.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace marrowlight::util {

std::optional<double> parseReal(std::string_view text) {
  // from_chars takes a leading "-" but not a "+"; a sign followed by another sign is not a number.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace marrowlight::util
