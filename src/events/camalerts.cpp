// The camera alert rules: each camera's own alert settings turned into alerts for its events.
#include "events/rules.h"

namespace wv {

// Not available yet: no event alerts through the camera's settings.
void AutomationEngine::cameraAlerts(TriggerCtx t) { (void)t; }

}  // namespace wv
