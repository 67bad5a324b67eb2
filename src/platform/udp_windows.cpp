/*
 * Implements UdpSocket on Winsock. open() starts Winsock, then creates, configures and binds the
 * socket, leaving it non-blocking for its whole life; sendTo and receiveFrom rely on that mode,
 * since they pass no flag for it. Each tries its call first and, on WSAEWOULDBLOCK, waits in
 * waitReady until the deadline before trying again. Addresses stay in host byte order outside and
 * are swapped where they enter or leave a Winsock structure.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#include "platform/network.hpp"
#include "platform/udp.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/winsock.hpp"

// clang-format off: after Winsock 2, whose types it uses
#include <mswsock.h>
// clang-format on

namespace marrowlight::platform {

namespace {

using util::Clock;
using util::Error;
using util::ErrorKind;
using windows::socketErrorText;
using windows::toSocket;

Error invalidArgument() {
  return Error(windows::systemErrorText(WSAEINVAL));
}

sockaddr_in toSockaddr(UdpEndpoint endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(endpoint.address);
  sa.sin_port = htons(endpoint.port);
  return sa;
}

std::string endpointText(UdpEndpoint endpoint) {
  return ipv4ToString(endpoint.address) + ":" + std::to_string(endpoint.port);
}

// Waits until `socket` is ready for `events` or `deadline` passes. 1 ready, 0 deadline passed, -1 error
// (WSAGetLastError set).
int waitReady(SOCKET socket, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    // With 0.3 ms left this test passes and the wait below becomes 1 ms; cut down to 0, WSAPoll
    // would return at once and the loop would spin until the deadline.
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so a wait never ends just before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    WSAPOLLFD pfd{socket, events, 0};
    // WSAPoll takes its time-out as an int, so a longer wait is cut to INT_MAX milliseconds, about
    // 24.8 days; when such a slice runs out n is 0 and the loop works out the rest.
    int n = ::WSAPoll(&pfd, 1, static_cast<INT>(std::min<long long>(ms, INT_MAX)));
    if (n < 0) return -1;
    if (n > 0) return 1;  // ready, or an error condition that the following call reports
  }
}

util::Status setIntOption(std::intptr_t handle, int level, int name, int value, const char* what) {
  // Only -1 means closed here. SOCKET is an unsigned type, so the sign of the stored handle is not
  // used as a test.
  if (handle == -1) return util::fail(invalidArgument());
  if (::setsockopt(toSocket(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return util::fail(fmt::format("setsockopt {}: {}", what, socketErrorText()));
  }
  return {};
}

}  // namespace

util::Result<UdpSocket> UdpSocket::open(UdpEndpoint local, bool reuseAddress) {
  // Winsock has to be started before the first socket call. A failure arrives as the code itself,
  // so the text is made from rc and not from the last socket error.
  if (int rc = windows::startWinsock(); rc != 0) {
    return util::fail(fmt::format("socket: start Winsock: {}", windows::systemErrorText(rc)));
  }
  // The flag keeps child processes from inheriting the handle, since an inherited copy could hold
  // the port after this process has closed its own.
  SOCKET raw = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return util::fail(fmt::format("socket: {}", socketErrorText()));
  // From here the destructor closes the handle on each early return; raw is just a second name for
  // it and must not be closed separately.
  UdpSocket socket(windows::fromSocket(raw));
  // Non-blocking for good: every wait goes through WSAPoll with its own deadline, so a receiving and a
  // sending thread never hold each other up.
  u_long nonBlocking = 1;
  if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) {
    return util::fail(fmt::format("socket: non-blocking mode: {}", socketErrorText()));
  }
  // Otherwise an ICMP "port unreachable" for an earlier datagram ends the next receive with WSAECONNRESET,
  // where a POSIX socket would simply go on: a search answered by one closed port must not stop discovery.
  BOOL reportReset = FALSE;
  // Without an OVERLAPPED structure WSAIoctl must be given a place for its byte count, though
  // nothing reads it here. A failure of the call does not fail open().
  DWORD ignored = 0;
  (void)::WSAIoctl(raw, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &ignored, nullptr,
                   nullptr);
  // The option affects how bind treats an address in use, so it has to come before the bind.
  if (reuseAddress) {
    if (auto st = setIntOption(socket.handle_, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !st) {
      return util::fail(st.error());
    }
  }
  sockaddr_in sa = toSockaddr(local);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return util::fail(fmt::format("listen udp {}: bind: {}", endpointText(local), socketErrorText()));
  }
  return socket;
}

bool UdpSocket::valid() const {
  return handle_ != -1;
}

void UdpSocket::close() {
  // The member is already -1 when closesocket runs, so closing twice, or closing and then
  // destroying, releases the handle once.
  if (handle_ != -1) ::closesocket(toSocket(std::exchange(handle_, -1)));
}

util::Result<UdpEndpoint> UdpSocket::localEndpoint() const {
  if (handle_ == -1) return util::fail(invalidArgument());
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(toSocket(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return util::fail(fmt::format("getsockname: {}", socketErrorText()));
  }
  // For a socket opened with port 0 this gives the port the system picked.
  return UdpEndpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

util::Status UdpSocket::setMulticastInterface(std::uint32_t address) {
  if (handle_ == -1) return util::fail(invalidArgument());
  // Winsock takes the interface's address as an in_addr (network byte order), as POSIX does.
  in_addr addr{};
  addr.s_addr = htonl(address);
  if (::setsockopt(toSocket(handle_), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr),
                   sizeof addr) != 0) {
    return util::fail(fmt::format("setsockopt IP_MULTICAST_IF: {}", socketErrorText()));
  }
  return {};
}

util::Status UdpSocket::setMulticastTtl(int ttl) {
  return setIntOption(handle_, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL");
}

util::Status UdpSocket::setBroadcast(bool enabled) {
  return setIntOption(handle_, SOL_SOCKET, SO_BROADCAST, enabled ? 1 : 0, "SO_BROADCAST");
}

util::Status UdpSocket::setReceiveBuffer(int bytes) {
  return setIntOption(handle_, SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF");
}

util::Status UdpSocket::joinMulticastGroup(std::uint32_t group, std::uint32_t interfaceAddress) {
  if (handle_ == -1) return util::fail(invalidArgument());
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_interface.s_addr = htonl(interfaceAddress);
  if (::setsockopt(toSocket(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq),
                   sizeof mreq) != 0) {
    return util::fail(fmt::format("setsockopt IP_ADD_MEMBERSHIP: {}", socketErrorText()));
  }
  return {};
}

util::Status UdpSocket::sendTo(std::string_view data, UdpEndpoint to, Clock::time_point deadline) {
  if (handle_ == -1) return util::fail(invalidArgument());
  // sendto takes the length as an int; without this check the cast below could turn a larger size
  // into a wrong or negative length.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return util::fail(invalidArgument());
  const SOCKET socket = toSocket(handle_);
  sockaddr_in sa = toSockaddr(to);
  for (;;) {
    // Tried before the deadline is looked at, so a past deadline still allows one attempt and a
    // time-out is reported only after the socket had no room.
    int n = ::sendto(socket, data.data(), static_cast<int>(data.size()), 0,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n != SOCKET_ERROR) return {};
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      return util::fail(fmt::format("write udp {}: {}", endpointText(to), socketErrorText()));
    }
    int ready = waitReady(socket, POLLWRNORM, deadline);
    if (ready == 0) {
      return util::fail(
          Error::ofKind(ErrorKind::kTimedOut, fmt::format("write udp {}: i/o timeout", endpointText(to))));
    }
    if (ready < 0) return util::fail(fmt::format("write udp {}: {}", endpointText(to), socketErrorText()));
  }
}

util::Result<std::size_t> UdpSocket::receiveFrom(char* buffer, std::size_t size, Clock::time_point deadline,
                                                 UdpEndpoint* from) {
  if (handle_ == -1) return util::fail(invalidArgument());
  const SOCKET socket = toSocket(handle_);
  // The length is an int here too, but a larger buffer is not refused: its first INT_MAX bytes are
  // used.
  const int capacity = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    // Reset each round, because recvfrom takes len as the space available and overwrites it.
    sockaddr_in sa{};
    int len = sizeof sa;
    int n = ::recvfrom(socket, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // A datagram longer than the buffer fills it and reports WSAEMSGSIZE: it arrived, cut to the buffer.
    const bool cut = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE;
    if (n != SOCKET_ERROR || cut) {
      if (from != nullptr) *from = UdpEndpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      // On a cut n is SOCKET_ERROR, so the capacity stands in for the length: a 600-byte datagram
      // read into 512 bytes gives 512. An empty datagram gives 0, which is a success.
      return cut ? static_cast<std::size_t>(capacity) : static_cast<std::size_t>(n);
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
      return util::fail(fmt::format("read udp: {}", socketErrorText()));
    int ready = waitReady(socket, POLLRDNORM, deadline);
    if (ready == 0) return util::fail(Error::ofKind(ErrorKind::kTimedOut, "read udp: i/o timeout"));
    if (ready < 0) return util::fail(fmt::format("read udp: {}", socketErrorText()));
  }
}

}  // namespace marrowlight::platform
