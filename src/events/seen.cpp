// The trigger types beyond the core ones ("seen", "sound", "ha", "mqtt"), the once-per-identity gate of
// "seen" triggers, the "dark" condition, and sightings turned into "seen" happenings.
#include <algorithm>
#include <string>

#include "base/clock.h"
#include "base/tasks.h"
#include "base/text.h"
#include "events/events.h"
#include "events/rules.h"
#include "events/services.h"
#include "people/identity.h"
#include "smarthome/homedevices.h"

namespace wv {

namespace {

constexpr int64_t kSightingLateMs = 180'000;  // older sightings are replays: they start nothing
constexpr std::size_t kSeenThinAbove = 20'000;
// Longer than a site day of 25 hours, when clocks go back an hour, so thinning doesn't drop an
// entry that a "day" trigger still compares with.
constexpr int64_t kSeenKeepMs = 26LL * 3600 * 1000;
constexpr int kSeenEveryDefault = 600;  // seconds

bool inFold(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& s : list) {
    if (equalFoldASCII(s, v)) return true;
  }
  return false;
}

// Cuts the first level off `rest`. `more` tells a last empty level from the end: "a/" gives "a"
// and then "", while "a" gives one level.
std::string_view nextLevel(std::string_view& rest, bool& more) {
  const std::size_t slash = rest.find('/');
  std::string_view level = rest.substr(0, slash);
  more = slash != std::string_view::npos;
  rest = more ? rest.substr(slash + 1) : std::string_view();
  return level;
}

}  // namespace

bool stateWanted(std::string_view wanted, std::string_view reported) {
  if (wanted.empty() || equalFoldASCII(wanted, reported)) return true;
  if (wanted == "on") return isOnState(reported);
  // "unavailable" and "unknown" count as no answer, so a device dropping out doesn't pass as
  // switched off.
  if (wanted == "off") return !isOnState(reported) && reported != "unavailable" && reported != "unknown";
  return false;
}

// Walks both level by level: "home/+/state" matches "home/door/state" but not "home/door".
bool mqttTopicMatch(std::string_view filter, std::string_view topic) {
  bool fMore = true, tMore = true;
  while (fMore) {
    const std::string_view f = nextLevel(filter, fMore);
    // Must come before the check for an exhausted topic, so that "home/#" matches "home" too.
    if (f == "#") return true;  // the rest, nothing included
    if (!tMore) return false;   // the topic ran out of levels
    const std::string_view t = nextLevel(topic, tMore);
    if (f != "+" && f != t) return false;
  }
  return !tMore;
}

// Each list that is filled narrows the match; an empty one lets everything through.
bool seenMatches(const Trigger& tr, const TriggerCtx& t) {
  if (t.Type != "seen" || !t.Who) return false;
  const SeenWho& who = *t.Who;
  if (!tr.Cameras.empty() && !inFold(tr.Cameras, t.Camera)) return false;
  if (!tr.Zones.empty() && !overlap(tr.Zones, who.Zones)) return false;
  if (!tr.Labels.empty() && !inFold(tr.Labels, who.Kind)) return false;
  if (tr.People.empty() && !tr.Unknown) return true;
  // People and Unknown are alternatives: a listed identity passes, and with Unknown so does one
  // without a name.
  return std::find(tr.People.begin(), tr.People.end(), who.ID) != tr.People.end() || (tr.Unknown && !who.Named);
}

// Sounds arrive as "event" happenings, so that type is expected here, not "sound". The "end" phase
// is skipped.
bool soundMatches(const Trigger& tr, const TriggerCtx& t) {
  if (t.Type != "event" || !t.Event || t.Phase == "end") return false;
  const Event& ev = *t.Event;
  if (ev.Kind != "sound" && ev.Label != "sound") return false;
  if (!tr.Cameras.empty() && !inFold(tr.Cameras, ev.Camera)) return false;
  if (tr.Labels.empty()) return true;
  std::string text = ev.SubLabel + " ";
  if (auto it = ev.Data.find("sound"); it != ev.Data.end()) text += plainText(it->second.text);
  text = lowerASCII(text);
  for (const auto& label : tr.Labels) {
    // Matches parts of words: "bark" finds "Barking". Empty labels are skipped because they would
    // be found in every text.
    if (!label.empty() && text.find(lowerASCII(label)) != std::string::npos) return true;
  }
  return false;
}

bool triggerMatchesExtra(const Trigger& tr, const TriggerCtx& t) {
  if (tr.Type == "ha") {
    return t.Type == "ha" && (tr.Entity.empty() || tr.Entity == t.Entity) && stateWanted(tr.State, t.State);
  }
  if (tr.Type == "mqtt") {
    // A trigger without a topic matches nothing, unlike an "ha" trigger without an entity, which
    // takes them all.
    if (t.Type != "mqtt" || tr.Topic.empty() || !mqttTopicMatch(tr.Topic, t.Topic)) return false;
    return tr.Match.empty() || lowerASCII(t.State).find(lowerASCII(tr.Match)) != std::string::npos;
  }
  if (tr.Type == "seen") return seenMatches(tr, t);
  if (tr.Type == "sound") return soundMatches(tr, t);
  return false;
}

// Keeps the last passing time per rule and identity. A refusal doesn't touch it, so repeated
// sightings can't prolong the wait: with 600 seconds, a pass at 0 refuses 590 and lets 600
// through.
bool seenGate(SeenTable& seen, std::string_view ruleID, int64_t identity, int64_t nowMs, const Trigger& tr,
              const date::time_zone* zone) {
  std::string key(ruleID);
  key += '|';
  key += std::to_string(identity);
  auto it = seen.find(key);
  if (it != seen.end()) {
    if (tr.Once == "day") {
      // Compares calendar days in the zone, not 24 hours: 23:59 and 00:01 both pass.
      if (siteDay(zone, it->second) == siteDay(zone, nowMs)) return false;
    } else {
      const int every = tr.Every > 0 ? tr.Every : kSeenEveryDefault;
      if (nowMs - it->second < int64_t{every} * 1000) return false;
    }
  }
  seen[std::move(key)] = nowMs;
  return true;
}

// Changes `seen` without taking a lock itself. A true answer for a gated sighting also records it,
// so ask once per firing. The first matching "seen" trigger sets the terms, even if a later one
// matches too.
bool seenAllowedLocked(SeenTable& seen, const Automation& rule, int64_t nowMs, const TriggerCtx& t,
                       const date::time_zone* zone) {
  if (t.Type != "seen" || !t.Who) return true;
  const Trigger* first = nullptr;
  for (const Trigger& tr : rule.Triggers) {
    if (tr.Type == "seen" && seenMatches(tr, t)) {  // the gate's terms are a "seen" trigger's
      first = &tr;
      break;
    }
  }
  if (!first) return true;
  if (seen.size() > kSeenThinAbove) {
    std::erase_if(seen, [nowMs](const auto& kv) { return kv.second < nowMs - kSeenKeepMs; });
  }
  return seenGate(seen, rule.ID, t.Who->ID, nowMs, *first, zone);
}

bool conditionExtra(const RuleEnv& env, const Condition& c) {
  // Other condition types are not judged here and count as met.
  if (c.Type != "dark") return true;
  const bool dark = isDark(env);
  return c.State == "light" ? !dark : dark;
}

bool isDark(const RuleEnv& env) {
  if (env.devices) {
    if (auto sun = env.devices->haStateOf("sun.sun"); sun && !sun->State.empty()) return sun->State == "below_horizon";
  }
  // Without a usable sun state the clock decides: 06:00 to 18:59 is light.
  return env.now.hour < 6 || env.now.hour >= 19;
}

void sightingSeen(const EventServices& app, const std::optional<SeenResult>& res, const SeenObs& obs) {
  sightingSeen(app, res, obs, nowMs());
}

void sightingSeen(const EventServices& app, const std::optional<SeenResult>& res, const SeenObs& obs, int64_t nowMs) {
  if (!app.automation || !res || res->ID == 0 || !app.automation->wantsType("seen")) return;
  // An observation without a time skips the age check.
  if (obs.Time > 0 && nowMs - obs.Time > kSightingLateMs) return;

  SeenWho who;
  who.ID = res->ID;
  who.Name = res->Name;
  who.Kind = obs.Kind;
  who.Sub = obs.Sub;
  who.New = res->New;
  who.Zones = obs.Zones;
  who.What = obs.What;
  // The stored entry overrides the result's name, and its kind of detail when it has one.
  if (std::optional<PeopleEntry> e = app.personEntry(res->ID)) {
    who.Name = e->Name;
    who.Named = e->Named;
    if (!e->Sub.empty()) who.Sub = e->Sub;
  }
  // The task owns copies of all it uses, since `res` and `obs` belong to the caller and may be
  // gone when it runs. Reading the event and firing the rules happen in the task.
  app.tasks().spawn([app, who = std::move(who), camera = obs.Camera, eventID = obs.EventID](const Ctx&) {
    TriggerCtx t;
    t.Type = "seen";
    t.Camera = camera;
    t.Who = who;
    if (eventID > 0) {
      if (auto ev = GetEvent(app, eventID)) t.Event = std::move(*ev);  // unreadable: fires without it
    }
    app.automation->Fire(std::move(t));
  });
}

}  // namespace wv
