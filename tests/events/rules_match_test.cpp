// The matching of rules without an engine: every trigger type, the state words, plates, topics,
// conditions, the seen gate across site-zone days and the dark condition.
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "events/rules.h"
#include "smarthome/devices.h"

namespace wv {
namespace {

using namespace std::chrono;

// Unix ms of a wall-clock time in the zone.
int64_t at(const char* zone, int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  // choose::earliest settles the hours a clock change makes odd: a time that occurs twice takes
  // its first instant, and one that the change skips takes the moment of the change. Without a
  // choice the library throws for both. An unknown zone name throws as well.
  const auto local = date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
  const auto sys = date::locate_zone(zone)->to_sys(local, date::choose::earliest);
  return duration_cast<milliseconds>(sys.time_since_epoch()).count();
}

// Builds the context of an event happening. The event comes in by value, so a test can pass the
// same event many times, change its own copy between calls and never affect a context already
// built. The camera is copied to the context before the event is moved into it; the other way
// round it would be read from a moved-from object.
TriggerCtx eventCtx(std::string phase, Event ev) {
  TriggerCtx t;
  t.Type = "event";
  t.Phase = std::move(phase);
  t.Camera = ev.Camera;
  t.Event = std::move(ev);
  return t;
}

// The shared starting event. The tables lean on its exact values: the score 0.8 is the boundary
// for MinScore, and SubLabel and Data are left unset so that a test which needs them adds its own.
Event porchPerson() {
  Event ev;
  ev.ID = 7;
  ev.Camera = "porch";
  ev.Kind = "object";
  ev.Label = "person";
  ev.Score = 0.8;
  ev.Zones = {"Drive", "Path"};
  return ev;
}

// Each row changes one field of an otherwise empty event trigger, so a failure points at a single
// check. An empty list or field in the trigger sets no limit, which is why the first row matches.
// With no State, start and update pass and end does not.
TEST(RuleTriggers, EventChecks) {
  struct Case {
    const char* name;
    Trigger tr;
    std::string phase;
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty trigger, start", {.Type = "event"}, "start", true},
      {"default phase takes update", {.Type = "event"}, "update", true},
      {"default phase refuses end", {.Type = "event"}, "end", false},
      {"end takes end", {.Type = "event", .State = "end"}, "end", true},
      {"end refuses start", {.Type = "event", .State = "end"}, "start", false},
      {"other phase takes any", {.Type = "event", .State = "any"}, "end", true},
      {"camera folded", {.Type = "event", .Cameras = {"PORCH"}}, "start", true},
      {"other camera", {.Type = "event", .Cameras = {"yard"}}, "start", false},
      {"kind folded", {.Type = "event", .Kinds = {"Object"}}, "start", true},
      {"other kind", {.Type = "event", .Kinds = {"motion"}}, "start", false},
      {"label folded", {.Type = "event", .Labels = {"PERSON"}}, "start", true},
      {"other label", {.Type = "event", .Labels = {"car"}}, "start", false},
      {"zone folded", {.Type = "event", .Zones = {"path"}}, "start", true},
      {"other zone", {.Type = "event", .Zones = {"garden"}}, "start", false},
      {"score equal passes", {.Type = "event", .MinScore = 0.8}, "start", true},
      {"score above refuses", {.Type = "event", .MinScore = 0.81}, "start", false},
      {"match in label", {.Type = "event", .Match = "PERS"}, "start", true},
      {"match in ai words", {.Type = "event", .Match = "parcel"}, "start", true},
      {"match in learned", {.Type = "event", .Match = "real"}, "start", true},
      {"match missing", {.Type = "event", .Match = "dog"}, "start", false},
      {"plate trigger without plate", {.Type = "plate"}, "start", false},
  };
  // Match is looked for in more than the label. "parcel" is found only in the desc text of the ai
  // object, and "real" only in the learned value, a bare JSON string, so both entries must be here
  // before the loop runs.
  Event ev = porchPerson();
  ev.Data["ai"] = json::Raw{R"({"desc":"A courier with a Parcel","sure":0.9})"};
  ev.Data["learned"] = json::Raw{R"("real")"};
  for (const auto& c : cases) {
    // No row here asks about the time, so a default SiteNow is enough.
    EXPECT_EQ(triggerMatches(c.tr, eventCtx(c.phase, ev), SiteNow{}), c.want) << c.name;
  }
  // A sub-label stands in for the label.
  Event named = ev;
  // The label is still "person", so the trigger for "alice" can only match through the sub-label.
  named.SubLabel = "Alice";
  EXPECT_TRUE(triggerMatches({.Type = "event", .Labels = {"alice"}}, eventCtx("start", named), SiteNow{}));
  // Nothing but an event happening with its event.
  TriggerCtx noEvent = eventCtx("start", ev);
  // Type, Phase and Camera stay filled in, so the refusal comes from the absent event alone.
  noEvent.Event.reset();
  EXPECT_FALSE(triggerMatches({.Type = "event"}, noEvent, SiteNow{}));
}

// Plates are compared after normalising and with one wrong character allowed. Against AB123,
// "AB1234" has one extra character and "A8123" one wrong one, so both match. "XB12" needs two
// edits, X for A and the lost 3, and is refused.
TEST(RuleTriggers, Plates) {
  const std::vector<std::string> plates = {"AB-123"};
  for (const char* read : {"ab 123", "AB1234", "A8123", "AB123"}) EXPECT_TRUE(plateMatch(read, plates)) << read;
  for (const char* read : {"XB12", "", "ZZ999"}) EXPECT_FALSE(plateMatch(read, plates)) << read;
  // Normalising upper-cases letters and drops the dash, the space and the non-ASCII letter, which
  // is not turned into a U.
  EXPECT_EQ(normPlate("ab-12 3ü"), "AB123");
  // Three edits: k becomes s, e becomes i, and a g is added. Against an empty text the distance is
  // the length of the other one.
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("", "abc"), 3u);

  Event ev = porchPerson();
  Trigger tr{.Type = "plate", .Plates = {"AB-123"}};
  // With nothing under "plate" in the data, the sub-label is read as the plate. The label "person"
  // plays no part.
  ev.SubLabel = "ab 123";
  EXPECT_TRUE(triggerMatches(tr, eventCtx("start", ev), SiteNow{}));
  // The data's "plate" text wins over the sub-label.
  ev.Data["plate"] = json::Raw{R"("XB12")"};
  // The sub-label "ab 123" would still match by itself. The refusal shows that a plate in the data
  // is used instead of the sub-label, not in addition to it.
  EXPECT_FALSE(triggerMatches(tr, eventCtx("start", ev), SiteNow{}));
  // No plates: any plate text, from the sub-label or the data.
  EXPECT_TRUE(triggerMatches({.Type = "plate"}, eventCtx("start", ev), SiteNow{}));
  // Both sources must be emptied: either one alone would satisfy a plate trigger that names no
  // plates.
  ev.Data.clear();
  ev.SubLabel.clear();
  EXPECT_FALSE(triggerMatches({.Type = "plate"}, eventCtx("start", ev), SiteNow{}));
  ev.Data["plate"] = json::Raw{"42"};  // not text: the (empty) sub-label counts
  EXPECT_FALSE(triggerMatches({.Type = "plate"}, eventCtx("start", ev), SiteNow{}));
}

// "on" and "off" stand for whole families of words, so "off" accepts "closed", "locked" and
// "idle". Any other wanted word must equal the reported one, ignoring case: "open" does not accept
// "on". An empty wanted word accepts everything.
TEST(RuleTriggers, OnStates) {
  struct Case {
    std::string wanted, reported;
    bool device, ha;
  };
  // The two functions part only on "unavailable" and "unknown". deviceStateOK counts them as off
  // because they are not on-words, while stateWanted refuses them, so that a lost entity does not
  // look switched off. That refusal minds case: "Unknown" still passes as off.
  const std::vector<Case> cases = {
      {"off", "closed", true, true},       {"off", "locked", true, true},      {"off", "idle", true, true},
      {"on", "Open", true, true},          {"on", "TRUE", true, true},         {"on", "detected", true, true},
      {"on", "closed", false, false},      {"off", "on", false, false},        {"off", "unavailable", true, false},
      {"off", "unknown", true, false},     {"off", "Unknown", true, true},     {"", "anything", true, true},
      {"Open", "open", true, true},        {"open", "on", false, false},       {"ON", "on", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceStateOK(c.wanted, c.reported), c.device) << c.wanted << " / " << c.reported;
    EXPECT_EQ(stateWanted(c.wanted, c.reported), c.ha) << c.wanted << " / " << c.reported;
  }
  for (const char* on : {"1", "on", "wet", "home", "open", "true", "smoke", "active", "pressed", "detected",
                         "unlocked", "triggered"}) {
    EXPECT_TRUE(isOnState(on)) << on;
  }
  // Off has no list of its own here: a word that is not an on-word is not on, and that includes
  // the empty text.
  for (const char* off : {"closed", "locked", "off", "clear", "0", ""}) EXPECT_FALSE(isOnState(off)) << off;
}

// Each context is tried against triggers of its own type and, in a few rows, of another type,
// since the types must agree before any field counts. Device ids and modes are compared exactly,
// while camera names ignore case.
TEST(RuleTriggers, OtherTypes) {
  auto dev = std::make_shared<Device>();
  dev->ID = "door1";
  TriggerCtx device{.Type = "device", .Device = dev, .State = "open"};
  TriggerCtx mode{.Type = "mode", .Mode = "away"};
  TriggerCtx hook{.Type = "webhook", .Token = "0123456789abcdef01234567"};
  TriggerCtx offline{.Type = "camera_offline", .Camera = "yard"};
  TriggerCtx ha{.Type = "ha", .State = "off", .Entity = "light.hall"};
  TriggerCtx mqtt{.Type = "mqtt", .State = "  ", .Topic = "home/hall/motion"};
  // For mqtt the State holds the message text that Match searches, ignoring case. This value is
  // the one the mqtt rows see.
  mqtt.State = "Motion DETECTED";
  struct Case {
    const char* name;
    Trigger tr;
    const TriggerCtx& t;
    bool want;
  };
  const std::vector<Case> cases = {
      {"device any", {.Type = "device"}, device, true},
      {"device by id", {.Type = "device", .Device = "door1", .State = "on"}, device, true},
      {"device other id", {.Type = "device", .Device = "door2"}, device, false},
      {"device id exact", {.Type = "device", .Device = "DOOR1"}, device, false},
      {"device wants off", {.Type = "device", .State = "off"}, device, false},
      {"device on mode", {.Type = "device"}, mode, false},
      {"mode any", {.Type = "mode"}, mode, true},
      {"mode exact", {.Type = "mode", .Mode = "away"}, mode, true},
      {"mode case", {.Type = "mode", .Mode = "Away"}, mode, false},
      {"webhook token", {.Type = "webhook", .Token = "0123456789abcdef01234567"}, hook, true},
      {"webhook wrong token", {.Type = "webhook", .Token = "0123456789abcdef01234568"}, hook, false},
      {"webhook no token", {.Type = "webhook"}, TriggerCtx{.Type = "webhook"}, false},
      {"offline any", {.Type = "camera_offline"}, offline, true},
      {"offline folded", {.Type = "camera_offline", .Cameras = {"YARD"}}, offline, true},
      {"offline other", {.Type = "camera_offline", .Cameras = {"porch"}}, offline, false},
      {"ha entity", {.Type = "ha", .State = "off", .Entity = "light.hall"}, ha, true},
      {"ha other entity", {.Type = "ha", .Entity = "light.porch"}, ha, false},
      {"ha wants on", {.Type = "ha", .State = "on"}, ha, false},
      {"mqtt plus", {.Type = "mqtt", .Topic = "home/+/motion"}, mqtt, true},
      {"mqtt match folded", {.Type = "mqtt", .Match = "detected", .Topic = "home/#"}, mqtt, true},
      {"mqtt match missing", {.Type = "mqtt", .Match = "clear", .Topic = "home/#"}, mqtt, false},
      {"mqtt no topic", {.Type = "mqtt"}, mqtt, false},
      {"unknown type", {.Type = "sunrise"}, mode, false},
  };
  for (const auto& c : cases) EXPECT_EQ(triggerMatches(c.tr, c.t, SiteNow{}), c.want) << c.name;
}

// "+" takes exactly one level, which may be empty: "home/+" matches "home/" but not "home". "#"
// takes all remaining levels, including none, so "home/#" matches "home" itself. Unlike camera
// names, topics are case-sensitive.
TEST(RuleTriggers, TopicFilters) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const std::vector<Case> cases = {
      {"home/+/motion", "home/hall/motion", true}, {"home/+/motion", "home/hall/motion/raw", false},
      {"home/#", "home/hall/motion", true},        {"home/#", "home/hall/motion/raw", true},
      {"home/#", "home", true},                    {"home/+", "home", false},
      {"home/+", "home/", true},                   {"#", "a/b", true},
      {"a/b", "a/b", true},                        {"a/b", "a/B", false},
      {"a/b", "a", false},                         {"a", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mqttTopicMatch(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
}

TEST(RuleTriggers, SeenAndSound) {
  // The two identities differ in the fields the checks use: one is named and was seen in a zone,
  // the other has neither a name nor zones.
  SeenWho named{.ID = 3, .Name = "Alice", .Kind = "person", .Named = true, .Zones = {"Porch"}};
  SeenWho stranger{.ID = 9, .Kind = "person"};
  auto seen = [](const SeenWho& w, std::string cam = "front") {
    return TriggerCtx{.Type = "seen", .Camera = std::move(cam), .Who = w};
  };
  EXPECT_TRUE(seenMatches({.Type = "seen"}, seen(named)));
  // For a sighting, Labels is compared with the kind of the identity, not with its name, and
  // ignores case like the cameras.
  EXPECT_TRUE(seenMatches({.Type = "seen", .Cameras = {"FRONT"}, .Labels = {"Person"}}, seen(named)));
  EXPECT_FALSE(seenMatches({.Type = "seen", .Cameras = {"back"}}, seen(named)));
  EXPECT_TRUE(seenMatches({.Type = "seen", .Zones = {"porch"}}, seen(named)));
  // An identity without zones cannot satisfy a trigger that lists some.
  EXPECT_FALSE(seenMatches({.Type = "seen", .Zones = {"porch"}}, seen(stranger)));
  EXPECT_FALSE(seenMatches({.Type = "seen", .Labels = {"animal"}}, seen(named)));
  EXPECT_TRUE(seenMatches({.Type = "seen", .People = {3}}, seen(named)));
  EXPECT_FALSE(seenMatches({.Type = "seen", .People = {4}}, seen(named)));
  // "unknown" alone: only identities not yet named.
  EXPECT_FALSE(seenMatches({.Type = "seen", .Unknown = true}, seen(named)));
  EXPECT_TRUE(seenMatches({.Type = "seen", .Unknown = true}, seen(stranger)));
  // People and Unknown are alternatives, not joint demands. Identity 3 is named, so Unknown alone
  // would refuse it, but being listed is enough.
  EXPECT_TRUE(seenMatches({.Type = "seen", .People = {3}, .Unknown = true}, seen(named)));
  // A context of the right type but without an identity is refused even by a trigger with no
  // limits.
  EXPECT_FALSE(seenMatches({.Type = "seen"}, TriggerCtx{.Type = "seen"}));

  Event glass;
  glass.Camera = "yard";
  glass.Kind = "sound";
  glass.SubLabel = "Glass breaking";
  // Sound labels match as part of the text, so "glass" is found in "Glass breaking". The event's
  // own label is empty here.
  EXPECT_TRUE(triggerMatches({.Type = "sound", .Labels = {"glass"}}, eventCtx("start", glass), SiteNow{}));
  EXPECT_FALSE(triggerMatches({.Type = "sound", .Labels = {"glass"}}, eventCtx("end", glass), SiteNow{}));
  // An empty label must be skipped. Searched as part of the text it would be found in every sound,
  // and the trigger would match without "dog" ever being heard.
  EXPECT_FALSE(triggerMatches({.Type = "sound", .Labels = {"", "dog"}}, eventCtx("start", glass), SiteNow{}));
  EXPECT_FALSE(triggerMatches({.Type = "sound", .Cameras = {"porch"}}, eventCtx("start", glass), SiteNow{}));
  Event bark = glass;
  // An event of another kind still counts as a sound when its label is "sound". The words then
  // come from the data: "BARK" is found in "barking", ignoring case.
  bark.Kind = "object";
  bark.Label = "sound";
  bark.SubLabel.clear();
  bark.Data["sound"] = json::Raw{R"({"words":["Dog","barking"],"db":71})"};
  EXPECT_TRUE(triggerMatches({.Type = "sound", .Labels = {"BARK"}}, eventCtx("update", bark), SiteNow{}));
  bark.Label = "dog";
  // The sound data is still there, but neither the kind nor the label says sound any more, and the
  // data alone does not make the event one.
  EXPECT_FALSE(triggerMatches({.Type = "sound"}, eventCtx("update", bark), SiteNow{}));
}

TEST(RuleTriggers, ScheduleMinute) {
  const auto* london = date::locate_zone("Europe/London");
  // Tuesday 15 December 2026, 07:05:40 in London.
  const SiteNow now = siteNow(london, at("Europe/London", 2026, 12, 15, 7, 5, 40));
  // The seconds are dropped, so a tick at any second of 07:05 matches. Weekdays count from Sunday
  // as 0, which makes Tuesday 2.
  EXPECT_EQ(now.hhmm, "07:05");
  EXPECT_EQ(now.weekday, 2);
  const TriggerCtx tick{.Type = "schedule"};
  EXPECT_TRUE(triggerMatches({.Type = "schedule", .At = "07:05"}, tick, now));
  // The time is compared as text, so the leading zero is required.
  EXPECT_FALSE(triggerMatches({.Type = "schedule", .At = "7:05"}, tick, now));
  EXPECT_TRUE(triggerMatches({.Type = "schedule", .At = "07:05", .Days = {1, 2}}, tick, now));
  EXPECT_FALSE(triggerMatches({.Type = "schedule", .At = "07:05", .Days = {0, 6}}, tick, now));
  // The right minute is not enough: the context itself must be a schedule tick.
  EXPECT_FALSE(triggerMatches({.Type = "schedule", .At = "07:05"}, TriggerCtx{.Type = "mode"}, now));
  // Summer time: 07:05 in London is 06:05 UTC.
  EXPECT_EQ(siteNow(london, at("UTC", 2026, 7, 1, 6, 5)).hhmm, "07:05");
}

// A device manager that knows a few devices and, when set, the sun.
class MatchDevices : public DeviceManager {
 public:
  // Builds the device afresh on each call, so a change to doorState shows at the next lookup.
  std::optional<Device> Get(std::string_view id) override {
    if (id != "door1") return std::nullopt;
    Device d;
    d.ID = "door1";
    d.State = doorState;
    return d;
  }
  // Until a test sets sun, the entity is reported as not existing, which is what sends isDark to
  // the clock.
  std::optional<HAState> haStateOf(std::string_view entity) override {
    if (entity != "sun.sun" || !sun) return std::nullopt;
    return HAState{*sun, json::Raw{"{}"}};
  }
  std::string doorState = "closed";
  std::optional<std::string> sun;
};

TEST(RuleConditions, Table) {
  MatchDevices devices;
  // The environment holds a pointer to the local devices, so it must not outlive the test. With no
  // zone given, siteNow works in UTC, and the hours passed in are the hours compared.
  auto envAt = [&](int h, int mi, std::string mode = "home") {
    // Tuesday 15 December 2026 in UTC.
    return RuleEnv{siteNow(nullptr, at("UTC", 2026, 12, 15, h, mi)), std::move(mode), &devices};
  };
  // Wraps the conditions in a bare automation so that each check goes through conditionsOK, as a
  // whole rule would.
  auto holds = [](std::vector<Condition> cs, const RuleEnv& env) {
    Automation a;
    a.Conditions = std::move(cs);
    return conditionsOK(a, env);
  };
  // From later than To means a window across midnight. From is included and To is not: 22:00 and
  // 05:59 hold, 21:59 and 06:00 do not.
  const Condition night{.Type = "time", .From = "22:00", .To = "06:00"};
  EXPECT_TRUE(holds({night}, envAt(23, 30)));
  EXPECT_TRUE(holds({night}, envAt(5, 59)));
  EXPECT_FALSE(holds({night}, envAt(6, 0)));
  EXPECT_TRUE(holds({night}, envAt(22, 0)));
  EXPECT_FALSE(holds({night}, envAt(21, 59)));
  const Condition day{.Type = "time", .From = "08:00", .To = "17:00"};
  EXPECT_TRUE(holds({day}, envAt(8, 0)));
  EXPECT_FALSE(holds({day}, envAt(17, 0)));
  // Equal ends make an empty window, not a full day: it fails at 08:00 itself and at 20:00.
  EXPECT_FALSE(holds({{.Type = "time", .From = "08:00", .To = "08:00"}}, envAt(8, 0)));
  EXPECT_FALSE(holds({{.Type = "time", .From = "08:00", .To = "08:00"}}, envAt(20, 0)));

  EXPECT_TRUE(holds({{.Type = "days", .Days = {2}}}, envAt(12, 0)));
  EXPECT_FALSE(holds({{.Type = "days", .Days = {0, 6}}}, envAt(12, 0)));
  EXPECT_TRUE(holds({{.Type = "days"}}, envAt(12, 0)));
  // Modes in a condition ignore case, whereas a mode trigger compares them exactly.
  EXPECT_TRUE(holds({{.Type = "mode", .Modes = {"AWAY", "night"}}}, envAt(12, 0, "away")));
  EXPECT_FALSE(holds({{.Type = "mode", .Modes = {"night"}}}, envAt(12, 0, "away")));
  EXPECT_TRUE(holds({{.Type = "mode"}}, envAt(12, 0, "away")));

  EXPECT_TRUE(holds({{.Type = "device", .Device = "door1", .State = "off"}}, envAt(12, 0)));
  EXPECT_FALSE(holds({{.Type = "device", .Device = "door1", .State = "on"}}, envAt(12, 0)));
  // A device that cannot be found fails the condition even though no state is asked for. So does a
  // missing device manager, below.
  EXPECT_FALSE(holds({{.Type = "device", .Device = "gone"}}, envAt(12, 0)));
  RuleEnv noDevices = envAt(12, 0);
  noDevices.devices = nullptr;
  EXPECT_FALSE(holds({{.Type = "device", .Device = "door1"}}, noDevices));

  // An unknown condition type holds, the opposite of an unknown trigger type, which never matches.
  EXPECT_TRUE(holds({{.Type = "rainbow"}}, envAt(12, 0)));
  // The first condition that fails decides.
  EXPECT_FALSE(holds({{.Type = "rainbow"}, day, {.Type = "mode", .Modes = {"home"}}}, envAt(20, 0)));
}

TEST(RuleConditions, Dark) {
  MatchDevices devices;
  auto envAt = [&](int h, int mi) { return RuleEnv{siteNow(nullptr, at("UTC", 2026, 6, 1, h, mi)), "home", &devices}; };
  // Without the sun entity: the clock, 19:00 to 05:59.
  EXPECT_TRUE(isDark(envAt(19, 0)));
  EXPECT_FALSE(isDark(envAt(18, 59)));
  EXPECT_TRUE(isDark(envAt(5, 59)));
  EXPECT_FALSE(isDark(envAt(6, 0)));
  RuleEnv none = envAt(23, 0);
  none.devices = nullptr;
  EXPECT_TRUE(isDark(none));
  // With it: the sun alone.
  devices.sun = "above_horizon";
  // 23:00 is dark by the clock, so this shows that a known sun overrides it. Noon with the sun
  // below the horizon shows the same the other way round.
  EXPECT_FALSE(isDark(envAt(23, 0)));
  devices.sun = "below_horizon";
  EXPECT_TRUE(isDark(envAt(12, 0)));
  devices.sun = "";  // unknown: the clock again
  EXPECT_FALSE(isDark(envAt(12, 0)));

  devices.sun = "above_horizon";
  // State picks which side is wanted. The sun is up at 23:00 here, so "dark" fails and "light"
  // holds.
  EXPECT_FALSE(conditionExtra(envAt(23, 0), {.Type = "dark", .State = "dark"}));
  EXPECT_TRUE(conditionExtra(envAt(23, 0), {.Type = "dark", .State = "light"}));
  EXPECT_TRUE(conditionExtra(envAt(23, 0), {.Type = "time"}));
}

// A once-a-day gate compares calendar days in the site's zone, not elapsed hours: two minutes
// across midnight open it again, while almost 24 hours within the 25-hour day do not.
TEST(SeenGate, OncePerSiteDay) {
  const auto* london = date::locate_zone("Europe/London");
  const Trigger daily{.Type = "seen", .Once = "day"};
  struct Case {
    const char* name;
    int64_t first, second;
    bool again;
  };
  const std::vector<Case> cases = {
      {"23:59 then 00:01", at("Europe/London", 2026, 12, 15, 23, 59), at("Europe/London", 2026, 12, 16, 0, 1), true},
      {"morning then evening", at("Europe/London", 2026, 12, 15, 7, 0), at("Europe/London", 2026, 12, 15, 22, 0),
       false},
      // The clocks go forward at 01:00 GMT on 29 March: 23:30 UTC that day is already 00:30 on the 30th.
      {"after the spring change", at("UTC", 2026, 3, 29, 0, 30), at("UTC", 2026, 3, 29, 23, 30), true},
      // In summer time 00:30 is 23:30 UTC the day before: one site day, two UTC days.
      {"summer night", at("Europe/London", 2026, 7, 1, 0, 30), at("Europe/London", 2026, 7, 1, 12, 0), false},
      // On the autumn change the day has 25 hours: 00:10 and 23:50 are one day.
      {"the 25-hour day", at("Europe/London", 2026, 10, 25, 0, 10), at("Europe/London", 2026, 10, 25, 23, 50), false},
  };
  for (const auto& c : cases) {
    // A new table for each row, or the sightings noted for the previous row would decide this one.
    SeenTable seen;
    EXPECT_TRUE(seenGate(seen, "r1", 3, c.first, daily, london)) << c.name;
    EXPECT_EQ(seenGate(seen, "r1", 3, c.second, daily, london), c.again) << c.name;
    // Another identity or another rule has its own chance.
    EXPECT_TRUE(seenGate(seen, "r1", 4, c.second, daily, london)) << c.name;
    EXPECT_TRUE(seenGate(seen, "r2", 3, c.second, daily, london)) << c.name;
  }
}

TEST(SeenGate, EveryWhile) {
  SeenTable seen;
  const Trigger plain{.Type = "seen"};
  const int64_t t0 = at("UTC", 2026, 12, 15, 12, 0);
  EXPECT_TRUE(seenGate(seen, "r", 3, t0, plain, nullptr));
  // Without Every the wait is 600 seconds. This refused call must not move the noted time: if it
  // did, the next one, a millisecond later, would be refused too.
  EXPECT_FALSE(seenGate(seen, "r", 3, t0 + 599'999, plain, nullptr));
  EXPECT_TRUE(seenGate(seen, "r", 3, t0 + 600'000, plain, nullptr));
  // Every is in seconds while the times are in milliseconds, so 30 opens the gate at 30,000 and
  // not before.
  const Trigger every{.Type = "seen", .Every = 30};
  EXPECT_TRUE(seenGate(seen, "q", 3, t0, every, nullptr));
  EXPECT_FALSE(seenGate(seen, "q", 3, t0 + 29'000, every, nullptr));
  EXPECT_TRUE(seenGate(seen, "q", 3, t0 + 30'000, every, nullptr));
  // The key is the rule's id, a bar and the identity's number; the value is the last time that
  // passed, not the first.
  EXPECT_EQ(seen.at("q|3"), t0 + 30'000);
}

TEST(SeenGate, AskedByFire) {
  Automation rule;
  rule.ID = "r";
  // The order matters, because the first seen trigger that matches sets the wait. The event
  // trigger is passed over, and the middle one takes only identity 4.
  rule.Triggers = {{.Type = "event"}, {.Type = "seen", .People = {4}}, {.Type = "seen", .Every = 5}};
  const int64_t t0 = at("UTC", 2026, 12, 15, 12, 0);
  SeenTable seen;
  // Not a sighting: passes and notes nothing.
  EXPECT_TRUE(seenAllowedLocked(seen, rule, t0, eventCtx("start", porchPerson()), nullptr));
  EXPECT_TRUE(seen.empty());
  // The first matching seen trigger gives the gate its terms: identity 3 falls to "every" 5.
  const TriggerCtx three{.Type = "seen", .Who = SeenWho{.ID = 3}};
  EXPECT_TRUE(seenAllowedLocked(seen, rule, t0, three, nullptr));
  // Four seconds is short of the five asked for; the next call, at exactly five, passes.
  EXPECT_FALSE(seenAllowedLocked(seen, rule, t0 + 4'000, three, nullptr));
  EXPECT_TRUE(seenAllowedLocked(seen, rule, t0 + 5'000, three, nullptr));
  // Identity 4 matches the people trigger first: 600 seconds.
  const TriggerCtx four{.Type = "seen", .Who = SeenWho{.ID = 4}};
  EXPECT_TRUE(seenAllowedLocked(seen, rule, t0, four, nullptr));
  // The same five seconds let identity 3 through. Identity 4 is held to the 600-second default
  // because its trigger has no Every, even though the later trigger would match it as well.
  EXPECT_FALSE(seenAllowedLocked(seen, rule, t0 + 5'000, four, nullptr));
}

TEST(SeenGate, ThinsPastTwentyThousandKeys) {
  const int64_t now = at("UTC", 2026, 12, 15, 12, 0);
  SeenTable seen;
  // These fill the table exactly to the limit of 20,000; the recent key below takes it over. At 27
  // hours they are old enough to be dropped.
  for (int i = 0; i < 20'000; ++i) seen["old|" + std::to_string(i)] = now - 27 * 3'600'000LL;
  // A key of 25 hours has to survive. The longest site day lasts that long, and forgetting a
  // sighting sooner could let a once-a-day rule pass twice on it.
  seen["recent|1"] = now - 25 * 3'600'000LL;
  Automation rule;
  rule.ID = "r";
  rule.Triggers = {{.Type = "seen"}};
  const TriggerCtx t{.Type = "seen", .Who = SeenWho{.ID = 1}};
  // 20001 keys: thinned to the recent key, then the new one.
  EXPECT_TRUE(seenAllowedLocked(seen, rule, now, t, nullptr));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains("recent|1"));
  EXPECT_TRUE(seen.contains("r|1"));

  SeenTable few;
  // As old as the keys dropped above, yet it stays: the size of the table starts the thinning, and
  // age only decides what goes.
  few["old|1"] = now - 27 * 3'600'000LL;
  EXPECT_TRUE(seenAllowedLocked(few, rule, now, t, nullptr));
  EXPECT_EQ(few.size(), 2u);  // at or under the limit nothing is thinned
}

// The values are joined with spaces in the order they stand. Keys are left out, lists are
// flattened, numbers and booleans are written as words, and null adds nothing. Text that is not
// JSON gives an empty result, not the raw text.
TEST(RuleWords, PlainText) {
  EXPECT_EQ(plainText(R"("a dog")"), "a dog");
  EXPECT_EQ(plainText(R"({"label":"car","why":["red","fast"],"n":2,"ok":true,"x":null})"), "car red fast 2 true");
  EXPECT_EQ(plainText("not json"), "");
  EXPECT_EQ(plainText(""), "");
}

}  // namespace
}  // namespace wv
