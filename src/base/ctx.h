// Ctx: cancellation plus deadline, passed to everything that waits.
//
// A Ctx is a cheap, copyable handle. A default-constructed Ctx is the background context: it never
// ends. withCancel and withTimeout derive a child that ends when its parent ends, when it is cancelled
// itself, or when its deadline passes, whichever comes first; cancelling a child never touches the
// parent. err() says why a context ended: "context canceled" or "context deadline exceeded".
//
// Deadlines are checked, not timed: a context whose deadline has passed reports so at once from err(),
// and every wait below waits until the deadline at the latest. Cancellation is pushed: it wakes every
// wait on the context and on its children immediately.
//
// Every wait in the system goes through waitUntil (or the primitives built on it: sleepCtx, WakeSignal,
// BoundedQueue, Semaphore), so every wait ends with its context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace wv {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Ctx {
 public:
  Ctx() = default;  // the background context

  // Ends this context and all its children with "context canceled". Later calls do nothing.
  void cancel() const;

  // Nothing while the context is live; else why it ended.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The deadline, or TimePoint::max() when there is none.
  TimePoint deadline() const;

  // Fires when the context is cancelled (not when its deadline passes; waits handle deadlines).
  std::stop_token stopToken() const;

  // Blocks until the context ends. Never returns for the background context.
  void wait() const;

  // Waits on cv, under lock, until ready() holds or the context ends. Gives ready()'s last value:
  // false means the context ended first.
  template <class Lock, class Pred>
  bool waitUntil(std::condition_variable_any& cv, Lock& lock, Pred ready) const;

  // Same, but also gives up (false) at `until`.
  template <class Lock, class Pred>
  bool waitUntil(std::condition_variable_any& cv, Lock& lock, TimePoint until, Pred ready) const;

 private:
  struct State;
  explicit Ctx(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend Ctx withCancel(const Ctx&);
  friend Ctx withDeadline(const Ctx&, TimePoint);

  std::shared_ptr<State> s_;
};

// A child of parent that can be cancelled on its own.
Ctx withCancel(const Ctx& parent);
// A child of parent that also ends at the deadline (or at the parent's, if that is earlier).
Ctx withDeadline(const Ctx& parent, TimePoint deadline);
Ctx withTimeout(const Ctx& parent, Duration d);

// now + d, saturating at TimePoint::max() for very long durations.
TimePoint after(Duration d);

// Waits for d or until ctx ends, whichever comes first. Gives true when the full time passed.
bool sleepCtx(const Ctx& ctx, Duration d);

template <class Lock, class Pred>
bool Ctx::waitUntil(std::condition_variable_any& cv, Lock& lock, Pred ready) const {
  return waitUntil(cv, lock, TimePoint::max(), std::move(ready));
}

template <class Lock, class Pred>
bool Ctx::waitUntil(std::condition_variable_any& cv, Lock& lock, TimePoint until, Pred ready) const {
  until = std::min(until, deadline());
  std::stop_token st = stopToken();
  if (until == TimePoint::max()) return cv.wait(lock, st, ready);
  return cv.wait_until(lock, st, until, ready);
}

}  // namespace wv
