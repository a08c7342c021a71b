// The speech, conversation, Home Assistant entity and collection steps, and the guard on risky steps.
// Until they are built, no step type is known here and no step counts as risky.
#include <fmt/core.h>

#include "base/utf8.h"
#include "events/automations.h"

namespace wv {

Status AutomationEngine::doExtra(const Ctx&, const Automation&, const Action& a, const TriggerCtx&) {
  return fail("unknown action {}", quoteText(a.Type));
}

bool AutomationEngine::isRiskyAction(const Action&) { return false; }

Status AutomationEngine::riskGuard(const Action&, const TriggerCtx&) { return {}; }

}  // namespace wv
