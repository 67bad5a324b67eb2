/*
 * Runs a discovery in two parallel phases: search threads fill a list of distinct locations, and
 * once they are joined, description threads turn that list into devices. A datagram passes through
 * datagramLocation, parseHeaders and responseLocation to a collecting callback; each location kept
 * then goes to the describe step, and the devices are reduced to one per ID. Each phase guards its
 * shared data with its own mutex. The code after a phase reads that data without a lock, which is
 * sound only because the enclosing scope has joined the threads by then.
 */
#include "dlna/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>

#include "dlna/description.hpp"
#include "util/guarded.hpp"
#include "util/strings.hpp"

namespace marrowlight::dlna {

namespace {

using util::Clock;

// prefix must lie in 1 to 32, because 0 would shift a 32-bit value by 32, which is undefined.
// network must have its host bits clear or nothing matches. Example: prefix 16 gives the mask
// 0xFFFF0000, so 0xA9FE0709 reduces to 0xA9FE0000 and is inside that network.
bool inNetwork(std::uint32_t address, std::uint32_t network, int prefix) {
  std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

// Sends every datagram to every destination: destinations in order, datagrams in target order. Errors are
// ignored: one unreachable destination must not stop the others.
void sendBurst(platform::UdpSocket& socket, const std::vector<platform::UdpEndpoint>& destinations,
               const std::vector<std::string>& datagrams, Clock::time_point deadline) {
  for (const auto& to : destinations) {
    for (const auto& datagram : datagrams) (void)socket.sendTo(datagram, to, deadline);
  }
}

}  // namespace

util::Json toJson(const DiscoveryDiagnostics& diagnostics) {
  util::Json out = util::Json::object();
  out["responses"] = diagnostics.Responses;
  out["locations"] = diagnostics.Locations;
  if (!diagnostics.DescriptionErrors.empty()) out["descriptionErrors"] = diagnostics.DescriptionErrors;
  return out;
}

Clock::duration clampSearchTime(Clock::duration timeout) {
  if (timeout < kMinSearchTime) return kMinSearchTime;
  if (timeout > kMaxSearchTime) return kMaxSearchTime;
  return timeout;
}

std::string discoveryPacket(std::string_view target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 3\r\n"
      "ST: {}\r\n"
      "USER-AGENT: Windows/10.0 UPnP/1.1 Marrowlight/0.2\r\n"
      "CPFN.UPNP.ORG: Marrowlight\r\n"
      "\r\n",
      target);
}

std::optional<std::uint32_t> directedBroadcast(std::uint32_t address, std::uint32_t netmask) {
  // Example: 0xFFFFFF00 has 24 leading ones and 8 trailing zeros, which add up to 32. 0xFF00FF00
  // has 8 and 8, which add up to 16, so it is refused as non-contiguous.
  int prefix = std::countl_one(netmask);
  // Canonical: the ones form one leading run, everything after it is zero.
  if (std::countr_zero(netmask) + prefix != 32) return std::nullopt;
  // The masks 0 and 0xFFFFFFFF both pass the sum test above (0 + 32 and 32 + 0), so this range
  // check is what stops them.
  if (prefix < 16 || prefix > 31) return std::nullopt;
  // Example: 0xC0A80114 with the mask 0xFFFFFF00 gives 0xC0A80114 | 0x000000FF = 0xC0A801FF.
  return address | ~netmask;
}

std::vector<localIPv4Interface> usableInterfaces(const std::vector<platform::InterfaceAddress>& addresses) {
  std::vector<localIPv4Interface> out;
  for (const auto& entry : addresses) {
    if (!entry.up || entry.loopback) continue;
    if (inNetwork(entry.address, 0x7F000000, 8) || inNetwork(entry.address, 0xA9FE0000, 16)) continue;
    // An address whose mask yields no directed broadcast stays in the list; it is then searched by
    // multicast alone.
    out.push_back({entry.address, directedBroadcast(entry.address, entry.netmask)});
  }
  return out;
}

util::Result<std::vector<localIPv4Interface>> localIPv4Interfaces() {
  auto addresses = platform::listIPv4Addresses();
  if (!addresses) return util::fail(addresses.error());
  return usableInterfaces(*addresses);
}

util::Status configureMulticastInterface(platform::UdpSocket& socket, std::uint32_t address) {
  if (!socket.valid()) return util::fail(std::string("invalid argument"));
  // Both multicast options must succeed, and the first failure is returned with any option already
  // set left in place.
  if (auto st = socket.setMulticastInterface(address); !st) return st;
  if (auto st = socket.setMulticastTtl(kMulticastTtl); !st) return st;
  (void)socket.setBroadcast(true);
  return {};
}

void searchInterface(std::uint32_t address, std::optional<std::uint32_t> broadcast,
                     const std::vector<std::string>& datagrams, Clock::duration timeout,
                     const LocationCallback& onResponse) {
  // Port 0 lets the system choose a free port. Search answers come back to the port the request
  // left from, so the same socket has to send and receive.
  auto opened = platform::UdpSocket::open({address, 0});
  if (!opened) return;
  platform::UdpSocket socket = std::move(*opened);  // closed last: after the resend thread has been joined
  if (!configureMulticastInterface(socket, address)) return;
  (void)socket.setReceiveBuffer(kReceiveBufferBytes);

  std::vector<platform::UdpEndpoint> destinations{{kSsdpMulticastGroup, kSsdpPort}};
  if (broadcast) destinations.push_back({*broadcast, kSsdpPort});
  // The clock starts after the socket is set up, so setup time does not shorten the search. Both
  // bursts and the receive loop share this one deadline.
  const Clock::time_point deadline = Clock::now() + timeout;

  // Nothing is read until this burst is out; answers that arrive meanwhile wait in the socket's
  // receive buffer, which is why it was enlarged beforehand.
  sendBurst(socket, destinations, datagrams, deadline);
  // The second burst runs on its own thread while this one reads. Leaving this function stops it: a burst
  // that has not begun is dropped, one under way is finished before the socket closes.
  std::jthread resend([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false and nobody notifies, so the wait ends only when the delay
    // has passed or a stop is requested. Both cases return false, hence the separate look at the
    // stop token below.
    cv.wait_for(lock, stop, kResendDelay, [] { return false; });
    if (stop.stop_requested()) return;
    // An exception that left a thread function would end the whole process, so the thread's work
    // runs inside guarded.
    util::guarded("discovery", [&] { sendBurst(socket, destinations, datagrams, deadline); });
  });

  // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no answer is cut off.
  std::string buffer(kDatagramBufferBytes, '\0');
  for (;;) {
    auto received = socket.receiveFrom(buffer.data(), buffer.size(), deadline);
    if (!received) break;  // the deadline passing is the normal end
    // Called for datagrams without a location too, because the callback also counts responses.
    onResponse(datagramLocation(std::string_view(buffer.data(), *received)));
  }
  // The destructor of resend would ask for the stop as well. It joins before destinations and
  // socket are destroyed, because those were declared earlier; keep that order, since the thread
  // uses both by reference.
  resend.request_stop();
}

std::map<std::string, std::string> parseHeaders(std::string_view datagram) {
  std::map<std::string, std::string> headers;
  bool first = true;
  std::size_t start = 0;
  // The comparison includes equality so that a last line without a line feed is still read. A
  // datagram ending in a line feed yields one more empty line, which has no colon and is skipped.
  while (start <= datagram.size()) {
    std::size_t end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    std::string_view line = datagram.substr(start, end - start);
    start = end + 1;
    // CRLF becomes LF; a lone CR elsewhere stays part of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    // Only the first colon separates name from value, so the colons inside a URL stay in the
    // value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers[util::toLower(util::trimSpace(line.substr(0, colon)))] =
        std::string(util::trimSpace(line.substr(colon + 1)));
  }
  return headers;
}

std::string responseLocation(const std::map<std::string, std::string>& headers) {
  static constexpr std::string_view kCut = " \t\"<>";
  for (const char* name : {"location", "x-location", "device-location"}) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    std::string_view value = it->second;
    std::size_t begin = value.find_first_not_of(kCut);
    // A header made up of nothing but cut characters, such as "<>", counts as missing and the next
    // name is tried.
    if (begin == std::string_view::npos) continue;
    std::size_t end = value.find_last_not_of(kCut);
    return std::string(value.substr(begin, end - begin + 1));
  }
  return {};
}

std::string datagramLocation(std::string_view datagram) {
  std::string_view first = datagram.substr(0, datagram.find('\n'));
  if (util::toLower(first.substr(0, 5)) == "http/") {
    // "HTTP/1.1 200 OK": the version, white space, then the code as a word of its own.
    std::size_t code = first.find_first_of(" \t");
    if (code == std::string_view::npos) return {};
    code = first.find_first_not_of(" \t", code);
    if (code == std::string_view::npos || first.substr(code, 3) != "200") return {};
    // The code must end here: "2001" leaves "1" and is refused. A carriage return is accepted
    // because the line was cut at the line feed only, so a status line without a reason phrase
    // still ends in one.
    std::string_view rest = first.substr(code + 3);
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '\r') return {};
  }
  return responseLocation(parseHeaders(datagram));
}

DiscoveryResult DiscoverDetailed(Clock::duration timeout) {
  return DiscoverDetailed(timeout, DiscoverySteps{});
}

DiscoveryResult DiscoverDetailed(Clock::duration timeout, const DiscoverySteps& steps) {
  const Clock::duration searchTime = clampSearchTime(timeout);

  auto listed = steps.interfaces ? steps.interfaces() : localIPv4Interfaces();
  std::vector<localIPv4Interface> interfaces;
  // A failed enumeration is not reported; it leaves the list empty and so takes the same fallback
  // as having no usable address.
  if (listed) interfaces = std::move(*listed);
  // Without a usable address the system picks the interface: multicast only.
  if (interfaces.empty()) interfaces.push_back({0, std::nullopt});

  std::vector<std::string> datagrams;
  datagrams.reserve(kSearchTargets.size());
  for (auto target : kSearchTargets) datagrams.push_back(discoveryPacket(target));

  DiscoveryResult result;
  std::mutex searchMu;
  std::vector<std::string> locations;    // insertion order; GUARDED_BY(searchMu)
  std::unordered_set<std::string> seen;  // GUARDED_BY(searchMu)
  auto onResponse = [&](const std::string& location) {
    // Runs on several search threads at once. A renderer that answers four searches with the same
    // URL adds 4 to Responses but only one location.
    std::lock_guard lock(searchMu);
    ++result.Diagnostics.Responses;
    if (!location.empty() && seen.insert(location).second) locations.push_back(location);
  };
  {
    std::vector<std::jthread> searches;
    searches.reserve(interfaces.size());
    for (const auto& entry : interfaces) {
      searches.emplace_back([&, entry] {
        util::guarded("discovery", [&] {
          searchInterface(entry.Address, entry.Broadcast, datagrams, searchTime, onResponse);
        });
      });
    }
  }  // joins every search
  // Counted before the cut: with 55 distinct locations, 55 is reported and the first 40 are
  // described.
  result.Diagnostics.Locations = static_cast<std::int64_t>(locations.size());
  if (locations.size() > kMaxDescribedLocations) locations.resize(kMaxDescribedLocations);

  // The conditional produces a temporary, so an injected function is copied, and the reference
  // keeps it alive until the function returns. It is called from several threads at once and must
  // allow that.
  const DescribeFunction& describe = steps.describe ? steps.describe : DescribeFunction(Describe);
  std::mutex describeMu;
  std::vector<model::Device> described;  // GUARDED_BY(describeMu), in completion order
  {
    std::vector<std::jthread> descriptions;
    descriptions.reserve(locations.size());
    for (const auto& location : locations) {
      // A device's description is outside input: whatever it makes a library throw ends only its own task.
      descriptions.emplace_back([&, location] {
        util::guarded("discovery", [&] {
          // Runs before the lock is taken, so that slow devices do not hold each other up. The
          // background context sets no deadline here; the describe step has to bound its own time.
          auto device = describe(util::Context::background(), location);
          std::lock_guard lock(describeMu);
          // describeMu also guards DescriptionErrors, which the description threads share with the
          // device list.
          if (device) {
            described.push_back(std::move(*device));
          } else if (result.Diagnostics.DescriptionErrors.size() < kMaxDescriptionErrors) {
            result.Diagnostics.DescriptionErrors.push_back(
                fmt::format("{}: {}", location, device.error().text()));
          }
        });
      });
    }
  }  // joins every description

  // One device can be reached through several locations. The description that finished first wins,
  // so which duplicate survives can differ between runs.
  std::unordered_set<std::string> ids;
  for (auto& device : described) {
    if (ids.insert(device.ID).second) result.Devices.push_back(std::move(device));
  }
  return result;
}

}  // namespace marrowlight::dlna
