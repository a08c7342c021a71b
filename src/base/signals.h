// A context that the interrupt and terminate signals cancel. After the first signal the process keeps
// catching them, so a second Ctrl-C during shutdown does not cut the orderly stop short. Destroying it
// gives the signals back their default action.
#pragma once

#include <thread>

#include "base/ctx.h"

namespace wv {

class SignalContext {
 public:
  explicit SignalContext(const Ctx& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Ctx& ctx() const { return ctx_; }

 private:
  Ctx ctx_;
  std::jthread watcher_;
};

}  // namespace wv
