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

}  // namespace marrowlight::util
