// Context: cancellation and an optional deadline for one operation.
//
// A Context is a cheap, copyable handle to shared state. The background context is never cancelled. Derived
// contexts (withCancel, withDeadline, withTimeout) are cancelled when their parent is, when their own
// cancel() is called, or when their deadline passes; cancelling a child never touches the parent.
//
// Deadlines are enforced by one lazily started timer thread, so a passed deadline also fires the stop token:
// code that waits needs only `stopToken()` (std::stop_callback, std::condition_variable_any) or `sleepFor`.
// Thread safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/error.hpp"

namespace marrowlight::util {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  static Context background() { return Context(); }

  // A child that can be cancelled with cancel().
  Context withCancel() const;
  // A child that is also cancelled at `deadline` (the earlier of its own and the parent's deadline counts).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  // Cancels this context and all contexts derived from it. Idempotent. The background context ignores it.
  void cancel() const;

  // True once cancelled or past its deadline.
  bool done() const;
  // Why the context is done: the cancellation or the deadline error; a success while it is not done.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (zero when passed); nullopt when there is none.
  std::optional<Clock::duration> remaining() const;
  std::stop_token stopToken() const;

  // Sleeps for `d` or until the context is done. Returns false when it ended because the context was done.
  bool sleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace marrowlight::util
