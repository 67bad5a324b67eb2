// The JSON reader (every native messaging request and the download list go through it). What it accepts
// must write out compactly and read back to the same value, and it must accept exactly what a strict
// RFC 8259 parser (nlohmann's) accepts, but for the few differences noted below.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/json.hpp"

using namespace marrowlight;

namespace {

// The deepest nesting of arrays and objects in `text`, counting brackets outside strings.
int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = util::parseJson(text);
  // nlohmann's lexer takes a NUL byte for the end of the input, so it accepts "1\0x": no comparison there.
  if (nestingDepth(text) < 900 && text.find('\0') == std::string_view::npos) {
    bool strict = true;
    std::string why;
    try {
      (void)nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for a number overflow
      strict = false;
      why = e.what();
    }
    // An escaped surrogate without its other half: nlohmann refuses it, the reader reads U+FFFD.
    if (!strict && value && why.find("surrogate") != std::string::npos) strict = true;
    // A number whose magnitude is below the smallest denormal (1e-400): nlohmann reads 0, the reader
    // refuses it as out of range, as it does numbers beyond the largest double (which nlohmann refuses too).
    if (strict && !value && value.error().message().find("number out of range") != std::string::npos) {
      strict = false;
    }
    if (strict != value.has_value()) {
      std::fprintf(stderr, "reader %s, nlohmann %s\n", value ? "accepts" : value.error().message().c_str(),
                   strict ? "accepts" : "rejects");
    }
    FUZZ_CHECK(strict == value.has_value());
  }
  if (!value) return 0;
  const std::string compact = util::dumpJson(*value);
  auto again = util::parseJson(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(util::dumpJson(*again) == compact);
  return 0;
}
