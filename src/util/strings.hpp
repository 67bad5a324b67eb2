// Small text helpers used across modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrowlight::util {

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);
std::vector<std::string_view> split(std::string_view s, char sep);
// A header field value with every control character except tab removed (NUL, CR, LF, ESC, DEL, ...), so
// that outside text can neither break a header apart nor carry bytes that HTTP forbids in a value.
std::string cleanFieldValue(std::string_view value);

}  // namespace marrowlight::util
