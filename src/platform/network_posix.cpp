/*
 * Reads the system's adapter list through getifaddrs and copies its IPv4 entries into
 * InterfaceAddress values. Addresses and masks are turned into host byte order on the way, the
 * form ipv4ToString expects.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace marrowlight::platform {

using util::fail;
using util::Result;

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Gives 0 for a null or non-IPv4 address, so an entry without a netmask is still listed, with mask
// 0.
std::uint32_t hostOrder(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

Result<std::vector<InterfaceAddress>> listIPv4Addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return fail("list network adapters: " + std::error_code(errno, std::generic_category()).message());
  }
  // Frees the list on every way out, including an exception from the vector or a string.
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<InterfaceAddress> result;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr. One with two IPv4 addresses has two
    // entries and gives two items.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress item;
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = hostOrder(entry->ifa_addr);
    item.netmask = hostOrder(entry->ifa_netmask);
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    item.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    item.broadcast = (entry->ifa_flags & IFF_BROADCAST) != 0;
    result.push_back(std::move(item));
  }
  return result;
}

std::string ipv4ToString(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) text += '.';
    text += std::to_string((address >> shift) & 0xffu);
  }
  return text;
}

}  // namespace marrowlight::platform
