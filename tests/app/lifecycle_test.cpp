// Run's order of start and stop, with recording fakes in place of the managers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "loopback.h"
#include "store/db.h"
#include "testkit.h"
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

// A stream engine whose start lasts until the test lets it end, as a slow engine's pings do.
struct SlowStreams : StreamManager {
  explicit SlowStreams(CallLog& log) : log(log) {}
  Status Start(const Ctx& ctx) override {
    log.add("streams.Start");
    std::unique_lock lock(mu);
    ctx.waitUntil(cv, lock, [&] { return go; });
    return fail("no engine here");
  }
  void Sync(const std::vector<Camera>&) override { log.add("streams.Sync"); }
  void Stop() override { log.add("streams.Stop"); }
  void letGo() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  CallLog& log;
  std::mutex mu;
  std::condition_variable_any cv;
  bool go = false;
};

// The status line of one GET on the server, "" when nobody answers.
std::string statusLine(int port, const std::string& path) {
  int fd = dialLoopback(port);
  if (fd < 0) return "";
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

using LifecycleStart = AppFixture;

TEST_F(LifecycleStart, TheServerAnswersWhileTheCamerasComeUpAndTheirRecordersStart) {
  // A camera recorded by the real recorder manager, whose ffmpeg notes that it ran and then waits.
  cfg.Port = freeLoopbackPort();
  cfg.FFmpeg = dir + "/ffmpeg";
  {
    std::ofstream f(cfg.FFmpeg);
    f << "#!/bin/sh\necho ran > '" << dir << "/recorded'\nexec sleep 600\n";
  }
  ::chmod(cfg.FFmpeg.c_str(), 0755);
  open();
  Camera cam;
  cam.ID = cam.Name = "porch";
  cam.Enabled = true;
  cam.MainURL = "rtsp://cam.invalid/main";
  cam.Record.Mode = "continuous";
  cam.Detect.Source = "camera";  // only the recorder runs ffmpeg
  ASSERT_TRUE(app->SaveCamera(cam));
  CallLog log;
  auto streams = std::make_unique<SlowStreams>(log);
  SlowStreams& engine = *streams;
  app->streams = std::move(streams);

  Ctx ctx = withCancel(Ctx());
  std::jthread run([&] { (void)app->Run(ctx); });
  // The engine's start has not ended, and nothing after it has begun: the server answers anyway.
  ASSERT_TRUE(eventually([&] { return log.has("streams.Start"); }));
  EXPECT_TRUE(eventually([&] { return statusLine(cfg.Port, "/api/health") == "HTTP/1.1 200 OK"; }));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"streams.Start"}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/recorded"));

  engine.letGo();
  // Then the cameras come up: the engine gets the streams and the camera's recorder runs its ffmpeg.
  EXPECT_TRUE(eventually([&] { return log.has("streams.Sync"); }));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/recorded"); }, 20s));
  ctx.cancel();
}

}  // namespace
}  // namespace wv
