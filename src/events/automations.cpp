#include "events/automations.h"

namespace wv {

WV_JSON_CODEC(Trigger);
WV_JSON_CODEC(Condition);
WV_JSON_CODEC(Action);
WV_JSON_CODEC(Automation);
WV_JSON_CODEC(SeenWho);

}  // namespace wv
