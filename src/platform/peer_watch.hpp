// PeerWatch: tells promptly when the far end of a TCP connection goes away, without reading from it.
//
// A request handler that streams for a long time registers its socket; when the peer closes or resets the
// connection, the callback runs (on the watch's own thread) at once, not at the next write. Pipelined data
// from the peer does not count as going away.
// Thread safety: all members may be called from any thread; callbacks run on the watch thread and must not
// call back into the watch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace marrowlight::platform {

class PeerWatch {
 public:
  PeerWatch();
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Starts watching the socket `handle` (a native socket handle). Gives an id for remove().
  std::uint64_t add(std::intptr_t handle, std::function<void()> onGone);
  // Stops watching; after it returns the callback of `id` is not running and will not run.
  void remove(std::uint64_t id);

  // The process-wide watch, started on first use.
  static PeerWatch& shared();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowlight::platform
