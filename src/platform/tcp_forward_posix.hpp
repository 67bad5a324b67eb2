// Pieces shared by the POSIX implementations of tcp_forward.hpp (tcp_forward_posix.cpp on every POSIX system,
// tcp_forward_linux.cpp on Linux). Not for use outside src/platform.
#pragma once

#include <fcntl.h>
#include <poll.h>

namespace marrowlight::platform {

inline constexpr int kPollSliceMs = 100;  // how often a blocked call looks at its stop token

// Puts a socket in non-blocking mode for the life of the object (a blocking socket would hold the stop token
// off), then gives it its own mode back: the connection may carry further requests.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingScope() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  int fd_;
  int flags_;
};

// Waits up to `timeoutMs` for `from` to become readable (when `source`) or `to` writable (when
// `destination`). Returns poll's count of ready sockets: 0 when the time ran out or there was nothing to wait
// for.
inline int waitForEither(int from, bool source, int to, bool destination, int timeoutMs) {
  pollfd p[2];
  nfds_t count = 0;
  if (source) p[count++] = pollfd{from, POLLIN, 0};
  if (destination) p[count++] = pollfd{to, POLLOUT, 0};
  return count > 0 ? ::poll(p, count, timeoutMs) : 0;
}

}  // namespace marrowlight::platform
