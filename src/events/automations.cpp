/*
 * Holds the JSON codecs of the rule records and the filter for viewers: it edits a copy, so the
 * caller's rules keep their secrets.
 */
#include "events/automations.h"

namespace wv {

WV_JSON_CODEC(Trigger);
WV_JSON_CODEC(Condition);
WV_JSON_CODEC(Action);
WV_JSON_CODEC(Automation);
WV_JSON_CODEC(SeenWho);

std::vector<Automation> automationsFor(const std::vector<Automation>& rules, bool admin) {
  std::vector<Automation> out = rules;
  if (admin) return out;
  for (auto& r : out) {
    for (auto& t : r.Triggers) t.Token.clear();
    for (auto& a : r.Actions) {
      a.Headers.clear();
      if (a.Type == "webhook") a.URL.clear();
    }
  }
  return out;
}

}  // namespace wv
