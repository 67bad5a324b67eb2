/*
 * Stores header values under one spelling of their name. Each member that takes a name passes it
 * through canonicalHeaderName first, so "ETAG" and "etag" reach the same map entry.
 */
#include "util/header_set.hpp"

namespace marrowlight::util {

namespace {
bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}
}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and after a hyphen: "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HeaderSet::set(std::string_view name, std::string value) {
  fields_[canonicalHeaderName(name)] = {std::move(value)};
}

void HeaderSet::add(std::string_view name, std::string value) {
  fields_[canonicalHeaderName(name)].push_back(std::move(value));
}

void HeaderSet::remove(std::string_view name) { fields_.erase(canonicalHeaderName(name)); }

std::string HeaderSet::get(std::string_view name) const {
  auto it = fields_.find(canonicalHeaderName(name));
  // An absent name and a stored empty value both give ""; has() tells them apart.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool HeaderSet::has(std::string_view name) const { return fields_.contains(canonicalHeaderName(name)); }

// The pointer leads into the map: a later set or add on the name changes the list behind it, and
// remove leaves it dangling.
const std::vector<std::string>* HeaderSet::values(std::string_view name) const {
  auto it = fields_.find(canonicalHeaderName(name));
  return it == fields_.end() ? nullptr : &it->second;
}

}  // namespace marrowlight::util
