// The rules engine: the rule list and its bookkeeping, Fire, the minute clock and the runs; and the
// matching of the core trigger and condition types.
#include "events/rules.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include <date/tz.h>
#include <fmt/core.h>

#include "base/clock.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "core/timeloc.h"
#include "events/services.h"
#include "smarthome/homedevices.h"
#include "store/db.h"

namespace wv {

namespace {

// Shorter than a minute, so the loop looks at each minute several times; tick fires schedules only
// when the minute text has changed.
constexpr auto kRuleTick = std::chrono::seconds(20);
// Bounds all the steps of one run together, not each step.
constexpr auto kRunLimit = std::chrono::minutes(30);
// Applies to the fired and the evNoted table separately.
constexpr std::size_t kTrimAbove = 5000;

// Whether the list is empty or holds the text, ignoring letter case.
bool anyFold(const std::vector<std::string>& list, std::string_view v) {
  if (list.empty()) return true;
  for (const auto& s : list) {
    if (equalFoldASCII(s, v)) return true;
  }
  return false;
}

// Only the word is lowered here, so the caller must pass text that is already in lower case.
bool containsLower(std::string_view lowerText, std::string_view word) {
  return lowerText.find(lowerASCII(word)) != std::string_view::npos;
}

// The pointer reaches into the event's own data, so it must not be kept beyond the event; nullptr
// means the key is absent.
const json::Raw* dataValue(const Event& ev, const std::string& key) {
  auto it = ev.Data.find(key);
  return it == ev.Data.end() ? nullptr : &it->second;
}

std::string dataWords(const Event& ev, const std::string& key) {
  const json::Raw* v = dataValue(ev, key);
  return v ? plainText(v->text) : std::string();
}

// The plate a "plate" trigger reads: the event data's "plate" when it is text, else the sub-label.
std::string plateText(const Event& ev) {
  // A plate stored as a JSON number falls through to the sub-label, while an empty text is
  // returned as it is and hides the sub-label.
  if (const json::Raw* v = dataValue(ev, "plate")) {
    json::Document doc;
    if (doc.parse(v->text) && doc.root().kind() == json::Node::Kind::string) return std::string(doc.root().str());
  }
  return ev.SubLabel;
}

// Every filter that is set must pass, and an empty filter takes everything. The caller must have
// checked that t.Event is set.
bool eventMatches(const Trigger& tr, const TriggerCtx& t) {
  const Event& ev = *t.Event;
  const std::string_view phase = tr.State.empty() ? std::string_view("start") : std::string_view(tr.State);
  // "start" takes each phase but "end", so an event whose label or score only fits later can still
  // match then; the fired table in fireAt keeps the rule to one run per event. A state that is
  // neither "start" nor "end" takes all phases.
  if (phase == "start" && t.Phase == "end") return false;
  if (phase == "end" && t.Phase != "end") return false;
  if (!anyFold(tr.Cameras, ev.Camera) || !anyFold(tr.Kinds, ev.Kind)) return false;
  if (!tr.Labels.empty() && !anyFold(tr.Labels, ev.Label) && !anyFold(tr.Labels, ev.SubLabel)) return false;
  if (!tr.Zones.empty() && !overlap(tr.Zones, ev.Zones)) return false;
  // A minimum of 0 or less is no filter, and an equal score passes: 0.6 against a minimum of 0.6
  // matches.
  if (tr.MinScore > 0 && tr.MinScore > ev.Score) return false;
  if (tr.Type == "plate") {
    std::string plate = plateText(ev);
    // A plate trigger needs a plate even when it lists none, otherwise it would take every event.
    if (plate.empty()) return false;
    if (!tr.Plates.empty() && !plateMatch(plate, tr.Plates)) return false;
  }
  if (!tr.Match.empty()) {
    // The parts are joined into one lowered text, so a match may span two of them: label "Person"
    // and sub-label "Anna" match "person anna". A missing data key adds nothing but its space.
    std::string text = lowerASCII(ev.Label + " " + ev.SubLabel + " " + dataWords(ev, "ai") + " " +
                                  dataWords(ev, "learned"));
    if (!containsLower(text, tr.Match)) return false;
  }
  return true;
}

// Walks the value depth first and appends to out, with a space only between words that are not
// empty: {"a": ["x", 2], "b": null} gives "x 2".
void wordsOf(json::Node n, std::string& out) {
  auto add = [&out](std::string_view w) {
    if (w.empty()) return;
    if (!out.empty()) out += ' ';
    out += w;
  };
  switch (n.kind()) {
    case json::Node::Kind::null: break;
    case json::Node::Kind::boolean: add(n.boolean() ? "true" : "false"); break;
    case json::Node::Kind::number: add(n.numberText()); break;
    case json::Node::Kind::string: add(n.str()); break;
    case json::Node::Kind::array:
    case json::Node::Kind::object:
      for (std::size_t i = 0; i < n.size(); ++i) wordsOf(n.at(i), out);
      break;
  }
}

}  // namespace

// ---- Matching ----

SiteNow siteNow(const date::time_zone* zone, int64_t ms) {
  using namespace std::chrono;
  const date::sys_time<milliseconds> tp{milliseconds(ms)};
  // Without a zone the UTC time is relabelled as local time, so the code below is the same for
  // both cases.
  const date::local_time<milliseconds> local =
      zone ? zone->to_local(tp) : date::local_time<milliseconds>(tp.time_since_epoch());
  // floor rounds down before 1970 as well, so the time since midnight below is never negative.
  const auto day = date::floor<date::days>(local);
  const date::hh_mm_ss<milliseconds> hms(local - day);
  SiteNow n;
  n.ms = ms;
  n.zone = zone;
  n.hour = static_cast<int>(hms.hours().count());
  n.weekday = static_cast<int>(date::weekday(day).c_encoding());
  // The zero padding matters: schedule triggers compare this text for equality, and time
  // conditions order it as text, where "07:05" sorts before "19:00".
  n.hhmm = fmt::format("{:02}:{:02}", n.hour, hms.minutes().count());
  return n;
}

std::string siteDay(const date::time_zone* zone, int64_t ms) {
  using namespace std::chrono;
  const date::sys_time<milliseconds> tp{milliseconds(ms)};
  const date::local_time<milliseconds> local =
      zone ? zone->to_local(tp) : date::local_time<milliseconds>(tp.time_since_epoch());
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The special meaning of "on" and "off" needs the wanted text in lower case; a wanted "ON" takes
// only a reported "on" in whatever case.
bool deviceStateOK(std::string_view wanted, std::string_view reported) {
  if (wanted.empty() || equalFoldASCII(wanted, reported)) return true;
  if (wanted == "on") return isOnState(reported);
  if (wanted == "off") return !isOnState(reported);
  return false;
}

bool plateMatch(std::string_view text, const std::vector<std::string>& plates) {
  const std::string read = normPlate(text);
  for (const auto& p : plates) {
    // One inserted, dropped or swapped character is forgiven: a read AB123 passes for AB128
    // (distance 1) but not for AB178 (distance 2).
    if (levenshtein(read, normPlate(p)) <= 1) return true;
  }
  return false;
}

bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (equalFoldASCII(x, y)) return true;
    }
  }
  return false;
}

std::string plainText(std::string_view jsonText) {
  json::Document doc;
  std::string out;
  if (doc.parse(jsonText)) wordsOf(doc.root(), out);
  return out;
}

// Each branch checks the kind of happening first and then that its event or device is present,
// before reading it. Types not handled here go on to triggerMatchesExtra.
bool triggerMatches(const Trigger& tr, const TriggerCtx& t, const SiteNow& now) {
  const std::string& type = tr.Type;
  if (type == "event" || type == "plate") return t.Type == "event" && t.Event && eventMatches(tr, t);
  if (type == "mode") return t.Type == "mode" && (tr.Mode.empty() || tr.Mode == t.Mode);
  if (type == "device") {
    return t.Type == "device" && t.Device && (tr.Device.empty() || tr.Device == t.Device->ID) &&
           deviceStateOK(tr.State, t.State);
  }
  if (type == "webhook") return t.Type == "webhook" && sameSecret(tr.Token, t.Token);
  if (type == "schedule") {
    if (t.Type != "schedule") return false;
    if (!tr.Days.empty() && std::find(tr.Days.begin(), tr.Days.end(), now.weekday) == tr.Days.end()) return false;
    // A text comparison, so At must be padded like the clock: "07:05", not "7:05".
    return now.hhmm == tr.At;
  }
  if (type == "camera_offline") return t.Type == "camera_offline" && anyFold(tr.Cameras, t.Camera);
  return triggerMatchesExtra(tr, t);
}

// Stops at the first condition that fails; a rule without conditions passes.
bool conditionsOK(const Automation& rule, const RuleEnv& env) {
  for (const Condition& c : rule.Conditions) {
    bool holds = true;
    if (c.Type == "days") {
      holds = c.Days.empty() || std::find(c.Days.begin(), c.Days.end(), env.now.weekday) != c.Days.end();
    } else if (c.Type == "mode") {
      holds = anyFold(c.Modes, env.mode);
    } else if (c.Type == "time") {
      const std::string& t = env.now.hhmm;
      // A window whose start is later than its end runs over midnight: 22:00 to 06:00 holds at
      // 23:30 and at 05:59 but not at 06:00. The end is excluded, so equal times make a window
      // that never holds.
      holds = c.From > c.To ? (t >= c.From || t < c.To) : (c.From <= t && t < c.To);
    } else if (c.Type == "device") {
      std::optional<Device> dev = env.devices ? env.devices->Get(c.Device) : std::nullopt;
      // A device that is not found fails the condition, even when the wanted state is empty.
      holds = dev && deviceStateOK(c.State, dev->State);
    } else {
      holds = conditionExtra(env, c);
    }
    if (!holds) return false;
  }
  return true;
}

// ---- The engine ----

AutomationEngine::AutomationEngine() : AutomationEngine(nullptr, Options{}) {}

AutomationEngine::AutomationEngine(const EventServices& app) : AutomationEngine(&app, Options{}) {}

AutomationEngine::AutomationEngine(const EventServices& app, Options o) : AutomationEngine(&app, std::move(o)) {}

// Keeps its own copy of the services; without them the engine holds no rules and firing does
// nothing. The time source is held by pointer and must outlive the engine.
AutomationEngine::AutomationEngine(const EventServices* app, Options o)
    : app_(app ? std::make_unique<const EventServices>(*app) : nullptr), opt_(std::move(o)),
      tab_(std::make_unique<Tables>()) {
  if (!opt_.time) opt_.time = app ? &app->time() : &systemTime();
  if (!opt_.sleep) opt_.sleep = sleepCtx;
  if (!opt_.step) {
    // The default step captures this, so the engine must stay at its address.
    opt_.step = [this](const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
      return doStep(ctx, rule, a, t);
    };
  }
}

AutomationEngine::~AutomationEngine() = default;

int64_t AutomationEngine::now() const { return opt_.time->wallMs(); }

// Builds the new list without the lock and then swaps it in. Runs under way keep their old records
// through the shared pointers, and the cooldown and fired tables are left alone, so saving a rule
// does not let it run early.
void AutomationEngine::Reload() {
  if (!app_) return;
  DocList<Automation> list = app_->db().ListDocs<Automation>("automation");
  if (list.err) logf("automations: {}", list.err->message());
  std::vector<std::shared_ptr<Automation>> rules;
  rules.reserve(list.docs.size());
  for (Automation& a : list.docs) rules.push_back(std::make_shared<Automation>(std::move(a)));
  {
    std::lock_guard lock(tab_->mu);
    tab_->rules = std::move(rules);
  }
  // Called after the lock is released, because a call back into Rules or wantsType would block on
  // the same mutex.
  if (app_->devices) app_->devices->rulesChanged();
}

// Gives copies made under the lock, since runs change LastRun and Runs in the shared records.
std::vector<Automation> AutomationEngine::Rules() {
  std::lock_guard lock(tab_->mu);
  std::vector<Automation> out;
  out.reserve(tab_->rules.size());
  for (const auto& r : tab_->rules) out.push_back(*r);
  return out;
}

bool AutomationEngine::wantsType(std::string_view type) {
  std::lock_guard lock(tab_->mu);
  for (const auto& r : tab_->rules) {
    if (!r->Enabled) continue;
    for (const Trigger& t : r->Triggers) {
      if (t.Type == type) return true;
    }
  }
  return false;
}

// True only for the first call with an event id. Asking and noting are one step under the lock, so
// of two threads just one gets true.
bool AutomationEngine::markNoted(int64_t eventID) {
  std::lock_guard lock(tab_->mu);
  return tab_->evNoted.insert(eventID).second;
}

AutomationEngine::TableSizes AutomationEngine::tableSizes() {
  std::lock_guard lock(tab_->mu);
  return {tab_->fired.size(), tab_->evNoted.size(), tab_->seen.size()};
}

void AutomationEngine::Fire(TriggerCtx t) { fireAt(std::move(t), now()); }

void AutomationEngine::fireAt(TriggerCtx t, int64_t ms) {
  if (!app_) return;
  // Comes before the check for an empty rule list, so camera alerts do not depend on having rules.
  if (t.Type == "event" && t.Event) cameraAlerts(t);
  std::vector<std::shared_ptr<Automation>> rules;
  {
    // Only the pointers are copied; matching and conditions then work without holding up other
    // threads, and a Reload meanwhile does not disturb the loop.
    std::lock_guard lock(tab_->mu);
    rules = tab_->rules;
  }
  if (rules.empty()) return;

  // The clock, the mode and the zone are read once, when the first rule needs them.
  std::optional<RuleEnv> env;
  auto environment = [&]() -> const RuleEnv& {
    if (!env) {
      const auto settings = app_->Settings();
      env.emplace();
      env->now = siteNow(Loc(*settings), ms);
      env->mode = modeSetting(*settings);
      env->devices = app_->devices.get();
    }
    return *env;
  };
  std::string key;
  for (const auto& rec : rules) {
    const Automation& rule = *rec;
    if (!rule.Enabled) continue;
    bool matched = false;
    for (const Trigger& tr : rule.Triggers) {
      static const SiteNow kNoClock;  // only schedule triggers read the clock
      if (triggerMatches(tr, t, tr.Type == "schedule" ? environment().now : kNoClock)) {
        matched = true;
        // One matching trigger is enough, and a rule with several matches still runs once.
        break;
      }
    }
    // A rule refused here leaves no key in the fired table, so a later phase of the same event can
    // still run it once its conditions hold.
    if (!matched || (!rule.Conditions.empty() && !conditionsOK(rule, environment()))) continue;
    // Looked up before the lock is taken, so the settings are not read while holding it; only the
    // gate for sightings uses the zone.
    const date::time_zone* zone = t.Type == "seen" && t.Who ? environment().now.zone : nullptr;

    {
      // The checks and their notes share one lock, so two happenings at the same time cannot both
      // get past a cooldown.
      std::lock_guard lock(tab_->mu);
      if (t.Event) {
        // Rule "r1" and event 42 give "r1|42"; tick reads the event id back from behind the last
        // bar.
        key = rule.ID;
        key += '|';
        key += std::to_string(t.Event->ID);
        // Entered before the cooldown and the gate are asked: an event held back now never runs the
        // rule on a later phase either.
        if (!tab_->fired.insert(key).second) continue;
      }
      const int64_t steady = opt_.time->steadyMs();
      if (rule.Cooldown > 0) {
        auto it = tab_->lastRun.find(rule.ID);
        // With a cooldown of 60 and a last run at 100000 ms, a happening at 159999 is held back
        // and one at 160000 goes through. The widening to 64 bits keeps the product from
        // overflowing.
        if (it != tab_->lastRun.end() && steady - it->second < int64_t{rule.Cooldown} * 1000) continue;
      }
      // Asked last because passing the gate notes the time: a sighting held back by the cooldown
      // must not use up its turn.
      if (!seenAllowedLocked(tab_->seen, rule, ms, t, zone)) continue;
      // Noted when the run is started, so the cooldown counts from the start and not from the end
      // of the steps.
      tab_->lastRun[rule.ID] = steady;
    }
    // The task gets its own copy of the happening and a share of the rule, as both the caller and
    // the rule list may move on before it runs.
    app_->tasks().spawn([this, rec, t](const Ctx&) { run(rec, t); });
  }
}

// Without services it only waits for ctx to end. Otherwise leaving the function joins the watch
// thread, so it returns after offlineWatch has ended.
void AutomationEngine::Run(const Ctx& ctx) {
  if (!app_) return ctx.wait();
  // The offline watch lives as long as this loop.
  std::jthread watch([this, ctx] { app_->offlineWatch(ctx); });
  // Starts empty, so the first tick fires the minute it falls in: started at 07:05:10, the tick at
  // about 07:05:30 still runs the 07:05 schedules.
  std::string lastMinute;
  while (opt_.sleep(ctx, kRuleTick)) tick(now(), lastMinute);
}

void AutomationEngine::tick(int64_t ms, std::string& lastMinute) {
  // The settings are read on each tick, so a changed site zone counts from the next one.
  std::string minute = siteNow(Loc(*app_->Settings()), ms).hhmm;
  if (minute != lastMinute) {
    lastMinute = std::move(minute);
    // Passes on the instant the minute was taken from; reading the clock again could land in the
    // next minute and miss the schedule.
    fireAt(TriggerCtx{.Type = "schedule"}, ms);
  }

  // The sizes are looked at first so that the open events are fetched only when a table needs
  // trimming, and fetched without the lock.
  bool full = false;
  {
    std::lock_guard lock(tab_->mu);
    full = tab_->fired.size() > kTrimAbove || tab_->evNoted.size() > kTrimAbove;
  }
  if (!full) return;
  // The keys of events still open stay: they must not run a rule or alert a second time.
  std::unordered_set<int64_t> open;
  if (app_->events) {
    for (const Event& ev : app_->events->Active()) open.insert(ev.ID);
  }
  std::lock_guard lock(tab_->mu);
  if (tab_->fired.size() > kTrimAbove) {
    std::unordered_set<std::string> kept;
    for (const std::string& k : tab_->fired) {
      // Searching from the end keeps this right even for a rule id that contains a bar: "r1|42"
      // gives "42".
      const std::string_view id = std::string_view(k).substr(k.rfind('|') + 1);
      int64_t n = 0;
      if (std::from_chars(id.data(), id.data() + id.size(), n).ec == std::errc{} && open.contains(n)) kept.insert(k);
    }
    tab_->fired = std::move(kept);
  }
  if (tab_->evNoted.size() > kTrimAbove) {
    std::unordered_set<int64_t> kept;
    for (int64_t id : tab_->evNoted) {
      if (open.contains(id)) kept.insert(id);
    }
    tab_->evNoted = std::move(kept);
  }
}

// Runs the steps on the calling thread and skips triggers, conditions and cooldown. The run counts
// on a copy of the rule and on the stored one, not on the record in the engine's list.
void AutomationEngine::execute(const Automation& rule, TriggerCtx t) {
  if (app_) run(std::make_shared<Automation>(rule), t);
}

void AutomationEngine::run(const std::shared_ptr<Automation>& rec, const TriggerCtx& t) {
  const Automation& rule = *rec;  // a run changes only LastRun and Runs, under the lock
  const int64_t ms = now();
  logf("automation {} running", quoteText(rule.Name));
  app_->db().Activity("info", "automation", "Ran: " + rule.Name);
  if (app_->hub) {
    std::string data;
    json::Writer w(data);
    w.beginObject();
    w.key("id");
    w.value(rule.ID);
    w.key("name");
    w.value(rule.Name);
    w.key("ts");
    w.value(ms);
    w.endObject();
    app_->hub->send("automation", json::Raw{std::move(data)});
  }
  // Counted before the steps, so a run whose steps fail counts too, and LastRun is the time it
  // began.
  noteRun(*rec, ms);

  // The application's tasks' context: the shutdown ends the run, whoever started it.
  const Ctx ctx = withTimeout(app_->tasks().ctx(), kRunLimit);
  // Steps go in order, and a failed one does not keep the later ones from running unless it is the
  // check that ends the run.
  for (const Action& a : rule.Actions) {
    const Status st = opt_.step(ctx, rule, a, t);
    if (st) continue;
    const std::string& msg = st.error().message();
    // The two steering errors are told apart by their text alone, so steps must return exactly
    // these constants.
    if (msg == kStoppedByCheck) break;
    if (msg == kAlreadyLogged) continue;
    logf("automation {} action {}: {}", quoteText(rule.Name), a.Type, msg);
    app_->db().Activity("warn", "automation", fmt::format("{} › {}: {}", rule.Name, a.Type, msg));
  }
  // Ends the context with the last step instead of at the time limit; work meant to outlast the
  // run, such as switchOffLater, needs a context of its own.
  ctx.cancel();
}

void AutomationEngine::noteRun(Automation& rec, int64_t ms) {
  {
    std::lock_guard lock(tab_->mu);
    rec.LastRun = ms;
    ++rec.Runs;
  }
  // The count goes onto the stored rule as it is now: an edit saved meanwhile is kept, and a rule
  // deleted meanwhile stays deleted.
  std::lock_guard write(tab_->writeMu);
  Automation stored;
  auto found = app_->db().GetDoc("automation", rec.ID, stored);
  // A failed read also ends here, so a rule that could not be read is not overwritten with an
  // empty one.
  if (!found || !*found) return;
  {
    // Read again once this write has its turn: if two runs raise the count from 4 to 6, whichever
    // writes last stores 6. The order is writeMu, then mu.
    std::lock_guard lock(tab_->mu);
    stored.LastRun = rec.LastRun;
    stored.Runs = rec.Runs;
  }
  (void)app_->db().PutDoc("automation", rec.ID, stored);  // a failed write is passed over
}

}  // namespace wv
