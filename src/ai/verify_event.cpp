#include "ai/ai.h"

#include "events/event.h"

namespace wv {

Result<AIVerdict> AIManager::VerifyEvent(const Ctx& ctx, const Event& ev) {
  (void)ctx;
  if (ev.Snapshot.empty()) return fail("event has no picture yet");
  if (!svc_) return fail("the AI gateway is not available yet");
  if (auto jpeg = svc_->readPicture(ev.Snapshot); !jpeg) return fail(std::move(jpeg.error()));
  // Asking needs the gateway's accounts, which are not built yet.
  return fail("the AI gateway is not available yet");
}

}  // namespace wv
