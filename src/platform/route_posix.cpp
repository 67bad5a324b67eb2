/*
 * Finds the local IPv4 address this machine would use to reach a host, by connecting a UDP socket
 * to it and reading back the socket's own address.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/error_text.hpp"
#include "platform/network.hpp"
#include "platform/posix/unique_fd.hpp"

namespace marrowlight::platform {

util::Result<std::string> localAddressTowards(const std::string& host) {
  // A numeric address or a host name, resolved to IPv4 only.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), "9", &hints, &found); rc != 0 || found == nullptr) {
    return util::fail("resolve " + host + ": " + ::gai_strerror(rc));
  }
  sockaddr_in target{};
  // Only the first result is used, copied out because freeaddrinfo releases the list.
  std::memcpy(&target, found->ai_addr, sizeof target);
  ::freeaddrinfo(found);
  posix::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return util::fail("socket: " + errnoText(errno));
  const int fd = socket.get();
  // Connecting a datagram socket sends nothing: the kernel picks a route and sets the source
  // address getsockname reads below, so nothing need listen on port 9.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return util::fail("dial udp4 " + host + ":9: " + errnoText(errno));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_addr.s_addr == 0) {
    return util::fail("no local address towards " + host);
  }
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace marrowlight::platform
