/*
 * Keeps each camera's agreement record and derives its standing from it. Answers enter through
 * gradRecord, which turns answer and lean into agree or disagree; gradState::add files the check,
 * and settle then graduates the camera or drops it back. gradCount tallies events handled with and
 * without the AI, the source of the savings figure. Both go through gradUpdate, which holds the
 * document lock across read, change and write. GraduationStatus turns the stored states into the
 * lines and percentages that hGraduation sends.
 */
#include "motion/aigrad.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/event.h"
#include "media/boxes.h"
#include "motion/learn.h"
#include "motion/services.h"
#include "motion/trainlog.h"
#include "net/api.h"
#include "store/db.h"

namespace wv {

namespace {

// Both the document kind and the key of the lock, so reads, writes and locking must keep using the
// same value.
constexpr std::string_view kGradKind = "aigrad";

// Adds the check at the end, dropping an earlier one of the same event and the oldest beyond max.
void push(std::vector<gradCheck>& list, const gradCheck& c, std::size_t max) {
  // Id 0 is exempt, so checks without an event id add up instead of replacing one another.
  if (c.Ev != 0) std::erase_if(list, [&](const gradCheck& o) { return o.Ev == c.Ev; });
  list.push_back(c);
  // Cuts from the front, where the oldest checks are, and copes with a list several entries too
  // long.
  if (list.size() > max) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max));
}

int agreeing(const std::vector<gradCheck>& checks) {
  return static_cast<int>(std::count_if(checks.begin(), checks.end(), [](const gradCheck& c) { return c.Agree; }));
}

// Whole per cent of part over whole (whole > 0), halves rounded up.
int percent(int64_t part, int64_t whole) { return static_cast<int>((200 * part + whole) / (2 * whole)); }

std::string nameOf(const MotionServices& app, std::string_view camera) {
  auto cam = app.Camera(camera);
  return cam && !cam->Name.empty() ? cam->Name : std::string(camera);
}

struct graduationAnswer {
  bool On = true;
  std::vector<GradStatus> Cameras;

  static constexpr auto jsonFields() {
    using R = graduationAnswer;
    return json::fields(json::field("on", &R::On), json::field("cameras", &R::Cameras));
  }
};

}  // namespace

void gradState::add(int64_t ev, bool agree, std::string by, int64_t at) {
  const gradCheck c{.Ev = ev, .Agree = agree, .By = std::move(by), .At = at};
  push(Checks, c, kGradChecks);
  // After graduation a check lands in both lists: Checks feeds the agreement shown, Spot alone
  // decides a fall-back. The check that causes graduation is not a spot check, because settle runs
  // last.
  if (Graduated) push(Spot, c, kGradSpots);
  settle(at);
}

void gradState::settle(int64_t at) {
  const auto n = static_cast<int64_t>(Checks.size());
  if (!Graduated) {
    // Compares products, not the rounded percentage: 190 of 200 gives 19000 >= 19000 and
    // graduates; 189 gives 18900 and does not, although agreePct rounds its 94.5 up to 95.
    if (n >= kGradChecks && agreeing(Checks) * 100 >= kGradAgreePct * n) {
      Graduated = true;
      Since = at;
      Spot.clear();
      Skipped = 0;
      Asked = 0;
      ++Times;
    }
    return;
  }
  const auto spots = static_cast<int64_t>(Spot.size());
  // With 20 spot checks, 18 agreeing gives 1800 < 1800, so the camera stays graduated; 17 gives
  // 1700 and it falls back.
  if (spots >= kGradSpotsMin && agreeing(Spot) * 100 < kGradFallPct * spots) {
    Graduated = false;
    Fell = at;
    // Must come before the clear. At most 50 checks are carried over, so at least 150 more are
    // needed before the camera can graduate again.
    Checks = Spot;
    Spot.clear();
  }
}

int agreePct(const std::vector<gradCheck>& checks) {
  return checks.empty() ? 0 : percent(agreeing(checks), static_cast<int64_t>(checks.size()));
}

std::pair<std::string, double> cameraLean(const Judgement* j, const MotionGuess* g, int minExamples) {
  // A decided judgement wins whatever the learner says; any other Guess falls through to the
  // learner.
  if (j && (j->Guess == "real" || j->Guess == "not real")) return {j->Guess, j->Sure};
  if (minExamples < 1) minExamples = 8;
  if (!g || g->Examples < minExamples || g->NReal < 3 || g->NFalse < 3) return {"", 0};
  if (g->Real == g->NotReal) return {"", 0};
  const double sure = roundPlaces(std::max(g->Real, g->NotReal), 2);
  return {g->Real > g->NotReal ? "real" : "not real", sure};
}

int gradSaves(const gradState& s) {
  // Widened before adding, so two large counters cannot overflow int.
  const int64_t counted = int64_t{s.Skipped} + s.Asked;
  // Too few events would make the share jump about, so a fixed figure stands in. From 20 on it is
  // computed: 17 skipped and 3 asked give 85.
  if (counted < 20) return 90;
  return percent(s.Skipped, counted);
}

std::string gradLine(std::string_view name, bool on, bool aiOn, const gradState& s) {
  const int agree = agreePct(s.Checks);
  if (s.Graduated) {
    if (on)
      return fmt::format("{}: agrees with the AI {}% of the time — AI now only spot-checks (saves ~{}% of AI use)",
                         name, agree, gradSaves(s));
    return fmt::format("{}: agrees with the AI {}% of the time — still asks every time, because the switch above is off",
                       name, agree);
  }
  if (s.Checks.empty()) {
    if (!aiOn)
      return fmt::format("{}: learning (AI checks are off for this camera; your Real / Not useful answers still count)",
                         name);
    return fmt::format("{}: learning (no checks yet)", name);
  }
  return fmt::format("{}: learning{} (agrees {}% over {} checks, needs {}% over {})", name,
                     s.Fell > 0 ? " again" : "", agree, s.Checks.size(), kGradAgreePct, kGradChecks);
}

gradState gradStateOf(const MotionServices& app, std::string_view camera) {
  gradState s;
  if (!app.db().GetDoc(kGradKind, camera, s)) return gradState{};  // unreadable: the zero state
  return s;
}

void gradUpdate(const MotionServices& app, std::string_view camera, const std::function<void(gradState&)>& change) {
  bool was = false;
  gradState s;
  {
    const auto lock = app.db().lockDocs(kGradKind);  // every camera's state: a read, change and write as one
    s = gradStateOf(app, camera);
    was = s.Graduated;
    change(s);
    (void)app.db().PutDoc(kGradKind, camera, s);  // a failed write is not reported
  }
  // Reached after the lock is released, so the name lookup and log entry do not hold up other
  // cameras. gradCount leaves Graduated alone and therefore logs nothing.
  if (s.Graduated == was) return;
  TrainLogEntry e;
  e.Source = "system";
  e.Area = "events";
  e.Kind = "info";
  e.Camera = std::string(camera);
  const std::string name = nameOf(app, camera);
  e.Msg = s.Graduated
              ? fmt::format("{} now agrees with the AI {}% of the time: it will only ask the AI for spot checks", name,
                            agreePct(s.Checks))
              : fmt::format("{} disagreed with the AI's spot checks too often: it asks the AI about every event again",
                            name);
  trainLog(app, std::move(e));
}

void gradRecord(const MotionServices& app, std::string_view camera, int64_t ev, std::string_view lean, bool real, std::string_view by) {
  if (camera.empty() || (lean != "real" && lean != "not real")) return;
  // Agreement means both sides say the same: lean "not real" with real == false counts as
  // agreeing.
  const bool agree = real == (lean == "real");
  const int64_t at = nowMs();
  gradUpdate(app, camera, [&](gradState& s) { s.add(ev, agree, std::string(by), at); });
}

void gradCount(const MotionServices& app, std::string_view camera, bool asked) {
  gradUpdate(app, camera, [asked](gradState& s) {
    // Checked under the lock, on the state just read, so an event counted after a fall-back does
    // not change the tallies.
    if (!s.Graduated) return;
    ++(asked ? s.Asked : s.Skipped);
  });
}

std::optional<Judgement> judgementOf(const Event* ev) {
  if (!ev || ev->Data.empty()) return std::nullopt;
  auto it = ev->Data.find("judge");
  if (it == ev->Data.end()) return std::nullopt;
  const std::string& text = it->second.text;
  const auto first = text.find_first_not_of(" \t\r\n");
  // Requires a JSON object, so text such as null or a list gives no judgement rather than one with
  // default values.
  if (first == std::string::npos || text[first] != '{') return std::nullopt;
  Judgement j;
  if (!json::decode(text, j)) return std::nullopt;
  return j;
}

std::vector<GradStatus> GraduationStatus(const MotionServices& app) {
  const auto settings = app.Settings();
  const bool on = !settings->AI.NoGraduate;
  std::vector<GradStatus> out;
  for (const auto& cam : app.Cameras()) {
    const gradState s = gradStateOf(app, cam.ID);
    GradStatus g;
    g.Camera = cam.ID;
    g.Name = cam.Name.empty() ? cam.ID : cam.Name;
    g.Line = gradLine(g.Name, on, cam.Detect.AIVerify, s);
    g.Graduated = s.Graduated;
    g.Agree = agreePct(s.Checks);
    g.Checks = static_cast<int>(s.Checks.size());
    if (s.Graduated) g.Saves = gradSaves(s);
    out.push_back(std::move(g));
  }
  std::stable_sort(out.begin(), out.end(), [](const GradStatus& a, const GradStatus& b) { return a.Name < b.Name; });
  return out;
}

void hGraduation(const MotionServices& app, Request& req, Response& res) {
  (void)req;
  graduationAnswer a;
  a.On = !app.Settings()->AI.NoGraduate;
  a.Cameras = GraduationStatus(app);
  writeJSON(res, 200, a);
}

}  // namespace wv
