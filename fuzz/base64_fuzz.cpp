// Base64 decoding of outside text (Base64 media from the extension, tokens and task IDs in URLs). The
// decoders are strict, so whatever they accept is the canonical encoding of what they give back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/base64.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = util::base64Decode(text)) {
    FUZZ_CHECK(util::base64Encode(*decoded) == text);
    std::string appended = "x";
    FUZZ_CHECK(util::base64DecodeAppend(text, appended).has_value());
    FUZZ_CHECK(appended == "x" + *decoded);
  }
  if (auto decoded = util::base64DecodeLines(text)) {
    std::string plain;
    for (char c : text) {
      if (c != '\r' && c != '\n') plain += c;
    }
    FUZZ_CHECK(util::base64Encode(*decoded) == plain);
  }
  if (auto decoded = util::base64UrlDecode(text)) {
    FUZZ_CHECK(util::base64UrlEncode(*decoded) == text);
  }
  // Encoding any bytes reads back exactly.
  auto again = util::base64Decode(util::base64Encode(text));
  FUZZ_CHECK(again && *again == text);
  auto urlAgain = util::base64UrlDecode(util::base64UrlEncode(text));
  FUZZ_CHECK(urlAgain && *urlAgain == text);
  return 0;
}
