// Pieces shared by the POSIX implementations of tcp_forward.hpp (tcp_forward_posix.cpp on every POSIX system,
// tcp_forward_linux.cpp on Linux). Not for use outside src/platform.
#pragma once

#include <fcntl.h>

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

}  // namespace marrowlight::platform
