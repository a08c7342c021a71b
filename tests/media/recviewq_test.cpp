// The playback-copy queue on a real App with a stand-in maker: order, promotion and trimming with the
// overflow line once per busy spell, the waits for load and space on injected readings, the backfill;
// and the folder work (ready, dropping days for space, the size estimate) on laid-out folders.
#include "media/recviewq.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/camera.h"
#include "fake_time.h"
#include "media/recview.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace wv {
namespace {

class ViewQueue : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ViewEnv& env = viewQ(*app).env;
    env.loadAvg = [this]() -> std::optional<double> {
      ++readings;
      return load.load();
    };
    env.cpus = 2;
    env.disk = [this](const std::string&) {
      ++readings;
      return DiskSpace{freeBytes.load(), 1000};
    };
    env.recheck = 2ms;
    env.backfillDelay = 0s;
    env.backfillStep = 2ms;
    env.make = [this](MediaServices&, const Ctx& ctx, viewJob& job) -> Status {
      std::unique_lock lock(mu);
      started.push_back(job.key);
      cv.notify_all();
      ctx.waitUntil(cv, lock, [&] { return open || held.count(job.key) == 0; });
      made.push_back(job.key);
      return {};
    };
    ASSERT_TRUE(editSettings(*app, R"({"storage":{"minFreePercent":5}})"));
  }

  static recSeg seg(int64_t id) { return recSeg{id, "front", "main", 1000 * id, 1000 * id + 60'000, "/x"}; }

  // Holds the maker at a job until let go.
  void hold(const std::string& key) {
    std::lock_guard lock(mu);
    held.insert(key);
  }
  void letGo() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool hasStarted(const std::string& key) {
    std::lock_guard lock(mu);
    return std::find(started.begin(), started.end(), key) != started.end();
  }
  std::vector<std::string> madeNow() {
    std::lock_guard lock(mu);
    return made;
  }

  std::atomic<double> load{0.5};
  std::atomic<uint64_t> freeBytes{500};
  std::atomic<int> readings{0};
  std::mutex mu;
  std::condition_variable_any cv;
  std::set<std::string> held;
  bool open = false;
  std::vector<std::string> started, made;
};

TEST_F(ViewQueue, OrderPromotionAndTrimming) {
  LogCapture logs;
  const std::string overflow =
      "playback copies: more than 10 waiting, skipping the oldest (they are made when watched)";
  // The worker is held at the first job; everything else waits in the list.
  hold("1-fast");
  auto first = queueView(*app, seg(1), "fast", false);
  ASSERT_TRUE(eventually([&] { return hasStarted("1-fast"); }));
  EXPECT_TRUE(viewQueueIdle(*app));  // a job being made does not count

  std::vector<std::shared_ptr<viewJob>> jobs;
  for (int i = 2; i <= 13; ++i) jobs.push_back(queueView(*app, seg(i), "fast", false));
  EXPECT_FALSE(viewQueueIdle(*app));
  // 12 ordinary jobs: the two oldest are skipped, said once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(jobs[i]->done());
    EXPECT_EQ(jobs[i]->err(), "copy skipped: too many waiting");
  }
  EXPECT_FALSE(jobs[2]->done());
  EXPECT_EQ(logs.count(overflow), 1u);

  // An ordinary job asked for urgently moves to the front; two urgent ones: the later first. A job
  // being made stays where it is.
  EXPECT_EQ(queueView(*app, seg(8), "fast", true), jobs[6]);
  queueView(*app, seg(20), "hd", true);
  queueView(*app, seg(21), "fast", true);
  EXPECT_EQ(queueView(*app, seg(1), "fast", true), first);
  auto keys = viewQ(*app).waitingKeys();
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"21-fast", "20-hd", "8-fast"}));
  // Urgent jobs nobody waits for count against the limit too: the oldest unwatched go.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.back(), "13-fast");
  EXPECT_EQ(logs.count(overflow), 1u);
  // Asked for again (a look-ahead that a viewer now waits for), an urgent job moves to the front too.
  queueView(*app, seg(20), "hd", true);
  EXPECT_EQ(viewQ(*app).waitingKeys().front(), "20-hd");

  // A viewer's job is never dropped, however many pile up behind it.
  auto watched = queueView(*app, seg(30), "fast", true);
  std::atomic<bool> waited{false};
  std::jthread viewer([&] { waited = watched->wait(Ctx()); });
  ASSERT_TRUE(eventually([&] { return watched->waitCount() == 1; }));
  for (int i = 40; i < 60; ++i) queueView(*app, seg(i), "fast", false);
  EXPECT_FALSE(watched->done());
  EXPECT_EQ(viewQ(*app).waitingKeys().front(), "30-fast");
  EXPECT_EQ(viewQ(*app).waitingKeys().size(), 11u);

  letGo();
  viewer.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(eventually([&] { return viewQueueIdle(*app) && madeNow().size() == 12; }));
  const auto made12 = madeNow();
  ASSERT_GE(made12.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(made12.begin(), made12.begin() + 2),
            (std::vector<std::string>{"1-fast", "30-fast"}));

  // The queue ran empty: the next overflow is said again.
  {
    std::lock_guard lock(mu);
    open = false;
    held = {"70-fast"};
  }
  queueView(*app, seg(70), "fast", false);
  ASSERT_TRUE(eventually([&] { return hasStarted("70-fast"); }));
  for (int i = 71; i <= 81; ++i) queueView(*app, seg(i), "fast", false);
  EXPECT_EQ(logs.count(overflow), 2u);
  letGo();
  EXPECT_TRUE(eventually([&] { return viewQueueIdle(*app); }));
}

TEST_F(ViewQueue, OrdinaryCopiesWaitForLoadAndSpaceUrgentOnesDoNot) {
  // Load 4.5 on 2 processors: busy.
  load = 4.5;
  auto ordinary = queueView(*app, seg(1), "fast", false);
  int seen = readings;
  ASSERT_TRUE(eventually([&] { return readings > seen + 5; }));
  EXPECT_TRUE(madeNow().empty());
  auto urgent = queueView(*app, seg(2), "fast", true);
  ASSERT_TRUE(urgent->wait(Ctx()));
  EXPECT_EQ(madeNow(), std::vector<std::string>{"2-fast"});

  // Quiet again, but 5.5 per cent free with a floor of 5: still waiting (one point above the floor).
  load = 4.0;
  freeBytes = 55;
  seen = readings;
  ASSERT_TRUE(eventually([&] { return readings > seen + 5; }));
  EXPECT_FALSE(ordinary->done());
  freeBytes = 60;
  ASSERT_TRUE(ordinary->wait(Ctx()));
  EXPECT_EQ(ordinary->err(), "");
  EXPECT_EQ(madeNow(), (std::vector<std::string>{"2-fast", "1-fast"}));
}

TEST_F(ViewQueue, BackfillMakesTheMissingCopiesOfTheLastDayOneAtATime) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"vaapi"}})"));
  Camera c;
  c.ID = c.Name = "front";
  c.MainURL = "rtsp://127.0.0.1:1/front";
  c.Features.Codec = "hevc";
  ASSERT_TRUE(app->SaveCamera(c));
  const int64_t now = nowMs();
  std::vector<int64_t> ids;
  for (int64_t start : {now - 2 * kDay, now - 3 * kHour, now - 2 * kHour, now - kHour}) {
    auto r = app->db().execResult("INSERT INTO recordings(camera,stream,start,end,path,size) VALUES('front','main',?,?,'/x',1)",
                                  start, start + kMin);
    ASSERT_TRUE(r);
    ids.push_back(r->lastInsertId);
  }
  // The newest already has its copy.
  const std::string have = recViewPath(*app, "front", now - kHour, ids[3], "fast");
  fs::create_directories(fs::path(have).parent_path());
  std::ofstream(have) << "copy";

  LogCapture logs;
  hold(fmt::format("{}-fast", ids[2]));
  std::jthread run([&] { backfillViews(*app, Ctx()); });
  ASSERT_TRUE(eventually([&] { return hasStarted(fmt::format("{}-fast", ids[2])); }));
  EXPECT_TRUE(viewQueueIdle(*app));  // one job at a time
  backfillViews(*app, Ctx());        // a second run returns at once
  letGo();
  run.join();
  EXPECT_EQ(madeNow(), (std::vector<std::string>{fmt::format("{}-fast", ids[2]), fmt::format("{}-fast", ids[1])}));
  EXPECT_EQ(logs.count("playback copies: made 2 for the last 24 hours in "), 1u);
}

TEST_F(ViewQueue, ReadyCountsOnlyFastCopiesWithContent) {
  const int64_t start = nowMs();
  const std::string day = app->mediaPath() + "/views/front/" + dayFolder(localTime(start));
  fs::create_directories(day);
  std::ofstream(day + "/1-fast.mp4") << "copy";
  std::ofstream(day + "/2-fast.mp4");  // empty
  std::ofstream(day + "/3-hd.mp4") << "copy";
  std::ofstream(day + "/4-fast.mp4.part.mp4") << "half";
  viewReadyIn in = viewReadyLookup(*app, "front");
  EXPECT_TRUE(in.ready(1, start));
  EXPECT_FALSE(in.ready(2, start));
  EXPECT_FALSE(in.ready(3, start));
  EXPECT_FALSE(in.ready(4, start));
  EXPECT_FALSE(in.ready(1, start - 3 * kDay));  // another day, no folder
  std::ofstream(day + "/5-fast.mp4") << "copy";
  EXPECT_FALSE(in.ready(5, start));  // each day is read once per lookup
  EXPECT_TRUE(viewReadyLookup(*app, "front").ready(5, start));
  EXPECT_FALSE(viewReadyLookup(*app, "back").ready(1, start));
}

TEST_F(ViewQueue, DropsWholeDaysOldestFirstUntilThereIsRoom) {
  const std::string views = app->mediaPath() + "/views";
  for (std::string d : {"front/2026-12-01", "front/2026-12-03", "back/2026-12-02", "back/2026-12-04"}) {
    fs::create_directories(views + "/" + d);
    std::ofstream(views + "/" + d + "/1-fast.mp4") << "copy";
  }
  auto dirs = viewDayDirs(*app);
  EXPECT_EQ(dirs, (std::vector<std::string>{views + "/front/2026-12-01", views + "/back/2026-12-02",
                                            views + "/front/2026-12-03", views + "/back/2026-12-04"}));

  LogCapture logs;
  freeBytes = 200;  // 20 per cent: enough
  EXPECT_EQ(dropViewsForSpace(*app, 10), 0);
  EXPECT_TRUE(logs.lines().empty());

  // Each deleted day frees 40 bytes of the 1000: three days reach 10 per cent.
  viewQ(*app).env.disk = [&](const std::string&) {
    uint64_t gone = 0;
    for (const auto& d : dirs) gone += fs::exists(d) ? 0 : 1;
    return DiskSpace{40 * gone, 1000};
  };
  EXPECT_EQ(dropViewsForSpace(*app, 10), 3);
  EXPECT_FALSE(fs::exists(views + "/back/2026-12-02"));
  EXPECT_FALSE(fs::exists(views + "/front"));  // its days all went
  EXPECT_TRUE(fs::exists(views + "/back/2026-12-04/1-fast.mp4"));
  EXPECT_TRUE(logs.has("storage: disk nearly full, deleted 3 day(s) of playback copies first"));

  // The folder a copy is being made in stays, however full the disk.
  fs::create_directories(views + "/side/2026-11-30");
  std::ofstream(views + "/side/2026-11-30/9-fast.mp4.part.mp4") << "half";
  viewQ(*app).making = "views/side/2026-11-30";
  viewQ(*app).env.disk = [](const std::string&) { return DiskSpace{0, 1000}; };
  EXPECT_EQ(dropViewsForSpace(*app, 10), 1);
  EXPECT_FALSE(fs::exists(views + "/back"));
  EXPECT_TRUE(fs::exists(views + "/side/2026-11-30/9-fast.mp4.part.mp4"));
  viewQ(*app).making.clear();
}

TEST_F(ViewQueue, BytesPerDayFromTheNewestDayWithFiveCopies) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"vaapi"},"storage":{"segmentSec":30}})"));
  Camera c;
  c.ID = c.Name = "front";
  c.Enabled = true;
  c.MainURL = "rtsp://127.0.0.1:1/front";
  c.Record.Mode = "continuous";
  c.Features.Codec = "hevc";
  ASSERT_TRUE(app->SaveCamera(c));
  Camera cam = *app->Camera("front");
  EXPECT_EQ(viewBytesPerDay(*app, cam), 14'400'000'000);  // no copies yet

  const std::string views = app->mediaPath() + "/views/front";
  auto lay = [&](const std::string& day, int n, int size) {
    fs::create_directories(views + "/" + day);
    for (int i = 0; i < n; ++i) std::ofstream(views + "/" + day + fmt::format("/{}{}-fast.mp4", day, i)) << std::string(size, 'x');
  };
  lay("2026-12-15", 3, 100);
  lay("2026-12-14", 6, 200);
  std::ofstream(views + "/2026-12-14/9-hd.mp4") << std::string(5000, 'x');  // hd copies do not count
  std::ofstream(views + "/2026-12-14/8-fast.mp4");                           // nor empty ones
  // 200 bytes a copy, two copies a minute, all day.
  EXPECT_EQ(viewBytesPerDay(*app, cam), 200 * 2 * 1440);

  Camera events = cam;
  events.Record.Mode = "events";
  EXPECT_EQ(viewBytesPerDay(*app, events), 0);
  Camera h264 = cam;
  h264.Features.Codec = "h264";
  EXPECT_EQ(viewBytesPerDay(*app, h264), 0);
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
  EXPECT_EQ(viewBytesPerDay(*app, cam), 0);
}

TEST_F(ViewQueue, FailureMemoryLastsTenMinutes) {
  FakeTime clock;
  viewQ(*app).env.time = &clock;
  viewQueue& q = viewQ(*app);
  q.noteFailure("1-fast");
  EXPECT_TRUE(q.failedRecently("1-fast"));
  EXPECT_FALSE(q.failedRecently("1-hd"));
  clock.jumpWall(-kHour);  // the memory is steady time
  clock.advance(10 * 60'000 - 1);
  EXPECT_TRUE(q.failedRecently("1-fast"));
  clock.advance(1);
  EXPECT_FALSE(q.failedRecently("1-fast"));
  q.noteFailure("1-fast");
  q.forgetFailure("1-fast");
  EXPECT_FALSE(q.failedRecently("1-fast"));
}

}  // namespace
}  // namespace wv
