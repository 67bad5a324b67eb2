// Network adapters: the local IPv4 addresses with their masks and flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace marrowlight::platform {

struct InterfaceAddress {
  std::string name;        // adapter name ("eth0", "rpv-ctl")
  std::uint32_t address;   // IPv4 address in host byte order
  std::uint32_t netmask;   // in host byte order
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  bool broadcast = false;  // the adapter supports broadcast
};

// Every IPv4 address of every adapter, in the order the system lists them.
util::Result<std::vector<InterfaceAddress>> listIPv4Addresses();

// Dotted-quad text of a host-order IPv4 address.
std::string ipv4ToString(std::uint32_t address);

}  // namespace marrowlight::platform

namespace marrowlight::platform {

// The local IPv4 address the system would use to reach `host` (an IPv4 address or a host name resolved to
// one), found by "connecting" a UDP socket to port 9 (nothing is sent). An error when `host` does not
// resolve to IPv4 or no route exists.
util::Result<std::string> localAddressTowards(const std::string& host);

}  // namespace marrowlight::platform
