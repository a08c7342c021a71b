// The rule steps the engine carries out itself. Until they are built, every step goes to doExtra.
#include "events/automations.h"

namespace wv {

Status AutomationEngine::doStep(const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  if (Status st = riskGuard(a, t); !st) return st;
  return doExtra(ctx, rule, a, t);
}

}  // namespace wv
