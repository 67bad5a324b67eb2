// Device descriptions: fetching one UPnP device description, choosing the embedded device that renders
// media, resolving its AVTransport and RenderingControl control URLs, and turning the result into the
// model::Device record that the extension keeps and sends back with every renderer command.
//
// Also the local-network guard: every URL that we send a request to on a renderer (the description URL, the
// URLBase declared in the description, every control URL, and every SOAP request's control URL) must pass
// validateDeviceURL, which accepts only private IP literals and ".local"/"localhost" names, without any name
// lookup.
//
// Thread safety: every function is safe to call from many threads at once; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "model/device.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::dlna {

// Overall time limit of one description request (connection, headers and body together).
inline constexpr std::chrono::seconds kDescriptionTimeout{5};
// Largest description accepted, in bytes.
inline constexpr std::int64_t kMaxDescriptionBytes = 1'048'576;
// User-Agent of description and SOAP requests.
inline constexpr std::string_view kDLNAUserAgent = "Marrowlight/0.2 UPnP/1.1";

// The parts of a description document we read. Element names match on their local name (any namespace
// prefix), case-sensitively; texts are the character data exactly as decoded, white space included.
struct describedService {
  std::string ServiceType;  // "serviceType"
  std::string ControlURL;   // "controlURL"
};

struct describedDevice {
  std::string DeviceType;    // "deviceType"
  std::string FriendlyName;  // "friendlyName"
  std::string Manufacturer;  // "manufacturer"
  std::string ModelName;     // "modelName"
  std::string UDN;           // "UDN"
  std::vector<describedService> Services;  // each "service" in "serviceList", in document order
  // The embedded devices (each "device" in "deviceList", in document order) as indices into
  // deviceDescription::Devices. Devices nest to any depth; keeping them flat means that neither reading nor
  // destroying a hostile, deeply nested document recurses.
  std::vector<std::size_t> Devices;
};

struct deviceDescription {
  std::string URLBase;  // "URLBase" under the root element
  // Devices[0] is the root element's "device" (empty when the document has none); the others are embedded
  // devices, reachable through describedDevice::Devices.
  std::vector<describedDevice> Devices;

  const describedDevice& rootDevice() const { return Devices.front(); }
};

// Fetches the description at `location` (HTTP GET, 5-second overall limit, at most 1 MiB) and builds the
// Device record. Errors:
//   - "INVALID_URL" / "UNSAFE_DEVICE_URL" application errors from validateDeviceURL;
//   - the HTTP client's error on connection failure, time-out or cancellation of `ctx`;
//   - "device description returned HTTP %d", "device description is too large";
//   - the XML decoder's error, and the errors of deviceFromDescription.
util::Result<model::Device> Describe(const util::Context& ctx, const std::string& location);

// Builds the Device record from a fetched description `body` (the bytes as received, before
// normalizeDeviceXML). `descriptionURL` is the validated location; `location` the text as passed in.
// Errors: the XML decoder's error, "device does not expose AVTransport",
// "device AVTransport control URL is invalid".
util::Result<model::Device> deviceFromDescription(const boost::urls::url& descriptionURL, std::string_view location,
                                                  std::string_view body);

// The local-network guard. Returns the parsed URL, or an application error:
//   "INVALID_URL" "设备控制地址无效": not a URL, scheme not http/https, or an empty host;
//   "UNSAFE_DEVICE_URL" "设备控制地址不在本地网络": an IP literal outside isPrivateIP, or a name other than
//   "localhost" or one ending in ".local" (any letter case).
util::Result<boost::urls::url> validateDeviceURL(std::string_view text);

// True for loopback (127/8, ::1), link-local (169.254/16, fe80::/10), private (10/8, 172.16/12, 192.168/16)
// and IPv6 unique-local (fc00::/7) addresses; IPv4 ranges also in IPv4-mapped IPv6 form. `address` holds 4 or
// 16 bytes in network order; any other length is false.
bool isPrivateIP(std::span<const std::uint8_t> address);

// Resolves the control URL text `raw` (trimmed) against `base` (an absolute URL). A reference that does not
// parse but has no "://" and does not start with "//" is taken as an absolute path on the base's host
// (leading slashes dropped, characters escaped as needed). Errors: "device control URL is empty", or the
// URL parser's error.
util::Result<boost::urls::url> resolveDeviceControlURL(const boost::urls::url_view_base& base, std::string_view raw);

// The document as UTF-8: re-encoded first when xml::transcodeToUTF8 finds it in UTF-16, UTF-32 or the 8-bit
// set its declaration names (ISO-8859-1, GBK, Big5, windows-1252, ...); then every encoding declaration is
// rewritten to UTF-8. When the result is still not valid UTF-8 (a document declaring UTF-8 or nothing, a set
// this system cannot read, bytes not valid in the declared set), every byte of 128 or more becomes '?', so
// the document becomes plain ASCII. A valid UTF-8 document is read as UTF-8 whatever it declares.
std::string normalizeDeviceXML(std::string_view bytes);

// Decodes a (normalised) description document. Error: the XML decoder's error.
util::Result<deviceDescription> parseDeviceDescription(std::string_view bytes);

// Chooses the rendering device: depth-first in document order, the first device of type ":MediaRenderer:"
// with an ":AVTransport:" service, else the first device of any type with such a service. Returns its index
// in description.Devices, or nullopt.
std::optional<std::size_t> selectRendererDevice(const deviceDescription& description);

// Whether `text` contains `part`, ignoring ASCII letter case.
bool containsFold(std::string_view text, std::string_view part);

}  // namespace marrowlight::dlna
