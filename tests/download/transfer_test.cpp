// The Content-Range header of a source's ranged answer, read on its own.
#include "download/transfer.hpp"

#include <gtest/gtest.h>

namespace marrowlight::download {
namespace {

TEST(ParseContentRange, ReadsTheRangeAndTotalOrNothing) {
  struct Case {
    const char* value;
    bool parses;
    std::int64_t first, last, total;
  };
  const Case cases[] = {
      {"bytes 0-1048575/4194304", true, 0, 1048575, 4194304},
      {"bytes  500-999/*", true, 500, 999, -1},
      {"bytes\t7-7/8", true, 7, 7, 8},
      // Numbers beyond 64 bits read as -1, so that no comparison with the range asked for can succeed.
      {"bytes 0-99999999999999999999/99999999999999999999", true, 0, -1, -1},
      {"bytes 0-9223372036854775807/9223372036854775807", true, 0, 9223372036854775807, 9223372036854775807},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes 0-99", false, 0, 0, 0},
      {"bytes -5-9/10", false, 0, 0, 0},
      {"Bytes 0-9/10", false, 0, 0, 0},
      {" bytes 0-9/10", false, 0, 0, 0},
      {"bytes 0-9/10 ", false, 0, 0, 0},
      {"bytes 0-9/10\r\n", false, 0, 0, 0},
      {"items 0-9/10", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto range = parseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.parses) << c.value;
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.value;
    EXPECT_EQ(range->last, c.last) << c.value;
    EXPECT_EQ(range->total, c.total) << c.value;
  }
}

}  // namespace
}  // namespace marrowlight::download
