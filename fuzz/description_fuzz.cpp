// Device descriptions: the XML document a LOCATION from the network points to, in whatever encoding it
// declares, decoded into the renderer's record.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "dlna/description.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const boost::urls::url location =
      *boost::urls::parse_absolute_uri("http://192.168.1.20:49152/description.xml");

  const std::string normalized = dlna::normalizeDeviceXML(body);
  if (auto description = dlna::parseDeviceDescription(normalized)) {
    if (auto chosen = dlna::selectRendererDevice(*description)) {
      FUZZ_CHECK(*chosen < description->Devices.size());
    }
  }
  (void)dlna::deviceFromDescription(location, location.buffer(), body);
  // The same text as a control URL of that device.
  (void)dlna::resolveDeviceControlURL(location, body.substr(0, 4096));
  return 0;
}
