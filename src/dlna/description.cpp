/*
 * Downloads a device's UPnP description and turns it into a model::Device. Describe checks the
 * location and fetches the body; deviceFromDescription then repairs the encoding, parses the
 * device tree, picks the device to cast to and resolves its control URLs. The tree is held as a
 * flat list of records that refer to their embedded devices by index, with the root at 0. The
 * description URL, a declared URLBase and the control URLs must each pass validateDeviceURL before
 * they are used.
 */
#include "dlna/description.hpp"

#include <array>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "dlna/xml_util.hpp"
#include "http/client.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::dlna {

namespace urls = boost::urls;

namespace {

// The colons on both sides make a marker match a whole part of the type and leave the version
// open: ":AVTransport:" is found in "urn:schemas-upnp-org:service:AVTransport:1" and would be in
// version 2 as well.
constexpr std::string_view kRendererMarker = ":MediaRenderer:";
constexpr std::string_view kTransportMarker = ":AVTransport:";
constexpr std::string_view kRenderingMarker = ":RenderingControl:";

util::Error invalidURL() { return util::Error::app("INVALID_URL", "设备控制地址无效"); }
util::Error unsafeURL() { return util::Error::app("UNSAFE_DEVICE_URL", "设备控制地址不在本地网络"); }

// `s` trimmed of white space and cut to at most `maxBytes` bytes.
std::string trim(std::string_view s, std::size_t maxBytes) {
  // Trimming comes before the cut, so leading white space does not use up the byte limit.
  s = util::trimSpace(s);
  return std::string(s.substr(0, std::min(s.size(), maxBytes)));
}

// The first of `values` that is not empty after trimming, trimmed; empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  // A value of white space alone counts as empty, so the caller's next choice is tried.
  for (std::string_view v : values) {
    v = util::trimSpace(v);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Looks at service types only. Whether the control URL is usable is decided later, in
// deviceFromDescription.
bool hasTransportService(const describedDevice& d) {
  for (const describedService& s : d.Services) {
    if (containsFold(s.ServiceType, kTransportMarker)) return true;
  }
  return false;
}

// Plain RFC 3986 resolution of `ref` against `base`.
util::Result<urls::url> resolveReference(const urls::url_view_base& base, std::string_view ref) {
  // Strict, unlike resolveDeviceControlURL: a text that is not a valid reference is an error and
  // is not repaired.
  auto parsed = urls::parse_uri_reference(ref);
  if (!parsed) return util::fail(parsed.error().message());
  urls::url dest;
  if (!util::resolveReference(base, *parsed, dest)) return util::fail(std::string("cannot resolve ") + std::string(ref));
  return dest;
}

bool isIPv4Private(const std::uint8_t* b) {
  return b[0] == 127 ||                             // loopback
         (b[0] == 169 && b[1] == 254) ||            // link-local
         b[0] == 10 ||                              // private
         (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||  // private
         (b[0] == 192 && b[1] == 168);              // private
}

}  // namespace

// Both sides are lowered because devices differ in how they write type names. An empty `part`
// matches every text.
bool containsFold(std::string_view text, std::string_view part) {
  return util::toLower(text).find(util::toLower(part)) != std::string::npos;
}

// Takes an address in network byte order, 4 bytes for IPv4 or 16 for IPv6; any other length is not
// private.
bool isPrivateIP(std::span<const std::uint8_t> a) {
  if (a.size() == 4) return isIPv4Private(a.data());
  if (a.size() != 16) return false;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin())) return isIPv4Private(a.data() + 12);
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(kLoopback.begin(), kLoopback.end(), a.begin())) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match. On the next line
  // the mask drops the lowest bit, so both fc and fd match.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  return (a[0] & 0xfe) == 0xfc;                             // fc00::/7 unique local
}

// Accepts only absolute http or https URLs. INVALID_URL means the text cannot serve as a device
// URL at all, UNSAFE_DEVICE_URL that it is well formed but its host is not local.
util::Result<urls::url> validateDeviceURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return util::fail(invalidURL());
  // The parse result is only a view into `text`; this copy owns its characters and can be
  // returned.
  urls::url u(*parsed);
  if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https) return util::fail(invalidURL());
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      if (isPrivateIP(u.host_ipv4_address().to_bytes())) return u;
      return util::fail(unsafeURL());
    case urls::host_type::ipv6:
      if (isPrivateIP(u.host_ipv6_address().to_bytes())) return u;
      return util::fail(unsafeURL());
    case urls::host_type::none:
      return util::fail(invalidURL());
    default: {
      // A registered name (or an IPvFuture literal, which can never pass): no lookup is made.
      std::string host = util::toLower(u.host_address());
      if (host.empty()) return util::fail(invalidURL());
      // Names are judged by spelling alone: "tv.local" passes, while a name such as
      // "tv.example.com" is refused even if it would resolve to a private address.
      if (host == "localhost" || host.ends_with(".local")) return u;
      return util::fail(unsafeURL());
    }
  }
}

// The result may point to any host, since an absolute `raw` replaces the one in `base`. Callers
// must run validateDeviceURL on it.
util::Result<urls::url> resolveDeviceControlURL(const urls::url_view_base& base, std::string_view raw) {
  raw = util::trimSpace(raw);
  if (raw.empty()) return util::fail(std::string("device control URL is empty"));
  auto parsed = urls::parse_uri_reference(raw);
  if (parsed) {
    urls::url dest;
    if (!util::resolveReference(base, *parsed, dest)) return util::fail(std::string("cannot resolve ") + std::string(raw));
    return dest;
  }
  // A text that names its own host is not repaired: taken as a path, it would silently turn into a
  // request to a different place on the device.
  if (raw.find("://") != std::string_view::npos || raw.starts_with("//")) {
    return util::fail(parsed.error().message());
  }
  // Some devices write control paths that are not valid references (spaces, stray percent signs). Take
  // such a text as an absolute path on the device's host; set_path escapes whatever needs it.
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  // Leading slashes are gone by now and exactly one is put back, so "AV Transport/control" and
  // "/AV Transport/control" both become "/AV%20Transport/control" on the base's host.
  urls::url path;
  path.set_path("/" + std::string(raw));
  urls::url dest;
  if (!util::resolveReference(base, path, dest)) return util::fail(std::string("cannot resolve ") + std::string(raw));
  return dest;
}

std::string normalizeDeviceXML(std::string_view bytes) {
  // Latin-1 mode: every byte is one character, so declarations next to bytes that are not UTF-8 still match.
  static const RE2 kEncodingDeclaration = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(R"re((?i)encoding\s*=\s*["'][^"']+["'])re", options);
  }();
  // When transcoding fails the original bytes are kept, and the UTF-8 check below decides what
  // happens to them.
  std::string out = xml::transcodeToUTF8(bytes).value_or(std::string(bytes));
  // The bytes have been converted, so a declaration still naming the old encoding would contradict
  // them when the document is parsed.
  RE2::GlobalReplace(&out, kEncodingDeclaration, R"(encoding="UTF-8")");
  if (xml::validUTF8(out)) return out;
  // Last resort: each byte outside ASCII becomes '?', so names lose their characters but the
  // markup and ASCII URLs survive and the device stays usable.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

util::Result<deviceDescription> parseDeviceDescription(std::string_view bytes) {
  pugi::xml_document doc;
  if (auto st = xml::parse(doc, bytes); !st) return util::fail(st.error());
  pugi::xml_node rootElement = xml::root(doc);

  deviceDescription out;
  out.URLBase = xml::text(xml::child(rootElement, "URLBase"));
  // The root's record exists before the walk, so index 0 is valid even when the document has no
  // device element; that record then stays empty.
  out.Devices.emplace_back();

  // Walk the device tree with an explicit stack: (element, index of its record).
  std::vector<std::pair<pugi::xml_node, std::size_t>> pending;
  if (pugi::xml_node first = xml::child(rootElement, "device")) pending.emplace_back(first, 0);
  while (!pending.empty()) {
    auto [element, index] = pending.back();
    pending.pop_back();
    // Filled as a local and stored at the end, because growing out.Devices below may move its
    // elements and would leave a reference into it dangling.
    describedDevice record;
    record.DeviceType = xml::text(xml::child(element, "deviceType"));
    record.FriendlyName = xml::text(xml::child(element, "friendlyName"));
    record.Manufacturer = xml::text(xml::child(element, "manufacturer"));
    record.ModelName = xml::text(xml::child(element, "modelName"));
    record.UDN = xml::text(xml::child(element, "UDN"));
    std::vector<pugi::xml_node> embedded;
    for (pugi::xml_node list = element.first_child(); list; list = list.next_sibling()) {
      if (list.type() != pugi::node_element) continue;
      // Comparing local names makes a namespace prefix on these elements irrelevant.
      std::string_view name = xml::localName(list.name());
      if (name != "serviceList" && name != "deviceList") continue;
      for (pugi::xml_node item = list.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element) continue;
        std::string_view itemName = xml::localName(item.name());
        if (name == "serviceList" && itemName == "service") {
          record.Services.push_back({xml::text(xml::child(item, "serviceType")),
                                     xml::text(xml::child(item, "controlURL"))});
        } else if (name == "deviceList" && itemName == "device") {
          embedded.push_back(item);
        }
      }
    }
    // Slots are reserved for the whole group before any is read, so siblings get consecutive
    // indices: a root with two embedded devices gives them 1 and 2, and the next group starts at
    // 3.
    for (std::size_t i = 0; i < embedded.size(); ++i) {
      record.Devices.push_back(out.Devices.size());
      out.Devices.emplace_back();
    }
    // Later siblings are pushed first, so embedded devices are read in document order (the order of the
    // indices is what matters; reading order only keeps the stack small).
    for (std::size_t i = embedded.size(); i-- > 0;) pending.emplace_back(embedded[i], record.Devices[i]);
    out.Devices[index] = std::move(record);
  }
  return out;
}

// Picks the first device in document order that is a media renderer with AVTransport, otherwise
// the first of any type with AVTransport. If root 0 is another type with AVTransport and embedded
// device 1 is such a renderer, the result is 1. A renderer lacking the service is passed over, but
// its embedded devices are still visited.
std::optional<std::size_t> selectRendererDevice(const deviceDescription& description) {
  if (description.Devices.empty()) return std::nullopt;
  std::optional<std::size_t> chosen;
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    std::size_t index = pending.back();
    pending.pop_back();
    const describedDevice& device = description.Devices[index];
    if (hasTransportService(device)) {
      if (containsFold(device.DeviceType, kRendererMarker)) return index;  // a media renderer ends the walk
      if (!chosen) chosen = index;
    }
    // Pushed in reverse so that the first embedded device is popped next, which keeps the walk in
    // document order.
    for (std::size_t i = device.Devices.size(); i-- > 0;) pending.push_back(device.Devices[i]);
  }
  return chosen;
}

util::Result<model::Device> deviceFromDescription(const urls::url& descriptionURL, std::string_view location,
                                                  std::string_view body) {
  auto description = parseDeviceDescription(normalizeDeviceXML(body));
  if (!description) return util::fail(description.error());

  // Relative control URLs resolve against URLBase when it is usable and local, else the description URL.
  urls::url base = descriptionURL;
  if (std::string_view declared = util::trimSpace(description->URLBase); !declared.empty()) {
    if (auto resolved = resolveReference(descriptionURL, declared)) {
      // A URLBase that is unusable or not local is ignored rather than failing the device.
      if (auto valid = validateDeviceURL(resolved->buffer())) base = std::move(*valid);
    }
  }

  std::optional<std::size_t> chosenIndex = selectRendererDevice(*description);
  if (!chosenIndex) return util::fail(std::string("device does not expose AVTransport"));
  const describedDevice& chosen = description->Devices[*chosenIndex];
  const describedDevice& rootDevice = description->rootDevice();

  std::optional<model::Service> transport;
  std::optional<model::Service> rendering;
  for (const describedService& service : chosen.Services) {
    auto resolved = resolveDeviceControlURL(base, service.ControlURL);
    // Checked after resolving, since a control URL may be absolute and name another host. A bad
    // service is skipped, so a broken RenderingControl does not cost the device its AVTransport.
    if (!resolved || !validateDeviceURL(resolved->buffer())) continue;
    model::Service s{service.ServiceType, std::string(resolved->buffer())};
    if (containsFold(service.ServiceType, kTransportMarker)) {
      // If several services match, the last usable one wins.
      transport = std::move(s);
    } else if (containsFold(service.ServiceType, kRenderingMarker)) {
      rendering = std::move(s);
    }
  }
  // The chosen device does list AVTransport, so getting here means none of those entries had a
  // usable control URL.
  if (!transport) return util::fail(std::string("device AVTransport control URL is invalid"));

  model::Device device;
  // An embedded renderer without its own UDN takes the root's; with neither, the location serves
  // as the ID, so it is empty only if the location is blank.
  device.ID = firstNonEmpty({chosen.UDN, rootDevice.UDN});
  if (device.ID.empty()) device.ID = std::string(util::trimSpace(location));
  device.ID = trim(device.ID, 512);
  device.Name = firstNonEmpty({chosen.FriendlyName, rootDevice.FriendlyName});
  if (device.Name.empty()) device.Name = "DLNA Device";
  device.Name = trim(device.Name, 256);
  // Manufacturer and model have no default and may stay empty, unlike the name.
  device.Manufacturer = trim(firstNonEmpty({chosen.Manufacturer, rootDevice.Manufacturer}), 256);
  device.Model = trim(firstNonEmpty({chosen.ModelName, rootDevice.ModelName}), 256);
  device.Address = descriptionURL.host_address();
  urls::url normalized = descriptionURL;
  // Normalizing lowers the case of scheme and host, so such spelling differences do not give one
  // device two locations.
  normalized.normalize();
  device.Location = std::string(normalized.buffer());
  device.AVTransport = std::move(*transport);
  // Stays empty when the device offers no usable RenderingControl; that is not an error.
  device.RenderingControl = std::move(rendering);
  return device;
}

util::Result<model::Device> Describe(const util::Context& ctx, const std::string& location) {
  auto descriptionURL = validateDeviceURL(location);
  if (!descriptionURL) return util::fail(descriptionURL.error());

  http::Request request;
  request.method = "GET";
  request.url = std::string(descriptionURL->buffer());
  request.headers.set("User-Agent", std::string(kDLNAUserAgent));
  request.timeout = kDescriptionTimeout;
  request.maxBodyBytes = static_cast<std::uint64_t>(kMaxDescriptionBytes);
  // Redirects are not followed: their target would escape the local-network guard.
  request.followRedirects = false;
  auto response = http::fetch(ctx, request);
  if (!response) return util::fail(response.error());
  // With redirects off, a 3xx answer arrives here and is reported as an error like any other
  // status outside 200 to 299.
  if (response->status < 200 || response->status > 299) {
    return util::fail(fmt::format("device description returned HTTP {}", response->status));
  }
  // A body cut off at the limit is refused instead of being parsed as a partial document.
  if (response->truncated) return util::fail(std::string("device description is too large"));
  return deviceFromDescription(*descriptionURL, location, response->body);
}

}  // namespace marrowlight::dlna
