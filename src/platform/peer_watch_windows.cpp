// PeerWatch on Windows: one thread polls the registered sockets with WSAPoll, asking for no event at all, so
// only a hang-up (the peer closed or reset the connection) or an error is reported; pipelined data from the
// peer is not. A loopback UDP socket of its own wakes the poll when the set changes.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/peer_watch.hpp"
#include "platform/windows/winsock.hpp"
#include "util/guarded.hpp"

namespace marrowlight::platform {

namespace {

using windows::toSocket;

// A UDP socket bound to 127.0.0.1 that sends to itself: a datagram makes it readable.
struct WakeSocket {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in self{};

  WakeSocket() {
    if (windows::startWinsock() != 0) return;
    socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return;
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    u_long nonBlocking = 1;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
      ::closesocket(std::exchange(socket, INVALID_SOCKET));
    }
  }
  ~WakeSocket() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  void wake() const {
    const char byte = 1;
    if (socket != INVALID_SOCKET)
      ::sendto(socket, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
  }
  void drain() const {
    char bytes[64];
    while (::recv(socket, bytes, sizeof bytes, 0) > 0) {
    }
  }
};

// Without a wake socket the poll looks at a changed set after this long at the latest.
constexpr INT kFallbackSliceMs = 100;

}  // namespace

struct PeerWatch::Impl {
  WakeSocket wake;
  std::mutex mu;          // guards entries, nextId and stopping
  std::mutex callbackMu;  // held while a callback runs, so remove() can wait for it
  std::map<std::uint64_t, std::pair<SOCKET, std::function<void()>>> entries;
  std::uint64_t nextId = 1;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::vector<WSAPOLLFD> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
      fds.clear();
      ids.clear();
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (wake.socket != INVALID_SOCKET) {
          fds.push_back(WSAPOLLFD{wake.socket, POLLRDNORM, 0});
          ids.push_back(0);
        }
        for (const auto& [id, entry] : entries) {
          // No event asked for: WSAPoll still reports POLLHUP and POLLERR, which is all that counts here.
          fds.push_back(WSAPOLLFD{entry.first, 0, 0});
          ids.push_back(id);
        }
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFallbackSliceMs));
        continue;
      }
      const INT timeout = wake.socket != INVALID_SOCKET ? -1 : kFallbackSliceMs;
      const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
      if (n < 0) {
        // A socket closed under the poll, or no resources: look again shortly with a fresh set.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
        if (fds[i].revents == 0) continue;
        if (ids[i] == 0) {
          wake.drain();
          continue;
        }
        report(ids[i], (fds[i].revents & (POLLHUP | POLLERR)) != 0);
      }
    }
  }

  // The socket of `id` went away (`gone`), or is no longer a socket (closed while registered: its owner
  // removes it soon, and it must not be polled meanwhile).
  void report(std::uint64_t id, bool gone) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      auto it = entries.find(id);
      if (it == entries.end()) return;
      fn = std::move(it->second.second);
      entries.erase(it);
    }
    if (!gone) return;
    std::lock_guard running(callbackMu);
    if (fn) util::guarded("connection watch", fn);
  }
};

PeerWatch::PeerWatch() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

PeerWatch::~PeerWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.wake();
  impl_->thread.join();
}

std::uint64_t PeerWatch::add(std::intptr_t handle, std::function<void()> onGone) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->nextId++;
    impl_->entries[id] = {toSocket(handle), std::move(onGone)};
  }
  impl_->wake.wake();
  return id;
}

void PeerWatch::remove(std::uint64_t id) {
  bool erased;
  {
    std::lock_guard lock(impl_->mu);
    erased = impl_->entries.erase(id) > 0;
  }
  // The poll may still hold the socket, which its owner is about to close: let it take a fresh set.
  if (erased) impl_->wake.wake();
  // Wait for a callback of this id that may be running right now.
  std::lock_guard running(impl_->callbackMu);
}

PeerWatch& PeerWatch::shared() {
  static PeerWatch* watch = new PeerWatch();  // lives until the process ends
  return *watch;
}

}  // namespace marrowlight::platform
