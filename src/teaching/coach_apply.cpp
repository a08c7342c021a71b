// Applying, skipping and undoing the coach's suggestions, and the coach routes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"
#include "core/registry.h"
#include "motion/features.h"
#include "net/api.h"
#include "net/http.h"
#include "store/db.h"
#include "teaching/coach.h"

namespace wv {

namespace {

constexpr std::size_t kHistoryMax = 50;

// Reads the injected clock when there is one, so that a caller driving time also controls the
// times stored in the history.
int64_t clockMs(const CoachServices& svc) { return svc.time ? svc.time->wallMs() : nowMs(); }

std::string camLabel(const Camera& cam) { return cam.Name.empty() ? cam.ID : cam.Name; }

// Used for the value a knob held before a change. Keeping it as JSON text lets one history field
// carry a number, a text, a list or a whole schedule; readBefore turns it back.
template <class T>
json::Raw rawOf(const T& v) {
  return json::Raw{json::encode(v)};
}

// The replaced value read back over `into`: null leaves a number or text as it is, empties a list
// and removes a quiet schedule.
template <class T>
Status readBefore(const json::Raw& before, T& into) {
  // An empty text would not decode, so a missing earlier value is read as null.
  return json::decode(before.text.empty() ? std::string_view("null") : std::string_view(before.text), into);
}

bool hasFoldIn(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return equalFoldASCII(e, s); });
}

void eraseExact(std::vector<std::string>& list, std::string_view s) {
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
}

// The alert lists after switching the label's alerts (the label already lower-case).
void switchLabel(NotifyCfg& n, std::string_view label, bool on) {
  // Works on a copy in which an absent list and an empty one look the same, so below only
  // emptiness is tested.
  std::vector<std::string> kinds = n.Kinds ? *n.Kinds : std::vector<std::string>{};
  if (label == "motion") {
    const bool wasEmpty = kinds.empty();
    // Erased even when switching on, so the append below can't leave "motion" twice: motion,
    // object becomes object, motion.
    eraseExact(kinds, "motion");
    if (on) {
      kinds.emplace_back("motion");
    } else if (wasEmpty) {
      // With an empty list there was nothing to erase, so the kinds other than motion are written
      // out to record that motion is off.
      kinds = {"object", "doorbell"};
    }
    n.Kinds = std::move(kinds);
    return;
  }
  if (on) {
    // An empty object list is left empty: adding the label would turn it into a list of that one
    // label and narrow the alerts to it.
    if (!n.Objects.empty() && !hasFoldIn(n.Objects, label)) n.Objects.emplace_back(label);
    // Object labels alert through the "object" kind, so a list that names kinds without it gets it
    // too: switching on animal with only motion listed gives motion, object.
    if (!kinds.empty() && !hasFoldIn(kinds, "object")) {
      kinds.emplace_back("object");
      n.Kinds = std::move(kinds);
    }
    return;
  }
  // An empty list names nothing that could be erased, so it is first filled with the full object
  // list. Switching off animal then leaves person, vehicle, package and face.
  if (n.Objects.empty()) n.Objects.assign(kCoachKeepKinds.begin(), kCoachKeepKinds.end());
  eraseExact(n.Objects, label);
}

// No database, a failed read and no stored run all give nothing, which callers report as there
// being no suggestions.
std::optional<CoachRun> loadRun(const CoachServices& svc, std::string_view camera) {
  CoachRun run;
  if (!svc.db) return std::nullopt;
  auto found = svc.db->GetDoc("coachrun", camera, run);
  if (!found || !*found) return std::nullopt;
  return run;
}

}  // namespace

namespace {

// The stored history; an error when it can't be read (as opposed to there being none), so that no
// change stores a shortened list over the real one.
Result<std::vector<CoachChange>> readHistory(const CoachServices& svc, std::string_view camera) {
  std::vector<CoachChange> list;
  if (!svc.db) return list;
  if (auto got = svc.db->GetDoc("coachhist", camera, list); !got) return fail(std::move(got.error()));
  return list;
}

}  // namespace

// For readers that can do with less: a history that can't be read shows as empty. ApplyCoach calls
// readHistory instead, because it writes the list back.
std::vector<CoachChange> coachHistory(const CoachServices& svc, std::string_view camera) {
  return readHistory(svc, camera).value_or(std::vector<CoachChange>{});
}

// Each branch encodes the old value before it assigns the new one; the other order would record
// the new value and make undo do nothing. The JSON must have the form restoreKnob decodes for the
// same knob, so the two functions have to change together.
json::Raw applyKnob(Camera& cam, const CoachSuggestion& s) {
  ServerMotion& m = cam.Detect.Server;
  if (s.Knob == "sensitivity") {
    json::Raw before = rawOf(m.Sensitivity);
    // Value is a double for all numeric knobs; the cast drops a fraction, so 12.9 would become 12.
    // minArea below keeps its fraction.
    m.Sensitivity = static_cast<int>(s.Value);
    return before;
  }
  if (s.Knob == "minArea") {
    json::Raw before = rawOf(m.MinArea);
    m.MinArea = s.Value;
    return before;
  }
  if (s.Knob == "gapSec") {
    json::Raw before = rawOf(m.GapSec);
    m.GapSec = static_cast<int>(s.Value);
    return before;
  }
  if (s.Knob == "ignoreCells") {
    // The whole list is kept, not just the added cells. With 3 and 7 ignored and 5 proposed, undo
    // puts back 3 and 7, and cells the owner ignored after the change go as well.
    json::Raw before = rawOf(m.Ignore);
    std::vector<int> cells = m.Ignore;
    cells.insert(cells.end(), s.Cells.begin(), s.Cells.end());
    m.Ignore = cleanCells(cells);
    return before;
  }
  if (s.Knob == "alertLabel") {
    // Both lists are recorded because switching on an object label may change both. An absent
    // kinds list is recorded as an empty one, so undo brings back an empty list.
    json::Raw before =
        rawOf(notifyBefore{cam.Notify.Kinds ? *cam.Notify.Kinds : std::vector<std::string>{}, cam.Notify.Objects});
    // A suggestion without an on value counts as off.
    switchLabel(cam.Notify, s.Label, s.On.value_or(false));
    return before;
  }
  if (s.Knob == "alertSensitivity") {
    json::Raw before = rawOf(cam.Detect.Learn.Alerts);
    cam.Detect.Learn.Alerts = s.Text == "balanced" ? "" : s.Text;
    return before;
  }
  if (s.Knob == "quietSchedule") {
    json::Raw before = rawOf(cam.Notify.Hush);
    cam.Notify.Hush = AlertHush{s.From, s.To, s.Keep};
    return before;
  }
  // An unknown knob leaves the camera as it was and gives null as the replaced value.
  return json::Raw{"null"};
}

// The counterpart of applyKnob. It sets the one knob back to its recorded value, whatever the knob
// holds now, and leaves the rest of the camera alone.
Status restoreKnob(Camera& cam, std::string_view knob, const json::Raw& before) {
  ServerMotion& m = cam.Detect.Server;
  if (knob == "sensitivity") return readBefore(before, m.Sensitivity);
  if (knob == "minArea") return readBefore(before, m.MinArea);
  if (knob == "gapSec") return readBefore(before, m.GapSec);
  if (knob == "ignoreCells") {
    // Decoded into a copy, so a value that does not fit leaves the ignored cells untouched.
    std::vector<int> cells = m.Ignore;
    if (auto st = readBefore(before, cells); !st) return st;
    m.Ignore = cleanCells(cells);
    return {};
  }
  if (knob == "alertLabel") {
    notifyBefore nb;
    if (auto st = readBefore(before, nb); !st) return st;
    cam.Notify.Kinds = std::move(nb.Kinds);
    cam.Notify.Objects = std::move(nb.Objects);
    return {};
  }
  if (knob == "alertSensitivity") return readBefore(before, cam.Detect.Learn.Alerts);
  if (knob == "quietSchedule") {
    // Read into a fresh value: fields the earlier schedule left out (an empty keep list) must not
    // survive from the schedule being undone.
    std::optional<AlertHush> hush;
    if (auto st = readBefore(before, hush); !st) return st;
    cam.Notify.Hush = std::move(hush);
    return {};
  }
  return fail("unknown setting");
}

// Runs in a fixed order: find the suggestion, read the history, change and save the camera under
// the lock, then mark the suggestion and record the change. A refusal or failure up to the save
// leaves the run and the history as they were, so the owner can try again.
Result<CoachChange> ApplyCoach(const CoachServices& svc, std::string_view camera, std::string_view sid) {
  std::optional<CoachRun> run = loadRun(svc, camera);
  if (!run) return fail("no suggestions");
  auto it = std::find_if(run->Suggestions.begin(), run->Suggestions.end(),
                         [&](const CoachSuggestion& s) { return s.ID == sid; });
  if (it == run->Suggestions.end()) return fail("suggestion not found");
  // Only an applied suggestion is refused here; a skipped one can still be applied.
  if (it->Status == "applied") return fail("already applied");
  // Read before anything changes: a history that can't be read would otherwise be replaced by a list
  // holding only this change, and every earlier change could no longer be undone.
  auto history = readHistory(svc, camera);
  if (!history) return fail(std::move(history.error()));

  CoachChange change;
  std::string name;
  {
    // From the read of the camera to its store, so that an edit of another part of the camera saved
    // meanwhile is not lost.
    const Registry::CameraWrite held = svc.reg->writeCamera();
    auto current = svc.reg->Camera(camera);
    if (!current) return fail("camera not found");
    // The run may be days old and the settings may have changed since, so the proposal is checked
    // again against the camera as it is now. Only the verdict is used; what gets applied is the
    // suggestion as stored.
    if (auto ok = validateSuggestion(*current, *it); !ok)
      return fail("this no longer fits the camera's settings: {}", ok.error().message());
    Camera next = *current;
    change.Before = applyKnob(next, *it);
    if (auto st = svc.reg->SaveCamera(held, std::move(next)); !st) return fail(std::move(st.error()));
    name = camLabel(*current);
  }

  // Set only after the save succeeded, since this status is what blocks a second apply.
  it->Status = "applied";
  (void)svc.db->PutDoc("coachrun", camera, *run);

  change.ID = randID(6);
  change.Run = run->ID;
  change.At = clockMs(svc);
  change.Knob = it->Knob;
  change.Say = it->Say;
  history->insert(history->begin(), change);
  // With 50 entries stored, the insert makes 51 and the oldest drops off; that change can then no
  // longer be undone.
  if (history->size() > kHistoryMax) history->resize(kHistoryMax);
  (void)svc.db->PutDoc("coachhist", camera, *history);

  svc.db->Activity("info", "learning", fmt::format("{}: applied by AI coach — {}", name, change.Say));
  if (svc.trainLog)
    svc.trainLog(camera, fmt::format("{}: {} (AI coach, applied by you; Undo in Detection)", name, change.Say));
  return change;
}

// Touches only the stored run, so it needs no camera lock. A suggestion already applied or skipped
// does not match and is reported as not found.
Status SkipCoach(const CoachServices& svc, std::string_view camera, std::string_view sid) {
  std::optional<CoachRun> run = loadRun(svc, camera);
  if (!run) return fail("no suggestions");
  auto it = std::find_if(run->Suggestions.begin(), run->Suggestions.end(),
                         [&](const CoachSuggestion& s) { return s.ID == sid && s.Status == "new"; });
  if (it == run->Suggestions.end()) return fail("suggestion not found");
  it->Status = "skipped";
  return svc.db->PutDoc("coachrun", camera, *run);
}

// Restores the camera first and marks the history entry afterwards. For a sensitivity changed from
// 60 to 45 the entry holds 60, and that is decoded back into the camera.
Status UndoCoach(const CoachServices& svc, std::string_view camera, std::string_view hid) {
  std::vector<CoachChange> history = coachHistory(svc, camera);
  auto it = std::find_if(history.begin(), history.end(), [&](const CoachChange& c) { return c.ID == hid; });
  if (it == history.end()) return fail("change not found");
  // A second undo would overwrite whatever the owner has set since the first.
  if (it->Undone) return fail("already undone");
  std::string name;
  {
    const Registry::CameraWrite held = svc.reg->writeCamera();
    auto current = svc.reg->Camera(camera);
    if (!current) return fail("camera not found");
    Camera next = *current;
    // Works on the copy, so a value that can't be decoded returns before anything is saved.
    if (auto st = restoreKnob(next, it->Knob, it->Before); !st) return st;
    if (auto st = svc.reg->SaveCamera(held, std::move(next)); !st) return st;
    name = camLabel(*current);
  }
  // The entry stays in the list, marked, so the browser can still show it.
  it->Undone = true;
  it->UndoneAt = clockMs(svc);
  svc.db->Activity("info", "learning", fmt::format("{}: undid an AI coach change — {}", name, it->Say));
  return svc.db->PutDoc("coachhist", camera, history);
}

CoachState coachState(const CoachServices& svc, const Camera& cam) {
  // Ready tests that aiReady is set before calling it, because calling an empty std::function
  // throws.
  return CoachState{.Run = loadRun(svc, cam.ID),
                    .History = coachHistory(svc, cam.ID),
                    .Ready = svc.aiReady && svc.aiReady(),
                    .Weekly = cam.Detect.Learn.CoachWeekly};
}

namespace {

// The state after a change: the camera as it was saved.
void writeStateAfter(const CoachServices& svc, Route& r, const Camera& seen) {
  // The caller's camera was fetched before the change, so it is read again; if it is gone by now,
  // the earlier copy serves.
  auto saved = svc.reg->Camera(seen.ID);
  writeJSON(r.res, 200, coachState(svc, saved ? *saved : seen));
}

}  // namespace

void hCoachGet(const CoachServices& svc, Route& r) {
  auto cam = svc.camForUser(r);
  if (!cam) return;
  writeJSON(r.res, 200, coachState(svc, *cam));
}

void hCoachRun(const CoachServices& svc, Route& r) {
  auto cam = svc.camForUser(r);
  if (!cam) return;
  // The limit is derived from the request's context, so the run stays tied to the request as well
  // as to the 180 seconds.
  const Ctx ctx = withTimeout(r.req.ctx(), std::chrono::seconds(180));
  auto run = RunCoach(svc, ctx, *cam, "you");
  if (!run) return writeErr(r.res, 400, run.error());
  CoachState st = coachState(svc, *cam);
  // The run just made is put in directly, so the answer shows it whatever the read of the stored
  // run gave.
  st.Run = std::move(*run);
  writeJSON(r.res, 200, st);
}

void hCoachApply(const CoachServices& svc, Route& r) {
  auto cam = svc.camForUser(r);
  if (!cam) return;
  if (auto ch = ApplyCoach(svc, cam->ID, r.param("sid")); !ch) return writeErr(r.res, 400, ch.error());
  writeStateAfter(svc, r, *cam);
}

void hCoachSkip(const CoachServices& svc, Route& r) {
  auto cam = svc.camForUser(r);
  if (!cam) return;
  if (auto st = SkipCoach(svc, cam->ID, r.param("sid")); !st) return writeErr(r.res, 400, st.error());
  // Skipping changes no camera setting, so the camera fetched above will do.
  writeJSON(r.res, 200, coachState(svc, *cam));
}

void hCoachUndo(const CoachServices& svc, Route& r) {
  auto cam = svc.camForUser(r);
  if (!cam) return;
  if (auto st = UndoCoach(svc, cam->ID, r.param("hid")); !st) return writeErr(r.res, 400, st.error());
  writeStateAfter(svc, r, *cam);
}

}  // namespace wv
