// Headers that reach the proxy from outside: the page's request headers the extension passes on (only a
// fixed few may go to a source, without control characters), and the requests of a renderer asking for a
// byte range or a play time ("Range", "TimeSeekRange.dlna.org", "marrowlightStart").
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proxy/http_server.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/seek.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  std::map<std::string, std::string> page;
  for (int i = 0; i < 8 && in.remaining_bytes() > 0; ++i) {
    std::string name = in.ConsumeRandomLengthString(64);
    page[name] = in.ConsumeRandomLengthString(12000);
  }
  const util::HeaderSet safe = proxy::safeHeaders(page);
  for (const auto& [name, values] : safe) {
    for (const auto& value : values) {
      FUZZ_CHECK(value.size() <= 8192 || name == "User-Agent");
      for (char c : value) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
    }
  }

  proxy::HttpRequest request;
  request.method = "GET";
  request.rawQuery = in.ConsumeRandomLengthString(256);
  request.headers.add("Range", in.ConsumeRandomLengthString(256));
  request.headers.add("TimeSeekRange.dlna.org", in.ConsumeRandomLengthString(256));
  const std::int64_t bodySize = in.ConsumeIntegral<std::int64_t>();
  const double duration = in.ConsumeFloatingPoint<double>();
  const auto time = proxy::requestedTimeSeek(request);
  (void)proxy::hasTimeSeekRequest(&request);
  const auto bytes = proxy::requestedByteSeek(request, bodySize, duration);
  if (bytes.isRange) FUZZ_CHECK(bytes.offset >= 0 && bytes.offset <= bodySize);
  (void)proxy::requestedStreamSeek(request, bodySize, duration);
  (void)time;

  (void)proxy::contentType(in.ConsumeRemainingBytesAsString());
  return 0;
}
