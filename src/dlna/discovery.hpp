// SSDP discovery: finds the DLNA renderers on every local IPv4 network.
//
// DiscoverDetailed sends M-SEARCH requests from every usable local IPv4 address, to the SSDP multicast group
// and to the subnet's directed broadcast address, collects the description URLs ("locations") from the
// answers, has each location described, and returns the devices with diagnostic counters. It never fails as
// a whole: sockets, interfaces and descriptions may fail one by one and the caller still gets a (possibly
// empty) device list.
//
// Threads: one search thread per local address (plus one resend thread per socket), then one description
// thread per location (at most 40). All of them are joined before DiscoverDetailed returns; nothing survives
// from one discovery to the next. DiscoverDetailed itself may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/device.hpp"
#include "platform/network.hpp"
#include "platform/udp.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::dlna {

// Counters of one discovery, sent to the extension beside the devices.
struct DiscoveryDiagnostics {
  std::int64_t Responses = 0;  // UDP datagrams received on all search sockets, with or without a location
  std::int64_t Locations = 0;  // distinct non-empty locations collected (before the cap on descriptions)
  std::vector<std::string> DescriptionErrors;  // "<location>: <error>", the first 8 failures only

  bool operator==(const DiscoveryDiagnostics&) const = default;
};

// {"responses":…,"locations":…,"descriptionErrors":[…]}; "descriptionErrors" is left out when empty.
util::Json toJson(const DiscoveryDiagnostics& diagnostics);

struct DiscoveryResult {
  std::vector<model::Device> Devices;  // distinct by ID, in the order their descriptions completed
  DiscoveryDiagnostics Diagnostics;
};

// One usable local address: the search socket binds to Address and also searches Broadcast when present.
struct localIPv4Interface {
  std::uint32_t Address = 0;               // host byte order
  std::optional<std::uint32_t> Broadcast;  // directed broadcast of the subnet, host byte order

  bool operator==(const localIPv4Interface&) const = default;
};

// Fetches and reads the description document at a location (normally Describe of description.hpp).
using DescribeFunction = std::function<util::Result<model::Device>(const util::Context&, const std::string&)>;
// Lists the local addresses to search from (normally localIPv4Interfaces).
using InterfaceFunction = std::function<util::Result<std::vector<localIPv4Interface>>()>;

// Replaceable steps of a discovery; an empty member uses the real one.
struct DiscoverySteps {
  InterfaceFunction interfaces;
  DescribeFunction describe;
};

// Searches for `timeout`, clamped to 0.9 … 6 seconds, then describes up to 40 of the locations found, all at
// once. Returns about the clamped timeout plus the slowest description later.
DiscoveryResult DiscoverDetailed(util::Clock::duration timeout);
DiscoveryResult DiscoverDetailed(util::Clock::duration timeout, const DiscoverySteps& steps);

// ---- Building blocks of DiscoverDetailed, exposed for tests. ----

inline constexpr std::uint32_t kSsdpMulticastGroup = 0xEFFFFFFA;  // 239.255.255.250
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr int kReceiveBufferBytes = 262144;
inline constexpr std::size_t kDatagramBufferBytes = 65536;
inline constexpr int kMulticastTtl = 2;
inline constexpr auto kResendDelay = std::chrono::milliseconds(520);
inline constexpr auto kMinSearchTime = std::chrono::milliseconds(900);
inline constexpr auto kMaxSearchTime = std::chrono::seconds(6);
inline constexpr std::size_t kMaxDescribedLocations = 40;
inline constexpr std::size_t kMaxDescriptionErrors = 8;

// The search targets, in the order they are sent.
inline constexpr std::array<std::string_view, 6> kSearchTargets = {
    "urn:schemas-upnp-org:device:MediaRenderer:1",
    "urn:schemas-upnp-org:device:MediaRenderer:2",
    "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:schemas-upnp-org:service:AVTransport:2",
    "upnp:rootdevice",
    "ssdp:all",
};

// The search time for a requested timeout: below 0.9 s it is 0.9 s, above 6 s it is 6 s.
util::Clock::duration clampSearchTime(util::Clock::duration timeout);

// The M-SEARCH datagram for one search target.
std::string discoveryPacket(std::string_view target);

// The directed broadcast address (address OR NOT mask) for a canonical netmask of prefix length 16 to 31;
// nullopt for any other mask (non-contiguous, /0 to /15, /32).
std::optional<std::uint32_t> directedBroadcast(std::uint32_t address, std::uint32_t netmask);

// The usable entries among enumerated adapter addresses, in enumeration order: adapter up and not loopback,
// address outside 127.0.0.0/8 and 169.254.0.0/16; each with its directed broadcast address.
std::vector<localIPv4Interface> usableInterfaces(const std::vector<platform::InterfaceAddress>& addresses);

// usableInterfaces of the system's adapters, or the error of the enumeration.
util::Result<std::vector<localIPv4Interface>> localIPv4Interfaces();

// Sets the multicast options on a bound search socket: outgoing interface `address`, TTL 2, and (failure
// ignored) broadcast permission. A socket without a handle gives an invalid-argument error.
util::Status configureMulticastInterface(platform::UdpSocket& socket, std::uint32_t address);

// Called once per datagram received, with its location (empty when it had none or was refused).
using LocationCallback = std::function<void(const std::string& location)>;

// Searches from one local address until `timeout` has passed: sends every datagram to the multicast group
// and then to `broadcast` (when given), once at once and once more after 520 ms, and reports every datagram
// received to `onResponse` with its datagramLocation. Failing to open or configure the socket ends the
// search silently.
void searchInterface(std::uint32_t address, std::optional<std::uint32_t> broadcast,
                     const std::vector<std::string>& datagrams, util::Clock::duration timeout,
                     const LocationCallback& onResponse);

// The headers of one SSDP datagram: lower-case name → trimmed value; the first line is skipped, lines
// without a colon are ignored, a repeated name keeps its last value.
std::map<std::string, std::string> parseHeaders(std::string_view datagram);

// The first non-empty of the "location", "x-location" and "device-location" headers, trimmed of spaces,
// tabs, double quotes and angle brackets; empty when none.
std::string responseLocation(const std::map<std::string, std::string>& headers);

// The location one datagram received on a search socket contributes: responseLocation of its headers, or
// empty when the datagram is an answer (its first line starts with "HTTP/") whose status is not 200: a device
// that answers "404 Not Found" or "500" to a search has nothing to offer for it. A datagram whose first line
// is not a status line (a NOTIFY sent to the search port) keeps its location.
std::string datagramLocation(std::string_view datagram);

}  // namespace marrowlight::dlna
