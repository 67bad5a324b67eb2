// Content-Range headers of a source's ranged answers (parallel and resumed saves).
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "download/transfer.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto range = download::parseContentRange(value);
  if (!range) return 0;
  FUZZ_CHECK(range->first >= -1 && range->last >= -1 && range->total >= -1);
  // Numbers that fit read back from their plain form.
  if (range->first >= 0 && range->last >= 0) {
    const std::string plain =
        fmt::format("bytes {}-{}/{}", range->first, range->last,
                    range->total >= 0 ? std::to_string(range->total) : std::string("*"));
    auto again = download::parseContentRange(plain);
    FUZZ_CHECK(again && again->first == range->first && again->last == range->last);
  }
  return 0;
}
