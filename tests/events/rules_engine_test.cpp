// The rules engine in a real App on a temporary database, with its clock and steps driven by the test:
// loading, Fire's bookkeeping, the minute clock, runs and their counts, and the shutdown.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/clock.h"
#include "core/hub.h"
#include "core/users.h"
#include "events/events.h"
#include "events/rules.h"
#include "fake_time.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"
#include "app/wire_events.h"

namespace wv {
namespace {

constexpr int64_t kEngineT0 = 1'781'510'400'000;  // Monday 15 June 2026, 08:00:00 UTC

// Hands the engine's minute clock one tick at a time: tick() returns once the engine has handled it.
class TickDriver {
 public:
  explicit TickDriver(FakeTime& clock) : clock_(clock) {}
  bool sleep(const Ctx& ctx) {
    std::unique_lock lock(mu_);
    ++asked_;
    cv_.notify_all();
    if (!ctx.waitUntil(cv_, lock, [&] { return !due_.empty(); })) return false;
    clock_.advanceTo(due_.front());
    due_.pop_front();
    return true;
  }
  void tick(int64_t ms) {
    std::unique_lock lock(mu_);
    due_.push_back(ms);
    const int handled = ++pushed_ + 1;  // the engine asks for its next wait once this one is done
    cv_.notify_all();
    cv_.wait(lock, [&] { return asked_ >= handled; });
  }

 private:
  FakeTime& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int64_t> due_;
  int asked_ = 0, pushed_ = 0;
};

// The open events the trimming keeps, as the test sets them.
class EngineEvents : public EventManager {
 public:
  std::vector<Event> Active() override {
    std::lock_guard lock(mu);
    return open;
  }
  std::mutex mu;
  std::vector<Event> open;
};

class RulesEngine : public AppFixture {
 protected:
  using StepFn = std::function<Status(const Ctx&, const Automation&, const Action&, const TriggerCtx&)>;

  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
  }
  void TearDown() override {
    app->tasks().stop();  // the runs use the fixture's steps
    AppFixture::TearDown();
  }

  // Puts an engine with the test's clock and steps in place of the application's.
  void drive(StepFn step = {}) {
    AutomationEngine::Options o;
    o.time = &clock;
    o.sleep = [this](const Ctx& ctx, Duration) { return ticks.sleep(ctx); };
    o.step = step ? std::move(step) : [this](const Ctx&, const Automation& r, const Action& a, const TriggerCtx& t) {
      steps.add(fmt::format("{} {} {}", r.ID, a.Type, t.Event ? t.Event->ID : 0));
      return Status{};
    };
    app->automation = std::make_unique<AutomationEngine>(eventServices(*app), std::move(o));
    engine = app->automation.get();
  }
  // Stores the rule and reloads.
  void rule(Automation a) {
    if (a.Actions.empty()) a.Actions = {{.Type = "notify"}};
    a.Enabled = true;
    ASSERT_TRUE(app->db().PutDoc("automation", a.ID, a));
    engine->Reload();
  }
  // Waits for every run started so far; gives their steps in text order (runs are tasks of their own).
  std::vector<std::string> finish() {
    EXPECT_TRUE(app->tasks().stop(std::chrono::seconds(10)));
    std::vector<std::string> all = steps.take();
    std::sort(all.begin(), all.end());
    return all;
  }
  static TriggerCtx event(int64_t id, std::string phase = "start", std::string label = "person") {
    Event ev;
    ev.ID = id;
    ev.Camera = "porch";
    ev.Kind = "object";
    ev.Label = std::move(label);
    ev.Score = 0.9;
    return TriggerCtx{.Type = "event", .Phase = std::move(phase), .Event = ev, .Camera = "porch"};
  }
  std::vector<std::tuple<std::string, std::string, std::string>> activity() {
    auto rows = app->db().query<std::string, std::string, std::string>(
        "SELECT level,area,msg FROM activity WHERE area='automation' ORDER BY id");
    return rows ? *rows : decltype(activity()){};
  }

  FakeTime clock{kEngineT0};
  TickDriver ticks{clock};
  CallLog steps;
  AutomationEngine* engine = nullptr;
};

TEST_F(RulesEngine, FireRunsOncePerEvent) {
  drive();
  // Two triggers that both match, and a disabled twin.
  rule({.ID = "both", .Triggers = {{.Type = "event"}, {.Type = "event", .Labels = {"person"}}}});
  Automation off{.ID = "off", .Triggers = {{.Type = "event"}}, .Actions = {{.Type = "notify"}}};
  ASSERT_TRUE(app->db().PutDoc("automation", off.ID, off));  // stored disabled
  engine->Reload();
  ASSERT_EQ(engine->Rules().size(), 2u);

  engine->Fire(event(1, "start"));
  engine->Fire(event(1, "update"));  // the start already ran it
  engine->Fire(event(1, "end"));
  engine->Fire(event(2, "update"));  // a new event, met first on an update
  EXPECT_EQ(finish(), (std::vector<std::string>{"both notify 1", "both notify 2"}));
}

TEST_F(RulesEngine, CooldownMarksTheEvent) {
  drive();
  rule({.ID = "r", .Triggers = {{.Type = "event", .State = "any"}}, .Cooldown = 60});
  engine->Fire(event(1));
  clock.advance(10'000);
  engine->Fire(event(2));  // cooling down: held back, and marked
  clock.advance(60'000);
  engine->Fire(event(2, "update"));  // the cooldown is over, but the event was met
  engine->Fire(event(3));
  EXPECT_EQ(finish(), (std::vector<std::string>{"r notify 1", "r notify 3"}));
}

TEST_F(RulesEngine, ConditionsDoNotMarkTheEvent) {
  drive();
  rule({.ID = "r", .Triggers = {{.Type = "event"}}, .Conditions = {{.Type = "mode", .Modes = {"away"}}}});
  engine->Fire(event(1));  // at home: the rule does not match
  ASSERT_TRUE(editSettings(*app, R"({"mode":"away"})"));
  engine->Fire(event(1, "update"));
  EXPECT_EQ(finish(), (std::vector<std::string>{"r notify 1"}));
}

TEST_F(RulesEngine, SeenGateAskedAfterCooldown) {
  drive();
  rule({.ID = "hello", .Triggers = {{.Type = "seen", .Once = "day"}}, .Cooldown = 60});
  auto seen = [](int64_t id) { return TriggerCtx{.Type = "seen", .Camera = "porch", .Who = SeenWho{.ID = id}}; };
  engine->Fire(seen(7));
  engine->Fire(seen(7));  // cooling down
  clock.advance(10'000);
  engine->Fire(seen(8));  // cooling down: 8's chance for the day is not used up
  clock.advance(60'000);
  engine->Fire(seen(8));
  clock.advance(60'000);
  engine->Fire(seen(7));  // once a day
  engine->Fire(seen(8));
  EXPECT_EQ(finish().size(), 2u);
  EXPECT_EQ(engine->tableSizes().seen, 2u);
}

TEST_F(RulesEngine, ReloadSkipsInvalidDocuments) {
  drive();
  ASSERT_TRUE(app->db().PutDoc("automation", "a", Automation{.ID = "a", .Name = "A", .Triggers = {{.Type = "mode"}}}));
  ASSERT_TRUE(app->db().PutDoc("automation", "bad", json::Raw{R"({"id":"bad","triggers":"every day"})"}));
  ASSERT_TRUE(app->db().PutDoc("automation", "b", Automation{.ID = "b", .Name = "B", .Enabled = true}));
  engine->Reload();
  std::vector<std::string> ids;
  for (const Automation& a : engine->Rules()) ids.push_back(a.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(engine->wantsType("mode"));  // only in a disabled rule
  ASSERT_TRUE(app->db().DelDoc("automation", "a"));
  ASSERT_TRUE(app->db().DelDoc("automation", "b"));
  engine->Reload();
  EXPECT_TRUE(engine->Rules().empty());
}

TEST_F(RulesEngine, MinuteClock) {
  drive();
  rule({.ID = "seven", .Triggers = {{.Type = "schedule", .At = "08:05"}}});
  rule({.ID = "unpadded", .Triggers = {{.Type = "schedule", .At = "8:05"}}});
  rule({.ID = "sundays", .Triggers = {{.Type = "schedule", .At = "08:05", .Days = {0}}}});
  Ctx ctx = withCancel(Ctx());
  std::jthread loop([&] { engine->Run(ctx); });
  ticks.tick(kEngineT0 + 5 * kMin + 40 * kSec);  // 08:05:40: the first tick fires its minute
  ticks.tick(kEngineT0 + 5 * kMin + 59 * kSec);
  ticks.tick(kEngineT0 + 6 * kMin + 19 * kSec);
  ticks.tick(kEngineT0 + 24 * kHour + 5 * kMin + 1 * kSec);  // the next day, 08:05 again
  ctx.cancel();
  loop.join();
  EXPECT_EQ(finish(), (std::vector<std::string>{"seven notify 0", "seven notify 0"}));
}

TEST_F(RulesEngine, TrimKeepsOpenEvents) {
  drive();
  auto open = std::make_unique<EngineEvents>();
  open->open.push_back(event(2).Event.value());
  app->events = std::move(open);
  rule({.ID = "r", .Triggers = {{.Type = "event", .State = "any"}}, .Cooldown = 60});
  for (int64_t id = 1; id <= 5001; ++id) engine->Fire(event(id));  // one runs, all are marked
  for (int64_t id = 1; id <= 5001; ++id) engine->markNoted(id);
  EXPECT_EQ(engine->tableSizes().fired, 5001u);

  Ctx ctx = withCancel(Ctx());
  std::jthread loop([&] { engine->Run(ctx); });
  ticks.tick(kEngineT0 + 2 * kMin);
  ctx.cancel();
  loop.join();
  EXPECT_EQ(engine->tableSizes().fired, 1u);
  EXPECT_EQ(engine->tableSizes().evNoted, 1u);
  EXPECT_FALSE(engine->markNoted(2));  // still open: its alert is not sent twice
  EXPECT_TRUE(engine->markNoted(3));

  engine->Fire(event(2, "update"));  // still open: never runs the rule twice
  engine->Fire(event(3, "update"));
  EXPECT_EQ(finish(), (std::vector<std::string>{"r notify 1", "r notify 3"}));
}

TEST_F(RulesEngine, StepErrors) {
  drive([this](const Ctx&, const Automation&, const Action& a, const TriggerCtx&) -> Status {
    steps.add(a.Type);
    if (a.Type == "logged") return fail(std::string(kAlreadyLogged));
    if (a.Type == "broken") return fail("boom");
    if (a.Type == "check") return fail(std::string(kStoppedByCheck));
    return {};
  });
  Automation r{.ID = "r", .Name = "Gate", .Triggers = {{.Type = "mode"}}};
  r.Actions = {{.Type = "ok"}, {.Type = "logged"}, {.Type = "broken"}, {.Type = "ok"}, {.Type = "check"}, {.Type = "never"}};
  rule(r);
  engine->Fire(TriggerCtx{.Type = "mode", .Mode = "away"});
  EXPECT_TRUE(app->tasks().stop(std::chrono::seconds(10)));
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"ok", "logged", "broken", "ok", "check"}));  // one run, in order
  using Row = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(activity(), (std::vector<Row>{{"info", "automation", "Ran: Gate"}, {"warn", "automation", "Gate › broken: boom"}}));
}

TEST_F(RulesEngine, PublishedEventRunsTheRule) {
  // The application's own engine, with its own steps.
  engine = app->automation.get();
  User admin;
  admin.Role = "admin";
  CallLog hub;
  auto sub = app->hub->SubscribeDev(admin, "", [&hub](const hubMsg& m) {
    if (m.Type == "automation") hub.add(m.Data.text);
    return false;
  });
  ASSERT_TRUE(app->db().PutDoc("automation", "porch",
                               Automation{.ID = "porch", .Name = "Porch light", .Enabled = true,
                                          .Triggers = {{.Type = "event", .Cameras = {"porch"}, .Labels = {"person"}}},
                                          .Actions = {{.Type = "frobnicate"}}}));
  engine->Reload();

  Event ev;
  ev.Camera = "porch";
  ev.Kind = "object";
  ev.Label = "person";
  ev.Start = nowMs();
  auto id = app->events->insert(ev);
  ASSERT_TRUE(id);
  ev.ID = *id;
  publishEvent(eventServices(*app), "start", ev);

  using Row = std::tuple<std::string, std::string, std::string>;
  const std::vector<Row> want = {{"info", "automation", "Ran: Porch light"},
                                 {"warn", "automation", "Porch light › frobnicate: unknown action \"frobnicate\""}};
  EXPECT_TRUE(eventually([&] { return activity() == want; })) << activity().size();
  ASSERT_TRUE(eventually([&] { return hub.size() == 1; }));
  Json msg = Json::parse(hub.take().at(0));
  EXPECT_EQ(msg["id"], "porch");
  EXPECT_EQ(msg["name"], "Porch light");
  EXPECT_GT(msg["ts"].integer(), 0);
  // The run is counted on the rule held and on the stored one.
  ASSERT_TRUE(eventually([&] { return engine->Rules().at(0).Runs == 1; }));
  Automation stored;
  ASSERT_TRUE(eventually([&] { return app->db().GetDoc("automation", "porch", stored) && stored.Runs == 1; }));
  EXPECT_GT(stored.LastRun, 0);
  app->hub->Unsubscribe(sub);
}

TEST_F(RulesEngine, OverlappingRunsBothCount) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  drive([&](const Ctx& ctx, const Automation&, const Action&, const TriggerCtx& t) -> Status {
    steps.add(std::to_string(t.Event->ID));
    std::unique_lock lock(mu);
    ctx.waitUntil(cv, lock, [&] { return released; });
    return {};
  });
  rule({.ID = "r", .Name = "R", .Triggers = {{.Type = "event"}}});
  engine->Fire(event(1));
  clock.advance(1000);
  engine->Fire(event(2));
  ASSERT_TRUE(eventually([&] { return steps.size() == 2; }));  // both runs are in their step at once
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  finish();
  EXPECT_EQ(engine->Rules().at(0).Runs, 2);
  EXPECT_EQ(engine->Rules().at(0).LastRun, kEngineT0 + 1000);
  Automation stored;
  ASSERT_TRUE(app->db().GetDoc("automation", "r", stored));
  EXPECT_EQ(stored.Runs, 2);
  EXPECT_EQ(stored.LastRun, kEngineT0 + 1000);
}

TEST_F(RulesEngine, RunNowCountsOnTheStoredRule) {
  drive();
  rule({.ID = "r", .Name = "R", .Triggers = {{.Type = "mode"}}});
  Automation copy = engine->Rules().at(0);
  engine->execute(copy, TriggerCtx{.Type = "manual"});
  EXPECT_EQ(engine->Rules().at(0).Runs, 0);  // the list shows it after the next load
  Automation stored;
  ASSERT_TRUE(app->db().GetDoc("automation", "r", stored));
  EXPECT_EQ(stored.Runs, 1);
  engine->Reload();
  EXPECT_EQ(engine->Rules().at(0).Runs, 1);

  // A rule deleted meanwhile stays deleted.
  ASSERT_TRUE(app->db().DelDoc("automation", "r"));
  engine->execute(copy, TriggerCtx{.Type = "manual"});
  Automation none;
  EXPECT_EQ(app->db().GetDoc("automation", "r", none).value_or(true), false);
}

TEST_F(RulesEngine, ShutdownEndsALongStep) {
  std::atomic<TimePoint> deadline{};
  std::atomic<bool> canceled{false};
  drive([&](const Ctx& ctx, const Automation&, const Action&, const TriggerCtx&) -> Status {
    deadline = ctx.deadline();
    steps.add("waiting");
    ctx.wait();  // a step that would take its whole time
    canceled = ctx.err() && ctx.err()->message() == "context canceled";
    return fail(ctx.err()->message());
  });
  rule({.ID = "r", .Name = "R", .Triggers = {{.Type = "mode"}}});
  const TimePoint before = Clock::now();
  engine->Fire(TriggerCtx{.Type = "mode", .Mode = "night"});
  ASSERT_TRUE(eventually([&] { return steps.size() == 1; }));
  // A run has 30 minutes, from its own start.
  EXPECT_GE(deadline.load(), before + std::chrono::minutes(30));
  EXPECT_LE(deadline.load(), Clock::now() + std::chrono::minutes(30));
  // The shutdown cancels it and waits for it, well within its bound.
  EXPECT_TRUE(app->tasks().stop(std::chrono::seconds(5)));
  EXPECT_TRUE(canceled);
}

TEST_F(RulesEngine, SightingsFireSeen) {
  drive([this](const Ctx&, const Automation&, const Action&, const TriggerCtx& t) -> Status {
    steps.add(fmt::format("{} {} {} {}", t.Type, t.Camera, t.Who ? t.Who->ID : 0, t.Who ? t.Who->Kind : ""));
    return {};
  });
  const SeenObs obs{.Kind = "person", .Camera = "porch", .EventID = 999, .Time = kEngineT0};
  sightingSeen(eventServices(*app), SeenResult{.ID = 5, .Name = "Bob"}, obs, kEngineT0 + 1000);  // no rule wants one
  rule({.ID = "r", .Triggers = {{.Type = "seen", .Every = 1}}});
  sightingSeen(eventServices(*app), std::nullopt, obs, kEngineT0 + 1000);
  sightingSeen(eventServices(*app), SeenResult{.ID = 0}, obs, kEngineT0 + 1000);
  sightingSeen(eventServices(*app), SeenResult{.ID = 5}, obs, kEngineT0 + 181'000);  // a replay
  // On time, and with an event that cannot be read: fires without it.
  sightingSeen(eventServices(*app), SeenResult{.ID = 5, .Name = "Bob"}, obs, kEngineT0 + 180'000);
  ASSERT_TRUE(eventually([&] { return steps.size() == 1; }));  // fired from a task of its own
  EXPECT_EQ(finish(), (std::vector<std::string>{"seen porch 5 person"}));
}

}  // namespace
}  // namespace wv
