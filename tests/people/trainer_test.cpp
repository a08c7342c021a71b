// The people trainer's runner: units scripted call by call through the people manager's doUnit, runs
// seeded as a stored state (as a restart finds them) or started on an empty identity database, waits
// on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <date/tz.h>

#include "base/error.h"
#include "core/settings.h"
#include "people/people.h"
#include "people/trainer.h"
#include "people_rig.h"
#include "testkit.h"

namespace wv::trainertest {

using peopletest::kT0;

// A people manager whose units answer from a script, one entry per call; an empty script answers every
// unit with one question and nothing else.
class ScriptPeople : public People {
 public:
  using People::People;

  std::atomic<bool> on{true};
  PeopleCfg Cfg() override {
    PeopleCfg c;
    c.On = on.load();
    return c;
  }

  struct Answer {
    trainTally tally{.calls = 1};
    std::optional<Error> error;
    bool hold = false;  // waits for release() before answering
  };

  unitResult doUnit(const Ctx&, const AIProvider& account, std::string_view model, std::string_view run,
                    std::string_view step, const trainUnit& unit) override {
    Answer a;
    {
      std::unique_lock l(mu);
      asked.push_back(std::string(step) + ":" + std::to_string(unit.A));
      accounts.push_back(account.ID + "/" + std::string(model) + "/" + std::string(run));
      if (!script.empty()) {
        a = script.front();
        script.pop_front();
      }
      if (a.hold) {
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        holding = false;
        released = false;
      }
    }
    if (a.error) return {a.tally, fail(*a.error)};
    return {a.tally, Status{}};
  }

  std::atomic<int> learnDue{0};
  void markLearnDue() override { learnDue++; }

  void push(Answer a) {
    std::lock_guard l(mu);
    script.push_back(std::move(a));
  }
  std::vector<std::string> askedUnits() {
    std::lock_guard l(mu);
    return asked;
  }
  bool waitHolding() {
    return eventually([&] {
      std::lock_guard l(mu);
      return holding;
    });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Answer> script;
  std::vector<std::string> asked;
  std::vector<std::string> accounts;
  bool holding = false, released = false;
};

AIProvider account(std::string id, std::string kind, std::string model = "") {
  AIProvider p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  p.Name = p.ID + " account";
  p.Model = std::move(model);
  p.Enabled = true;
  return p;
}

trainUnit unitOf(int64_t a) { return trainUnit{.A = a, .Kind = "person"}; }

Error plainError(std::string text) { return Error(std::move(text)); }
Error aiLimitErrorText() { return Error("today's AI limit (200 checks) is used up", Errc::aiLimit); }

struct logLine {
  std::string kind, run, msg, reason;
};

class Trainer : public ::testing::Test {
 protected:
  peopletest::PeopleRig rig;
  std::unique_ptr<ScriptPeople> people;
  PeopleTrainer* trainer = nullptr;

  std::map<std::string, AIProvider> accounts{{"gpt", account("gpt", "openai", "gpt-x")},
                                             {"lan", account("lan", "custom")}};
  std::set<std::string> homeAccounts{"lan"};  // consented without asking
  std::string trainWith;
  std::vector<std::string> savedTrainWith;
  std::optional<trainPlanLimit> planLimit;
  std::vector<int64_t> items;            // the collection's unchecked pictures
  std::atomic<int> collectionPlans{0};  // how often the collection step was planned

  std::mutex mu;
  std::vector<logLine> trainLogs;
  std::vector<std::string> activity;
  std::vector<int64_t> waits;  // the wall times the runner waited for
  std::atomic<int> published{0};
  // How the runner's waits end: by their time (the fake clock moved there) unless held; a held wait
  // ends with a wake-up or the context's end.
  std::atomic<bool> holdWaits{false};

  void SetUp() override {
    PeopleServices ps = rig.services();
    ps.provider = [this](std::string_view id) -> Result<AIProvider> { return lookup(id); };
    ps.forJob = [this](std::string_view) { return std::string("lan"); };
    // The collection step plans from these: one labelled collection with `items` unchecked pictures.
    ps.collections = [this] {
      collectionPlans++;
      Collection c;
      c.ID = "c0000000001";
      c.Rules.Labels = {"car"};
      return items.empty() ? std::vector<Collection>{} : std::vector<Collection>{c};
    };
    ps.uncheckedItems = [this](std::string_view, int) { return items; };
    ps.vendor = [this](const AIProvider& a) {
      return aiVendorName{.name = "vendor-" + a.ID, .home = homeAccounts.contains(a.ID)};
    };
    people = std::make_unique<ScriptPeople>(std::move(ps));
    people->trainer = std::make_unique<PeopleTrainer>(*people, services());
    trainer = people->trainer.get();
  }
  void TearDown() override { people.reset(); }

  Result<AIProvider> lookup(std::string_view id) {
    std::lock_guard l(mu);
    auto it = accounts.find(std::string(id));
    if (it == accounts.end()) return fail("no AI account is connected (Settings › AI)");
    return it->second;
  }

  TrainerServices services() {
    return TrainerServices{
        .db = rig.db.get(),
        .time = &rig.time,
        .zone = [this] { return rig.tz; },
        .trainWith = [this] { return trainWith; },
        .saveTrainWith = [this](const std::string& id) -> Status {
          savedTrainWith.push_back(id);
          trainWith = id;
          return {};
        },
        .activity = [this](std::string_view, std::string_view msg) {
          std::lock_guard l(mu);
          activity.emplace_back(msg);
        },
        .trainLog = [this](std::string_view kind, std::string_view run, std::string_view msg,
                           std::string_view reason) {
          std::lock_guard l(mu);
          trainLogs.push_back({std::string(kind), std::string(run), std::string(msg), std::string(reason)});
        },
        .randID = [] { return std::string("run00001"); },
        .publish = [this](std::string_view type) {
          if (type == "peopletrain") published++;
        },
        .provider = [this](std::string_view id) { return lookup(id); },
        .trainName = [](const AIProvider& a) { return a.Name; },
        .planLimit = [this](const Error&) { return planLimit; },
        .spawn = nullptr,
        .waitUntil = [this](const Ctx& ctx, int64_t until, WakeSignal& wake) {
          {
            std::lock_guard l(mu);
            waits.push_back(until);
          }
          if (holdWaits) return wake.wait(ctx) ? trainWake::woken : trainWake::ended;
          rig.time.advanceTo(std::max(until, rig.time.wallMs()));
          return trainWake::time;
        },
    };
  }

  // A stored run as a restart finds it: steps from phase 0, that phase's units planned.
  void seed(std::vector<std::string> steps, std::optional<std::vector<trainUnit>> units, std::string status = "running",
            std::string provider = "lan") {
    TrainState t;
    t.Run = "seeded01";
    t.Provider = std::move(provider);
    t.Name = "lan account";
    t.Kind = "custom";
    t.Model = "m1";
    t.Steps = std::move(steps);
    t.Status = std::move(status);
    t.Units = std::move(units);
    t.Started = kT0;
    ASSERT_TRUE(rig.db->PutDoc("peopletrain", "state", t));
  }

  TrainState stored() {
    TrainState t;
    EXPECT_TRUE(rig.db->GetDoc("peopletrain", "state", t));
    return t;
  }

  // Waits for the runner to end, then gives the state.
  TrainState settled() {
    EXPECT_TRUE(eventually([&] { return !trainer->busy(); }));
    return trainer->state();
  }

  std::vector<logLine> logs() {
    std::lock_guard l(mu);
    return trainLogs;
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu);
    return activity;
  }
};

// Unix ms of a local time in a zone.
int64_t localMs(const char* zone, date::local_seconds t) {
  const auto sys = date::locate_zone(zone)->to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}
int64_t utcMs(date::sys_seconds t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST_F(Trainer, PlainRunToDone) {
  seed({"junk", "describe"}, std::vector<trainUnit>{unitOf(1), unitOf(2), unitOf(3)});
  people->push({.tally = {.calls = 1, .junk = 3}});
  people->push({.tally = {.calls = 2, .merged = 1, .suggested = 1, .different = 2}});
  people->push({.tally = {.calls = 1, .described = 1, .flagged = 4}});
  trainer->resumeAtStart();
  TrainState t = settled();

  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(t.Note, "");
  EXPECT_EQ(people->askedUnits(), (std::vector<std::string>{"junk:1", "junk:2", "junk:3"}));
  EXPECT_EQ(people->accounts.front(), "lan/m1/seeded01");
  EXPECT_EQ(std::tie(t.Calls, t.Merged, t.Suggested, t.Different, t.Junk, t.Described, t.Flagged, t.Errors),
            std::make_tuple(4, 1, 1, 2, 3, 1, 4, 0));
  // The second step planned nothing on the empty database, and the run went past it.
  EXPECT_EQ(t.Phase, 2);
  EXPECT_GT(t.Finished, 0);
  EXPECT_FALSE(t.Units.has_value());
  EXPECT_EQ(stored().Status, "done");
  EXPECT_EQ(people->learnDue.load(), 1);
  EXPECT_GE(published.load(), 4);  // a unit each, and the end

  auto acts = lines();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0],
            "Training with lan account finished: 4 questions, 1 merged, 1 asked, 3 photos removed, 1 described, "
            "4 collection pictures taken out");
  auto ls = logs();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].kind, "finished");
  EXPECT_EQ(ls[0].run, "seeded01");
  EXPECT_EQ(ls[0].msg,
            "Training People, Cars & Animals with lan account finished: 4 questions, 1 merged, 1 questions for you, "
            "3 junk photos taken out, 1 described, 4 collection pictures taken out");
}

TEST_F(Trainer, StartMakesANewRunAndKeepsUnitsOutOfReaders) {
  seed({"junk"}, std::vector<trainUnit>{unitOf(1)}, "paused");
  items = {11, 12, 13, 14, 15, 16, 17, 18};  // two grids
  auto started = trainer->Start({"collections", "Describe", "junk", "bogus", "junk"}, "gpt", "", true);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Run, "run00001");
  EXPECT_EQ(started->Provider, "gpt");
  EXPECT_EQ(started->Kind, "openai");
  EXPECT_EQ(started->Model, "gpt-x");  // the account's own
  EXPECT_EQ(started->Steps, (std::vector<std::string>{"junk", "describe", "collections"}));
  EXPECT_EQ(started->Status, "running");
  EXPECT_EQ(started->Started, kT0);
  EXPECT_TRUE(started->Estimate.has_value());
  EXPECT_FALSE(started->Units.has_value());

  TrainState t = settled();
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(t.Calls, 2);  // the two collection grids; the empty database gives the others nothing
  EXPECT_EQ(people->askedUnits(), (std::vector<std::string>{"collections:0", "collections:0"}));
  EXPECT_EQ(people->accounts.front(), "gpt/gpt-x/run00001");
  auto acts = lines();
  ASSERT_GE(acts.size(), 2u);
  EXPECT_EQ(acts[0], "Training People, Cars & Animals with gpt account started (about 2 questions)");
  auto ls = logs();
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(ls[0].kind, "started");
  EXPECT_EQ(ls[0].run, "run00001");
  EXPECT_EQ(ls[0].msg, "Training People, Cars & Animals with gpt account (gpt-x) started: about 2 questions "
                       "(junk, describe, collections)");
  // Consent was given for the vendor.
  std::map<std::string, int64_t> consents;
  ASSERT_TRUE(rig.db->GetDoc("people", "aiconsent", consents));
  EXPECT_EQ(consents["vendor-gpt"], kT0);

  // A running run is not replaced; the account's choice of plans is stored either way.
  seed({"junk"}, std::vector<trainUnit>{unitOf(1)}, "waiting");
  auto fresh = std::make_unique<PeopleTrainer>(*people, services());
  trainWith = "lan";
  auto again = fresh->Start({"junk"}, "plan-both", "m2", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(savedTrainWith, (std::vector<std::string>{"plan-both"}));
  // "plan-both" picks the account set for training (lan, at home: no consent needed).
  EXPECT_EQ(again.error().message(), "a training run is already going");
  // The state read by others never has units, even while they are stored.
  EXPECT_FALSE(fresh->state().Units.has_value());
  EXPECT_TRUE(stored().Units.has_value());
}

TEST_F(Trainer, StartAndResumeRefusals) {
  struct Case {
    std::string name;
    bool on;
    std::vector<std::string> steps;
    std::string account;
    bool consent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"feature off", false, {"junk"}, "lan", true, "People, Cars & Animals is turned off"},
      {"unknown account", true, {"junk"}, "nope", true, "no AI account is connected (Settings › AI)"},
      {"consent missing", true, {"junk"}, "gpt", false, "confirm first that photos may be sent"},
      {"no steps", true, {"bogus"}, "lan", true, "pick at least one thing to train"},
  };
  for (const auto& c : cases) {
    people->on = c.on;
    auto r = trainer->Start(c.steps, c.account, "", c.consent);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(isNeedConsent(trainer->Start({"junk"}, "gpt", "", false).error()));
  EXPECT_EQ(trainer->state().Status, "");  // nothing replaced

  // Resume: nothing paused; then the feature off.
  people->on = true;
  EXPECT_EQ(trainer->Resume().error().message(), "there is no paused run");
  people->on = false;
  EXPECT_EQ(trainer->Resume().error().message(), "People, Cars & Animals is turned off");
  // Pause and Stop without a run change nothing.
  trainer->Pause();
  trainer->Stop();
  EXPECT_EQ(trainer->state().Status, "");
}

TEST_F(Trainer, RunnerStopsForFeatureAccountAndConsent) {
  struct Case {
    std::string name;
    std::string provider;
    bool on;
    std::string status, note;
  };
  const std::vector<Case> cases = {
      {"feature off", "lan", false, "paused", "People, Cars & Animals is turned off"},
      {"account gone", "gone", true, "error", "The AI account is gone or switched off (Settings › AI)"},
      {"not consented", "gpt", true, "paused", "Confirm sending photos first"},
  };
  for (const auto& c : cases) {
    seed({"junk"}, std::vector<trainUnit>{unitOf(1)}, "running", c.provider);
    people->on = c.on;
    auto t = std::make_unique<PeopleTrainer>(*people, services());
    t->resumeAtStart();
    ASSERT_TRUE(eventually([&] { return !t->busy(); })) << c.name;
    TrainState s = t->state();
    EXPECT_EQ(s.Status, c.status) << c.name;
    EXPECT_EQ(s.Note, c.note) << c.name;
    EXPECT_EQ(s.Pos, 0) << c.name;
    EXPECT_EQ(stored().Status, c.status) << c.name;
  }
  EXPECT_TRUE(people->askedUnits().empty());
}

// The daily limit: the run waits until 00:01 of the next day in the site's zone and asks the same unit
// again. On the days the clocks move, a day is 23 or 25 hours long.
TEST_F(Trainer, DailyLimitWaitsUntilOneMinutePastMidnight) {
  using namespace std::chrono;
  using date::local_days;
  using date::sys_days;
  rig.tz = date::locate_zone("Europe/Berlin");
  struct Case {
    std::string name;
    int64_t now, wake;
  };
  const std::vector<Case> cases = {
      // Before the clocks move at 02:00 (03:00): the offset of now is not the offset of the next 00:01.
      {"spring forward, early", utcMs(sys_days(date::March / 29 / 2026) + 30min),
       localMs("Europe/Berlin", local_days(date::March / 30 / 2026) + 1min)},
      {"fall back, early", utcMs(sys_days(date::October / 25 / 2026) + 30min),
       localMs("Europe/Berlin", local_days(date::October / 26 / 2026) + 1min)},
      // After: the day since the last midnight is 23 (25) hours long.
      {"spring forward, late", utcMs(sys_days(date::March / 29 / 2026) + 8h),
       localMs("Europe/Berlin", local_days(date::March / 30 / 2026) + 1min)},
      {"fall back, late", utcMs(sys_days(date::October / 25 / 2026) + 9h),
       localMs("Europe/Berlin", local_days(date::October / 26 / 2026) + 1min)},
      {"late evening", localMs("Europe/Berlin", local_days(date::October / 24 / 2026) + 23h + 59min),
       localMs("Europe/Berlin", local_days(date::October / 25 / 2026) + 1min)},
  };
  for (const auto& c : cases) {
    rig.time.advanceTo(c.now);
    waits.clear();
    seed({"junk"}, std::vector<trainUnit>{unitOf(1), unitOf(2)});
    people->push({.tally = {}, .error = aiLimitErrorText()});
    auto t = std::make_unique<PeopleTrainer>(*people, services());
    t->resumeAtStart();
    ASSERT_TRUE(eventually([&] { return !t->busy(); })) << c.name;
    EXPECT_EQ(t->state().Status, "done") << c.name;
    ASSERT_FALSE(waits.empty()) << c.name;
    EXPECT_EQ(waits[0], c.wake) << c.name << ": " << (waits[0] - c.wake) / 60'000 << " minutes off";
  }
  // The same unit was asked again after each wait.
  auto asked = people->askedUnits();
  ASSERT_EQ(asked.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
            (std::vector<std::string>{"junk:1", "junk:1", "junk:2"}));
  auto ls = logs();
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls[0].kind, "limit");
  EXPECT_EQ(ls[0].msg, "Training People, Cars & Animals waits: today's AI limit is used up, it carries on tomorrow");
}

TEST_F(Trainer, DailyLimitWaitNoteAndTryNow) {
  holdWaits = true;
  seed({"junk"}, std::vector<trainUnit>{unitOf(1)});
  people->push({.tally = {}, .error = aiLimitErrorText()});
  trainer->resumeAtStart();
  ASSERT_TRUE(eventually([&] { return trainer->state().Status == "waiting"; }));
  TrainState w = trainer->state();
  EXPECT_EQ(w.Note, "Today's AI limit is used up: it carries on tomorrow (Settings › AI › At most)");
  EXPECT_EQ(w.Calls, 0);
  EXPECT_EQ(w.Errors, 0);
  EXPECT_EQ(w.Pos, 0);
  // "Try now" asks the same unit at once.
  ASSERT_TRUE(trainer->Resume());
  TrainState t = settled();
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(people->askedUnits(), (std::vector<std::string>{"junk:1", "junk:1"}));
}

// A plan's limit: the run wakes at its end, never sooner than a minute from now, nor later than 00:01.
TEST_F(Trainer, PlanLimitWakeTimes) {
  const int64_t now = kT0;  // 20:26:40 UTC
  struct Case {
    std::string name;
    std::optional<trainPlanLimit> limit;
    int64_t wake;
    std::string plan, clock;
  };
  const int64_t midnight = kT0 - (kT0 % 86'400'000) + 86'400'000 + 60'000;
  const std::vector<Case> cases = {
      {"until 22:00 today", trainPlanLimit{"chatgpt", now + 5'600'000}, now + 5'600'000, "ChatGPT", "22:00"},
      {"until tomorrow afternoon", trainPlanLimit{"claude", now + 20 * 3'600'000}, midnight, "Claude", "16:26"},
      {"end already past", trainPlanLimit{"claude", now - 300'000}, now + 60'000, "Claude", "20:27"},
      {"no end", trainPlanLimit{"claude", 0}, now + 60'000, "Claude", "20:27"},
      {"not told", std::nullopt, now + 60'000, "Claude", "20:27"},
  };
  holdWaits = true;
  for (const auto& c : cases) {
    rig.time.advanceTo(now);
    planLimit = c.limit;
    {
      std::lock_guard l(mu);
      waits.clear();
      trainLogs.clear();
    }
    seed({"junk"}, std::vector<trainUnit>{unitOf(1)});
    people->push({.tally = {}, .error = Error("plan limit", Errc::planLimit)});
    auto t = std::make_unique<PeopleTrainer>(*people, services());
    t->resumeAtStart();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      return !waits.empty();
    })) << c.name;
    TrainState s = t->state();
    EXPECT_EQ(s.Status, "waiting") << c.name;
    EXPECT_EQ(s.Note, "Your " + c.plan + " plan's limit is reached: it carries on by itself later") << c.name;
    EXPECT_EQ(s.Pos, 0) << c.name;
    EXPECT_EQ(s.Calls, 0) << c.name;
    {
      std::lock_guard l(mu);
      EXPECT_EQ(waits[0], c.wake) << c.name;
      ASSERT_EQ(trainLogs.size(), 1u) << c.name;
      EXPECT_EQ(trainLogs[0].kind, "limit");
      EXPECT_EQ(trainLogs[0].msg, "Training People, Cars & Animals waits: your " + c.plan +
                                      " plan's limit is reached. It tries again after " + c.clock)
          << c.name;
    }
    t.reset();  // the runner ends with its context; the run stays "waiting"
    EXPECT_EQ(stored().Status, "waiting") << c.name;
  }

  // The wait ends by its time: running again, RetryAt cleared, the same unit asked.
  holdWaits = false;
  planLimit = trainPlanLimit{"claude", now + 600'000};
  rig.time.advanceTo(now);
  seed({"junk"}, std::vector<trainUnit>{unitOf(7)});
  people->push({.tally = {}, .error = Error("plan limit", Errc::planLimit)});
  auto t = std::make_unique<PeopleTrainer>(*people, services());
  t->resumeAtStart();
  ASSERT_TRUE(eventually([&] { return !t->busy(); }));
  TrainState s = t->state();
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(s.RetryAt, 0);
  EXPECT_EQ(s.Calls, 1);
  auto asked = people->askedUnits();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "junk:7"), 2);
}

TEST_F(Trainer, SignedOutStopsTheRun) {
  seed({"junk"}, std::vector<trainUnit>{unitOf(1), unitOf(2)});
  const std::string text = "Claude isn't signed in any more: press “Sign in with Claude” in Settings › AI";
  people->push({.tally = {.calls = 1}, .error = Error(text, Errc::planAuth)});
  trainer->resumeAtStart();
  TrainState t = settled();
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Note, text);
  EXPECT_EQ(t.Pos, 0);
  EXPECT_EQ(t.Calls, 0);
  EXPECT_EQ(t.Errors, 0);
  auto ls = logs();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].kind, "error");
  EXPECT_EQ(ls[0].msg, "Training People, Cars & Animals stopped: " + text);
  EXPECT_EQ(people->askedUnits().size(), 1u);
}

// At least 8 failures and fewer than half the questions good stop the run; a Resume keeps the count.
TEST_F(Trainer, FailureRuleAndResume) {
  std::vector<trainUnit> units;
  for (int i = 1; i <= 20; ++i) units.push_back(unitOf(i));
  seed({"junk"}, units);
  // 199 bytes, then "é" across byte 200; 98 bytes, then "é" across byte 300.
  const std::string text = std::string(199, 'a') + "é" + std::string(98, 'b') + "é" + std::string(50, 'c');
  for (int i = 0; i < 8; ++i) people->push({.tally = {.calls = 1}, .error = plainError(text)});
  trainer->resumeAtStart();
  TrainState t = settled();
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(std::tie(t.Errors, t.Calls, t.Pos), std::make_tuple(8, 8, 8));
  EXPECT_EQ(t.LastError, std::string(199, 'a') + "é" + std::string(98, 'b') + "…");
  const std::string cut200 = std::string(199, 'a') + "…";
  EXPECT_EQ(t.Note, "The AI keeps failing: " + cut200);
  auto ls = logs();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].kind, "error");
  EXPECT_EQ(ls[0].msg, "Training People, Cars & Animals stopped: the AI keeps failing");
  EXPECT_EQ(ls[0].reason, cut200);

  // Resumed: the next failure stops it again (9 failures in 9 questions).
  people->push({.tally = {.calls = 1}, .error = plainError("again")});
  ASSERT_TRUE(trainer->Resume());
  t = settled();
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(std::tie(t.Errors, t.Calls, t.Pos), std::make_tuple(9, 9, 9));
  EXPECT_EQ(t.Note, "The AI keeps failing: again");

  // Enough good questions in between, and a failure no longer stops it; good units never do.
  for (int i = 0; i < 9; ++i) people->push({.tally = {.calls = 1}});
  people->push({.tally = {.calls = 1}, .error = plainError("once more")});
  ASSERT_TRUE(trainer->Resume());
  t = settled();
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(std::tie(t.Errors, t.Calls), std::make_tuple(10, 20));
  EXPECT_EQ(t.LastError, "once more");
}

// A Pause or Stop that comes in while a unit is asked wins over whatever the unit ends in; a unit
// that ended (well or failed) is counted first, a limit or lost sign-in leaves the position.
TEST_F(Trainer, PauseAndStopDuringAUnit) {
  struct Outcome {
    std::string name;
    std::optional<Error> error;
    bool counted;
  };
  const std::vector<Outcome> outcomes = {
      {"success", std::nullopt, true},
      {"failure", plainError("bad answer"), true},
      {"daily limit", Error("today's AI limit (200 checks) is used up", Errc::aiLimit), false},
      {"plan limit", Error("plan limit", Errc::planLimit), false},
      {"signed out", Error("signed out", Errc::planAuth), false},
  };
  planLimit = trainPlanLimit{"claude", kT0 + 600'000};
  for (const std::string command : {"pause", "stop"}) {
    for (const auto& o : outcomes) {
      const std::string name = command + " / " + o.name;
      {
        std::lock_guard l(mu);
        trainLogs.clear();
      }
      seed({"junk"}, std::vector<trainUnit>{unitOf(1), unitOf(2)});
      people->push({.tally = {.calls = 1, .junk = 2}, .error = o.error, .hold = true});
      auto t = std::make_unique<PeopleTrainer>(*people, services());
      t->resumeAtStart();
      ASSERT_TRUE(people->waitHolding()) << name;
      if (command == "pause") t->Pause();
      else t->Stop();
      people->release();
      ASSERT_TRUE(eventually([&] { return !t->busy(); })) << name;
      TrainState s = t->state();
      EXPECT_EQ(s.Status, command == "pause" ? "paused" : "stopped") << name;
      EXPECT_EQ(s.Note, "") << name;
      EXPECT_EQ(s.RetryAt, 0) << name;
      EXPECT_EQ(s.Pos, o.counted ? 1 : 0) << name;
      EXPECT_EQ(s.Junk, o.counted ? 2 : 0) << name;
      EXPECT_EQ(s.Errors, o.error && o.counted ? 1 : 0) << name;
      EXPECT_EQ(stored().Pos, s.Pos) << name;
      EXPECT_TRUE(logs().empty()) << name;
      if (command == "stop") EXPECT_GT(s.Finished, 0) << name;
    }
  }
}

TEST_F(Trainer, PauseResumeAndStopWhileWaiting) {
  holdWaits = true;
  seed({"junk"}, std::vector<trainUnit>{unitOf(1)});
  people->push({.tally = {}, .error = Error("today's AI limit (200 checks) is used up", Errc::aiLimit)});
  trainer->resumeAtStart();
  ASSERT_TRUE(eventually([&] { return trainer->state().Status == "waiting"; }));
  trainer->Pause();
  TrainState t = settled();
  EXPECT_EQ(t.Status, "paused");
  EXPECT_EQ(t.Note, "");
  trainer->Stop();
  EXPECT_EQ(trainer->state().Status, "stopped");
  // A stopped run stays stopped.
  EXPECT_FALSE(trainer->Resume());
  trainer->Pause();
  trainer->Stop();
  EXPECT_EQ(trainer->state().Status, "stopped");
  EXPECT_EQ(people->askedUnits().size(), 1u);
}

// A step that plans no unit is stored as an empty list and never planned again: after a restart the
// runner goes on from the stored (empty) list.
TEST_F(Trainer, EmptyStepIsStoredAndNotPlannedAgain) {
  // Planned once: nothing to plan, and the run is done.
  seed({"collections"}, std::nullopt);
  trainer->resumeAtStart();
  TrainState s = settled();
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(collectionPlans.load(), 1);

  // Stopped after planning an empty step: the restart goes on from the stored empty list.
  items = {1, 2, 3};
  TrainState t;
  t.Run = "seeded02";
  t.Provider = "lan";
  t.Steps = {"collections", "junk"};
  t.Status = "running";
  t.Units = std::vector<trainUnit>{};
  ASSERT_TRUE(rig.db->PutDoc("peopletrain", "state", t));
  auto again = std::make_unique<PeopleTrainer>(*people, services());
  again->resumeAtStart();
  ASSERT_TRUE(eventually([&] { return !again->busy(); }));
  EXPECT_EQ(again->state().Status, "done");
  EXPECT_EQ(again->state().Phase, 2);
  EXPECT_EQ(collectionPlans.load(), 1);
  EXPECT_TRUE(people->askedUnits().empty());
}

}  // namespace wv::trainertest
