#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/peer_watch.hpp"
#include "platform/posix/unique_fd.hpp"
#include "util/guarded.hpp"

namespace marrowlight::platform {

struct PeerWatch::Impl {
  posix::UniqueFd epoll;
  posix::UniqueFd wake;
  std::mutex mu;                 // guards entries and nextId
  std::mutex callbackMu;         // held while a callback runs, so remove() can wait for it
  std::map<std::uint64_t, std::pair<int, std::function<void()>>> entries;
  std::uint64_t nextId = 1;
  bool stopping = false;
  std::thread thread;

  void run() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll.get(), events, 32, -1);
      if (n < 0) continue;
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          std::lock_guard lock(mu);
          if (stopping) return;
          continue;
        }
        std::function<void()> fn;
        {
          std::lock_guard lock(mu);
          auto it = entries.find(id);
          if (it == entries.end()) continue;
          ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.first, nullptr);
          fn = std::move(it->second.second);
          entries.erase(it);
        }
        std::lock_guard running(callbackMu);
        if (fn) util::guarded("connection watch", fn);
      }
    }
  }
};

PeerWatch::PeerWatch() : impl_(std::make_unique<Impl>()) {
  impl_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, impl_->wake.get(), &ev);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

PeerWatch::~PeerWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  impl_->thread.join();
}

std::uint64_t PeerWatch::add(std::intptr_t handle, std::function<void()> onGone) {
  std::lock_guard lock(impl_->mu);
  std::uint64_t id = impl_->nextId++;
  impl_->entries[id] = {static_cast<int>(handle), std::move(onGone)};
  epoll_event ev{};
  // EPOLLRDHUP: the peer shut its side down; EPOLLHUP/EPOLLERR: reset. Plain EPOLLIN (pipelined data) is not
  // asked for. Edge-triggered with one shot: one report per registration.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, static_cast<int>(handle), &ev) != 0) {
    impl_->entries.erase(id);
  }
  return id;
}

void PeerWatch::remove(std::uint64_t id) {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->entries.find(id);
    if (it != impl_->entries.end()) {
      ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, it->second.first, nullptr);
      impl_->entries.erase(it);
    }
  }
  // Wait for a callback of this id that may be running right now.
  std::lock_guard running(impl_->callbackMu);
}

PeerWatch& PeerWatch::shared() {
  static PeerWatch* watch = new PeerWatch();  // lives until the process ends
  return *watch;
}

}  // namespace marrowlight::platform
