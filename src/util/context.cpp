/*
 * Implements cancellation and deadlines as a tree of shared states. Deriving a context links the
 * child's stop source to its parent's, so a stop travels down, while the reason is looked up by
 * walking back up. A process-wide timer thread stops contexts when their deadline passes, which
 * wakes waits on their stop tokens. The root state can't be cancelled.
 */
#include "util/context.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/guarded.hpp"

namespace marrowlight::util {

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::atomic<int> reason{kLive};
  std::shared_ptr<State> parent;  // keeps the parent's state (and its reason) alive
  // Declared after `source`, so it is destroyed first. Its destructor waits for a callback running
  // on another thread, which may still be using `source`.
  std::optional<std::stop_callback<std::function<void()>>> link;
  bool cancellable = true;

  // The first reason wins; later calls leave it alone. It is stored before the stop is requested,
  // so whoever the stop wakes can already read it.
  void fire(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
  // A stop inherited from a parent leaves this state's own reason at kLive, so the nearest
  // ancestor with a reason supplies it.
  int effectiveReason() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      int r = s->reason.load();
      if (r != kLive) return r;
    }
    return kLive;
  }
};

namespace {

// Fires contexts whose deadline has passed. One thread for the whole process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *timer;
  }
  void add(Clock::time_point at, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.emplace(at, state);
    // Wakes the thread to look at the queue again, as the new deadline may be earlier than the one
    // it is waiting for.
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      // The queue holds weak references, so a pending deadline does not keep an abandoned
      // context's state alive.
      std::weak_ptr<Context::State> weak = first->second;
      queue_.erase(first);
      if (auto state = weak.lock()) {
        // Firing runs stop callbacks, which might derive a new context and call add(). Holding mu_
        // here would then deadlock.
        lock.unlock();
        guarded("deadline", [&] { state->fire(kDeadline); });
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

std::shared_ptr<Context::State> backgroundState() {
  static auto state = [] {
    auto s = std::make_shared<Context::State>();
    s->cancellable = false;
    return s;
  }();
  return state;
}

}  // namespace

Context::Context() : state_(backgroundState()) {}

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  // A child can only shorten the inherited deadline: with a parent at 10 s, asking for 30 s keeps
  // 10 s and asking for 5 s gives 5 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  if (state_->cancellable) {
    // The callback holds a raw pointer: it is unregistered when the child's state is destroyed.
    State* raw = child.get();
    // If the parent is already stopped, the callback runs right here and the child starts out
    // stopped.
    child->link.emplace(state_->source.get_token(), std::function<void()>([raw] { raw->source.request_stop(); }));
  }
  if (child->deadline) {
    if (*child->deadline <= Clock::now()) {
      child->fire(kDeadline);
    } else {
      DeadlineTimer::instance().add(*child->deadline, child);
    }
  }
  return Context(std::move(child));
}

Context Context::withCancel() const { return derive(std::nullopt); }
Context Context::withDeadline(Clock::time_point deadline) const { return derive(deadline); }

void Context::cancel() const {
  if (state_->cancellable) state_->fire(kCanceled);
}

bool Context::done() const {
  if (state_->source.stop_requested()) return true;
  // The clock is checked as well, so a passed deadline counts even before the timer thread has
  // fired it.
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Status Context::err() const {
  if (!done()) return {};
  int reason = state_->effectiveReason();
  if (reason == kCanceled) return fail(canceledError());
  // A reason may not be recorded yet when the deadline has just passed, hence the second look at
  // the clock.
  if (reason == kDeadline || (state_->deadline && Clock::now() >= *state_->deadline)) return fail(deadlineError());
  return fail(canceledError());
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto now = Clock::now();
  if (now >= *state_->deadline) return Clock::duration::zero();
  return *state_->deadline - now;
}

std::stop_token Context::stopToken() const { return state_->source.get_token(); }

bool Context::sleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = stopToken();
  // Nobody notifies this local condition variable and the predicate is always false, so only the
  // time running out or a stop ends the wait.
  cv.wait_for(lock, token, d, [] { return false; });
  return !done();
}

}  // namespace marrowlight::util
