// TcpConnection for every POSIX system, and forwardSocketByCopy: a body moved between two sockets through a
// buffer in the process. The latter is forwardSocket on systems without splice (tcp_forward_linux.cpp has
// Linux's own).
#include "platform/tcp_forward_posix.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/error_text.hpp"
#include "platform/system.hpp"
#include "platform/tcp_forward.hpp"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // ignoreSigpipe() stands in where send has no such flag
#endif

namespace marrowlight::platform {

namespace {

constexpr std::size_t kCopyBytes = 256 << 10;

// Waits until `fd` is ready for `events`; false when stopped.
bool waitReady(int fd, short events, const std::stop_token& stop) {
  // A stop request raises no poll event, so the wait is cut into slices and the token is looked at
  // between them: a call blocked on a silent peer notices the stop after about 100 ms at the
  // latest.
  for (;;) {
    if (stop.stop_requested()) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, kPollSliceMs);
    // Hangups and socket errors count as ready too, whatever `events` asks for; the caller's next
    // system call finds out which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the following call report the error
  }
}

}  // namespace

util::Result<TcpConnection> TcpConnection::connect(const std::string& host, int port, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    return util::fail("dial tcp " + host + ":" + service + ": " + ::gai_strerror(rc));
  }
  sockaddr_in addr{};
  // Only the first address found is tried. The hints ask for AF_INET alone, so it fits a
  // sockaddr_in, and the copy lets the list be freed before the attempt starts.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::fail("socket: " + errnoText(errno));
  // Owns the descriptor from here on, so every early return below closes it.
  TcpConnection conn(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return util::fail("dial tcp " + host + ":" + service + ": " + errnoText(errno));
    // Writable means only that the attempt is over, not that it succeeded; SO_ERROR below tells
    // which.
    if (!waitReady(fd, POLLOUT, stop)) return util::fail(util::canceledError());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return util::fail("dial tcp " + host + ":" + service + ": " + errnoText(err));
  }
  // Small writes leave at once instead of waiting for the peer to acknowledge earlier ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpConnection::shutdown() {
  // The descriptor stays open until the destructor, so its number cannot be reused for another
  // socket while a second thread is still blocked on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

util::Status TcpConnection::sendAll(std::string_view data, std::stop_token stop) {
  while (!data.empty()) {
    // May take only part of the data; the rest stays in `data` for the next round.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitReady(fd_, POLLOUT, stop)) return util::fail(util::canceledError());
      continue;
    }
    return util::fail("write tcp: " + errnoText(errno));
  }
  return {};
}

util::Result<std::size_t> TcpConnection::receive(char* buffer, std::size_t size, std::stop_token stop) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Sockets made by connect() are non-blocking, so this wait is what makes the call block
      // until a byte or the end arrives.
      if (!waitReady(fd_, POLLIN, stop)) return util::fail(util::canceledError());
      continue;
    }
    return util::fail("read tcp: " + errnoText(errno));
  }
}

util::Result<ForwardResult> forwardSocketByCopy(std::intptr_t fromHandle, std::intptr_t toHandle,
                                                std::int64_t limit, std::stop_token stop) {
  const int from = static_cast<int>(fromHandle);
  const int to = static_cast<int>(toHandle);
  ignoreSigpipe();
  NonBlockingScope fromMode(from), toMode(to);
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  std::size_t begin = 0, end = 0;  // buffer[begin, end) is read and not yet sent
  ForwardResult result;
  for (;;) {
    if (stop.stop_requested()) return util::fail(util::canceledError());
    // Space in front of `begin` is reused only once everything is sent, which spares moving bytes
    // within the buffer.
    if (begin == end) begin = end = 0;
    const auto held = static_cast<std::int64_t>(end - begin);
    std::int64_t wanted = result.sourceEnded ? 0 : static_cast<std::int64_t>(kCopyBytes - end);
    // Bytes held but unsent count against the limit, so nothing past it is taken from `from`. With
    // limit 300000, a full first read of 262144 and 100000 of it sent, `wanted` is 0 as the buffer
    // has no room; once the rest is sent it is 300000 - 262144 = 37856.
    if (limit >= 0) wanted = std::min(wanted, limit - result.moved - held);
    bool progressed = false, sourceDry = false, destinationFull = false;
    if (wanted > 0) {
      ssize_t n = ::recv(from, buffer.get() + end, static_cast<std::size_t>(wanted), 0);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        progressed = true;
      } else if (n == 0) {
        result.sourceEnded = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sourceDry = true;
      } else if (errno != EINTR) {
        result.sourceEnded = true;  // a broken source ends the body early, as one that ended
      }
    }
    if (end > begin) {
      ssize_t n = ::send(to, buffer.get() + begin, end - begin, MSG_NOSIGNAL);
      if (n > 0) {
        begin += static_cast<std::size_t>(n);
        result.moved += n;
        progressed = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        destinationFull = true;
      } else if (n < 0 && errno != EINTR) {
        return util::fail("write tcp: " + errnoText(errno));
      }
    }
    const auto unsent = static_cast<std::int64_t>(end - begin);
    // Reaching the limit ends the body without another read, so `sourceEnded` stays false even if
    // the source has nothing more. A limit of 0 returns at once.
    const bool sourceDone = result.sourceEnded || (limit >= 0 && result.moved + unsent >= limit);
    if (sourceDone && unsent == 0) return result;
    if (progressed) continue;
    // Only a side that reported EAGAIN is polled: a readable source would otherwise end the wait
    // at once while a full buffer cannot take its data, and the loop would spin. After a mere
    // EINTR neither flag is set and the call returns immediately for a retry.
    waitForEither(from, sourceDry, to, destinationFull, kPollSliceMs);
  }
}

#if !defined(__linux__)
util::Result<ForwardResult> forwardSocket(std::intptr_t from, std::intptr_t to, std::int64_t limit,
                                          std::stop_token stop) {
  return forwardSocketByCopy(from, to, limit, stop);
}
#endif

}  // namespace marrowlight::platform
