// SOAP answers of a renderer: transport and position state, UPnP error codes and the times inside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "dlna/soap.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)dlna::parseTransportInfo(body);
  if (auto position = dlna::parsePositionInfo(body)) {
    (void)dlna::parseDuration(position->TrackDuration);
    (void)dlna::parseDuration(position->RelTime);
  }
  (void)dlna::parseUPnPErrorCode(body);
  const double seconds = dlna::parseDuration(body.substr(0, 256));
  if (seconds >= 0 && seconds < 1e9) (void)dlna::formatDuration(seconds);
  return 0;
}
