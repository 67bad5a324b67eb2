// forwardSocket on Linux: splice moves the body from socket to pipe to socket without copying it through the
// process. Sockets splice refuses go through forwardSocketByCopy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error_text.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/system.hpp"
#include "platform/tcp_forward.hpp"
#include "platform/tcp_forward_posix.hpp"

namespace marrowlight::platform {

namespace {

constexpr int kPipeBytes = 512 << 10;
// A fast source wakes the relay only once this much has arrived (fewer, larger moves); a source that sends
// less is read at least every kLowWaterWaitMs, and one that went quiet wakes it at its first byte again.
constexpr int kSourceLowWater = 128 << 10;
constexpr int kLowWaterWaitMs = 20;

// Settings of the renderer's connection while a body is forwarded to it; the old ones come back afterwards
// (the connection may carry further requests).
class DestinationTuning {
 public:
  explicit DestinationTuning(int fd) : fd_(fd) {
    // Little unsent data waits in the socket; the rest stays in the pipe. Otherwise the kernel sends a deep
    // queue from the renderer's side as its acknowledgements come in, and on this machine that puts the
    // renderer's process (a local player, a browser) to work sending our data to itself.
    socklen_t len = sizeof notSent_;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &notSent_, &len) == 0) {
      int lowWater = kNotSentLowWater;
      notSentSet_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater) == 0;
    }
    // A renderer on this machine: paced congestion control (BBR, the default on some systems) only adds a
    // timer wakeup per burst where there is no queue to pace against; loss-based Reno is unpaced and open to
    // unprivileged processes everywhere.
    if (peerIsLoopback()) {
      len = sizeof congestion_;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, congestion_, &len) == 0 &&
          std::strncmp(congestion_, "reno", sizeof congestion_) != 0) {
        congestionSet_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, "reno", 4) == 0;
      }
    }
  }
  ~DestinationTuning() {
    if (notSentSet_) ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &notSent_, sizeof notSent_);
    if (congestionSet_) {
      ::setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, congestion_, ::strnlen(congestion_, sizeof congestion_));
    }
  }
  DestinationTuning(const DestinationTuning&) = delete;
  DestinationTuning& operator=(const DestinationTuning&) = delete;

 private:
  static constexpr int kNotSentLowWater = 32 << 10;

  bool peerIsLoopback() const {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
      return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
  }

  int fd_;
  int notSent_ = 0;
  bool notSentSet_ = false;
  char congestion_[16] = {};
  bool congestionSet_ = false;
};

bool sourceHasData(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

// The source's receive low-water mark (SO_RCVLOWAT), switched on and off as the source's pace changes; the
// old value comes back afterwards.
class SourceLowWater {
 public:
  explicit SourceLowWater(int fd) : fd_(fd) {
    socklen_t len = sizeof old_;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &old_, &len) == 0) set(true);
  }
  ~SourceLowWater() {
    if (changed_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &old_, sizeof old_);
  }
  SourceLowWater(const SourceLowWater&) = delete;
  SourceLowWater& operator=(const SourceLowWater&) = delete;

  bool active() const { return active_; }
  void set(bool on) {
    if (on == active_) return;
    int value = on ? kSourceLowWater : old_;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
      active_ = on;
      changed_ = true;
    }
  }

 private:
  int fd_;
  int old_ = 1;
  bool active_ = false;
  bool changed_ = false;
};

}  // namespace

util::Result<ForwardResult> forwardSocket(std::intptr_t fromHandle, std::intptr_t toHandle,
                                          std::int64_t limit, std::stop_token stop) {
  const int from = static_cast<int>(fromHandle);
  const int to = static_cast<int>(toHandle);
  // splice has no MSG_NOSIGNAL: a renderer that hung up must give EPIPE, not end the process.
  ignoreSigpipe();
  NonBlockingScope fromMode(from), toMode(to);
  auto pipe = posix::makePipe({.nonBlocking = true, .size = kPipeBytes});
  if (!pipe) return util::fail(pipe.error());
  DestinationTuning tuning(to);
  SourceLowWater lowWater(from);
  bool sourceWaitedOut = false;    // the last wait for the source ended without it becoming readable
  std::int64_t readSinceWait = 0;  // what the source gave since the last wait
  // The pipe is the relay's only buffer. Reading and writing each go as far as they can on every round, so
  // the source keeps sending while the renderer drains what came before.
  const int pipeSize = posix::pipeCapacity(pipe->write.get(), 64 << 10);
  ForwardResult result;
  std::int64_t inPipe = 0;
  for (;;) {
    if (stop.stop_requested()) return util::fail(util::canceledError());
    std::int64_t wanted = result.sourceEnded ? 0 : pipeSize - inPipe;
    if (limit >= 0) wanted = std::min(wanted, limit - result.moved - inPipe);
    bool progressed = false;
    bool sourceDry = false;
    if (wanted > 0) {
      ssize_t n = ::splice(from, nullptr, pipe->write.get(), nullptr, static_cast<std::size_t>(wanted),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe += n;
        progressed = true;
        readSinceWait += n;
        sourceWaitedOut = false;
      } else if (n == 0) {
        result.sourceEnded = true;
      } else if (errno == EINVAL && result.moved == 0 && inPipe == 0) {
        // A socket splice does not take (a TLS socket of the kernel's, say): the same through the process.
        return forwardSocketByCopy(fromHandle, toHandle, limit, stop);
      } else if (errno == EAGAIN && inPipe > 0 && sourceHasData(from)) {
        // The pipe is full (an empty one never is): its slots hold one packet each, so small packets fill it
        // long before its bytes. Only the renderer can make room.
      } else if (errno == EAGAIN) {
        sourceDry = true;
        if (sourceWaitedOut) {
          lowWater.set(false);  // quiet, not merely short of the mark: wake at its next byte
        } else if (readSinceWait >= kSourceLowWater) {
          lowWater.set(true);  // more than the mark came at once: fast again
        }
      } else if (errno != EINTR) {
        // A broken source ends the body like a source that ended: the caller sees fewer bytes than announced.
        result.sourceEnded = true;
      }
    }
    bool destinationFull = false;
    if (inPipe > 0) {
      // No SPLICE_F_MORE towards the renderer: it would hold back partial segments waiting for more.
      ssize_t n = ::splice(pipe->read.get(), nullptr, to, nullptr, static_cast<std::size_t>(inPipe),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= n;
        result.moved += n;
        progressed = true;
      } else if (n < 0 && errno == EAGAIN) {
        destinationFull = true;
      } else if (n < 0 && errno != EINTR) {
        return util::fail("write tcp: " + errnoText(errno));
      }
    }
    bool sourceDone = result.sourceEnded || (limit >= 0 && result.moved + inPipe >= limit);
    if (sourceDone && inPipe == 0) return result;
    if (progressed) continue;
    // Nothing moved: wait for the source (when the pipe has room) and the renderer (when the pipe holds
    // bytes).
    readSinceWait = 0;
    // Below the low-water mark the source stays silent: look again soon and read what there is.
    const int waitMs = sourceDry && lowWater.active() ? kLowWaterWaitMs : kPollSliceMs;
    sourceWaitedOut = waitForEither(from, sourceDry, to, destinationFull, waitMs) == 0 && sourceDry;
  }
}

}  // namespace marrowlight::platform
