// Self-repair on a clock the test moves: the engine restart, the full disk, failing recorders, the
// spacing of reconnects, the quiet close, the switch that turns it off and the AI doctor's schedule.
// The engine, the disk and the recorders are stand-ins here; repair_engine_test.cpp runs the stand-in
// engine program.
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_rest.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/hub.h"
#include "fake_time.h"
#include "ops/repair.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr int64_t kMin = 60'000;

class SelfRepair : public AppFixture {
 protected:
  void SetUp() override {
    timeSource = &clock;
    AppFixture::SetUp();
    Camera front;
    front.ID = "front";
    front.Name = "Front";
    front.Enabled = true;
    front.MainURL = "rtsp://fake.invalid/front";
    front.SubURL = "rtsp://fake.invalid/front_sub";
    ASSERT_TRUE(app->SaveCamera(front));
    Camera back = front;
    back.ID = "back";
    back.Name = "Back";
    back.SubURL.clear();
    ASSERT_TRUE(app->SaveCamera(back));

    s.emplace(repairServices(*app));
    s->enginePing = [this] { return engineUp; };
    s->engineErr = [] { return std::string("dial tcp 127.0.0.1:1984: connection refused"); };
    s->engineRestart = [this] { calls.add("restart"); };
    s->engineDo = [this](std::string_view method, std::string_view target) -> Status {
      calls.add(std::string(method) + " " + std::string(target));
      return {};
    };
    s->forgetApplied = [this](const std::vector<std::string>& names) {
      for (const auto& n : names) calls.add("forget " + n);
    };
    s->sync = [this] { calls.add("sync"); };
    s->disk = [this] { return disk; };
    s->recorders = [this] { return recorders; };
    s->retention = [this] { calls.add("retention"); };
    // A doctor run ends at once unless the test holds it.
    s->spawn = [this](std::function<void(const Ctx&)> job) {
      calls.add("doctor");
      if (holdDoctor)
        held.push_back(std::move(job));
      else
        job(Ctx());
      return true;
    };
    s->aiReady = [this] { return aiReady; };
    s->health = [] { return std::map<std::string, json::Raw>{}; };
    s->server = [] { return std::string("{}"); };
    s->ask = [](const Ctx&, std::string_view, std::string_view) -> Result<std::string> {
      return fail("no answer here");
    };
  }

  Problem get(const std::string& key) {
    Problem p;
    auto found = app->db().GetDoc("problem", key, p);
    EXPECT_TRUE(found && *found) << key;
    return p;
  }
  std::vector<std::string> activity(const std::string& area) {
    auto rows = app->db().query<std::string>("SELECT msg FROM activity WHERE area=? ORDER BY id", area);
    return rows ? *rows : std::vector<std::string>{};
  }
  void freeze(const std::string& cam = "front") { problem(*app, "live", cam, "freeze", "Live view froze", "main"); }
  // The reconnects since the last call, as the engine calls they made.
  std::vector<std::string> reconnects() {
    std::vector<std::string> out;
    for (auto& c : calls.take())
      if (c.starts_with("DELETE") || c.starts_with("forget") || c == "sync") out.push_back(c);
    return out;
  }
  const std::vector<std::string> kFrontReconnect = {"DELETE /api/streams?src=front",
                                                     "DELETE /api/streams?src=front_sub", "forget front",
                                                     "forget front_sub", "sync"};

  FakeTime clock;
  std::optional<RepairServices> s;  // made in SetUp, on the App
  CallLog calls;
  bool engineUp = true;
  bool aiReady = true;
  bool holdDoctor = false;
  std::vector<std::function<void(const Ctx&)>> held;  // doctor runs under way
  DiskSpace disk{.free = 500, .total = 1000};
  std::vector<RecorderState> recorders;
};

TEST_F(SelfRepair, SilentEngineIsReportedRestartedAndTheRepairRecorded) {
  engineUp = false;
  autoRepair(*s);
  EXPECT_EQ(calls.take(), std::vector<std::string>{"restart"});
  Problem p = get("system||go2rtc");
  EXPECT_EQ(p.Title, "Stream engine not answering");
  EXPECT_EQ(p.Detail, "dial tcp 127.0.0.1:1984: connection refused");
  ASSERT_EQ(p.Fixes.size(), 1u);
  EXPECT_EQ(p.Fixes[0].By, "auto");
  EXPECT_EQ(p.Fixes[0].Action, "restarted the stream engine");
  EXPECT_EQ(p.Fixes[0].At, clock.wallMs());
  EXPECT_EQ(activity("repair"),
            std::vector<std::string>{"Self-repair fixed Stream engine not answering: restarted the stream engine"});

  engineUp = true;
  autoRepair(*s);
  EXPECT_TRUE(calls.take().empty());
}

TEST_F(SelfRepair, NearlyFullDiskIsReportedEveryPassAndStartsRetention) {
  struct Case {
    uint64_t free, total;
    bool full;
  } cases[] = {{20, 1000, true}, {29, 1000, true}, {30, 1000, false}, {0, 0, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(app->db().exec("DELETE FROM docs WHERE kind='problem'"));
    disk = {.free = c.free, .total = c.total};
    autoRepair(*s);
    autoRepair(*s);
    Problem p;
    auto found = app->db().GetDoc("problem", "storage||full", p);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.full) << c.free << "/" << c.total;
    EXPECT_EQ(calls.take().size(), c.full ? 2u : 0u) << c.free << "/" << c.total;
    if (!c.full) continue;
    EXPECT_EQ(p.Count, 2);
    EXPECT_EQ(p.Title, "Disk almost full");
    EXPECT_EQ(p.Detail, c.free == 20 ? "2.0% free" : "2.9% free");
    EXPECT_TRUE(p.Fixes.empty());
  }
  // Reported quietly after the first time: one line for each of the two full cases.
  EXPECT_EQ(activity("storage").size(), 2u);
}

TEST_F(SelfRepair, RecorderRetryingForThreeMinutesIsAProblem) {
  const int64_t now = clock.wallMs();
  recorders = {
      {"front", "main", "retrying", "exit status 1", now - 4 * kMin, now - 4 * kMin},  // failing
      {"front", "sub", "retrying", "exit status 1", now - 4 * kMin, 0},                // never wrote
      {"back", "main", "retrying", "exit status 1", now - 2 * kMin, 0},                // too young
      {"back", "sub", "retrying", "x", now - 4 * kMin, now - 2 * kMin},                 // wrote lately
      {"side", "main", "recording", "", now - 9 * kMin, now - 9 * kMin},               // not retrying
  };
  autoRepair(*s);
  std::vector<std::string> keys;
  for (const Problem& p : wv::Problems(app->db())) keys.push_back(p.Key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"recording|front|recorder-main", "recording|front|recorder-sub"}));
  EXPECT_EQ(get("recording|front|recorder-main").Title, "Recording keeps failing");
  EXPECT_EQ(get("recording|front|recorder-main").Detail, "exit status 1");
}

TEST_F(SelfRepair, FreezesReconnectOnceThenWaitFiveMinutes) {
  freeze();
  clock.advance(kMin);
  freeze();
  autoRepair(*s);  // two freezes: not yet
  EXPECT_TRUE(reconnects().empty());
  clock.advance(kMin);
  freeze();
  autoRepair(*s);
  EXPECT_EQ(reconnects(), kFrontReconnect);
  Problem p = get("live|front|freeze");
  ASSERT_EQ(p.Fixes.size(), 1u);
  EXPECT_EQ(p.Fixes[0].Action, "reconnected the camera's streams");
  EXPECT_EQ(p.Fixes[0].Result, "3 freezes in 10 minutes");
  const int64_t repaired = clock.wallMs();

  clock.advance(2 * kMin);
  freeze();
  autoRepair(*s);
  EXPECT_TRUE(reconnects().empty()) << "within 5 minutes of the repair";
  clock.advanceTo(repaired + 5 * kMin);
  autoRepair(*s);
  EXPECT_TRUE(reconnects().empty()) << "exactly 5 minutes";
  clock.advance(1);
  autoRepair(*s);
  EXPECT_EQ(reconnects(), kFrontReconnect);
  EXPECT_EQ(get("live|front|freeze").Fixes.back().Result, "4 freezes in 10 minutes");

  // Old freezes do not count.
  for (int i = 0; i < 3; ++i) freeze("back");
  clock.advance(11 * kMin);
  freeze("back");
  autoRepair(*s);
  EXPECT_TRUE(reconnects().empty());
}

TEST_F(SelfRepair, FailingRecordingReconnectsEveryTenMinutesAndClosesQuietlyAfterThirty) {
  auto report = [&] { problem(*app, "recording", "back", "recorder-main", "Recording keeps failing", "exit 1"); };
  // A camera without a sub link has both names dropped all the same.
  const std::vector<std::string> backReconnect = {"DELETE /api/streams?src=back", "DELETE /api/streams?src=back_sub",
                                                  "forget back", "forget back_sub", "sync"};
  report();
  autoRepair(*s);
  EXPECT_EQ(reconnects(), backReconnect);
  EXPECT_EQ(get("recording|back|recorder-main").Fixes.back().Action, "reconnected the camera");
  const int64_t first = clock.wallMs();
  clock.advance(5 * kMin);
  report();
  autoRepair(*s);
  EXPECT_TRUE(reconnects().empty());
  clock.advanceTo(first + 10 * kMin + 1);
  autoRepair(*s);
  EXPECT_EQ(reconnects(), backReconnect);

  // No more reports: open through 30 quiet minutes, fixed at the first pass after them, silently.
  auto hubPage = app->hub->SubscribeDev(User{.ID = "a", .Role = "admin"}, "");
  const int64_t last = get("recording|back|recorder-main").Last;
  const auto linesBefore = activity("recording").size();
  clock.advanceTo(last + 30 * kMin);
  autoRepair(*s);
  EXPECT_EQ(get("recording|back|recorder-main").Status, "open");
  clock.advance(1 * kMin);
  autoRepair(*s);
  EXPECT_EQ(get("recording|back|recorder-main").Status, "fixed");
  EXPECT_EQ(activity("recording").size(), linesBefore);
  EXPECT_FALSE(hubPage->queue.tryPop());
  calls.take();
  autoRepair(*s);  // a fixed problem is not repaired
  EXPECT_TRUE(reconnects().empty());

  // A later report opens it again, logged and sent live.
  report();
  EXPECT_EQ(get("recording|back|recorder-main").Status, "open");
  EXPECT_EQ(activity("recording").size(), linesBefore + 1);
  EXPECT_TRUE(hubPage->queue.tryPop());
}

// The loop, on a wait that moves the clock a minute: passes unless turned off, the doctor at most every
// aiMinutes while wanted and an AI account is there.
TEST_F(SelfRepair, LoopRunsPassesAndStartsTheDoctorOnItsSchedule) {
  struct Case {
    std::string settings;
    bool aiReady;
    int passes;
    int restarts, doctors;
  } cases[] = {
      {R"({"repair":{"off":false,"ai":false}})", true, 3, 3, 0},
      {R"({"repair":{"off":true,"ai":false}})", true, 3, 0, 0},
      // 30 minutes when 0: started at the first pass, again at the 32nd (31 minutes on).
      {R"({"repair":{"off":true,"ai":true,"aiMinutes":0}})", true, 40, 0, 2},
      {R"({"repair":{"off":true,"ai":true,"aiMinutes":5}})", true, 13, 0, 3},
      {R"({"repair":{"off":false,"ai":true}})", false, 3, 3, 0},
  };
  engineUp = false;
  for (const auto& c : cases) {
    ASSERT_TRUE(editSettings(*app, c.settings));
    aiReady = c.aiReady;
    int waits = 0;
    s->sleep = [&](const Ctx&, Duration d) {
      EXPECT_EQ(d, std::chrono::seconds(60));
      clock.advance(kMin);
      return waits++ < c.passes;
    };
    repairLoop(*s, Ctx());
    int restarts = 0, doctors = 0;
    for (const auto& call : calls.take()) {
      restarts += call == "restart";
      doctors += call == "doctor";
    }
    EXPECT_EQ(restarts, c.restarts) << c.settings;
    EXPECT_EQ(doctors, c.doctors) << c.settings;
  }
}

TEST_F(SelfRepair, ACameraThatIsGoneIsNotReconnectedNorTheRepairRecorded) {
  problem(*app, "recording", "attic", "recorder-main", "Recording keeps failing", "exit 1");
  for (int i = 0; i < 3; ++i) freeze("attic");
  autoRepair(*s);
  EXPECT_TRUE(reconnects().empty());
  EXPECT_TRUE(get("recording|attic|recorder-main").Fixes.empty());
  EXPECT_TRUE(get("live|attic|freeze").Fixes.empty());
  EXPECT_TRUE(activity("repair").empty());
}

// A run that still waits for the AI is not joined by a second one, however long it takes.
TEST_F(SelfRepair, TheDoctorIsNotStartedWhileARunIsUnderWay) {
  ASSERT_TRUE(editSettings(*app, R"({"repair":{"off":true,"ai":true,"aiMinutes":5}})"));
  holdDoctor = true;
  int waits = 0;
  s->sleep = [&](const Ctx&, Duration) {
    clock.advance(kMin);
    if (waits == 8) {  // the first run ends after 8 minutes
      EXPECT_EQ(held.size(), 1u);
      if (!held.empty()) held[0](Ctx());
    }
    return waits++ < 13;
  };
  repairLoop(*s, Ctx());
  int doctors = 0;
  for (const auto& call : calls.take()) doctors += call == "doctor";
  // Started at the first pass; once aiMinutes passed it is still running, so none starts; the first
  // pass after it ended starts the next.
  EXPECT_EQ(doctors, 2);
}

TEST_F(SelfRepair, OffRepairsAndClosesNothingButReportsArrive) {
  ASSERT_TRUE(editSettings(*app, R"({"repair":{"off":true}})"));
  for (int i = 0; i < 3; ++i) freeze();
  clock.advance(31 * kMin);
  int waits = 0;
  s->sleep = [&](const Ctx&, Duration) { return waits++ < 2; };
  repairLoop(*s, Ctx());
  EXPECT_TRUE(reconnects().empty());
  Problem p = get("live|front|freeze");
  EXPECT_EQ(p.Status, "open");
  EXPECT_TRUE(p.Fixes.empty());
  freeze();
  EXPECT_EQ(get("live|front|freeze").Count, 4);
}

}  // namespace
}  // namespace wv
