// HeaderSet: HTTP header fields keyed by canonical name ("content-type" -> "Content-Type"), each with its
// list of values in the order they were added. Iteration is in ascending name order.
// Thread safety: a plain value; not synchronised.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace marrowlight::util {

// The canonical form of a header name: the first letter and every letter after a hyphen upper case, the
// rest lower case. A name holding a byte that is not a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

class HeaderSet {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces every value of `name`.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  const Map& fields() const { return fields_; }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  bool operator==(const HeaderSet&) const = default;

 private:
  Map fields_;
};

}  // namespace marrowlight::util
