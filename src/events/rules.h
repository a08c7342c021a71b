// The matching of rules: which happenings a trigger takes, which conditions hold, the plate and state
// comparisons, and the once-per-identity gate of "seen" triggers. Pure functions of their inputs, so the
// engine (AutomationEngine, events/automations.h) and the tests share them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/editdistance.h"
#include "base/error.h"
#include "events/automations.h"
#include "events/topicmatch.h"
#include "smarthome/homedevices.h"  // isOnState

namespace date {
class time_zone;
}

namespace wv {

class HomeDevices;

// The two errors of a step that steer a run: the first ends it quietly, the second marks a step that
// wrote its own activity line.
inline constexpr std::string_view kStoppedByCheck = "stopped by check";
inline constexpr std::string_view kAlreadyLogged = "already logged";

// One instant as the site's clock shows it.
struct SiteNow {
  int64_t ms = 0;                         // Unix ms
  const date::time_zone* zone = nullptr;  // the site zone; nullptr: UTC
  std::string hhmm;                       // "07:05"
  int weekday = 0;                        // 0 = Sunday
  int hour = 0;
};
SiteNow siteNow(const date::time_zone* zone, int64_t ms);
// The calendar day of ms in the zone (nullptr: UTC) as "2026-12-15".
std::string siteDay(const date::time_zone* zone, int64_t ms);

// What triggers and conditions read beyond the happening: the clock, the house mode and the devices.
struct RuleEnv {
  SiteNow now;
  std::string mode;                  // the settings' house mode
  HomeDevices* devices = nullptr;  // absent: no device exists, Home Assistant knows nothing
};

// The state check of device triggers and conditions: wanted empty, equal (fold), "on" and an on state,
// or "off" and any other state.
bool deviceStateOK(std::string_view wanted, std::string_view reported);
// The same for Home Assistant, where "off" does not take "unavailable" or "unknown".
bool stateWanted(std::string_view wanted, std::string_view reported);

// Whether the read plate is within one change of one of the plates (both normalised).
bool plateMatch(std::string_view text, const std::vector<std::string>& plates);

// Whether the camera's alert settings want the event in the house mode: its modes (empty: every mode
// but "disarmed", which still takes doorbell presses), kinds (a visit passes as "object"), objects (for
// object events only) and zones. Letter case is ignored throughout.
bool cameraRuleWants(const Camera& cam, const Event& ev, std::string_view mode);

// Whether some text of a equals some text of b, ignoring letter case.
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The words of a JSON value: a text as it stands, numbers and booleans as written, the values of lists
// and objects joined by spaces (keys left out); null and invalid JSON give "".
std::string plainText(std::string_view jsonText);

bool triggerMatches(const Trigger& tr, const TriggerCtx& t, const SiteNow& now);
// The trigger types "ha", "mqtt", "seen" and "sound"; any other never matches.
bool triggerMatchesExtra(const Trigger& tr, const TriggerCtx& t);
bool seenMatches(const Trigger& tr, const TriggerCtx& t);
bool soundMatches(const Trigger& tr, const TriggerCtx& t);

// Every condition of the rule holds (an unknown type holds).
bool conditionsOK(const Automation& rule, const RuleEnv& env);
// The conditions beyond the core types: "dark"; any other holds.
bool conditionExtra(const RuleEnv& env, const Condition& c);
// Dark by the Home Assistant sun entity when it is known ("below_horizon"), else from 19:00 to 05:59.
bool isDark(const RuleEnv& env);

// The seen table: rule id "|" identity id -> Unix ms the rule was last let through for it.
using SeenTable = std::unordered_map<std::string, int64_t>;
// The gate for one rule and identity: once per site-zone day with "once" "day", else once every
// "every" seconds (600 when 0 or less). Lets through (and notes the time) or refuses.
bool seenGate(SeenTable& seen, std::string_view ruleID, int64_t identity, int64_t nowMs, const Trigger& tr,
              const date::time_zone* zone);
// The gate as Fire asks it, with the engine's lock held: happenings that are not sightings pass; past
// 20000 keys, those older than 26 hours are dropped first.
bool seenAllowedLocked(SeenTable& seen, const Automation& rule, int64_t nowMs, const TriggerCtx& t,
                       const date::time_zone* zone);

// The engine's lock, rules and tables. fired: rule id "|" event id of rules that ran (or were held
// back) for an event; evNoted: events that had their camera alert; notified: camera id -> steady ms of
// its last camera alert; lastRun: rule id -> steady ms of its last run started by Fire. Cooldowns are
// steady time: setting the wall clock neither stretches nor skips them.
struct AutomationEngine::Tables {
  std::mutex mu;
  std::vector<std::shared_ptr<Automation>> rules;
  std::unordered_map<std::string, int64_t> lastRun;
  std::unordered_set<std::string> fired;
  std::unordered_map<std::string, int64_t> notified;
  std::unordered_set<int64_t> evNoted;
  SeenTable seen;
  // One document write of run counts at a time, so the last write holds the latest count.
  std::mutex writeMu;
};

// What the people recognition hands over for one observation it matched or made.
struct SeenResult {
  int64_t ID = 0;  // identity id; 0: none
  std::string Name;
  bool New = false;  // made by this observation
};
struct SeenObs {
  std::string Kind;  // "person", "vehicle" or "animal"
  std::string Sub;
  std::string Camera;
  int64_t EventID = 0;
  int64_t Time = 0;  // Unix ms; 0: unknown
  std::vector<std::string> Zones;
  std::string What;
};

// A sighting of a recognised identity: fires a "seen" happening from a task of its own, unless no
// rule wants one or the observation is more than 180 seconds old.
void sightingSeen(const EventServices& app, const std::optional<SeenResult>& res, const SeenObs& obs);
// The same at a given time (Unix ms).
void sightingSeen(const EventServices& app, const std::optional<SeenResult>& res, const SeenObs& obs, int64_t nowMs);

}  // namespace wv
