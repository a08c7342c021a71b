// The alert verification gate and the post-processing of closed events on a real App with the real
// judge; the AI gateway, the learner and the collections' queue are scripted, and the gate's waits run
// on a clock the test moves. One post-processing cuts its animation from a segment ffmpeg records.
#include "motion/postprocess.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "base/process.h"
#include "base/clock.h"
#include "base/files.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/automations.h"
#include "events/events.h"
#include "events/idle_handoffs.h"
#include "fake_time.h"
#include "json_value.h"
#include "media/picture.h"
#include "media/picturekit.h"
#include "motion/learn.h"
#include "store/db.h"
#include "teach_fakes.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

class CountingRules : public AutomationEngine {
 public:
  CallLog fired;
  void Fire(TriggerCtx t) override {
    fired.add(fmt::format("{} {} {}", t.Type, t.Phase, t.Event ? t.Event->SubLabel : "-"));
  }
};

// A clock that only moves when the gate sleeps; each sleep may change the world first.
struct PostClock {
  FakeTime time;
  Duration slept{};
  int sleeps = 0;
  std::function<void(int)> onSleep;  // given the number of the sleep, from 1
  // Counts from nothing again; the time goes on.
  void reset() {
    slept = {};
    sleeps = 0;
    onSleep = {};
  }
  GateClock gate() {
    GateClock c;
    c.time = &time;
    c.sleep = [this](const Ctx&, Duration d) {
      time.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      slept += d;
      ++sleeps;
      if (onSleep) onSleep(sleeps);
      return true;
    };
    return c;
  }
};

class Gate : public AppFixture {
 protected:
  void SetUp() override {
    cfg.FFmpeg = "ffmpeg";  // one animation is cut for real
    AppFixture::SetUp();
    learner = new TeachLearner(motionServices(*app));
    app->learn.reset(learner);
    ai = new EventAI;
    app->ai.reset(ai);
    coll = new KeptCollector;
    app->coll.reset(coll);
    rules = new CountingRules;
    app->automation.reset(rules);
    EventManager::Options o;
    o.handoffs = idleHandoffs();
    app->events = std::make_unique<EventManager>(eventServices(*app), std::move(o));

    Camera c;
    c.ID = "porch";
    c.Name = "Porch";
    c.Enabled = true;
    c.MainURL = "rtsp://127.0.0.1:8554/porch";
    ASSERT_TRUE(app->SaveCamera(c));

    auto pic = encodeJPEG(testpics::filled(64, 36, {200, 60, 40}), 80);
    ASSERT_TRUE(pic);
    std::filesystem::create_directories(app->mediaPath({"events", "porch"}));
    ASSERT_TRUE(writeFileAtomic(app->mediaPath({"events", "porch", "1.jpg"}), *pic));

    User admin;
    admin.Role = "admin";
    sub = app->hub->SubscribeDev(admin, "", [this](const hubMsg& m) {
      if (m.Type == "event") hub.add(m.Data.text);
      return false;
    });
  }
  void TearDown() override {
    app->hub->Unsubscribe(sub);
    app->tasks().stop();
    AppFixture::TearDown();
  }

  void settings(const std::function<void(Settings&)>& change) {
    Settings s = *app->Settings();
    change(s);
    ASSERT_TRUE(app->SaveSettings(s));
  }
  void camera(const std::function<void(Camera&)>& change) {
    Camera c = *app->Camera("porch");
    change(c);
    ASSERT_TRUE(app->SaveCamera(c));
  }

  struct Ev {
    std::string kind = "motion";
    std::string label = "motion";
    std::string snapshot = "events/porch/1.jpg";
    std::string gif;
    std::string verdict;
    std::string data = "{}";
    int64_t start = 0;
  };
  Event add(const Ev& e) {
    const int64_t start = e.start ? e.start : nowMs() - 10'000;
    auto res = app->db().execResult(
        "INSERT INTO events(camera,kind,label,start,end,snapshot,gif,verdict,data) VALUES('porch',?,?,?,?,?,?,?,?)",
        e.kind, e.label, start, start + 5000, e.snapshot, e.gif, e.verdict, e.data);
    EXPECT_TRUE(res) << res.error().message();
    auto ev = GetEvent(eventServices(*app), res ? res->lastInsertId : 0);
    EXPECT_TRUE(ev);
    return ev ? *ev : Event{};
  }
  bool pass(const Event& ev) { return passesVerification(motionServices(*app), Ctx(), *app->Camera("porch"), ev, clock.gate()); }

  TeachLearner* learner = nullptr;
  EventAI* ai = nullptr;
  KeptCollector* coll = nullptr;
  CountingRules* rules = nullptr;
  std::shared_ptr<hubSub> sub;
  CallLog hub;
  PostClock clock;
};

// A learner's guess that hides an event: many examples, nearly all of them false alarms.
MotionGuess junkGuess() {
  MotionGuess g;
  g.Examples = 40;
  g.NReal = 5;
  g.NFalse = 35;
  g.NotReal = 0.95;
  g.Real = 0.05;
  g.Label = "junk:rain";
  return g;
}

TEST_F(Gate, PassesAtOnceWhenNothingWouldCheck) {
  settings([](Settings& s) { s.AI.UseLearned = false; });
  Event doorbell;
  doorbell.ID = 424242;  // no such row: it is never read
  doorbell.Kind = "doorbell";
  EXPECT_TRUE(pass(doorbell));
  Event motion = doorbell;
  motion.Kind = "motion";
  camera([](Camera& c) { c.Detect.Learn.Alerts = "all"; });
  EXPECT_TRUE(pass(motion));
  // AI checks on but no account: still nothing to ask.
  ai->account = false;
  camera([](Camera& c) { c.Detect.AIVerify = true; });
  EXPECT_TRUE(pass(doorbell));
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(ai->asked.load(), 0);
}

TEST_F(Gate, PictureThatNeverComesFailsOpenAfterThirtyReads) {
  settings([](Settings& s) { s.Notifications.Media = "snapshot"; s.Performance.GifCrop = "off"; });
  const Event ev = add({.snapshot = ""});
  EXPECT_TRUE(pass(ev));
  EXPECT_EQ(clock.sleeps, 29);  // between thirty reads
  EXPECT_EQ(clock.slept, 29 * 300ms);
  EXPECT_FALSE(GetEvent(eventServices(*app), ev.ID)->Data.contains("judge"));

  // A picture that arrives on the way ends the wait and the event is judged.
  clock.reset();
  const Event late = add({.snapshot = ""});
  clock.onSleep = [&](int n) {
    if (n == 4) {
      ASSERT_TRUE(app->db().exec("UPDATE events SET snapshot='events/porch/1.jpg' WHERE id=?", late.ID));
    }
  };
  EXPECT_TRUE(pass(late));
  EXPECT_EQ(clock.sleeps, 4);
  EXPECT_TRUE(GetEvent(eventServices(*app), late.ID)->Data.contains("judge"));
}

TEST_F(Gate, WaitsForTheAnimationWithinItsLimit) {
  struct Case {
    std::string media;
    std::string crop;
    int gifSeconds;
    std::string label;
    Duration waited;  // 0: no wait
  };
  const std::vector<Case> cases = {
      {"gif", "off", 0, "motion", 15s},       // 0 means 5, plus 10
      {"gif", "off", 30, "motion", 20s},      // capped at 10, plus 10
      {"gif", "off", -3, "motion", 11s},      // below 0 means 1
      {"snapshot", "", 5, "motion", 15s},     // cropped animations: the judge wants one
      {"snapshot", "", 5, "person", 0s},      // an always-alert label needs none
      {"snapshot", "off", 5, "motion", 0s},   // neither shown nor cropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.media, c.crop, c.gifSeconds, c.label));
    settings([&](Settings& s) {
      s.Notifications.Media = c.media;
      s.Performance.GifCrop = c.crop;
      s.Performance.GifSeconds = c.gifSeconds;
    });
    clock.reset();
    const Event ev = add({.label = c.label});
    EXPECT_TRUE(pass(ev));
    // The wait ends at the first 400 ms step at or past the deadline.
    EXPECT_GE(clock.slept, c.waited);
    EXPECT_LT(clock.slept, c.waited + 400ms);
    EXPECT_TRUE(GetEvent(eventServices(*app), ev.ID)->Data.contains("judge"));  // judged without the animation
  }

  // An animation that appears ends the wait, and the judge gets the newer copy.
  settings([](Settings& s) { s.Notifications.Media = "gif"; });
  clock.reset();
  const Event ev = add({});
  clock.onSleep = [&](int n) {
    if (n == 3) {
      ASSERT_TRUE(app->db().exec("UPDATE events SET gif='events/porch/none.gif' WHERE id=?", ev.ID));
    }
  };
  EXPECT_TRUE(pass(ev));
  EXPECT_EQ(clock.sleeps, 3);
}

TEST_F(Gate, JudgeAndEarlierVerdictsDecide) {
  settings([](Settings& s) { s.Notifications.Media = "snapshot"; s.Performance.GifCrop = "off"; });
  // The real judge hides a sure false alarm: no alert.
  learner->guess = junkGuess();
  const Event junk = add({});
  EXPECT_FALSE(pass(junk));
  EXPECT_EQ(GetEvent(eventServices(*app), junk.ID)->Verdict, "auto-false");
  learner->guess = {};

  // Judged before: the stored verdict decides.
  const std::string judged = R"({"judge":{"guess":"not real","hidden":true}})";
  EXPECT_FALSE(pass(add({.verdict = "auto-false", .data = judged})));
  EXPECT_FALSE(pass(add({.verdict = "false", .data = judged})));
  EXPECT_TRUE(pass(add({.verdict = "real", .data = judged})));
  EXPECT_TRUE(pass(add({.data = judged})));
  EXPECT_EQ(ai->asked.load(), 0);  // motion events never get the AI event check
}

TEST_F(Gate, AIEventCheckForOtherKinds) {
  settings([](Settings& s) { s.AI.UseLearned = false; });
  camera([](Camera& c) { c.Detect.AIVerify = true; });

  // Doorbells and visits pass without asking.
  EXPECT_TRUE(pass(add({.kind = "visit"})));
  EXPECT_TRUE(pass(add({.kind = "doorbell"})));
  EXPECT_EQ(ai->asked.load(), 0);

  // The AI's answer decides and is stored.
  ai->verdict.Real = false;
  ai->verdict.Confidence = 0.5;
  const Event device = add({.kind = "device", .label = "device"});
  EXPECT_FALSE(pass(device));
  EXPECT_EQ(ai->asked.load(), 1);
  Event row = *GetEvent(eventServices(*app), device.ID);
  EXPECT_EQ(row.Verdict, "false");
  EXPECT_EQ(Json::parse(row.Data["ai"].text)["real"], false);
  ai->verdict.Real = true;
  EXPECT_TRUE(pass(add({.kind = "manual", .label = "manual"})));

  // A failed check is logged and lets the alert go.
  ai->fails = true;
  LogCapture logs;
  const Event failed = add({.kind = "device", .label = "device"});
  EXPECT_TRUE(pass(failed));
  EXPECT_TRUE(logs.has("ai verify: the AI service said 500"));
  EXPECT_EQ(GetEvent(eventServices(*app), failed.ID)->Verdict, "");
}

TEST_F(Gate, PostProcessingJudgesChecksAnnouncesAndCollects) {
  settings([](Settings& s) { s.AI.VerifyEvents = true; });
  ASSERT_TRUE(app->db().PutDoc("collection", "cats", json::Raw{R"({"id":"cats","name":"Cats"})"}));
  ai->verdict.Real = true;
  ai->verdict.Confidence = 0.9;
  ai->verdict.Label = "person";

  struct Case {
    Ev ev;
    bool judged;
    bool asked;
  };
  const std::vector<Case> cases = {
      {{.kind = "object", .label = "car"}, true, true},           // judged, and asked: the judge did not ask
      {{.kind = "motion"}, true, false},                          // motion is never asked
      {{.kind = "manual", .label = "manual"}, false, true},       // never judged, asked
      {{.kind = "manual", .verdict = "real"}, false, false},      // a verdict already
      {{.kind = "manual", .data = R"({"ai":{"real":true}})"}, false, false},  // an AI verdict already
      {{.kind = "manual", .snapshot = ""}, false, false},          // no picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ev.kind + " " + c.ev.verdict + " " + c.ev.data + " " + c.ev.snapshot);
    const Event ev = add(c.ev);
    const int asked = ai->asked;
    hub.take();
    postProcess(motionServices(*app), Ctx(), ev.ID);
    const Event row = *GetEvent(eventServices(*app), ev.ID);
    EXPECT_EQ(row.Data.contains("judge"), c.judged);
    EXPECT_EQ(ai->asked - asked, c.asked ? 1 : 0);
    if (c.asked) { EXPECT_EQ(row.Verdict, "real"); }
    // "processed" is the last word on the event, after any update.
    auto msgs = hub.take();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(Json::parse(msgs.back()), Json::parse(fmt::format(R"({{"phase":"processed","id":{}}})", ev.ID)));
    EXPECT_TRUE(coll->jobs.has(fmt::format("collect {}", ev.ID)));
  }

  // Without the setting nothing is asked; without any collection nothing is queued.
  settings([](Settings& s) { s.AI.VerifyEvents = false; });
  ASSERT_TRUE(app->db().DelDoc("collection", "cats"));
  const Event manual = add({.kind = "manual"});
  const int asked = ai->asked;
  postProcess(motionServices(*app), Ctx(), manual.ID);
  EXPECT_EQ(ai->asked, asked);
  EXPECT_FALSE(coll->jobs.has(fmt::format("collect {}", manual.ID)));

  // A gone camera or event stops it silently.
  hub.take();
  postProcess(motionServices(*app), Ctx(), 987654);
  ASSERT_TRUE(app->db().exec("UPDATE events SET camera='gone' WHERE id=?", manual.ID));
  postProcess(motionServices(*app), Ctx(), manual.ID);
  EXPECT_TRUE(hub.take().empty());
}

TEST_F(Gate, PostProcessingCutsTheMissingAnimationFromTheRecording) {
  const std::string seg = dir + "/seg.mp4";
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
               "testsrc=size=320x180:rate=10", "-t", "6", "-pix_fmt", "yuv420p", "-y", seg};
  auto made = runChild(Ctx(), spec);
  ASSERT_TRUE(made && made->ok());
  const int64_t t0 = nowMs() - 60'000;
  ASSERT_TRUE(app->db().exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('porch','main',?,?,?)", t0,
                             t0 + 6000, seg));
  // The event's media are named by its id, as the capture names them.
  const Event ev = add({.kind = "manual", .snapshot = "", .start = t0 + 2000});
  const std::string day = "2026-12-15", jpg = fmt::format("{}.jpg", ev.ID), gifName = fmt::format("{}.gif", ev.ID);
  std::filesystem::create_directories(app->mediaPath({"events", "porch", "2026-12-15"}));
  ASSERT_TRUE(std::filesystem::copy_file(app->mediaPath({"events", "porch", "1.jpg"}),
                                         app->media().dir() + "/events/porch/" + day + "/" + jpg));
  ASSERT_TRUE(app->db().exec("UPDATE events SET snapshot=? WHERE id=?", "events/porch/" + day + "/" + jpg, ev.ID));

  postProcess(motionServices(*app), Ctx(), ev.ID);
  const Event row = *GetEvent(eventServices(*app), ev.ID);
  EXPECT_EQ(row.Gif, "events/porch/" + day + "/" + gifName);
  std::ifstream in(app->media().dir() + "/events/porch/" + day + "/" + gifName, std::ios::binary);
  std::stringstream gif;
  gif << in.rdbuf();
  EXPECT_TRUE(gif.str().starts_with("GIF8")) << gif.str().size();

  // Without footage the cut fails silently and the rest still runs.
  const Event none = add({.kind = "manual", .snapshot = "events/porch/2026-12-15/8.jpg", .start = t0 - 600'000});
  hub.take();
  postProcess(motionServices(*app), Ctx(), none.ID);
  EXPECT_EQ(GetEvent(eventServices(*app), none.ID)->Gif, "");
  EXPECT_FALSE(hub.take().empty());
}

TEST(GifPath, BesideTheSnapshot) {
  EXPECT_EQ(gifPathFor("events/porch/2026-12-15/7.jpg"), "events/porch/2026-12-15/7.gif");
  EXPECT_EQ(gifPathFor("events/porch/7.jpeg"), "events/porch/7.jpeg.gif");
  EXPECT_EQ(gifPathFor("events/porch/7"), "events/porch/7.gif");
}

TEST_F(Gate, AIVerdictMergesIntoDataAndPatchesTheOpenEvent) {
  app->events->Trigger(EventIn{.Camera = "porch", .Kind = "object", .Label = "car", .Score = 0.8, .Source = "server"});
  std::vector<Event> open;
  ASSERT_TRUE(eventually([&] { return (open = app->events->Active()).size() == 1 && open[0].ID > 0; }));
  Event ev = open[0];
  // Another writer stores a key after this copy was read, and the judge had hidden the event.
  ASSERT_TRUE(app->db().exec(
      "UPDATE events SET verdict='auto-false', data=json_set(data,'$.said',json('\"hello\"')) WHERE id=?", ev.ID));
  app->events->patchActive(ev.ID, {{"said", json::Raw{R"("hello")"}}}, "auto-false", false, "");
  hub.take();
  rules->fired.take();

  AIVerdict v;
  v.Real = true;
  v.Label = "car";
  v.Plate = "ab12 cd";
  v.Confidence = 0.8;
  applyAIVerdict(motionServices(*app), ev, aiAnswerOf(v));

  const Event row = *GetEvent(eventServices(*app), ev.ID);
  EXPECT_EQ(row.Data.at("said").text, R"("hello")");
  EXPECT_EQ(Json::parse(row.Data.at("ai").text), Json::parse(json::encode(v)));
  EXPECT_EQ(row.Data.at("plate").text, R"("AB12 CD")");
  EXPECT_EQ(row.Verdict, "real");
  EXPECT_EQ(row.SubLabel, "AB12 CD");
  EXPECT_EQ(ev.Verdict, "real");
  EXPECT_EQ(ev.SubLabel, "AB12 CD");

  // The open event carries it too, so its next save keeps it.
  open = app->events->Active();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Verdict, "real");
  EXPECT_EQ(open[0].SubLabel, "AB12 CD");
  app->events->save(open[0]);
  const Event saved = *GetEvent(eventServices(*app), ev.ID);
  EXPECT_EQ(saved.Verdict, "real");
  EXPECT_TRUE(saved.Data.contains("ai"));
  EXPECT_TRUE(saved.Data.contains("said"));

  EXPECT_TRUE(learner->calls.has(fmt::format("sample {} car ai", ev.ID)));
  EXPECT_EQ(rules->fired.take(), std::vector<std::string>{"event update AB12 CD"});
  auto msgs = hub.take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Json::parse(msgs[0])["event"]["verdict"], "real");

  // Unsure, without a plate: no example, no rules, the sub-label stays.
  v.Real = false;
  v.Plate = "";
  v.Confidence = 0.5;
  learner->calls.take();
  applyAIVerdict(motionServices(*app), ev, aiAnswerOf(v));
  EXPECT_EQ(GetEvent(eventServices(*app), ev.ID)->Verdict, "false");
  EXPECT_EQ(GetEvent(eventServices(*app), ev.ID)->SubLabel, "AB12 CD");
  EXPECT_EQ(learner->calls.size(), 0u);
  EXPECT_TRUE(rules->fired.take().empty());
}

}  // namespace
}  // namespace wv

namespace wv {
namespace {

TEST_F(Gate, EventCheckReadsThePictureFirst) {
  AIManager gateway(aiServices(*app));
  Event ev;
  ev.ID = 1;
  auto got = gateway.VerifyEvent(Ctx(), ev);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "event has no picture yet");
  ev.Snapshot = "events/porch/missing.jpg";
  got = gateway.VerifyEvent(Ctx(), ev);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message(), "the AI gateway is not available yet");
  ev.Snapshot = "events/porch/1.jpg";
  got = gateway.VerifyEvent(Ctx(), ev);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no AI account is connected (Settings › AI)");
}

}  // namespace
}  // namespace wv
