// UdpSocket: one IPv4 UDP socket, as discovery and its test responders need it.
//
// Addresses are IPv4 in host byte order (as in platform/network.hpp). Waiting operations take an absolute
// deadline instead of socket time-outs, so one socket can serve a receiving thread and a sending thread at
// once, each with its own deadline.
// Ownership: a UdpSocket owns its handle and closes it on destruction (or close()).
// Thread safety: sendTo and receiveFrom may run concurrently from different threads; close() and the setters
// must not race with other calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::platform {

struct UdpEndpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;

  bool operator==(const UdpEndpoint&) const = default;
};

class UdpSocket {
 public:
  // An invalid socket (no handle); every operation on it fails with an invalid-argument error.
  UdpSocket() = default;

  // Opens an IPv4 UDP socket bound to `local` (port 0: an ephemeral port chosen by the system).
  // With `reuseAddress`, several sockets may bind the same address and port (SO_REUSEADDR), as test
  // responders on port 1900 do.
  static util::Result<UdpSocket> open(UdpEndpoint local, bool reuseAddress = false);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // True while the socket holds an operating-system handle.
  bool valid() const;
  void close();

  // The address and port the socket is bound to.
  util::Result<UdpEndpoint> localEndpoint() const;

  // IP_MULTICAST_IF: the local address whose interface carries outgoing multicast.
  util::Status setMulticastInterface(std::uint32_t address);
  // IP_MULTICAST_TTL.
  util::Status setMulticastTtl(int ttl);
  // SO_BROADCAST: allows sending to broadcast addresses.
  util::Status setBroadcast(bool enabled);
  // SO_RCVBUF: requests a receive buffer of `bytes` (the system may grant another size).
  util::Status setReceiveBuffer(int bytes);
  // IP_ADD_MEMBERSHIP: joins the multicast `group` on the interface of local address `interfaceAddress`.
  util::Status joinMulticastGroup(std::uint32_t group, std::uint32_t interfaceAddress);

  // Sends one datagram. Waits at most until `deadline` for room in the send buffer (error kind kTimedOut).
  util::Status sendTo(std::string_view data, UdpEndpoint to, util::Clock::time_point deadline);

  // Receives one datagram into `buffer` (a longer datagram is cut to `size` bytes) and gives its length.
  // Waits at most until `deadline`: error kind kTimedOut when it passes with nothing received. A signal
  // interrupting the wait does not end it. `from`, when given, receives the sender.
  util::Result<std::size_t> receiveFrom(char* buffer, std::size_t size, util::Clock::time_point deadline,
                                        UdpEndpoint* from = nullptr);

 private:
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace marrowlight::platform
