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

// One body's way from the source through the pipe to the renderer. Reading and writing each go as far as
// they can on every round, so the source keeps sending while the renderer drains what came before.
class SpliceRelay {
 public:
  enum class Fill { kMoved, kDry, kNone, kNotSpliceable };
  enum class Drain { kMoved, kFull, kNone };

  SpliceRelay(int from, int to, std::int64_t limit, posix::Pipe& pipe)
      : from_(from),
        to_(to),
        limit_(limit),
        pipe_(pipe),
        lowWater_(from),
        pipeSize_(posix::pipeCapacity(pipe.write.get(), 64 << 10)) {}

  const ForwardResult& result() const { return result_; }
  bool done() const {
    const bool sourceDone = result_.sourceEnded || (limit_ >= 0 && result_.moved + inPipe_ >= limit_);
    return sourceDone && inPipe_ == 0;
  }
  bool untouched() const { return result_.moved == 0 && inPipe_ == 0; }

  // Moves what the source has into the pipe, as far as the pipe and the limit allow.
  Fill fill() {
    std::int64_t wanted = result_.sourceEnded ? 0 : pipeSize_ - inPipe_;
    if (limit_ >= 0) wanted = std::min(wanted, limit_ - result_.moved - inPipe_);
    if (wanted <= 0) return Fill::kNone;
    ssize_t n = ::splice(from_, nullptr, pipe_.write.get(), nullptr, static_cast<std::size_t>(wanted),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      inPipe_ += n;
      readSinceWait_ += n;
      sourceWaitedOut_ = false;
      return Fill::kMoved;
    }
    if (n == 0) {
      result_.sourceEnded = true;
    } else if (errno == EINVAL && untouched()) {
      return Fill::kNotSpliceable;
    } else if (errno == EAGAIN && inPipe_ > 0 && sourceHasData(from_)) {
      // The pipe is full (an empty one never is): its slots hold one packet each, so small packets fill it
      // long before its bytes. Only the renderer can make room.
    } else if (errno == EAGAIN) {
      if (sourceWaitedOut_) {
        lowWater_.set(false);  // quiet, not merely short of the mark: wake at its next byte
      } else if (readSinceWait_ >= kSourceLowWater) {
        lowWater_.set(true);  // more than the mark came at once: fast again
      }
      return Fill::kDry;
    } else if (errno != EINTR) {
      // A broken source ends the body like a source that ended: the caller sees fewer bytes than announced.
      result_.sourceEnded = true;
    }
    return Fill::kNone;
  }

  // Moves what the pipe holds to the renderer.
  util::Result<Drain> drain() {
    if (inPipe_ <= 0) return Drain::kNone;
    // No SPLICE_F_MORE towards the renderer: it would hold back partial segments waiting for more.
    ssize_t n = ::splice(pipe_.read.get(), nullptr, to_, nullptr, static_cast<std::size_t>(inPipe_),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      inPipe_ -= n;
      result_.moved += n;
      return Drain::kMoved;
    }
    if (n < 0 && errno == EAGAIN) return Drain::kFull;
    if (n < 0 && errno != EINTR) return util::fail("write tcp: " + errnoText(errno));
    return Drain::kNone;
  }

  // Nothing moved: waits for the source (when the pipe has room) and the renderer (when the pipe holds
  // bytes).
  void wait(bool sourceDry, bool destinationFull) {
    readSinceWait_ = 0;
    // Below the low-water mark the source stays silent: look again soon and read what there is.
    const int waitMs = sourceDry && lowWater_.active() ? kLowWaterWaitMs : kPollSliceMs;
    sourceWaitedOut_ = waitForEither(from_, sourceDry, to_, destinationFull, waitMs) == 0 && sourceDry;
  }

 private:
  const int from_;
  const int to_;
  const std::int64_t limit_;
  posix::Pipe& pipe_;
  SourceLowWater lowWater_;
  const int pipeSize_;
  ForwardResult result_;
  std::int64_t inPipe_ = 0;
  bool sourceWaitedOut_ = false;    // the last wait for the source ended without it becoming readable
  std::int64_t readSinceWait_ = 0;  // what the source gave since the last wait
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
  SpliceRelay relay(from, to, limit, *pipe);
  for (;;) {
    if (stop.stop_requested()) return util::fail(util::canceledError());
    const SpliceRelay::Fill filled = relay.fill();
    if (filled == SpliceRelay::Fill::kNotSpliceable) {
      // A socket splice does not take (a TLS socket of the kernel's, say): the same through the process.
      return forwardSocketByCopy(fromHandle, toHandle, limit, stop);
    }
    auto drained = relay.drain();
    if (!drained) return util::fail(drained.error());
    if (relay.done()) return relay.result();
    if (filled == SpliceRelay::Fill::kMoved || *drained == SpliceRelay::Drain::kMoved) continue;
    relay.wait(filled == SpliceRelay::Fill::kDry, *drained == SpliceRelay::Drain::kFull);
  }
}

}  // namespace marrowlight::platform
