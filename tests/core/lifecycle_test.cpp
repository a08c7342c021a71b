// Run's order of start and stop, with recording fakes in place of the managers.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/app.h"
#include "core/db.h"
#include "motion/motion.h"
#include "streams/camev.h"
#include "streams/prebuf.h"
#include "streams/recorder.h"
#include "streams/streams.h"
#include "streams/warm.h"
#include "visits/visits.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

template <class Base>
struct Stopping : Base {
  Stopping(CallLog& log, std::string name) : log(log), name(std::move(name)) {}
  void Sync(const std::vector<Camera>&) override { log.add(name + ".Sync"); }
  void StopAll() override { log.add(name + ".StopAll"); }
  CallLog& log;
  std::string name;
};

struct FakeRecorders : RecorderManager {
  explicit FakeRecorders(CallLog& log) : log(log) {}
  std::vector<orphanSegment> Prepare(const std::vector<Camera>&) override {
    log.add("rec.Prepare");
    return {{"cam", "main", "left.mp4"}};
  }
  void RecoverSegments(const std::vector<orphanSegment>& left) override {
    log.add("rec.Recover " + left.at(0).path);
  }
  void Sync(const std::vector<Camera>&) override { log.add("rec.Sync"); }
  void stopAll(Duration within) override {
    log.add("rec.stopAll " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(within).count()));
  }
  CallLog& log;
};

struct EngineLessStreams : StreamManager {
  explicit EngineLessStreams(CallLog& log) : log(log) {}
  Status Start(const Ctx&) override {
    log.add("streams.Start");
    return fail("no engine here");
  }
  void Sync(const std::vector<Camera>&) override { log.add("streams.Sync"); }
  void Stop() override { log.add("streams.Stop"); }
  CallLog& log;
};

class Lifecycle : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app->streams = std::make_unique<EngineLessStreams>(log);
    app->rec = std::make_unique<FakeRecorders>(log);
    app->motion = std::make_unique<Stopping<MotionManager>>(log, "motion");
    app->camev = std::make_unique<Stopping<CameraEventManager>>(log, "camev");
    app->warm = std::make_unique<Stopping<WarmManager>>(log, "warm");
    app->prebuf = std::make_unique<Stopping<PreBuffer>>(log, "prebuf");
    app->visits = std::make_unique<Stopping<VisitWatcher>>(log, "visits");
  }
  bool waitFor(const std::string& call) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (log.has(call)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  CallLog log;
};

const std::vector<std::string> kStopOrder = {"motion.StopAll", "camev.StopAll", "warm.StopAll", "prebuf.StopAll",
                                             "visits.StopAll", "rec.stopAll 8",  "streams.Stop"};

TEST_F(Lifecycle, StartsAndStopsInOrder) {
  Ctx ctx = withCancel(Ctx());
  Status result;
  std::jthread run([&] { result = app->Run(ctx); });
  ASSERT_TRUE(waitFor("rec.Recover left.mp4"));  // the first background task got the left segments
  auto start = log.from("streams.Start");
  ASSERT_GE(start.size(), 4u);
  EXPECT_EQ(start[1], "rec.Prepare");
  EXPECT_EQ(start[2], "streams.Sync");  // reconcile runs after Prepare
  // The failed stream engine is shown to the owner and start-up went on.
  auto shown = app->db().queryOne<int64_t>(
      "SELECT COUNT(*) FROM activity WHERE level='error' AND area='streams' AND "
      "msg='Stream engine (go2rtc) could not start: no engine here'");
  EXPECT_EQ(**shown, 1);

  ctx.cancel();
  run.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(log.from("motion.StopAll"), kStopOrder);
  EXPECT_EQ(app->tasks().running(), 0u);  // every background task ended before the database closed
  EXPECT_FALSE(app->db().exec("SELECT 1"));  // and it is closed
}

TEST_F(Lifecycle, AStopRequestStopsTheSameWay) {
  Status result;
  std::jthread run([&] { result = app->Run(Ctx()); });
  ASSERT_TRUE(waitFor("rec.Recover left.mp4"));
  EXPECT_TRUE(app->stopReq.tryPush("update"));
  run.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(log.from("motion.StopAll"), kStopOrder);
}

}  // namespace
}  // namespace wv
