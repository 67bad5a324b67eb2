// JSON helpers: parsing and compact writing with the program's rules, and strict typed reading of records.
//
// Writing: compact, no white space; real numbers in the shortest form that reads back the same value, with
// integral values written without a fraction (600, not 600.0; see jsonReal). Invalid UTF-8 in texts is
// replaced by U+FFFD rather than failing the whole document.
// Reading: a known key with a value of the wrong JSON type is an error; null and absent keys leave the field
// as it is; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace marrowlight::util {

Result<Json> parseJson(std::string_view text);
// Compact text of `value`.
std::string dumpJson(const Json& value);

// A real number as JSON: integral values within ±2^53 become JSON integers so they print without ".0".
Json jsonReal(double value);

// The name of a JSON value's type as error texts show it ("string", "number", "object", ...).
std::string jsonTypeName(const Json& value);

// Reads the members of one JSON object into record fields. The first error is kept and later reads are
// skipped, so a decoder reads every field and returns status() once.
class FieldReader {
 public:
  // `value` must be an object or null (null reads nothing); `record` names the record in error texts.
  FieldReader(const Json& value, std::string_view record);

  void text(const char* key, std::string& out);
  void integer(const char* key, std::int64_t& out);
  void integer(const char* key, int& out);
  void real(const char* key, double& out);
  void boolean(const char* key, bool& out);
  void textMap(const char* key, std::map<std::string, std::string>& out, bool& present);
  // The member's value when present and not null (and no error so far), else nullptr.
  const Json* member(const char* key);
  // Decodes a nested record with `decode` (const Json& -> Result<T>) into `out`, a T or an optional<T>;
  // the decoder's failure becomes this reader's error.
  template <class T, class Decode>
  void nested(const char* key, T& out, Decode decode) {
    if (const Json* v = member(key)) {
      auto decoded = decode(*v);
      if (!decoded) return failWith(decoded.error());
      out = std::move(*decoded);
    }
  }
  // Records a failure of a nested decoder.
  void failWith(Error e);
  Status status() const;

 private:
  void typeError(const char* key, const Json& value, const char* want);
  const Json* object_ = nullptr;
  std::string record_;
  std::optional<Error> error_;
};

}  // namespace marrowlight::util
