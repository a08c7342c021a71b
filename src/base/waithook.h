// A wait that tests replace with a driven clock, for code with no object to carry one (a handler's
// background step, a module's loop): it sleeps with its context until a test sets another wait.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "base/ctx.h"

namespace wv {

class ReplaceableWait {
 public:
  using Wait = std::function<bool(const Ctx&, Duration)>;

  // True when the whole time passed, false when ctx ended first.
  bool operator()(const Ctx& ctx, Duration d) const {
    Wait wait;
    {
      std::lock_guard lock(mu_);
      wait = wait_;
    }
    return wait ? wait(ctx, d) : sleepCtx(ctx, d);
  }

  // Replaces the wait; an empty one restores sleeping.
  void set(Wait wait) {
    std::lock_guard lock(mu_);
    wait_ = std::move(wait);
  }

 private:
  mutable std::mutex mu_;
  Wait wait_;
};

}  // namespace wv
