// Channel<T>: a queue between threads with room for `capacity` items, or unbuffered (capacity 0: a send
// returns only once a receiver has taken the item). close() wakes everybody: later sends fail, receives drain
// what is queued and then report the end.
// Thread safety: every member function may be called from any thread.
#pragma once

#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "util/context.hpp"

namespace marrowlight::util {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. False when the channel is closed or `ctx` is done first; the item is
  // then not delivered.
  bool send(T item, const Context& ctx = Context()) {
    std::unique_lock lock(mu_);
    auto token = ctx.stopToken();
    cv_.wait(lock, token, [&] { return closed_ || queue_.size() < std::max<std::size_t>(capacity_, 1); });
    if (closed_ || ctx.done()) return false;
    std::uint64_t ticket = ++sent_;
    queue_.push_back(std::move(item));
    cv_.notify_all();
    if (capacity_ > 0) return true;
    // Unbuffered: wait until a receiver has taken this item.
    cv_.wait(lock, token, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Not taken: withdraw it if it is still queued (it is the last one, as only one may wait unbuffered).
    if (!queue_.empty() && sent_ == ticket) {
      queue_.pop_back();
      --sent_;
    }
    return false;
  }

  // Non-blocking send: false when full or closed.
  bool trySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    ++sent_;
    queue_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives. nullopt when the channel is closed and drained, or `ctx` is done first.
  std::optional<T> receive(const Context& ctx = Context()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.stopToken(), [&] { return closed_ || !queue_.empty(); });
    return popLocked();
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  // REQUIRES: mu_ held
  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace marrowlight::util
