// Owned file descriptors and pipes for the POSIX implementations in src/platform (only *_posix.cpp and
// *_linux.cpp files include this header).
//
// UniqueFd owns one descriptor and closes it when destroyed, reset or assigned over; it is move-only.
// Pipe is a pair of UniqueFd made by makePipe: both ends close-on-exec, so a child started meanwhile by
// another thread inherits neither.
// Thread safety: a UniqueFd is a plain value; one object must not be used from two threads at once.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/error_text.hpp"
#include "util/error.hpp"

namespace marrowlight::platform::posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing; -1 when empty.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (a close error is lost: use closeChecked where it matters) and owns `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes the owned descriptor and reports the close error (a delayed write error on some file systems).
  // EINTR counts as closed: the descriptor is gone on Linux, and retrying could close a reused number.
  util::Status closeChecked() {
    if (fd_ < 0) return {};
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return util::fail(errnoText(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

struct PipeOptions {
  bool nonBlocking = false;  // both ends O_NONBLOCK
  int size = 0;              // asked capacity in bytes (Linux F_SETPIPE_SZ, best effort); 0 keeps the default
};

// Sets or clears O_NONBLOCK on `fd`.
inline util::Status setNonBlocking(int fd, bool on = true) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return util::fail(errnoText(errno));
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return util::fail(errnoText(errno));
  return {};
}

// The capacity of a pipe in bytes, or `fallback` where the system does not tell.
inline int pipeCapacity(int fd, int fallback) {
#ifdef F_GETPIPE_SZ
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size > 0) return size;
#else
  (void)fd;
#endif
  return fallback;
}

// A new close-on-exec pipe. The error text is "create pipe: <reason>".
inline util::Result<Pipe> makePipe(PipeOptions options = {}) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2: set the flags right after. Another thread's fork in between could inherit the ends.
  if (::pipe(fds) != 0) return util::fail("create pipe: " + errnoText(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return util::fail("create pipe: " + errnoText(errno));
    if (options.nonBlocking) {
      if (auto st = setNonBlocking(fd); !st) return util::fail("create pipe: " + st.error().text());
    }
  }
#else
  if (::pipe2(fds, O_CLOEXEC | (options.nonBlocking ? O_NONBLOCK : 0)) != 0) {
    return util::fail("create pipe: " + errnoText(errno));
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
#endif
#ifdef F_SETPIPE_SZ
  // Best effort: an unprivileged process may not go beyond /proc/sys/fs/pipe-max-size.
  if (options.size > 0) (void)::fcntl(pipe.write.get(), F_SETPIPE_SZ, options.size);
#endif
  return pipe;
}

}  // namespace marrowlight::platform::posix
