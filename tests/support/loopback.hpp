// Plain TCP on 127.0.0.1, for tests and test servers that need the exact bytes or to hang up mid-stream.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace marrowlight::testing {

// The few socket calls that differ between POSIX and Winsock. Sockets are ints here: Winsock's handles are
// small numbers too.
#ifdef _WIN32
inline void startSockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int openTcpSocket() {
  startSockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void closeSocket(int fd) {
  ::closesocket(static_cast<SOCKET>(fd));
}
inline int acceptSocket(int listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// 1 readable, 0 not within `ms`, -1 failed.
inline int pollReadable(int fd, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0 ? 1 : 0;
}
inline long sendSome(int fd, std::string_view data) {
  return ::send(static_cast<SOCKET>(fd), data.data(), static_cast<int>(data.size()), 0);
}
inline long receiveSome(int fd, char* buffer, std::size_t size) {
  return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), 0);
}
inline bool interrupted() {
  return false;
}
#else
inline int openTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline void closeSocket(int fd) {
  ::close(fd);
}
inline int acceptSocket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline int pollReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}
inline long sendSome(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}
inline long receiveSome(int fd, char* buffer, std::size_t size) {
  return ::recv(fd, buffer, size, 0);
}
inline bool interrupted() {
  return errno == EINTR;
}
#endif

// A connected socket (not inherited by children), or -1.
inline int connectLoopback(int port) {
  int fd = openTcpSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closeSocket(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data`; false when the peer is gone.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    long n = sendSome(fd, data);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace marrowlight::testing
