/*
 * Refreshes the recogniser once, logging a failure unless it is off, then calls available and sync
 * after each 60 s wait.
 */
#include "base/log.h"
#include "visits/visits.h"

namespace wv {

void localLoop(const LocalLoopHooks& hooks, const Ctx& ctx) {
  if (auto st = hooks.refresh(ctx); !st && !hooks.off())
    logf("object recogniser: not found ({}); events use the camera's own detection", st.error().message());
  while (sleepCtx(ctx, std::chrono::seconds(60))) {
    (void)hooks.available();
    hooks.sync();
  }
}

}  // namespace wv
