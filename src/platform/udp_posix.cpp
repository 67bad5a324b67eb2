/*
 * Implements UdpSocket on POSIX sockets, turning host-order endpoints into sockaddr_in on the way
 * in and back on the way out. Sending and receiving share one pattern: try the call without
 * blocking, and only when it would block wait in waitReady for the rest of the deadline, then try
 * again. The descriptor's own mode is left alone and a wait keeps no state in the socket, which
 * lets a sender and a receiver use it at once. Failed system calls come back as errors that name
 * the operation and carry errno's text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "platform/udp.hpp"
#include "platform/error_text.hpp"

namespace marrowlight::platform {

namespace {

using util::Clock;
using util::Error;
using util::ErrorKind;

Error invalidArgument() {
  return Error(errnoText(EINVAL));
}

sockaddr_in toSockaddr(UdpEndpoint endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(endpoint.address);
  sa.sin_port = htons(endpoint.port);
  return sa;
}

std::string endpointText(UdpEndpoint endpoint) {
  std::uint32_t a = endpoint.address;
  return fmt::format("{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, endpoint.port);
}

// Waits until `fd` is ready for `events` or `deadline` passes. 1 ready, 0 deadline passed, -1 error (errno
// set).
int waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out afresh each round, so a signal that interrupts the wait does not
    // lengthen it.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{};
    // Splits the nanoseconds for ppoll: 1.5 s is 1'500'000'000 ns, giving tv_sec 1 and tv_nsec
    // 500'000'000.
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    pollfd pfd{fd, events, 0};
    int n = ::ppoll(&pfd, 1, &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n > 0) return 1;  // ready, or an error condition that the following call reports
  }
}

util::Status setIntOption(std::intptr_t handle, int level, int name, int value, const char* what) {
  if (handle < 0) return util::fail(invalidArgument());
  if (::setsockopt(static_cast<int>(handle), level, name, &value, sizeof value) != 0) {
    return util::fail(fmt::format("setsockopt {}: {}", what, errnoText(errno)));
  }
  return {};
}

}  // namespace

util::Result<UdpSocket> UdpSocket::open(UdpEndpoint local, bool reuseAddress) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(fmt::format("socket: {}", errnoText(errno)));
  // Owned from here on: each early return below closes the descriptor through the destructor,
  // after the error text has been built from errno.
  UdpSocket socket(fd);
  // SO_REUSEADDR counts at bind time, so it has to be set before the bind below.
  if (reuseAddress) {
    if (auto st = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !st)
      return util::fail(st.error());
  }
  sockaddr_in sa = toSockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return util::fail(fmt::format("listen udp {}: bind: {}", endpointText(local), errnoText(errno)));
  }
  return socket;
}

bool UdpSocket::valid() const {
  return handle_ >= 0;
}

void UdpSocket::close() {
  // The handle becomes -1 before the system call runs, so a second close() or the destructor finds
  // nothing left to close.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

util::Result<UdpEndpoint> UdpSocket::localEndpoint() const {
  if (handle_ < 0) return util::fail(invalidArgument());
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return util::fail(fmt::format("getsockname: {}", errnoText(errno)));
  }
  // After a bind to port 0, this is how the port chosen by the system is learned.
  return UdpEndpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

util::Status UdpSocket::setMulticastInterface(std::uint32_t address) {
  if (handle_ < 0) return util::fail(invalidArgument());
  in_addr addr{};
  addr.s_addr = htonl(address);
  if (::setsockopt(static_cast<int>(handle_), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) {
    return util::fail(fmt::format("setsockopt IP_MULTICAST_IF: {}", errnoText(errno)));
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
  if (handle_ < 0) return util::fail(invalidArgument());
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_interface.s_addr = htonl(interfaceAddress);
  if (::setsockopt(static_cast<int>(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return util::fail(fmt::format("setsockopt IP_ADD_MEMBERSHIP: {}", errnoText(errno)));
  }
  return {};
}

util::Status UdpSocket::sendTo(std::string_view data, UdpEndpoint to, Clock::time_point deadline) {
  if (handle_ < 0) return util::fail(invalidArgument());
  int fd = static_cast<int>(handle_);
  sockaddr_in sa = toSockaddr(to);
  for (;;) {
    // MSG_DONTWAIT makes just this call non-blocking. It comes before any look at the deadline, so
    // a datagram that finds room goes out even when the deadline is already past.
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return util::fail(fmt::format("write udp {}: {}", endpointText(to), errnoText(err)));
    }
    // Room seen by the poll may be gone again by the next sendto, so readiness only leads to
    // another attempt.
    int ready = waitReady(fd, POLLOUT, deadline);
    if (ready == 0) {
      return util::fail(
          Error::ofKind(ErrorKind::kTimedOut, fmt::format("write udp {}: i/o timeout", endpointText(to))));
    }
    if (ready < 0) return util::fail(fmt::format("write udp {}: {}", endpointText(to), errnoText(errno)));
  }
}

util::Result<std::size_t> UdpSocket::receiveFrom(char* buffer, std::size_t size, Clock::time_point deadline,
                                                 UdpEndpoint* from) {
  if (handle_ < 0) return util::fail(invalidArgument());
  int fd = static_cast<int>(handle_);
  for (;;) {
    // Both are set afresh each round, because recvfrom reads len as the space available and
    // overwrites it.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    // Zero is a valid result, an empty datagram, and not an end of input as on a stream.
    if (n >= 0) {
      if (from != nullptr) *from = UdpEndpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      return static_cast<std::size_t>(n);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return util::fail(fmt::format("read udp: {}", errnoText(err)));
    int ready = waitReady(fd, POLLIN, deadline);
    if (ready == 0) return util::fail(Error::ofKind(ErrorKind::kTimedOut, "read udp: i/o timeout"));
    if (ready < 0) return util::fail(fmt::format("read udp: {}", errnoText(errno)));
  }
}

}  // namespace marrowlight::platform
