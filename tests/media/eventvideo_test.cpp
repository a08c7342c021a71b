// Event videos on recorded footage made at test time: names and windows, the segment list, the load
// rule, rendering (the window's seek and length, the sub-stream fallback, one render for two callers,
// a cancelled render leaving nothing), the ahead-of-time tasks and the 14-day prune.
#include "media/eventvideo.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_time.h"
#include "ffprobe.h"
#include "footagekit.h"
#include "media/media.h"
#include "settings_edit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

using footage::Args;

// 2023-11-14 22:13:20 UTC; the tests' events happen around it.
constexpr int64_t kVideoT = 1'700'000'000'000;

class EventVideo : public footage::FootageApp {
 protected:
  std::string finalPath(const Event& ev, const std::string& q) { return app->mediaPath() + "/" + viewRel(*app, ev, q); }
  // The value after flag in a run's arguments.
  static std::string after(const Args& a, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag) return a[i + 1];
    return {};
  }
  std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(EventVideo, NamesAndWindows) {
  Event ev;
  ev.ID = 42;
  ev.Camera = "yard";
  ev.Start = kVideoT;
  ev.End = kVideoT + 20'000;
  const std::string day = localStamp(kVideoT).day;
  EXPECT_EQ(viewRel(*app, ev, "fast"), "events/yard/" + day + "/42.mp4");
  EXPECT_EQ(viewRel(*app, ev, "hd"), "events/yard/" + day + "/42-hd.mp4");
  EXPECT_EQ(viewRel(*app, ev, "weird"), "events/yard/" + day + "/42.mp4");
  ev.Camera = "..";
  EXPECT_EQ(viewRel(*app, ev, "fast"), "");

  Camera flat = *app->Camera("yard");
  flat.ID = "flat";
  flat.Record.PreSec = 1;
  flat.Record.PostSec = 2;
  ASSERT_TRUE(app->SaveCamera(flat));
  FakeTime at{kVideoT + 60'000};
  app->eventMedia->time = &at;
  struct Case {
    const char* camera;
    int64_t end;
    std::pair<int64_t, int64_t> want;
  } cases[] = {
      {"yard", kVideoT + 20'000, {kVideoT - 5'000, kVideoT + 30'000}},  // the camera's 5 and 10 seconds: 35 s in all
      {"gone", kVideoT + 20'000, {kVideoT - 5'000, kVideoT + 30'000}},  // an unknown camera: 5 and 10 as well
      {"flat", kVideoT + 20'000, {kVideoT - 1'000, kVideoT + 22'000}},  // the camera's own margins
      {"yard", 0, {kVideoT - 5'000, kVideoT + 70'000}},            // open: the present is its end
  };
  for (const Case& c : cases) {
    ev.Camera = c.camera;
    ev.End = c.end;
    EXPECT_EQ(eventWindow(*app, ev), c.want) << c.camera << " " << c.end;
  }
}

TEST(EventVideoRules, SegmentListAndLoad) {
  auto list = concatList({"/m/a.mp4", "/m/it's here/b.mp4"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "file '/m/a.mp4'\nfile '/m/it'\\''s here/b.mp4'\n");
  auto broken = concatList({"/m/a.mp4", "/m/two\nlines.mp4"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "a recording's path holds a line break");

  struct Load {
    const char* text;
    long cpus;
    bool busy;
  } loads[] = {{"4.01 3.00 2.00 1/100 999\n", 2, true}, {"4.00 9.00 9.00 1/100 999\n", 2, false},
               {"0.50 0.40 0.30 1/100 999", 1, false},  {"8.5 1 1", 4, true},
               {"", 2, false},                          {"garbage", 2, false}};
  for (const Load& l : loads) EXPECT_EQ(loadIsBusy(l.text, l.cpus), l.busy) << l.text << " on " << l.cpus;
}

TEST_F(EventVideo, CoversTheWindowFromTheRightSegments) {
  // Five 10-second segments in turn red, green, blue, white, red; the event runs from 12 s to 32 s, so
  // its window (5 s before, 10 s after) is 7 s to 42 s: it begins 7 s into the red one.
  const char* colors[] = {"red", "green", "blue", "white", "red"};
  for (int i = 0; i < 5; ++i) addSegment("main", kVideoT + i * 10'000, 10, colors[i]);
  addSegment("sub", kVideoT, 50, "blue");  // never used while the main stream has footage
  const Event ev = addEvent(kVideoT + 12'000, kVideoT + 32'000);
  EXPECT_FALSE(footageCovers(*app, Event{.Camera = "yard", .Start = ev.Start}));  // open: never covered
  EXPECT_TRUE(footageCovers(*app, ev));

  LogCapture log;
  auto st = renderEventVideo(*app, Ctx(), ev, "fast");
  ASSERT_TRUE(st) << st.error().message();
  const std::string out = finalPath(ev, "fast");
  EXPECT_NEAR(footage::probeSeconds(out), 35.0, 0.3);
  EXPECT_EQ(probeVideo(out, "stream=codec_name"), "h264");
  // The boundary between red and green lies 3 s into the video.
  EXPECT_EQ(footage::nameOf(footage::colorAt(out, 2.7)), "red");
  EXPECT_EQ(footage::nameOf(footage::colorAt(out, 3.3)), "green");
  EXPECT_EQ(footage::nameOf(footage::colorAt(out, 34.0)), "red");

  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(after(r[0], "-ss"), "7.00");
  EXPECT_EQ(after(r[0], "-t"), "35.00");
  EXPECT_TRUE(stagedFor(after(r[0], "-i"), out + ".list.txt")) << after(r[0], "-i");
  EXPECT_EQ(after(r[0], "-c:v"), "libx264");
  // Only the video is left: neither the list nor the working file.
  EXPECT_EQ(filesIn(fs::path(out).parent_path()), std::vector<std::string>{fs::path(out).filename().string()});
  EXPECT_EQ(filesIn(app->mediaPath({"events", ".partial"})), std::vector<std::string>{});
  bool logged = false;
  for (const auto& l : log.lines()) logged |= l.starts_with(fmt::format("event {} video ready in ", ev.ID));
  EXPECT_TRUE(logged);

  // Present: nothing to do.
  ASSERT_TRUE(renderEventVideo(*app, Ctx(), ev, "fast"));
  EXPECT_TRUE(runs().empty());
}

TEST_F(EventVideo, SeekLengthFallbackAndErrors) {
  failFFmpeg(true);  // only the arguments matter here
  // Footage begins 3 s after the window: no seek, and the length stays the window's.
  addSegment("main", kVideoT + 8'000, 2, "red");
  const Event late = addEvent(kVideoT + 10'000, kVideoT + 30'000);
  auto st = renderEventVideo(*app, Ctx(), late, "hd");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1 first | Invalid data found when processing input");
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(after(r[0], "-ss"), "0.00");
  EXPECT_EQ(after(r[0], "-t"), "35.00");
  EXPECT_FALSE(fs::exists(finalPath(late, "hd")));
  EXPECT_FALSE(fs::exists(finalPath(late, "hd") + ".part.mp4"));
  EXPECT_FALSE(fs::exists(finalPath(late, "hd") + ".list.txt"));

  // Nothing in the window on either stream.
  const Event none = addEvent(kVideoT + 500'000, kVideoT + 501'000);
  st = renderEventVideo(*app, Ctx(), none, "fast");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no footage for this event yet");
  EXPECT_TRUE(runs().empty());

  // Only the sub stream recorded the window: the video comes from it.
  failFFmpeg(false);
  const std::string sub = addSegment("sub", kVideoT + 1'000'000, 12, "blue");
  const Event subOnly = addEvent(kVideoT + 1'005'000, kVideoT + 1'006'000);
  st = renderEventVideo(*app, Ctx(), subOnly, "fast");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(footage::nameOf(footage::colorAt(finalPath(subOnly, "fast"), 1)), "blue");
  EXPECT_NEAR(footage::probeSeconds(finalPath(subOnly, "fast")), 12.0, 0.3);  // what there is of 16 s
}

TEST_F(EventVideo, TwoCallersRenderOnceAndACancelledRenderLeavesNothing) {
  addSegment("main", kVideoT, 40, "green");
  const Event ev = addEvent(kVideoT + 10'000, kVideoT + 20'000);
  std::atomic<int> ok{0};
  {
    std::jthread a([&] { ok += renderEventVideo(*app, Ctx(), ev, "hd").has_value(); });
    std::jthread b([&] { ok += renderEventVideo(*app, Ctx(), ev, "hd").has_value(); });
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(app->eventMedia->videoLocks.size(), 0u);  // the locks go with their last user

  // The request that asked goes away while the encoder runs.
  const Event other = addEvent(kVideoT + 12'000, kVideoT + 22'000);
  const std::string out = finalPath(other, "fast");
  Ctx ctx = withCancel(Ctx());
  Status st;
  slowFFmpeg(true);
  std::jthread render([&] { st = renderEventVideo(*app, ctx, other, "fast"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(ffmpeg + ".log"); }, 20s));
  ctx.cancel();
  render.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(filesIn(fs::path(out).parent_path()), std::vector<std::string>{fs::path(finalPath(ev, "hd")).filename().string()});
}

TEST_F(EventVideo, NothingAheadOfTimeWithoutAHardwareEncoderOrWithOriginal) {
  addSegment("main", kVideoT, 40, "green");
  const Event ev = addEvent(kVideoT + 10'000, kVideoT + 20'000);
  std::atomic<int> sleeps{0};
  app->eventMedia->sleep = [&](const Ctx&, Duration) {
    ++sleeps;
    return true;
  };
  FakeTime at{kVideoT + 60'000};
  app->eventMedia->time = &at;
  for (const char* setting : {R"({"performance":{"hwaccel":"none","eventVideo":"fast"}})",
                              R"({"performance":{"hwaccel":"vaapi","eventVideo":"original"}})"}) {
    ASSERT_TRUE(editSettings(*app, setting));
    prepareEventVideo(*app, Ctx(), ev.ID);
    EXPECT_EQ(sleeps, 0) << setting;
    backfillEventVideos(*app, Ctx());
    sleeps = 0;
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(finalPath(ev, "fast")));
}

TEST_F(EventVideo, AheadOfTimeWithAHardwareEncoder) {
  // The graphics chip is named but missing here: each render tries it, then falls back to software.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"vaapi","eventVideo":"hd"}})"));
  FakeTime clock{kVideoT + 60'000};
  std::atomic<int> sleeps{0};
  std::atomic<bool> busy{false};
  EventMediaState& st = *app->eventMedia;
  st.time = &clock;
  st.sleep = [&](const Ctx&, Duration d) {
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    ++sleeps;
    return true;
  };
  st.busy = [&] { return busy.load(); };
  addSegment("main", kVideoT, 40, "green");

  // The footage reaches the window's end: made at the first look.
  const Event ready = addEvent(kVideoT + 10'000, kVideoT + 20'000);
  prepareEventVideo(*app, Ctx(), ready.ID);
  EXPECT_EQ(sleeps, 1);
  EXPECT_TRUE(fs::exists(finalPath(ready, "hd")));
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(after(r[0], "-c:v"), "h264_vaapi");
  EXPECT_EQ(after(r[1], "-c:v"), "libx264");

  // A machine busy for the whole 5 minutes: nothing is made ahead of time.
  const Event busyEv = addEvent(kVideoT + 12'000, kVideoT + 22'000);
  busy = true;
  sleeps = 0;
  prepareEventVideo(*app, Ctx(), busyEv.ID);
  EXPECT_EQ(sleeps, 20);
  EXPECT_FALSE(fs::exists(finalPath(busyEv, "hd")));
  busy = false;

  // Footage that never reaches the window's end: made with what there is 20 s before the deadline.
  const Event late = addEvent(kVideoT + 35'000, kVideoT + 36'000);
  sleeps = 0;
  prepareEventVideo(*app, Ctx(), late.ID);
  EXPECT_EQ(sleeps, 19);
  EXPECT_TRUE(fs::exists(finalPath(late, "hd")));
  runs();

  // The backfill makes the one still missing among the last day's closed events.
  sleeps = 0;
  backfillEventVideos(*app, Ctx());
  EXPECT_TRUE(fs::exists(finalPath(busyEv, "hd")));
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(EventVideo, PruneDeletesVideosOlderThan14DaysAtMostEvery6Hours) {
  const int64_t now = nowMs();
  FakeTime clock{now};
  app->eventMedia->time = &clock;
  const std::string root = app->mediaPath({"events"});
  struct File {
    const char* rel;
    int64_t age;
    bool kept;
  } files[] = {
      {"yard/2024-01-01/1.mp4", 15 * kDay, false},
      {"yard/2024-01-01/1-hd.mp4", 15 * kDay, false},
      {"yard/2024-01-01/1.mp4.part.mp4", 15 * kDay, false},
      {"yard/2024-01-01/2.mp4.list.txt", 15 * kDay, false},
      {"yard/2024-01-01/1.jpg", 15 * kDay, true},  // pictures go with their events, not here
      {"yard/2024-01-14/3.mp4", 13 * kDay, true},
      {"porch/4.mp4", 20 * kDay, false},
      // Working files earlier versions left beside pictures and animations: a day is enough.
      {"yard/2024-01-14/6-0a1b2c.part", 2 * kDay, false},
      {"yard/2024-01-14/7.tmp-Xy12Ab.gif", 2 * kDay, false},
      {"yard/2024-01-14/8.tmp-Xy12Ab.gif", 2 * kHour, true},
      // The media store's staging folder is the store's to sweep.
      {".partial/1-ab12-9.mp4", 20 * kDay, true},
  };
  for (const File& f : files) {
    fs::create_directories(fs::path(root + "/" + f.rel).parent_path());
    footage::FootageApp::writeText(root + "/" + f.rel, "x");
    setMtimeMs(root + "/" + f.rel, now - f.age);
  }
  pruneEventVideos(*app);
  for (const File& f : files) EXPECT_EQ(fs::exists(root + "/" + f.rel), f.kept) << f.rel;

  // Within 6 hours of the last prune nothing happens; after them it prunes again.
  footage::FootageApp::writeText(root + "/yard/2024-01-14/5.mp4", "x");
  setMtimeMs(root + "/yard/2024-01-14/5.mp4", now - 20 * kDay);
  clock.advanceTo(now + 5 * kHour);
  pruneEventVideos(*app);
  EXPECT_TRUE(fs::exists(root + "/yard/2024-01-14/5.mp4"));
  clock.advanceTo(now + 6 * kHour + 1);
  pruneEventVideos(*app);
  EXPECT_FALSE(fs::exists(root + "/yard/2024-01-14/5.mp4"));
}

}  // namespace
}  // namespace wv
