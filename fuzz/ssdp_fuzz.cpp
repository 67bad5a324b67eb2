// SSDP answers: any datagram that reaches the search socket, from any host of the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "dlna/description.hpp"
#include "dlna/discovery.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto headers = dlna::parseHeaders(datagram);
  for (const auto& [name, value] : headers) {
    for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  const std::string location = dlna::responseLocation(headers);
  const std::string contributed = dlna::datagramLocation(datagram);
  // A datagram contributes its headers' location or nothing.
  FUZZ_CHECK(contributed.empty() || contributed == location);
  if (!contributed.empty()) (void)dlna::validateDeviceURL(contributed);
  return 0;
}
