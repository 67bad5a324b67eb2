// Subtitles from the extension (SubtitleMode, SubtitleText) and the FFmpeg filter text made from a
// subtitle file's path: the path must come out escaped so the filter graph has exactly one filter.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proxy/subtitle.hpp"

using namespace marrowlight;

namespace {

// One level of FFmpeg's token unescaping (av_get_token): a backslash takes the next character as it is, and
// single quotes take everything up to the next quote as it is. `separator` is set when an option separator
// (':') stands outside quotes and unescaped.
std::string unescape(std::string_view text, bool* separator) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == '\'') {
      while (++i < text.size() && text[i] != '\'') out += text[i];
    } else {
      if (c == ':' && separator) *separator = true;
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  model::Media media;
  media.SubtitleMode = in.ConsumeRandomLengthString(32);
  const double offset = in.ConsumeFloatingPoint<double>();
  const std::string path = in.ConsumeRandomLengthString(512);
  media.SubtitleText = in.ConsumeRemainingBytesAsString();
  (void)proxy::validateSubtitle(media);
  (void)proxy::hasSubtitles(media);

  // Read back the way FFmpeg reads it, inside the quotes the filter puts around it: once by the filter-graph
  // parser, then by the option parser, which must meet no separator of its own on the way.
  std::string expected = path;
  for (char& c : expected) {
    if (c == '\\') c = '/';
  }
  const std::string graphLevel = unescape("'" + proxy::subtitleFilterPath(path) + "'", nullptr);
  bool separator = false;
  FUZZ_CHECK(unescape(graphLevel, &separator) == expected);
  FUZZ_CHECK(!separator);
  (void)proxy::subtitleCaptureFilter(path, offset);
  FUZZ_CHECK(proxy::subtitleStreamEncodeArgs(path, offset).size() == 14);
  return 0;
}
