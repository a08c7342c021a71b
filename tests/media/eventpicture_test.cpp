// Event pictures from recordings made at test time, through Debian's ffmpeg behind an argument-recording
// wrapper: the sources in order and their arguments, the missing footage, storing (never twice, never
// for a deleted event), the on-demand rules with an injected clock, the retry and the backfill with
// injected waits; and the live retry against the stand-in streaming engine.
#include "media/eventpicture.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/hub.h"
#include "fake_time.h"
#include "footagekit.h"
#include "media/eventvideo.h"
#include "settings_edit.h"
#include "snapkit.h"
#include "streams/engine_e2e_fixture.h"
#include "app/wire_events.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

using footage::Args;

constexpr int64_t kT = 1'700'000'000'000;

Args picArgs(const Args& pre, const std::string& ss, const std::string& input, int width) {
  Args a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2"};
  a.insert(a.end(), pre.begin(), pre.end());
  a.insert(a.end(), {"-ss", ss, "-i", input, "-an", "-frames:v", "1"});
  if (width > 0) a.insert(a.end(), {"-vf", "scale=w='min(" + std::to_string(width) + ",iw)':h=-2"});
  a.insert(a.end(), {"-pix_fmt", "yuvj420p", "-q:v", "4", "-f", "image2", "-c:v", "mjpeg", "pipe:1"});
  return a;
}

class EventPicture : public footage::FootageApp {
 protected:
  void SetUp() override {
    FootageApp::SetUp();
    st = app->eventMedia.get();
    st->time = &clock;
    st->sleep = [this](const Ctx& c, Duration d) {
      if (c.done()) return false;
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      ++sleeps;
      return true;
    };
    st->busy = [this] { return busy.load(); };
    st->onDemandWait = 30s;
    sub = app->hub->SubscribeDev(std::nullopt, "", {});
    User other;
    other.Role = "viewer";
    other.Cameras = {"drive"};
    stranger = app->hub->SubscribeDev(other, "", [](const hubMsg& m) { return m.Type == "event_media"; });
  }

  std::string snapshotOf(int64_t id) {
    return app->db().queryOne<std::string>("SELECT snapshot FROM events WHERE id=?", id)->value_or("");
  }
  // The live messages "event_media" sent so far.
  std::vector<std::string> mediaMessages() {
    std::vector<std::string> out;
    while (auto f = sub->queue.tryPop())
      if (f->bytes && f->bytes->find("event_media") != std::string::npos) out.push_back(*f->bytes);
    return out;
  }
  // Holds the encoder runs at their start until released.
  void hold(bool on) {
    if (on)
      writeText(ffmpeg + ".hold", "1");
    else
      fs::remove(ffmpeg + ".hold");
  }

  EventMediaState* st = nullptr;
  FakeTime clock{kT + 60'000};
  std::atomic<int> sleeps{0};
  std::atomic<bool> busy{false};
  std::shared_ptr<hubSub> sub, stranger;
};

TEST_F(EventPicture, SourcesInOrderThenTheStoredPicture) {
  const Event ev = addEvent(kT + 12'000, kT + 20'000);
  // Its video exists, and a sub-stream segment (preferred) as well as a main one cover its start.
  const std::string video = app->mediaPath() + "/" + viewRel(*app, ev, "fast");
  footage::makeSegment(video, "white", 40);
  addSegment("main", kT, 30, "red");
  const std::string sub = addSegment("sub", kT + 10'000, 30, "blue");

  failFFmpeg(true);
  auto made = eventPicture(*app, Ctx(), ev);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "picture from recording: exit status 1 first | Invalid data found when processing input");
  EXPECT_EQ(runs(), (std::vector<Args>{picArgs({}, "5.00", video, 1280),
                                        picArgs({"-skip_frame", "nokey"}, "2.00", sub, 1280),
                                        picArgs({}, "2.00", sub, 1280)}));
  EXPECT_TRUE(snapshotOf(ev.ID).empty());

  failFFmpeg(false);
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"snapWidth":0}})"));
  made = eventPicture(*app, Ctx(), ev);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, eventPictureRel(ev));
  EXPECT_EQ(*made, "events/yard/" + localStamp(ev.Start).day + "/" + std::to_string(ev.ID) + ".jpg");
  EXPECT_EQ(runs(), std::vector<Args>{picArgs({}, "5.00", video, 0)});  // no "-vf" without a width limit
  const RGB pic = readJPEG(readFile(app->mediaPath() + "/" + *made));
  EXPECT_EQ(pic.width, 320);
  EXPECT_TRUE(pic.brightAt(0.5, 0.5) && !pic.blackAt(0.5, 0.5));  // white, from the video
  EXPECT_EQ(snapshotOf(ev.ID), *made);
  auto msgs = mediaMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("{\"id\":" + std::to_string(ev.ID) + ",\"snapshot\":\"" + *made + "\"}"), std::string::npos)
      << msgs[0];
  EXPECT_EQ(stranger->queue.size(), 0u);  // a viewer of another camera is not told
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(app->mediaPath() + "/" + *made).parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);  // the picture and the video

  // A second maker finds the picture: no run, the same path.
  made = eventPicture(*app, Ctx(), ev);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, eventPictureRel(ev));
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(storeEventPicture(*app, ev.ID, *made, "JPEG"));
}

TEST_F(EventPicture, FootageThatStartsLateOrNotAtAll) {
  failFFmpeg(true);
  // The first segment begins 2 s after the start: offset 0.
  const std::string seg = addSegment("main", kT + 2'000, 5, "red");
  const Event near = addEvent(kT, kT + 1'000);
  EXPECT_TRUE(pictureSourceReady(*app, near));
  (void)eventPicture(*app, Ctx(), near);
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], picArgs({}, "0.00", seg, 1280));

  // One beginning 31 s after the start is too late.
  const Event far = addEvent(kT - 29'000, kT - 28'000);
  EXPECT_FALSE(pictureSourceReady(*app, far));
  auto made = eventPicture(*app, Ctx(), far);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "no footage for this event yet");
  EXPECT_TRUE(runs().empty());
}

TEST_F(EventPicture, ADeletedEventKeepsNoPictureAndSendsNothing) {
  const Event ev = addEvent(kT, kT + 1'000);
  const std::string rel = eventPictureRel(ev);
  ASSERT_TRUE(app->db().exec("DELETE FROM events WHERE id=?", ev.ID));
  // Deleted while its picture was being made, by a maker holding its lock.
  EXPECT_FALSE(storeEventPictureLocked(*app, ev.ID, rel, greyJPEG(64, 36)));
  EXPECT_FALSE(storeEventPicture(*app, ev.ID, rel, greyJPEG(64, 36)));
  const fs::path folder = fs::path(app->mediaPath() + "/" + rel).parent_path();
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  EXPECT_TRUE(mediaMessages().empty());
  EXPECT_EQ(st->pictureLocks.size(), 0u);
}

TEST_F(EventPicture, OnDemandRules) {
  addSegment("main", kT, 60, "red");
  const Event ev = addEvent(kT, kT + 5'000);

  // 5 seconds after its start: too soon; a busy machine: not now. Nothing is queued.
  clock.jumpWall(kT + 5'000 - clock.wallMs());  // an event's age is wall time
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), ev), "");
  clock.advanceTo(kT + 7'999);
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), ev), "");
  clock.advanceTo(kT + 60'000);
  busy = true;
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), ev), "");
  busy = false;
  EXPECT_TRUE(runs().empty());

  // While the worker is busy with another event, the queue fills: 200 places, then an answer at once
  // and nothing queued. (These callers give up waiting at once.)
  hold(true);
  const Event blocker = addEvent(kT + 1'000, kT + 2'000);
  EXPECT_EQ(pictureOnDemand(*app, withTimeout(Ctx(), 1ms), blocker), "");
  ASSERT_TRUE(eventually([&] { return fs::exists(ffmpeg + ".log"); }, 60s));  // the worker has taken it
  for (int i = 0; i < 200; ++i) {
    Event other = ev;
    other.ID = 10'000 + i;
    EXPECT_EQ(pictureOnDemand(*app, withTimeout(Ctx(), 1ms), other), "");
  }
  EXPECT_EQ(st->queue.size(), 200u);
  Event extra = ev;
  extra.ID = 20'000;
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), extra), "");
  EXPECT_EQ(st->queue.size(), 200u);
  {
    std::lock_guard lock(st->mu);
    EXPECT_EQ(st->waiters.count(20'000), 0u);
  }
  // Released, the held run fails at once (the 200 others name no event), so draining never waits on an
  // encode that a loaded machine makes slow.
  failFFmpeg(true);
  hold(false);
  ASSERT_TRUE(eventually([&] { return st->queue.size() == 0; }, 60s));
  failFFmpeg(false);

  // Two browsers at once: one queue entry, one run, both woken with the picture.
  std::atomic<int> asked{0};
  st->busy = [&] {
    ++asked;
    return false;
  };
  runs();
  hold(true);
  st->onDemandWait = 240s;  // however long the encode takes on a busy machine, both wait for it
  std::string a, b;
  std::jthread one([&] { a = pictureOnDemand(*app, Ctx(), ev); });
  ASSERT_TRUE(eventually([&] { return fs::exists(ffmpeg + ".log"); }, 60s));  // the worker has it
  EXPECT_EQ(st->queue.size(), 0u);
  std::jthread two([&] { b = pictureOnDemand(*app, Ctx(), ev); });
  ASSERT_TRUE(eventually([&] { return asked >= 3; }));  // the first, the worker, the second
  EXPECT_EQ(st->queue.size(), 0u);                      // the second did not queue it again
  hold(false);
  one.join();
  two.join();
  EXPECT_EQ(a, eventPictureRel(ev));
  EXPECT_EQ(b, eventPictureRel(ev));
  EXPECT_EQ(runs().size(), 1u);
  ASSERT_TRUE(eventually([&] { return st->queue.size() == 0; }));
}

TEST_F(EventPicture, AFailureBlocksOnDemandFor10Minutes) {
  st->onDemandWait = 30s;
  // No footage yet: the worker does not ask, so the attempt fails and blocks the event.
  const Event ev = addEvent(kT, kT + 5'000);
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), ev), "");
  EXPECT_TRUE(snapshotOf(ev.ID).empty());
  {
    std::lock_guard lock(st->mu);
    ASSERT_EQ(st->failedAt.count(ev.ID), 1u);
  }
  addSegment("main", kT, 60, "red");
  const int64_t failed = clock.wallMs();
  clock.advanceTo(failed + 9 * kMin);
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), ev), "");
  EXPECT_TRUE(runs().empty());
  clock.advanceTo(failed + 11 * kMin);
  EXPECT_EQ(pictureOnDemand(*app, Ctx(), ev), eventPictureRel(ev));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(EventPicture, RetryFromTheFootage) {
  // No engine runs here: both live attempts fail, then the footage is looked at every 10 s.
  const Event ev = addEvent(kT, kT + 5'000);
  const std::string rel = "events/yard/" + localStamp(kT).day + "/" + std::to_string(ev.ID) + ".jpg";
  {
    LogCapture log;
    retryEventPicture(*app, Ctx(), ev.ID, "yard", rel);  // no footage for 6 minutes
    EXPECT_TRUE(log.has(fmt::format("event {}: no picture yet (it is made from the recording when the event is opened)",
                                    ev.ID)));
    EXPECT_TRUE(runs().empty());
  }
  // Footage that does not decode: two failures end it and block the event.
  addRow("main", kT - 1'000, kT + 10'000, dir + "/nothing.mp4");
  {
    LogCapture log;
    retryEventPicture(*app, Ctx(), ev.ID, "yard", rel);
    EXPECT_EQ(runs().size(), 4u);  // two attempts of two runs each
    bool logged = false;
    for (const auto& l : log.lines())
      logged |= l.starts_with(fmt::format("event {}: no picture from its footage: picture from recording: ", ev.ID));
    EXPECT_TRUE(logged);
    std::lock_guard lock(st->mu);
    EXPECT_EQ(st->failedAt.count(ev.ID), 1u);
  }
  // Good footage while the machine is busy at first.
  ASSERT_TRUE(app->db().exec("DELETE FROM recordings"));
  addSegment("main", kT, 30, "red");
  std::atomic<int> looks{0};
  st->busy = [&] { return ++looks <= 3; };  // busy at the first three looks
  retryEventPicture(*app, Ctx(), ev.ID, "yard", rel);
  EXPECT_EQ(snapshotOf(ev.ID), eventPictureRel(ev));
  EXPECT_EQ(looks, 4);
  // An event that got its picture elsewhere ends the retry at its next look.
  sleeps = 0;
  retryEventPicture(*app, Ctx(), ev.ID, "yard", rel);
  EXPECT_EQ(sleeps, 1);
}

TEST_F(EventPicture, BackfillMakesTheMissingPicturesOfTheLastWeek) {
  clock.advanceTo(kT + 3 * kDay);
  addSegment("main", kT, 60, "red");
  const Event a = addEvent(kT + 1'000, kT + 2'000);
  const Event b = addEvent(kT + 20'000, kT + 21'000);
  const Event open = addEvent(kT + 30'000, 0);
  const Event noFootage = addEvent(kT + 2 * kDay, kT + 2 * kDay + 1'000);
  const Event old = addEvent(kT - 5 * kDay, kT - 5 * kDay + 1'000);
  clock.advanceTo(kT + 6 * kDay);  // "old" is now 11 days old
  addRow("main", old.Start - 1'000, old.Start + 9'000, dir + "/old.mp4");
  LogCapture log;
  backfillEventPictures(*app, Ctx());
  EXPECT_EQ(snapshotOf(a.ID), eventPictureRel(a));
  EXPECT_EQ(snapshotOf(b.ID), eventPictureRel(b));
  EXPECT_EQ(snapshotOf(open.ID), "");
  EXPECT_EQ(snapshotOf(noFootage.ID), "");
  EXPECT_EQ(snapshotOf(old.ID), "");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(log.has("added 2 missing event pictures from the recordings"));
}

// ---- The live retry against the stand-in engine ----

class RetryLive : public EngineE2E {};

TEST_F(RetryLive, TheLiveStreamGivesThePicture) {
  ASSERT_TRUE(eventually([] { return w->app->streams->Frame(Ctx(), "front").has_value(); }, 20s));
  w->app->eventMedia->sleep = [](const Ctx& c, Duration) { return !c.done(); };
  Event ev;
  ev.Camera = "front";
  ev.Kind = "motion";
  ev.Label = "motion";
  ev.Start = nowMs();
  const int64_t id = w->app->events->insert(ev).value_or(0);
  ASSERT_GT(id, 0);
  ev.ID = id;
  const std::string rel = eventPictureRel(ev);
  retryEventPicture(*w->app, Ctx(), id, "front", rel);
  EXPECT_EQ(GetEvent(eventServices(*w->app), id)->Snapshot, rel);
  const RGB pic = readJPEG(readFile(w->app->mediaPath() + "/" + rel));
  EXPECT_EQ(pic.width, 160);  // the sub stream's picture
}

}  // namespace
}  // namespace wv
