// Cancellation that every blocking call accepts: a token that is cancelled by hand, by its
// parent, or when its deadline passes, and says which (cancelled or timed out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "error.h"

namespace kelvane {

class Cancel {
 public:
  using Clock = std::chrono::steady_clock;
  class Registration;

  // A fresh token that only cancel() ends.
  Cancel();

  // A token that ends with this one, or on its own (cancel() or its deadline).
  Cancel child() const;
  Cancel withTimeout(Clock::duration limit) const;
  Cancel withDeadline(Clock::time_point deadline) const;

  void cancel() const;
  bool done() const;
  // errors::cancelled or errors::timedOut once done; nothing before.
  std::optional<Error> error() const;
  // Fails with error() once done.
  [[nodiscard]] Status check() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` unless the token ends first; true when the whole time passed.
  bool sleepFor(Clock::duration d) const;
  // Blocks until the token has ended and its onDone callbacks have run.
  void wait() const;

  // Runs `fn` once when the token ends (at once, on this thread, when it already has).
  //
  // The callback runs inline on the thread that ends the token: the one calling cancel(), the
  // deadline timer's, or the one ending a parent. The token's own lock is let go first, but
  // whatever that thread holds stays held: App::cancelJob ends a download's token under the
  // state lock, so a callback must never take the state lock (nor any lock a canceller may
  // hold), and must not block for long.
  //
  // Destroying or resetting the Registration removes a callback that has not started, but does
  // not wait for one that is running on another thread just then: what the callback touches
  // must outlive the Registration (the object that registered it, as in ToolLocks::take), or
  // be owned by the callback itself (a shared_ptr it captured). wait() is the way to know the
  // callbacks are over.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Cancel(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Removes its callback when destroyed; a callback already running is not waited for (onDone).
class Cancel::Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace kelvane
