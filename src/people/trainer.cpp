// Training runs: one unit of AI work at a time, handed to its step's worker.
//
// The whole run lives in the document peopletrain/state and is rewritten after every unit, so a crash
// loses at most the unit in flight: its position was not advanced, and it is asked again after the
// restart. The runner reads the status at each turn; commands only change it and wake the runner.
#include "people/trainer.h"

#include <algorithm>
#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr std::string_view kTrainDocKind = "peopletrain";
constexpr std::string_view kTrainDocID = "state";
constexpr std::string_view kTrainOff = "People, Cars & Animals is turned off";
// A plan's limit is never waited out in less than this: an end already past, or none, would have the
// plan asked, refused and waited for again in a tight loop.
constexpr int64_t kTrainPlanRetryMinMs = 60'000;
// The longest stretch of one wait on the machine's clock, so that a moved wall clock is noticed.
constexpr int64_t kTrainWaitSliceMs = 60'000;

// At most max bytes of s, cut before a character, followed by "…" when it was longer.
std::string trainCut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(cutUTF8(s, max)) + "…";
}

bool trainGoing(std::string_view status) { return status == "running" || status == "waiting"; }

std::string trainJoinSteps(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

Error errNeedConsent() { return Error("confirm first that photos may be sent"); }
bool isNeedConsent(const Error& e) { return e.message() == "confirm first that photos may be sent"; }

std::string_view trainStepName(std::string_view step) {
  if (step == "junk") return "Removing photos that aren't people, cars or animals";
  if (step == "dupes") return "Looking for duplicates";
  if (step == "describe") return "Describing each one";
  if (step == "collections") return "Checking collections";
  return {};
}

PeopleTrainer::PeopleTrainer(People& people, TrainerServices s) : people_(people), s_(std::move(s)) {
  if (!s_.spawn) {
    own_ = std::make_unique<TaskGroup>();
    s_.spawn = [g = own_.get()](std::function<void(const Ctx&)> fn) { return g->spawn(std::move(fn)); };
  }
}

// The runner ends with the trainer's own task group; one started through a spawner ends with its
// owner's context, which outlives nothing the trainer uses.
PeopleTrainer::~PeopleTrainer() {
  if (own_) own_->stop();
}

int64_t PeopleTrainer::nowMs() const { return s_.time ? s_.time->wallMs() : systemTime().wallMs(); }

int64_t PeopleTrainer::nextMorning(int64_t now) const {
  using namespace std::chrono;
  const date::time_zone* tz = s_.zone ? s_.zone() : nullptr;
  if (!tz) tz = date::locate_zone("UTC");
  const date::zoned_time<milliseconds> here(tz, sys_time<milliseconds>(milliseconds(now)));
  const auto day = date::floor<date::days>(here.get_local_time()) + date::days(1);
  // 00:01 falls into a skipped hour in a few zones whose clocks jump at midnight: then the moment the
  // clocks jump, which both choices give.
  const auto wake = tz->to_sys(day + minutes(1), date::choose::earliest);
  return duration_cast<milliseconds>(wake.time_since_epoch()).count();
}

std::string PeopleTrainer::clockText(int64_t ms) const {
  using namespace std::chrono;
  const date::time_zone* tz = s_.zone ? s_.zone() : nullptr;
  if (!tz) tz = date::locate_zone("UTC");
  const date::zoned_time<milliseconds> here(tz, sys_time<milliseconds>(milliseconds(ms)));
  const auto local = here.get_local_time();
  const auto inDay = local - date::floor<date::days>(local);
  const auto h = duration_cast<hours>(inDay).count();
  const auto m = duration_cast<minutes>(inDay).count() % 60;
  return fmt::format("{:02}:{:02}", h, m);
}

void PeopleTrainer::trainLog(std::string_view kind, std::string_view run, std::string_view msg,
                             std::string_view reason) {
  if (s_.trainLog) s_.trainLog(kind, run, msg, reason);
}

void PeopleTrainer::publish() {
  if (s_.publish) s_.publish("peopletrain");
}

void PeopleTrainer::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (!s_.db) return;
  TrainState t;
  auto found = s_.db->GetDoc(kTrainDocKind, kTrainDocID, t);
  if (!found) {
    logf("people training: reading the state: {}", found.error());
    return;
  }
  if (*found) st_ = std::move(t);
}

void PeopleTrainer::saveLocked() {
  st_.Updated = nowMs();
  if (!s_.db) return;
  // A failed store is ignored: the state in memory stays authoritative until the next save.
  if (auto st = s_.db->PutDoc(kTrainDocKind, kTrainDocID, st_); !st)
    logf("people training: saving the state: {}", st.error());
}

bool PeopleTrainer::setStatusIf(const std::function<bool(const TrainState&)>& when, std::string_view status,
                                std::string_view note, const std::function<void(TrainState&)>& also) {
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (when && !when(st_)) return false;
    st_.Status = std::string(status);
    st_.Note = std::string(note);
    if (status == "done" || status == "stopped") st_.Finished = nowMs();
    if (also) also(st_);
    saveLocked();
  }
  publish();
  return true;
}

void PeopleTrainer::setStatus(std::string_view status, std::string_view note) { setStatusIf(nullptr, status, note); }

TrainState PeopleTrainer::state() {
  std::lock_guard lock(mu_);
  loadLocked();
  TrainState t = st_;
  t.Units.reset();
  return t;
}

bool PeopleTrainer::busy() {
  std::lock_guard lock(mu_);
  return running_;
}

Result<TrainState> PeopleTrainer::Start(const std::vector<std::string>& steps, std::string_view accountID,
                                        std::string_view model, bool consent) {
  if (!people_.Cfg().On) return fail(std::string(kTrainOff));
  // Choosing both plans turns training with both on in the settings; choosing another account turns it
  // off again.
  if (!accountID.empty() && s_.trainWith && s_.saveTrainWith) {
    const std::string current = s_.trainWith();
    if (accountID != current && (accountID == "plan-both" || current == "plan-both")) {
      if (auto st = s_.saveTrainWith(std::string(accountID)); !st)
        logf("people training: saving the training account: {}", st.error());
    }
  }
  auto account = people_.pickProvider(accountID);
  if (!account) return fail(std::move(account.error()));
  if (!people_.consentedAll(*account)) {
    if (!consent) return fail(errNeedConsent());
    people_.giveConsent(*account);
  }
  const std::vector<std::string> cleaned = cleanSteps(steps);
  if (cleaned.empty()) return fail("pick at least one thing to train");
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (trainGoing(st_.Status)) return fail("a training run is already going");
  }
  TrainEstimate estimate = people_.Plan(cleaned, *account, model);
  const std::string name = s_.trainName ? s_.trainName(*account) : account->Name;
  TrainState copy;
  {
    std::lock_guard lock(mu_);
    // Another start may have come in while this one planned.
    if (trainGoing(st_.Status)) return fail("a training run is already going");
    TrainState t;
    t.Run = s_.randID ? s_.randID() : randID(4);
    t.Provider = account->ID;
    t.Name = name;
    t.Kind = account->Kind;
    t.Model = model.empty() ? account->Model : std::string(model);
    t.Steps = cleaned;
    t.Status = "running";
    t.Started = nowMs();
    t.Estimate = estimate;
    st_ = std::move(t);
    saveLocked();
    copy = st_;
  }
  if (s_.activity)
    s_.activity("info", fmt::format("Training People, Cars & Animals with {} started (about {} questions)", copy.Name,
                                    estimate.Calls));
  trainLog("started", copy.Run,
           fmt::format("Training People, Cars & Animals with {} ({}) started: about {} questions ({})", copy.Name,
                       copy.Model.empty() ? std::string("its own model") : copy.Model, estimate.Calls,
                       trainJoinSteps(copy.Steps)));
  ensureRunning();
  return copy;
}

void PeopleTrainer::Pause() {
  if (setStatusIf([](const TrainState& t) { return trainGoing(t.Status); }, "paused", "")) signal_.notify();
}

void PeopleTrainer::Stop() {
  auto stoppable = [](const TrainState& t) {
    return !t.Status.empty() && t.Status != "done" && t.Status != "stopped";
  };
  if (setStatusIf(stoppable, "stopped", "")) signal_.notify();
}

Status PeopleTrainer::Resume() {
  if (!people_.Cfg().On) return fail(std::string(kTrainOff));
  auto resumable = [](const TrainState& t) {
    return t.Status == "paused" || t.Status == "error" || t.Status == "waiting";
  };
  if (!setStatusIf(resumable, "running", "")) return fail("there is no paused run");
  ensureRunning();
  signal_.notify();
  return {};
}

void PeopleTrainer::resumeAtStart() {
  bool going = false;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    going = trainGoing(st_.Status);
  }
  if (going) ensureRunning();
}

void PeopleTrainer::ensureRunning() {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  const bool started = s_.spawn([this](const Ctx& ctx) {
    for (;;) {
      run(ctx);
      // The flag is cleared under the same lock that sees the run no longer going, so a Resume that came
      // in while the runner was on its way out is never left without a runner.
      std::lock_guard lock(mu_);
      if (ctx.done() || !trainGoing(st_.Status)) {
        running_ = false;
        return;
      }
    }
  });
  if (!started) {
    std::lock_guard lock(mu_);
    running_ = false;
  }
}

trainWake PeopleTrainer::waitUntil(const Ctx& ctx, int64_t untilMs) {
  if (s_.waitUntil) return s_.waitUntil(ctx, untilMs, signal_);
  for (;;) {
    const int64_t left = untilMs - nowMs();
    if (left <= 0) return trainWake::time;
    if (signal_.waitFor(ctx, std::chrono::milliseconds(std::min(left, kTrainWaitSliceMs)))) return trainWake::woken;
    if (ctx.done()) return trainWake::ended;
  }
}

void PeopleTrainer::run(const Ctx& ctx) {
  while (!ctx.done()) {
    std::string status, runID;
    {
      std::lock_guard lock(mu_);
      loadLocked();
      status = st_.Status;
      runID = st_.Run;
    }
    // A status change of the runner applies only to its own run, and only while that run is still
    // running: a pause or stop that came in meanwhile wins.
    auto stillRunning = [&runID](const TrainState& t) { return t.Status == "running" && t.Run == runID; };

    if (status == "waiting") {
      int64_t wake = 0;
      {
        std::lock_guard lock(mu_);
        wake = nextMorning(nowMs());
        if (st_.RetryAt > 0 && st_.RetryAt < wake) wake = st_.RetryAt;
      }
      const trainWake why = waitUntil(ctx, wake);
      if (why == trainWake::ended) return;
      if (why == trainWake::time) {
        std::lock_guard lock(mu_);
        if (st_.Status == "waiting" && st_.Run == runID) {
          st_.Status = "running";
          st_.Note.clear();
          st_.RetryAt = 0;
          saveLocked();
        }
      }
      continue;
    }
    if (status != "running") return;

    if (!people_.Cfg().On) {
      setStatusIf(stillRunning, "paused", kTrainOff);
      return;
    }

    std::string step;
    bool planned = false, finished = false;
    int phase = 0;
    {
      std::lock_guard lock(mu_);
      if (st_.Run != runID) continue;
      phase = st_.Phase;
      if (phase < 0 || phase >= static_cast<int>(st_.Steps.size())) {
        finished = true;
      } else {
        step = st_.Steps[phase];
        planned = st_.Units.has_value();
      }
    }
    if (finished) {
      finish(runID);
      return;
    }

    if (!planned) {
      std::vector<trainUnit> units = people_.planStep(step);
      std::lock_guard lock(mu_);
      // Stored even when empty, so that the step is never planned twice.
      if (st_.Run == runID && st_.Phase == phase && !st_.Units) {
        st_.Units = std::move(units);
        st_.Pos = 0;
        saveLocked();
      }
      continue;
    }

    trainUnit unit;
    std::string accountID, model;
    bool stepDone = false;
    {
      std::lock_guard lock(mu_);
      if (st_.Run != runID || st_.Phase != phase || !st_.Units) continue;
      if (st_.Pos >= 0 && st_.Pos < static_cast<int>(st_.Units->size())) {
        unit = (*st_.Units)[st_.Pos];
        accountID = st_.Provider;
        model = st_.Model;
      } else {
        st_.Phase++;
        st_.Units.reset();
        st_.Pos = 0;
        saveLocked();
        stepDone = true;
      }
    }
    if (stepDone) {
      publish();
      continue;
    }

    auto account = s_.provider ? s_.provider(accountID) : Result<AIProvider>(fail("no AI account is connected"));
    if (!account) {
      setStatusIf(stillRunning, "error", "The AI account is gone or switched off (Settings › AI)");
      return;
    }
    if (!people_.consented(*account)) {
      setStatusIf(stillRunning, "paused", "Confirm sending photos first");
      return;
    }

    auto [tally, done] = people_.doUnit(ctx, *account, model, runID, step, unit);

    if (!done) {
      const Error& e = done.error();
      if (e.is(Errc::aiLimit)) {
        if (setStatusIf(stillRunning, "waiting",
                        "Today's AI limit is used up: it carries on tomorrow (Settings › AI › At most)"))
          trainLog("limit", runID,
                   "Training People, Cars & Animals waits: today's AI limit is used up, it carries on tomorrow");
        continue;
      }
      if (e.is(Errc::planLimit)) {
        const std::optional<trainPlanLimit> limit = s_.planLimit ? s_.planLimit(e) : std::nullopt;
        const std::string plan = limit && limit->plan == "chatgpt" ? "ChatGPT" : "Claude";
        const int64_t until = std::max(limit ? limit->until : 0, nowMs() + kTrainPlanRetryMinMs);
        if (setStatusIf(stillRunning, "waiting",
                        "Your " + plan + " plan's limit is reached: it carries on by itself later",
                        [until](TrainState& t) { t.RetryAt = until; }))
          trainLog("limit", runID,
                   "Training People, Cars & Animals waits: your " + plan +
                       " plan's limit is reached. It tries again after " + clockText(until));
        continue;
      }
      if (e.is(Errc::planAuth)) {
        if (setStatusIf(stillRunning, "error", e.message()))
          trainLog("error", runID, "Training People, Cars & Animals stopped: " + e.message());
        return;
      }
    }
    if (ctx.done()) return;

    bool keepsFailing = false;
    {
      std::lock_guard lock(mu_);
      // A run replaced while the unit was asked keeps nothing of it.
      if (st_.Run != runID) continue;
      st_.Calls += tally.calls;
      st_.Merged += tally.merged;
      st_.Suggested += tally.suggested;
      st_.Different += tally.different;
      st_.Junk += tally.junk;
      st_.Described += tally.described;
      st_.Flagged += tally.flagged;
      if (!done) {
        st_.Errors++;
        st_.LastError = trainCut(done.error().message(), 300);
        logf("people training: {}", done.error());
        keepsFailing = st_.Errors >= 8 && st_.Calls + 1 < 2 * st_.Errors;
      }
      st_.Pos++;
      saveLocked();
    }
    publish();
    if (keepsFailing) {
      const std::string text = trainCut(done.error().message(), 200);
      if (setStatusIf(stillRunning, "error", "The AI keeps failing: " + text))
        trainLog("error", runID, "Training People, Cars & Animals stopped: the AI keeps failing", text);
      return;
    }
  }
}

void PeopleTrainer::finish(const std::string& runID) {
  TrainState copy;
  const bool applied = setStatusIf([&runID](const TrainState& t) { return t.Status == "running" && t.Run == runID; },
                                   "done", "", [&copy](TrainState& t) { copy = t; });
  if (!applied) return;
  if (s_.activity)
    s_.activity("info", fmt::format("Training with {} finished: {} questions, {} merged, {} asked, {} photos removed, "
                                    "{} described, {} collection pictures taken out",
                                    copy.Name, copy.Calls, copy.Merged, copy.Suggested, copy.Junk, copy.Described,
                                    copy.Flagged));
  trainLog("finished", runID,
           fmt::format("Training People, Cars & Animals with {} finished: {} questions, {} merged, {} questions for "
                       "you, {} junk photos taken out, {} described, {} collection pictures taken out",
                       copy.Name, copy.Calls, copy.Merged, copy.Suggested, copy.Junk, copy.Described, copy.Flagged));
  // The pairs the run labelled tune the matching levels again.
  people_.markLearnDue();
}

unitResult People::doUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                          std::string_view step, const trainUnit& unit) {
  if (step == "junk") return junkUnit(ctx, account, model, run, unit);
  if (step == "dupes") return judgePair(ctx, account, model, run, unit.A, unit.B);
  if (step == "describe") return describeUnit(ctx, account, model, run, unit.A);
  if (step == "collections") return collectionUnit(ctx, account, model, run, unit);
  return {};
}

}  // namespace wv
