// The download list as read from downloads.json, which other hosts of the user (or anything else that can
// write the file) may have left in any state. A list that reads writes back to a list that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "download/task.hpp"
#include "util/json.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reading = download::readTaskList(text)) {
    const std::string written = download::encodeTaskList(reading->tasks);
    auto again = download::decodeTaskList(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == reading->tasks);
    for (const auto& task : reading->tasks) (void)download::toJson(task);
  }
  (void)download::decodeTaskList(text);
  return 0;
}
