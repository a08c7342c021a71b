#include "ai/ai.h"

#include "events/events.h"
#include "motion/learn.h"

namespace wv {

Result<AIVerdict> AIManager::VerifyEvent(const Ctx& ctx, const Event& ev) {
  (void)ctx;
  if (ev.Snapshot.empty()) return fail("event has no picture yet");
  if (!app_) return fail("the AI gateway is not available yet");
  if (auto jpeg = readMediaFile(*app_, ev.Snapshot); !jpeg) return fail(std::move(jpeg.error()));
  // Asking needs the gateway's accounts, which are not built yet.
  return fail("the AI gateway is not available yet");
}

}  // namespace wv
