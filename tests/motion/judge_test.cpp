// The judge through a real App: an open event made by the event manager (its picture written by a
// stand-in capture), the learner, the recogniser's rules, the parked-car watch and the AI gateway
// replaced by scripted fakes. Each row of the table judges one event and checks the stored "judge"
// record, the row's verdict, the open event and the "update" message on the hub; the rows then check
// what they are about (AI calls and the daily count, examples taught, graduation, log lines).
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai.h"
#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/events.h"
#include "events/idle_handoffs.h"
#include "fake_time.h"
#include "json_value.h"
#include "media/picture.h"
#include "media/picturekit.h"
#include "motion/aigrad.h"
#include "motion/judge.h"
#include "motion/learn.h"
#include "motion/postprocess.h"
#include "motion/trainlog.h"
#include "recognition/detect.h"
#include "store/db.h"
#include "testkit.h"
#include "visits/visits.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// ---- The scripted fakes ----

class ScriptedLearner : public Learner {
 public:
  std::optional<MotionGuess> guess;  // none: no examples at all
  CallLog calls;
  std::atomic<int> guessed{0};
  std::string lastGuess;
  // Writes down what the judge passed in: whether there was a picture, the box itself, and just
  // the length of the motion vector. With no scripted guess it returns a default one, which stands
  // for a learner without examples.
  MotionGuess Guess(std::string_view camera, const decodedJPEG* picture, std::optional<normBox> box,
                    std::span<const float> motion) override {
    ++guessed;
    lastGuess = fmt::format("{} picture={} box={} motion={}", camera, picture != nullptr,
                            box ? fmt::format("{},{},{},{}", box->X, box->Y, box->W, box->H) : "none", motion.size());
    return guess.value_or(MotionGuess{});
  }
  // The id sits between "sample" and the label, and check() cuts it off again when it compares
  // what was taught.
  Status AddSample(const Event& ev, std::string_view label, std::string_view source) override {
    calls.add(fmt::format("sample {} {} {}", ev.ID, label, source));
    return {};
  }
};

// These pick the branch in VerifyMotion. "nothing" does not block a call: it shares the default
// branch with "answers", and an unwanted call shows up in the count of calls instead.
enum class AIDoes { nothing, answers, fails, timesOut };

// Stands in for the AI gateway. It returns the row's verdict or failure and measures what it was
// given: the number of calls, the frames, the widest frame and the time left.
class ScriptedAI : public AIManager {
 public:
  bool account = true;
  AIDoes does = AIDoes::answers;
  AIVerdict verdict;
  std::atomic<int> asked{0};
  std::atomic<size_t> frames{0};
  std::atomic<int> widest{0};
  Duration limit{};
  Result<AIProvider> provider(std::string_view) override {
    // With no account the provider lookup fails, and the judge is then expected to skip the AI
    // without counting a check.
    if (!account) return fail("no AI account is connected (Settings › AI)");
    return AIProvider{};
  }
  Result<AIVerdict> VerifyMotion(const Ctx& ctx, const Event&, std::string_view snapshot,
                                 const std::vector<std::string>& jpegs) override {
    // Counted before anything can fail, so failed and timed-out checks are included.
    ++asked;
    // This is the time still left at the moment of the call, not the full limit, so check()
    // compares it with a range.
    limit = std::chrono::duration_cast<Duration>(ctx.deadline() - Clock::now());
    frames = jpegs.size();
    for (const auto& f : jpegs)
      if (auto d = decodeJPEG(f)) widest = std::max(widest.load(), d->width);
    // Any row that expects an answer therefore also proves that the snapshot reached the AI.
    if (snapshot.empty()) return fail("no picture");
    switch (does) {
      case AIDoes::fails:
        return fail("the AI service said 500");
      case AIDoes::timesOut:
        return fail("context deadline exceeded");  // what the gateway gives when ctx ends
      default:
        return verdict;
    }
  }
};

class ScriptedObjects : public EventObjects {
 public:
  seenJunk junk;
  bool animals = false;
  CallLog calls;
  // Logs a summary of its inputs and returns the scripted answer whatever they were. The rules
  // test reads the log afterwards to see which events got here at all.
  seenJunk localJunk(const eventSeen& seen, const MotionFeat* f, std::optional<normBox> box,
                     const std::vector<normBox>& parked, bool labelled) override {
    calls.add(fmt::format("localJunk objects={} features={} box={} parked={} labelled={}", seen.Objects.size(),
                          f != nullptr, box ? fmt::format("{},{}", box->X, box->Y) : "none", parked.size(), labelled));
    return junk;
  }
  bool recentAnimals(std::string_view) override { return animals; }
};

class ScriptedVisits : public VisitWatcher {
 public:
  // The same parked box for any camera. It matches the still car that the rules test puts in its
  // seen objects.
  std::vector<normBox> ParkedBoxes(std::string_view) override { return {{0.1, 0.5, 0.3, 0.3}}; }
};

// ---- Motion features ----

// A car's headlights: a fixed rule, sure.
const char* kHeadlights =
    R"({"area":0.2,"edge":0.3,"bright":0.1,"blown":0.1,"travel":0.1,"straight":0.5,"active":0.1,"flicker":0,"flash":0.6,"dark":0.5,"night":false,"frames":10})";
// A small, bright, wandering spot near the edge: a high score of the formula, but no fixed rule.
const char* kGlare =
    R"({"area":0.01,"edge":0.05,"bright":0.1,"blown":0.5,"travel":0.01,"straight":0.2,"active":0.5,"flicker":0,"flash":0,"dark":0.3,"night":false,"frames":10})";
// Something large crossing the picture: nothing like junk.
const char* kCrossing =
    R"({"area":0.3,"edge":0.3,"bright":0,"blown":0,"travel":0.3,"straight":0.9,"active":0.8,"flicker":0,"flash":0,"dark":0.3,"night":false,"frames":10})";

// Mind the order of the arguments: total examples, how many were real and false, then the two
// scores. The counts decide whether the learner may speak, the scores what it says.
MotionGuess guessOf(int examples, int nReal, int nFalse, double real, double notReal, std::string label = "") {
  MotionGuess g;
  g.Examples = examples;
  g.NReal = nReal;
  g.NFalse = nFalse;
  g.Real = real;
  g.NotReal = notReal;
  g.Label = std::move(label);
  return g;
}

AIVerdict verdictOf(bool real, double confidence, std::string label = "", std::string reason = "",
                    std::string plate = "") {
  AIVerdict v;
  v.Real = real;
  v.Confidence = confidence;
  v.Label = std::move(label);
  v.Reason = std::move(reason);
  v.Plate = std::move(plate);
  v.Description = "a short sentence";
  return v;
}

// ---- The table ----

struct Want {
  // The defaults describe an event that was judged without a decision: a stored record by "local"
  // with no guess, nothing hidden, no AI call and nothing taught. A row with an empty want expects
  // exactly that.
  bool judged = true;
  std::string guess;
  std::string by = "local";
  double sure = 0;
  std::string reason;
  std::string what;
  bool hidden = false;
  std::string verdict;  // of the row after the judgement
  int examples = 0;
  double junk = 0;
  bool anyJunk = false;  // the junk score is not checked
  std::string lean;
  bool skipAI = false;
  int aiAsked = 0;
  int aiCount = -1;  // today's count after; -1: not checked
  std::vector<std::string> taught;  // "label source"
  std::string aiLine;               // the AI's training-log line
  std::string hiddenLine;           // the hidden-events line
  std::string sublabel;
};

// One event and the world it is judged in. By default it is plain motion on "porch" with learning
// on, AI checks off and no examples. Rows use designated initialisers, which must follow the order
// of these fields, so moving a field breaks the rows that name it.
struct Row {
  std::string name;
  std::string camera = "porch";  // a camera of its own where a once-per-process log line is checked
  std::string kind = "motion";
  std::string label = "motion";
  std::map<std::string, std::string> data;  // keys given to the event, as JSON
  std::string owner;                        // the owner's verdict before the judge runs
  LearnCfg learn;
  bool useLearned = true;
  int learnedMin = 8;
  bool noGraduate = false;
  bool aiVerify = false;
  bool account = true;
  std::optional<MotionGuess> guess;
  seenJunk seen;
  bool animals = false;
  AIDoes ai = AIDoes::nothing;
  AIVerdict verdict;
  int countBefore = 0;
  bool graduated = false;
  std::optional<bool> picked;  // the event id is (or is not) picked for a spot check
  Want want;
};

// Runs the judge against a real App whose learner, AI, object rules and visit watcher are fakes.
// check() drives each row: setUpFor() writes the row into camera, settings and fakes, openEvent()
// makes the event and waits for its files, then judgeEvent() runs and the row, the open copy, the
// hub and the counters are compared.
class Judge : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // App takes ownership of the fakes through reset(). The raw pointers are kept only for
    // scripting and reading them, and must not be deleted here.
    learner = new ScriptedLearner;
    app->learn.reset(learner);
    ai = new ScriptedAI;
    app->ai.reset(ai);
    objects = new ScriptedObjects;
    app->objects.reset(objects);
    app->visits = std::make_unique<ScriptedVisits>();

    auto pic = encodeJPEG(testpics::filled(64, 36, {200, 60, 40}), 80);
    ASSERT_TRUE(pic);
    jpeg = *pic;
    EventManager::Options o;
    // Events take their time from the fake clock, so a test can close one by moving the clock on
    // instead of waiting.
    o.time = &clock;
    o.handoffs = idleHandoffs();
    o.handoffs.snapshot = [this](const Ctx&, const Camera&, int) -> Result<std::string> { return jpeg; };
    o.handoffs.liveGIF = [this](const Ctx&, const Camera&, const std::string& path, int64_t) -> Status {
      // With no animation set the capture fails, which leaves the judge to work from the snapshot
      // and from the features a row supplies.
      if (gif.empty()) return fail("no animation in this test");
      return writeFileAtomic(path, gif);
    };
    app->events = std::make_unique<EventManager>(eventServices(*app), std::move(o));

    User admin;
    admin.Role = "admin";
    sub = app->hub->SubscribeDev(admin, "", [this](const hubMsg& m) {
      // Only event messages are kept, so other hub traffic cannot disturb the count of updates.
      if (m.Type == "event") hub.add(m.Data.text);
      return false;
    });
  }
  void TearDown() override {
    app->tasks().stop();  // the capture tasks use the fixture's fakes
    AppFixture::TearDown();
  }

  // Writes every part of a row that the judge reads. It runs again for each row of a table, so the
  // fakes' counters go back to zero here. Graduation is not cleared: it lives on from row to row
  // of the same camera.
  void setUpFor(const Row& r) {
    Camera c;
    c.ID = r.camera;
    c.Name = "Porch";
    c.Enabled = true;
    c.MainURL = "rtsp://127.0.0.1:8554/" + r.camera;
    c.Detect.AIVerify = r.aiVerify;
    c.Detect.Learn = r.learn;
    // Lies well below the 0.9 score that openEvent() gives its events.
    c.Detect.MinScore = 0.1;
    ASSERT_TRUE(app->SaveCamera(c));
    // Works on a copy of the settings; they take effect once they are saved.
    auto s = *app->Settings();
    s.AI.UseLearned = r.useLearned;
    s.AI.LearnedMin = r.learnedMin;
    s.AI.NoGraduate = r.noGraduate;
    ASSERT_TRUE(app->SaveSettings(s));
    learner->guess = r.guess;
    learner->guessed = 0;
    ai->account = r.account;
    ai->does = r.ai;
    ai->verdict = r.verdict;
    ai->asked = 0;
    objects->junk = r.seen;
    objects->animals = r.animals;
    (void)app->db().DelDoc("aimotion", aiMotionKey(r.camera));
    // The day's count was just deleted, so a row without a count of its own starts from zero. The
    // doubled braces are how fmt writes single ones: 199 gives {"Count":199}.
    if (r.countBefore > 0) {
      ASSERT_TRUE(app->db().PutDoc("aimotion", aiMotionKey(r.camera),
                                   json::Raw{fmt::format(R"({{"Count":{}}})", r.countBefore)}));
    }
    if (r.graduated) {
      gradUpdate(motionServices(*app), r.camera, [](gradState& st) {
        // Two hundred checks in which the AI agreed are enough to graduate the camera. The
        // invented ids start at 100000, far above the real ones, so check() does not take one of
        // them for the event it has just judged.
        for (int i = 0; i < 200; ++i) st.add(100000 + i, true, "ai", nowMs());
      });
    }
  }

  // Stores events until the next one's id is picked for a spot check (or is not).
  void nextIdPicked(bool picked) {
    // The pick depends on the id alone, so the way to steer it is to use ids up. About one in ten
    // is picked, so this ends after a few inserts. On an empty table the highest id counts as 0
    // and the next event is number 1.
    for (;;) {
      auto last = app->db().queryOne<int64_t>("SELECT COALESCE(MAX(id), 0) FROM events");
      ASSERT_TRUE(last && *last);
      if (spotCheckPicked(**last + 1) == picked) return;
      Event filler;
      filler.Camera = "porch";
      // A filler starts and ends at the same moment and goes in through insert(), not Trigger(),
      // so it does not become an open event.
      filler.Kind = "manual";
      filler.Start = clock.wallMs();
      filler.End = filler.Start;
      ASSERT_TRUE(app->events->insert(filler));
    }
  }

  // Closes the camera's open event, opens a new one and waits for its picture (and its animation,
  // when one is made).
  Event openEvent(const Row& r) {
    // An hour on, the tick closes the camera's earlier event. Without it the trigger could join
    // that event instead of opening a new one with a new id.
    clock.advance(kHour);
    app->events->tick();
    // This has to come right before the trigger: any row inserted in between would take the id
    // that was arranged.
    if (r.picked) nextIdPicked(*r.picked);
    EventIn in{.Camera = r.camera, .Kind = r.kind, .Label = r.label, .Score = 0.9, .Source = "server"};
    for (const auto& [k, v] : r.data) in.Data[k] = json::Raw{v};
    app->events->Trigger(in);
    std::optional<Event> got;
    // The capture runs as a background task, so the open table is polled until the files are
    // named. The last match is kept as a copy.
    EXPECT_TRUE(eventually([&] {
      for (Event& e : app->events->Active())
        if (e.Camera == r.camera && !e.Snapshot.empty() && (gif.empty() || !e.Gif.empty())) got = e;
      return got.has_value();
    }));
    // The empty event has id 0, which stops check() at its first assertion.
    if (!got) return {};
    if (!r.owner.empty()) {
      // The owner's answer goes into the row, the open event and the copy in hand, so the judge
      // meets the same verdict wherever it looks.
      EXPECT_TRUE(app->db().exec("UPDATE events SET verdict=? WHERE id=?", r.owner, got->ID));
      app->events->patchActive(got->ID, {}, r.owner, true, "");
      got->Verdict = r.owner;
    }
    // Drops the messages that opening the event caused. What check() reads later comes from the
    // judge alone.
    hub.take();
    return *got;
  }

  // Returns a copy of the open event, or nothing once it has been closed.
  std::optional<Event> active(int64_t id) {
    for (Event& e : app->events->Active())
      if (e.ID == id) return e;
    return std::nullopt;
  }

  // Judges one event made as the row says and checks the outcome.
  void check(const Row& r) {
    // Adds the row's name to any failure reported below, since all the rows share these lines.
    SCOPED_TRACE(r.name);
    setUpFor(r);
    Event ev = openEvent(r);
    ASSERT_GT(ev.ID, 0);
    // judgeEvent() changes the event it is given, so the untouched copy is what a refusal is
    // compared with.
    const Event given = ev;
    const int64_t before = nowMs();
    const int countBefore = aiMotionToday(motionServices(*app), r.camera);
    const gradState stateBefore = gradStateOf(motionServices(*app), r.camera);
    // Clears samples left by earlier rows, so that only those from this judgement are counted.
    learner->calls.take();
    LogCapture logs;

    auto cam = app->Camera(r.camera);
    auto j = judgeEvent(motionServices(*app), Ctx(), cam.get(), ev, true);
    const Want& w = r.want;

    Event stored = *GetEvent(eventServices(*app), ev.ID);
    std::optional<Event> open = active(ev.ID);
    ASSERT_TRUE(open);
    auto messages = hub.take();
    // A refusal must leave no trace: the row and the event in hand are unchanged, no message goes
    // out, and neither the AI nor the learner has been asked.
    if (!w.judged) {
      EXPECT_FALSE(j);
      EXPECT_EQ(json::encode(stored.Data), json::encode(given.Data));  // nothing written
      EXPECT_EQ(json::encode(ev), json::encode(given));
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(ai->asked.load(), 0);
      EXPECT_EQ(learner->guessed.load(), 0);
      return;
    }
    ASSERT_TRUE(j);

    // The stored record is the one given back.
    auto kept = judgementOf(&stored);
    ASSERT_TRUE(kept);
    // What the caller gets back and what a later reader finds in the row must be the same record.
    EXPECT_EQ(json::encode(*kept), json::encode(*j));
    EXPECT_EQ(j->Guess, w.guess);
    EXPECT_EQ(j->By, w.by);
    EXPECT_DOUBLE_EQ(j->Sure, w.sure);
    EXPECT_EQ(j->Reason, w.reason);
    EXPECT_EQ(j->What, w.what);
    EXPECT_EQ(j->Hidden, w.hidden);
    EXPECT_EQ(j->Examples, w.examples);
    if (!w.anyJunk) { EXPECT_DOUBLE_EQ(j->Junk, w.junk); }
    EXPECT_EQ(j->Lean, w.lean);
    EXPECT_EQ(j->SkipAI, w.skipAI);
    // The record is stamped with the real time, not the fake clock, so it is compared with nowMs()
    // from before the call.
    EXPECT_GE(j->At, before);

    // The row, the event in hand and the open event agree.
    EXPECT_EQ(stored.Verdict, w.verdict);
    EXPECT_EQ(ev.Verdict, w.verdict);
    EXPECT_EQ(open->Verdict, w.verdict);
    EXPECT_EQ(stored.SubLabel, w.sublabel);
    EXPECT_EQ(open->SubLabel, w.sublabel);
    ASSERT_TRUE(open->Data.contains("judge"));
    // Both sides are parsed first, so that differences in spacing or key order between the two
    // copies do not matter.
    EXPECT_EQ(Json::parse(open->Data["judge"].text), Json::parse(stored.Data["judge"].text));
    // Goes through the event in hand, so any key the judge added there must have reached the row
    // as well.
    for (const auto& [k, v] : ev.Data) EXPECT_EQ(Json::parse(stored.Data[k].text), Json::parse(v.text)) << k;

    // One "update" with the judged event.
    ASSERT_EQ(messages.size(), 1u);
    Json m = Json::parse(messages[0]);
    EXPECT_EQ(m["phase"], "update");
    EXPECT_EQ(m["event"]["id"], ev.ID);
    EXPECT_EQ(m["event"]["verdict"], w.verdict);
    EXPECT_EQ(m["event"]["data"]["judge"]["guess"], w.guess);

    // The AI, the daily count and what was taught.
    EXPECT_EQ(ai->asked.load(), w.aiAsked);
    // A row either names the day's total or leaves it at -1, and then the count must have grown by
    // exactly the calls made.
    EXPECT_EQ(aiMotionToday(motionServices(*app), r.camera), w.aiCount >= 0 ? w.aiCount : countBefore + w.aiAsked);
    if (w.aiAsked > 0) {
      // A minute from when the check began: what is left when the AI is asked depends on the machine,
      // but no other limit of the check's (45 s, 120 s) could leave this much and no more.
      EXPECT_GT(ai->limit, 45s);
      EXPECT_LE(ai->limit, 60s);
    }
    std::vector<std::string> taught;
    for (const auto& c : learner->calls.take())
      if (c.starts_with("sample ")) taught.push_back(c.substr(c.find(' ', 7) + 1));
    EXPECT_EQ(taught, w.taught);
    const auto hasLine = [&](const std::string& source, const std::string& want) {
      for (const auto& e : TrainLog(motionServices(*app), r.camera, source, "events", 0, 50))
        if (e.Msg == want) return true;
      return false;
    };
    if (!w.aiLine.empty()) { EXPECT_TRUE(hasLine("ai", w.aiLine)) << w.aiLine; }
    if (!w.hiddenLine.empty()) { EXPECT_TRUE(hasLine("local", w.hiddenLine)) << w.hiddenLine; }
    if (r.ai == AIDoes::fails) { EXPECT_TRUE(logs.has("ai motion check " + r.camera + ": the AI service said 500")); }
    if (r.ai == AIDoes::timesOut) { EXPECT_TRUE(logs.has("ai motion check " + r.camera + ": context deadline exceeded")); }

    // A graduated camera counts what it asked and what it skipped; a sure AI answer is recorded
    // against the lean.
    const gradState after = gradStateOf(motionServices(*app), r.camera);
    // Skips and calls are compared as differences, because the totals carry over from earlier
    // rows. The camera must already have been graduated before this event and graduation must be
    // switched on for the row.
    if (stateBefore.Graduated && !r.noGraduate) {
      EXPECT_EQ(after.Skipped - stateBefore.Skipped, w.skipAI ? 1 : 0);
      EXPECT_EQ(after.Asked - stateBefore.Asked, w.aiAsked);
    }
    // An answer is held against the learner only if there was a lean to compare, the AI really
    // answered, and it was at least 0.6 sure.
    const bool recorded = w.aiAsked > 0 && !w.lean.empty() && r.verdict.Confidence >= 0.6 && r.ai == AIDoes::answers;
    bool found = false;
    for (const auto& c : after.Checks) {
      if (c.Ev != ev.ID) continue;
      found = true;
      // They agree when both say real or both say not real.
      EXPECT_EQ(c.Agree, r.verdict.Real == (w.lean == "real"));
      EXPECT_EQ(c.By, "ai");
    }
    // Works in both directions: a check that should have been recorded must be there, and one that
    // should not must be absent.
    EXPECT_EQ(found, recorded);
  }

  ScriptedLearner* learner = nullptr;
  ScriptedAI* ai = nullptr;
  ScriptedObjects* objects = nullptr;
  FakeTime clock{1'800'000'000'000};
  std::string jpeg, gif;
  CallLog hub;
  // Declared after the log that its callback writes to, so this reference is released first.
  std::shared_ptr<hubSub> sub;
};

// ---- Not judged ----

TEST_F(Judge, EventsAlreadyJudgedAndKindsNotJudged) {
  // The guess and the AI would both be strong enough to decide here, so the existing record is the
  // one thing that holds the judge back.
  check({.name = "already judged",
         .data = {{"judge", R"({"guess":"real","sure":0.9,"by":"ai"})"}},
         .aiVerify = true,
         .guess = guessOf(30, 15, 15, 0.1, 0.95),
         .ai = AIDoes::answers,
         .want = {.judged = false}});
}

TEST_F(Judge, KindsNotJudged) {
  // AI checks are on and ready to answer, so the refusal comes from the kind of event.
  check({.name = "doorbell", .kind = "doorbell", .label = "doorbell", .aiVerify = true, .ai = AIDoes::answers,
         .want = {.judged = false}});
}

TEST_F(Judge, NoCameraOrNoPicture) {
  Event ev;
  ev.ID = 5;
  ev.Kind = "motion";
  ev.Snapshot = "events/porch/none.jpg";
  EXPECT_FALSE(judgeEvent(motionServices(*app), Ctx(), nullptr, ev, true));
  // Saves the camera, so that from here on each refusal is down to the picture.
  setUpFor({});
  auto cam = app->Camera("porch");
  EXPECT_FALSE(judgeEvent(motionServices(*app), Ctx(), cam.get(), ev, true));  // the file is missing
  // A path that climbs out of the folder gives no judgement, and neither does an empty one.
  ev.Snapshot = "../../etc/passwd";
  EXPECT_FALSE(judgeEvent(motionServices(*app), Ctx(), cam.get(), ev, true));
  ev.Snapshot.clear();
  EXPECT_FALSE(judgeEvent(motionServices(*app), Ctx(), cam.get(), ev, true));
  EXPECT_TRUE(hub.take().empty());
}

// ---- The learner, the alert settings and protected labels ----

TEST_F(Judge, TheLearnerAndTheAlertSettings) {
  const MotionGuess notReal10 = guessOf(10, 5, 5, 0.1, 0.8, "junk:web");
  // 19 and 20 examples lie on either side of the number that balanced alerts need before the
  // learner may hide an event.
  const MotionGuess notReal19 = guessOf(19, 8, 11, 0.1, 0.9, "false alarm");
  const MotionGuess notReal20 = guessOf(20, 8, 12, 0.1, 0.9, "false alarm");
  // Deciding and hiding are separate steps. A guess needs enough examples, at least 3 of them
  // real, and a score at the bar. Hiding then needs 10 examples under "fewer", 20 under balanced,
  // and no minimum with Hide "on". Below the bar the lean is still stored: 0.876 against 0.9 gives
  // no guess, a sureness of 0.88 and the lean "not real".
  const Row rows[] = {
      {.name = "fewer alerts hide from 10 examples",
       .camera = "learnhide",
       .learn = {.Alerts = "fewer"},
       .guess = notReal10,
       .want = {.guess = "not real", .sure = 0.8, .reason = "web", .what = "junk:web", .hidden = true,
                .verdict = "auto-false", .examples = 10, .lean = "not real",
                .hiddenLine = "Its learning hid 1 event of junk (mostly spider web) on Porch, so no alert"}},
      {.name = "balanced needs 20 examples to hide",
       .guess = notReal19,
       .want = {.guess = "not real", .sure = 0.9, .what = "false alarm", .examples = 19, .lean = "not real"}},
      {.name = "balanced hides at 20",
       .guess = notReal20,
       .want = {.guess = "not real", .sure = 0.9, .what = "false alarm", .hidden = true, .verdict = "auto-false",
                .examples = 20, .lean = "not real"}},
      {.name = "hide on hides any number",
       .learn = {.Hide = "on"},
       .guess = guessOf(8, 3, 5, 0.2, 0.86),
       .want = {.guess = "not real", .sure = 0.86, .hidden = true, .verdict = "auto-false", .examples = 8,
                .lean = "not real"}},
      {.name = "hide off never hides the learner's word",
       .learn = {.Hide = "off"},
       .guess = notReal20,
       .want = {.guess = "not real", .sure = 0.9, .what = "false alarm", .examples = 20, .lean = "not real"}},
      {.name = "fewer caps the sureness bar at 0.75",
       .learn = {.Sure = 0.95, .Alerts = "fewer"},
       .guess = guessOf(12, 6, 6, 0.76, 0.1, "person"),
       .want = {.guess = "real", .sure = 0.76, .what = "person", .examples = 12, .lean = "real"}},
      {.name = "below the camera's bar nothing is decided",
       .learn = {.Sure = 0.9},
       .guess = guessOf(12, 6, 6, 0.1, 0.876),
       .want = {.sure = 0.88, .examples = 12, .lean = "not real"}},
      {.name = "fewer than 3 real examples decide nothing",
       .guess = guessOf(30, 2, 28, 0.05, 0.95, "false alarm"),
       .want = {.sure = 0.95, .what = "false alarm", .examples = 30}},
      {.name = "learnedMin 0 means 8",
       .learnedMin = 0,
       .guess = guessOf(7, 3, 4, 0.1, 0.95),
       .want = {.sure = 0.95, .examples = 7}},
      {.name = "a person is never hidden on the learner's word",
       .kind = "object",
       .label = "person",
       .learn = {.Hide = "on"},
       .guess = notReal20,
       .want = {.guess = "not real", .sure = 0.9, .what = "false alarm", .examples = 20, .lean = "not real"}},
      {.name = "all alerts: nothing hidden",
       .data = {{"mfeat", kHeadlights}},
       .learn = {.Hide = "on", .Alerts = "all"},
       .guess = notReal20,
       .seen = {.junk = true, .reason = "parked", .sure = 0.9},
       .want = {.guess = "not real", .sure = 0.9, .what = "false alarm", .examples = 20, .lean = "not real"}},
      {.name = "all alerts and no learning: the learner is not asked",
       .data = {{"mfeat", kHeadlights}},
       .learn = {.Alerts = "all"},
       .useLearned = false,
       .guess = notReal20,
       .want = {}},
      {.name = "no learning: the guess only counts examples and backs the junk score",
       .data = {{"mfeat", kCrossing}},
       .useLearned = false,
       .guess = notReal20,
       .want = {.examples = 20}},
  };
  for (const auto& r : rows) {
    check(r);
    // setUpFor() resets the counter, so this is the number per event. Even with learning off the
    // learner is asked once, because its example count backs the junk score; only "all" together
    // with learning off needs nothing from it.
    EXPECT_EQ(learner->guessed.load(), r.name == "all alerts and no learning: the learner is not asked" ? 0 : 1) << r.name;
  }
}

TEST_F(Judge, TheLearnerIsAskedWithThePictureBoxAndMotion) {
  // Three examples are too few for a guess or a lean, so just the larger of the two scores, 0.3,
  // is stored.
  check({.name = "guess inputs",
         .data = {{"mfeat", kCrossing}, {"box", "[0.2,0.2,0.3,0.3]"}},
         .guess = guessOf(3, 1, 2, 0.3, 0.1),
         .want = {.sure = 0.3, .examples = 3}});
  // 11 is the length of the feature vector. Without features the learner gets an empty one, not
  // eleven zeros.
  EXPECT_EQ(learner->lastGuess, "porch picture=true box=0.2,0.2,0.3,0.3 motion=11");
  check({.name = "no features, no box", .want = {}});
  EXPECT_EQ(learner->lastGuess, "porch picture=true box=none motion=0");
}

// ---- The junk rules ----

TEST_F(Judge, RulesFromSeenObjectsAndTheJunkScore) {
  // A car that did not move in any of its three frames, at the place of the fake watcher's parked
  // box.
  const char* seen = R"({"by":"local","frames":3,"ms":40,"objects":[{"label":"car","score":0.8,"box":[0.1,0.5,0.3,0.3],"frames":3,"moved":false}]})";
  // The rules speak after the learner and do not replace its "real". A firm score such as 0.97 for
  // headlights is enough alone, while 0.99 that is not firm needs the learner behind it: six
  // examples with a "not real" score of 0.3 suffice, though six are too few for a guess of its
  // own.
  const Row rows[] = {
      {.name = "parked car from the seen objects",
       .camera = "rulehide",
       .label = "vehicle",
       .data = {{"seen", seen}, {"mfeat", kCrossing}, {"mbox", "[0.1,0.5,0.3,0.3]"}},
       .seen = {.junk = true, .reason = "parked", .sure = 0.9},
       .want = {.guess = "not real", .by = "rules", .sure = 0.9, .reason = "parked", .what = "junk:parked",
                .hidden = true, .verdict = "auto-false", .lean = "not real",
                .hiddenLine = "Its junk check hid 1 event of junk (mostly parked car) on Porch, so no alert"}},
      {.name = "the rules overrule a learner's real only when it is empty or not real",
       .data = {{"seen", seen}},
       .guess = guessOf(20, 10, 10, 0.9, 0.1, "person"),
       .seen = {.junk = true, .reason = "parked", .sure = 0.9},
       .want = {.guess = "real", .sure = 0.9, .what = "person", .examples = 20, .lean = "real"}},
      {.name = "hide off: the rules decide but do not hide",
       .data = {{"mfeat", kHeadlights}},
       .learn = {.Hide = "off"},
       .want = {.guess = "not real", .by = "rules", .sure = 0.97, .reason = "headlights", .what = "junk:headlights",
                .junk = 0.97, .lean = "not real"}},
      {.name = "firm junk score",
       .data = {{"mfeat", kHeadlights}},
       .want = {.guess = "not real", .by = "rules", .sure = 0.97, .reason = "headlights", .what = "junk:headlights",
                .hidden = true, .verdict = "auto-false", .junk = 0.97, .lean = "not real"}},
      {.name = "a high score that is not firm needs the learner's support",
       .data = {{"mfeat", kGlare}},
       .want = {.junk = 0.99}},
      {.name = "a high score with the learner's support",
       .data = {{"mfeat", kGlare}},
       .guess = guessOf(6, 4, 2, 0.4, 0.3),
       .want = {.guess = "not real", .by = "rules", .sure = 0.99, .reason = "web", .what = "junk:web", .hidden = true,
                .verdict = "auto-false", .examples = 6, .junk = 0.99, .lean = "not real"}},
      {.name = "a low score decides nothing",
       .data = {{"mfeat", kCrossing}},
       .want = {.junk = 0.0}},
      {.name = "fewer alerts lower the junk bar",
       .data = {{"mfeat", kCrossing}},
       .learn = {.Alerts = "fewer"},
       .want = {}},
      {.name = "a person is protected from the rules",
       .kind = "object",
       .label = "person",
       .data = {{"seen", seen}, {"mfeat", kHeadlights}},
       .seen = {.junk = true, .reason = "parked", .sure = 0.9},
       .want = {}},
      {.name = "an animal at a camera that sees animals is protected",
       .kind = "object",
       .label = "animal",
       .data = {{"mfeat", kHeadlights}},
       .animals = true,
       .want = {}},
      {.name = "an animal elsewhere is not",
       .kind = "object",
       .label = "animal",
       .data = {{"mfeat", kHeadlights}},
       .want = {.guess = "not real", .by = "rules", .sure = 0.97, .reason = "headlights", .what = "junk:headlights",
                .hidden = true, .verdict = "auto-false", .junk = 0.97, .lean = "not real"}},
  };
  for (const auto& r : rows) check(r);
  // The seen objects were read with the parked-car boxes, the event's label and its "mbox".
  auto calls = objects->calls.take();
  // The log is not cleared between rows, so it covers the whole table. Just two rows lead to a
  // call: events without seen objects make none.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "localJunk objects=1 features=true box=0.1,0.5 parked=1 labelled=true");
  EXPECT_EQ(calls[1], "localJunk objects=1 features=false box=none parked=1 labelled=false");
  EXPECT_EQ(calls.size(), 2u);  // never for the protected person
}

TEST_F(Judge, TheStarterModelJoinsTheJunkScore) {
  // A starter model from enough homes that calls everything junk. With no examples of its own the
  // camera weighs it by half: a crossing that the fixed rules score 0 comes out at 0.5.
  ASSERT_TRUE(app->db().PutDoc(
      "share", "model",
      json::Raw{R"({"version":1,"dims":11,"samples":100,"installs":3,"logistic":{"w":[0,0,0,0,0,0,0,0,0,0,0],"b":10}})"}));
  // With zero weights and a bias of 10 the model says 0.99995 for anything; half of that plus half
  // of the formula's 0 rounds to 0.5.
  check({.name = "the starter model's opinion is mixed in", .camera = "sharedyes", .data = {{"mfeat", kCrossing}},
         .want = {.junk = 0.5}});
  auto s = *app->Settings();
  // The stored model stays where it is, so the setting alone brings the score back to 0.
  s.AI.Share.NoStarter = true;
  ASSERT_TRUE(app->SaveSettings(s));
  check({.name = "switched off, it is not", .camera = "sharedno", .data = {{"mfeat", kCrossing}}, .want = {.junk = 0.0}});
}

// ---- The AI ----

TEST_F(Judge, TheDailyBudget) {
  // The check compares the count before it adds to it: at 199 of 200 the AI is asked and the count
  // ends at 200; at 200 it is not asked and the count stays. A camera's own budget of 3 works the
  // same way. A missing account or checks switched off leave the count alone.
  const Row rows[] = {
      {.name = "no account: no AI", .aiVerify = true, .account = false, .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"), .want = {}},
      {.name = "AI checks off for the camera", .aiVerify = false, .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"), .want = {}},
      {.name = "budget 0 means 200: the 200th check is allowed",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.5, "person"),
       .countBefore = 199,
       .want = {.guess = "real", .by = "ai", .sure = 0.5, .what = "person", .aiAsked = 1, .aiCount = 200,
                .aiLine = "AI checked motion on Porch: real (person) (50% sure)"}},
      {.name = "200 counted: no more today",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"),
       .countBefore = 200,
       .want = {.aiCount = 200}},
      {.name = "a budget of its own",
       .learn = {.AIBudget = 3},
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"),
       .countBefore = 3,
       .want = {.aiCount = 3}},
  };
  for (const auto& r : rows) check(r);
}

TEST_F(Judge, AnAIAnswerTeachesAndIsLogged) {
  // Two bars apply to the AI's sureness: from 0.6 a "not real" hides the event, and from 0.7 the
  // answer also teaches the learner. So 0.6 hides without teaching, 0.65 real changes the record
  // alone, and 0.55 does neither. When the AI fails, the learner's sureness and lean stay in the
  // record.
  const Row rows[] = {
      {.name = "real at 0.65: recorded, not taught",
       .aiVerify = true,
       .guess = guessOf(10, 5, 5, 0.6, 0.3),
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.65, "Person"),
       .want = {.guess = "real", .by = "ai", .sure = 0.65, .what = "Person", .examples = 10, .lean = "real",
                .aiAsked = 1, .aiLine = "AI checked motion on Porch: real (Person) (65% sure)"}},
      {.name = "real at 0.7 labelled Motion teaches real",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.7, "Motion"),
       .want = {.guess = "real", .by = "ai", .sure = 0.7, .what = "Motion", .aiAsked = 1, .taught = {"real ai"},
                .aiLine = "AI checked motion on Porch: real (Motion) (70% sure), taught the camera"}},
      {.name = "real without a label takes the event's",
       .kind = "object",
       .label = "vehicle",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.8),
       .want = {.guess = "real", .by = "ai", .sure = 0.8, .aiAsked = 1, .taught = {"vehicle ai"},
                .aiLine = "AI checked motion on Porch: real (something) (80% sure), taught the camera"}},
      {.name = "our pet is not real and teaches a false alarm",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(false, 0.9, "cat", "dog"),
       .want = {.guess = "not real", .by = "ai", .sure = 0.9, .reason = "pet", .what = "cat", .hidden = true,
                .verdict = "auto-false", .aiAsked = 1, .taught = {"false alarm ai"},
                .aiLine = "AI checked motion on Porch: not useful — our own pet (90% sure), taught the camera, hidden"}},
      {.name = "a spider web teaches its junk label",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(false, 0.75, "none", "Spider Web"),
       .want = {.guess = "not real", .by = "ai", .sure = 0.75, .reason = "web", .what = "none", .hidden = true,
                .verdict = "auto-false", .aiAsked = 1, .taught = {"junk:web ai"},
                .aiLine = "AI checked motion on Porch: not useful — spider web (75% sure), taught the camera, hidden"}},
      {.name = "an unsure AI hides nothing",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(false, 0.55, "none"),
       .want = {.guess = "not real", .by = "ai", .sure = 0.55, .what = "none", .aiAsked = 1,
                .aiLine = "AI checked motion on Porch: not useful (55% sure)"}},
      {.name = "a sure AI hides even a person",
       .kind = "object",
       .label = "person",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(false, 0.6, "none", "shadow"),
       .want = {.guess = "not real", .by = "ai", .sure = 0.6, .reason = "shadow", .what = "none", .hidden = true,
                .verdict = "auto-false", .aiAsked = 1,
                .aiLine = "AI checked motion on Porch: not useful — shadow or light change (60% sure), hidden"}},
      {.name = "a plate in lower case",
       .kind = "object",
       .label = "vehicle",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.65, "car", "", "ab12 cde"),
       .want = {.guess = "real", .by = "ai", .sure = 0.65, .what = "car", .aiAsked = 1, .sublabel = "AB12 CDE"}},
      {.name = "an AI failure is logged and still counted",
       .aiVerify = true,
       .guess = guessOf(10, 5, 5, 0.6, 0.3),
       .ai = AIDoes::fails,
       .want = {.sure = 0.6, .examples = 10, .lean = "real", .aiAsked = 1}},
      {.name = "an AI that runs out of time is logged and still counted",
       .aiVerify = true,
       .ai = AIDoes::timesOut,
       .want = {.aiAsked = 1}},
  };
  for (const auto& r : rows) {
    check(r);
    if (r.name == "a plate in lower case") {
      // The highest id is the event that check() has just opened, since nothing is inserted after
      // it.
      auto ev = *GetEvent(eventServices(*app), *app->db().queryOne<int64_t>("SELECT MAX(id) FROM events").value());
      // The plate is put in capitals for searching and for the sub-label, while the AI's own
      // answer is kept as it was given.
      EXPECT_EQ(Json::parse(ev.Data["plate"].text), "AB12 CDE");
      EXPECT_EQ(Json::parse(ev.Data["ai"].text)["plate"], "ab12 cde");
    }
    if (r.ai == AIDoes::fails || r.ai == AIDoes::timesOut) {
      auto ev = *GetEvent(eventServices(*app), *app->db().queryOne<int64_t>("SELECT MAX(id) FROM events").value());
      // A failed check leaves no answer behind, so a reader can tell it from an AI that answered
      // without being sure.
      EXPECT_FALSE(ev.Data.contains("ai"));
    }
  }
}

TEST_F(Judge, TheAISeesThreeFramesOfTheAnimation) {
  // Setting this makes the fixture's capture succeed, and openEvent() then waits for the animation
  // as well as the snapshot.
  gif = testpics::ffmpegGif(
      "color=c=black:s=640x360:r=10:d=2[bg];color=c=white:s=60x60:r=10:d=2[sq];"
      "[bg][sq]overlay=x='40+t*200':y=150,format=rgb8[v]",
      2);
  ASSERT_GT(gif.size(), 100u) << "ffmpeg made no animation";
  // The features are measured from the animation here, so the row does not predict the junk score.
  check({.name = "frames",
         .aiVerify = true,
         .ai = AIDoes::answers,
         .verdict = verdictOf(true, 0.9, "person"),
         .want = {.guess = "real", .by = "ai", .sure = 0.9, .what = "person", .anyJunk = true, .aiAsked = 1,
                  .taught = {"person ai"}}});
  // Three frames are sent out of the whole animation, and the 640 pixel picture is reduced to 480
  // wide before it goes out.
  EXPECT_EQ(ai->frames.load(), 3u);
  EXPECT_EQ(ai->widest.load(), 480);
  // Features and the motion box were measured from the animation and stored.
  auto ev = *GetEvent(eventServices(*app), *app->db().queryOne<int64_t>("SELECT MAX(id) FROM events").value());
  ASSERT_TRUE(ev.Data.contains("mfeat"));
  // The animation is black and white but the snapshot is in colour, and the event does not count
  // as night.
  EXPECT_EQ(Json::parse(ev.Data["mfeat"].text)["night"], false);
  ASSERT_TRUE(ev.Data.contains("mbox"));
  EXPECT_EQ(Json::parse(ev.Data["mbox"].text).size(), 4u);
}

TEST_F(Judge, GraduatedCamerasAskOnlyForSpotChecks) {
  // The learner leans "not real" at 0.7 (below its bar of 0.85, so it decides nothing itself).
  const MotionGuess lean70 = guessOf(10, 5, 5, 0.2, 0.7, "junk:insect");
  // On a graduated camera 0.7 is sure enough to go without the AI and 0.64 is not.
  const MotionGuess lean64 = guessOf(10, 5, 5, 0.2, 0.64, "junk:insect");
  // After graduation the lean takes the place of the AI, except when the event is picked for a
  // spot check or the lean is unsure. The verdicts contradict the lean on purpose in the spot
  // check, so the record shows who decided. A lean that decides does not hide here, as 10 examples
  // are below the 20 that balanced alerts need.
  const Row rows[] = {
      {.name = "not picked: the lean decides",
       .aiVerify = true,
       .guess = lean70,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"),
       .graduated = true,
       .picked = false,
       .want = {.guess = "not real", .sure = 0.7, .reason = "insect", .what = "junk:insect", .examples = 10,
                .lean = "not real", .skipAI = true}},
      {.name = "picked: a spot check asks the AI and records the answer",
       .aiVerify = true,
       .guess = lean70,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"),
       .graduated = true,
       .picked = true,
       .want = {.guess = "real", .by = "ai", .sure = 0.9, .what = "person", .examples = 10, .lean = "not real",
                .aiAsked = 1, .taught = {"person ai"}}},
      {.name = "an unsure lean asks the AI",
       .aiVerify = true,
       .guess = lean64,
       .ai = AIDoes::answers,
       .verdict = verdictOf(false, 0.8, "none", "insect"),
       .graduated = true,
       .picked = false,
       .want = {.guess = "not real", .by = "ai", .sure = 0.8, .reason = "insect", .what = "none", .hidden = true,
                .verdict = "auto-false", .examples = 10, .lean = "not real", .aiAsked = 1,
                .taught = {"junk:insect ai"}}},
      {.name = "graduation switched off: every event is asked and nothing counted",
       .noGraduate = true,
       .aiVerify = true,
       .guess = lean70,
       .ai = AIDoes::answers,
       .verdict = verdictOf(true, 0.9, "person"),
       .graduated = true,
       .picked = false,
       .want = {.guess = "real", .by = "ai", .sure = 0.9, .what = "person", .examples = 10, .lean = "not real",
                .aiAsked = 1, .taught = {"person ai"}}},
  };
  for (const auto& r : rows) {
    const gradState before = gradStateOf(motionServices(*app), "porch");
    check(r);
    if (r.noGraduate) {
      const gradState after = gradStateOf(motionServices(*app), "porch");
      // With graduation off the camera keeps its graduated state, but its events are not added to
      // the asked and skipped totals.
      EXPECT_EQ(after.Asked, before.Asked);
      EXPECT_EQ(after.Skipped, before.Skipped);
    }
  }
  const gradState s = gradStateOf(motionServices(*app), "porch");
  // Totals over the table: the first row skipped the AI, the second and third asked it, and the
  // fourth was not counted.
  EXPECT_EQ(s.Skipped, 1);
  EXPECT_EQ(s.Asked, 2);
}

TEST_F(Judge, AnOwnersAnswerIsNeverOverturned) {
  // Both judgements are sure enough to hide an event without an owner's answer. The record still
  // holds the judge's own guess, while Hidden stays false and the verdict column keeps the owner's
  // word.
  const Row rows[] = {
      {.name = "marked real, the AI says not real",
       .owner = "real",
       .aiVerify = true,
       .ai = AIDoes::answers,
       .verdict = verdictOf(false, 0.9, "none", "rain"),
       .want = {.guess = "not real", .by = "ai", .sure = 0.9, .reason = "rain", .what = "none", .verdict = "real",
                .aiAsked = 1, .taught = {"junk:rain ai"},
                .aiLine = "AI checked motion on Porch: not useful — rain or snow (90% sure), taught the camera"}},
      {.name = "marked false, the rules agree but hide nothing",
       .data = {{"mfeat", kHeadlights}},
       .owner = "false",
       .want = {.guess = "not real", .by = "rules", .sure = 0.97, .reason = "headlights", .what = "junk:headlights",
                .verdict = "false", .junk = 0.97, .lean = "not real"}},
  };
  for (const auto& r : rows) check(r);
}

TEST_F(Judge, PostProcessingJudgesAClosedEventOnce) {
  // Twenty examples at 0.9 reach the bar for hiding under balanced alerts, so the judgement
  // changes the verdict too.
  setUpFor({.guess = guessOf(20, 8, 12, 0.1, 0.9, "false alarm")});
  // An empty row here does not undo the script above: openEvent() reads the row for the event
  // alone and leaves the fakes as they are.
  Event ev = openEvent({});
  clock.advance(kHour);
  app->events->tick();  // closed; the fixture's own post-processing does nothing
  // Confirms that the open copy is gone, so from here on the judge works from the stored row.
  ASSERT_FALSE(active(ev.ID));
  hub.take();

  postProcess(motionServices(*app), Ctx(), ev.ID);
  Event stored = *GetEvent(eventServices(*app), ev.ID);
  auto j = judgementOf(&stored);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Guess, "not real");
  EXPECT_TRUE(j->Hidden);
  EXPECT_EQ(stored.Verdict, "auto-false");
  EXPECT_EQ(hub.take().size(), 2u);  // the judgement's "update", then "processed"

  postProcess(motionServices(*app), Ctx(), ev.ID);  // judged already
  // The count of one covers both runs: the second finds the stored judgement and does not go back
  // to the learner.
  EXPECT_EQ(learner->guessed.load(), 1);
  EXPECT_EQ(hub.take().size(), 1u);  // "processed" alone

  Event manual;
  manual.Camera = "porch";
  manual.Kind = "manual";
  manual.Snapshot = stored.Snapshot;
  manual.Start = clock.wallMs();
  manual.End = manual.Start + 1000;
  auto id = app->events->insert(manual);
  ASSERT_TRUE(id);
  // The manual event borrows a picture that exists, so a missing file cannot be the reason it
  // stays unjudged.
  ASSERT_TRUE(app->db().exec("UPDATE events SET snapshot=? WHERE id=?", stored.Snapshot, *id));
  postProcess(motionServices(*app), Ctx(), *id);
  EXPECT_FALSE(GetEvent(eventServices(*app), *id)->Data.contains("judge"));
}

// Checks the hiding rule directly, with no App. The AI needs 0.6 and may hide even a person; the
// rules may not hide a package, nor the learner a face. Hide "off" stops the rules and the
// learner, and "all" stops even a sure AI.
TEST(JudgeRules, ShouldHide) {
  auto ev = [](std::string kind, std::string label) {
    Event e;
    e.Kind = std::move(kind);
    e.Label = std::move(label);
    return e;
  };
  auto judged = [](std::string guess, std::string by, double sure, int examples) {
    Judgement j;
    j.Guess = std::move(guess);
    j.By = std::move(by);
    j.Sure = sure;
    j.Examples = examples;
    return j;
  };
  struct Case {
    Event e;
    Judgement j;
    LearnCfg cfg;
    bool want;
  } cases[] = {
      {ev("doorbell", "doorbell"), judged("not real", "ai", 0.9, 0), {}, false},
      {ev("motion", "motion"), judged("real", "ai", 0.9, 0), {}, false},
      {ev("motion", "motion"), judged("not real", "ai", 0.9, 0), {.Alerts = "all"}, false},
      {ev("motion", "motion"), judged("not real", "ai", 0.59, 0), {}, false},
      {ev("object", "person"), judged("not real", "ai", 0.6, 0), {}, true},
      {ev("object", "package"), judged("not real", "rules", 0.9, 0), {}, false},
      {ev("motion", "motion"), judged("not real", "rules", 0.9, 0), {}, true},
      {ev("motion", "motion"), judged("not real", "rules", 0.9, 0), {.Hide = "off"}, false},
      {ev("motion", "motion"), judged("not real", "local", 0.9, 9), {.Alerts = "fewer"}, false},
      {ev("motion", "motion"), judged("not real", "local", 0.9, 10), {.Alerts = "fewer"}, true},
      {ev("motion", "motion"), judged("not real", "local", 0.9, 10), {.Hide = "off", .Alerts = "fewer"}, false},
      {ev("motion", "motion"), judged("not real", "local", 0.9, 0), {.Hide = "on"}, true},
      {ev("motion", "motion"), judged("not real", "local", 0.9, 19), {}, false},
      {ev("motion", "motion"), judged("not real", "local", 0.9, 20), {}, true},
      {ev("object", "face"), judged("not real", "local", 0.9, 50), {.Hide = "on"}, false},
  };
  // Failures name the row by its index, counted from 0.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(shouldHide(cases[i].e, cases[i].j, cases[i].cfg), cases[i].want) << "case " << i;
}

// Turns an AI answer into the label the learner is taught. A useful label goes in lower case,
// while "none", "motion" and "other" say nothing and become "real". A rejected event becomes
// "junk:" with its reason, but a pet or no reason at all is a plain false alarm.
TEST(JudgeRules, AISampleLabels) {
  Event car;
  car.Label = "vehicle";
  struct Case {
    AIVerdict v;
    std::string want;
  } cases[] = {
      {verdictOf(true, 0.9, "Person"), "person"},
      {verdictOf(true, 0.9, ""), "vehicle"},
      {verdictOf(true, 0.9, "None"), "real"},
      {verdictOf(true, 0.9, "motion"), "real"},
      {verdictOf(true, 0.9, "other"), "real"},
      {verdictOf(false, 0.9, "", ""), "false alarm"},
      {verdictOf(false, 0.9, "", "dog"), "false alarm"},
      {verdictOf(false, 0.9, "", "moth"), "junk:insect"},
      {verdictOf(false, 0.9, "", "a strange blur"), "junk:other"},
  };
  for (const auto& c : cases) EXPECT_EQ(aiSampleLabel(aiAnswerOf(c.v), car), c.want) << c.v.Label << "/" << c.v.Reason;
  Event blank;
  // With no label from the AI or from the event, "real" is what is left.
  EXPECT_EQ(aiSampleLabel(aiAnswerOf(verdictOf(true, 0.9, "")), blank), "real");
}

TEST(JudgeRules, SpotCheckHashAndCountKey) {
  int picked = 0;
  // Each pick adds 1, so ten thousand ids should give about a thousand. The bounds allow a tenth
  // either way.
  for (int64_t id = 1; id <= 10000; ++id) picked += spotCheckPicked(id);
  EXPECT_GT(picked, 900);
  EXPECT_LT(picked, 1100);
  const uint64_t x = 0x9E3779B97F4A7C15ULL;
  // The value for id 1 is worked out here step by step, so a change to the hash shows up even if
  // it still picks one in ten. Id 0 hashes to 0 and is therefore picked.
  EXPECT_EQ(spotCheckPicked(1), ((x ^ (x >> 29)) >> 32) % 10 == 0);
  EXPECT_EQ(spotCheckPicked(0), true);

  std::tm tm = calendarTm(2026, 3, 7, 12, 0, 0);
  // mktime reads the fields as local time and gives seconds, hence the factor for milliseconds.
  // The day in the key is thus the local one, and noon keeps the test clear of midnight.
  const int64_t noon = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  EXPECT_EQ(aiMotionKeyAt("porch", noon), "porch|2026-03-07");
}

// Takes over the whole Judge fixture, so that these tests are listed under a name of their own.
class Annotate : public Judge {};

TEST_F(Annotate, PatchesTheRowTheEventInHandAndTheOpenEvent) {
  setUpFor({});
  Event ev = openEvent({.data = {{"keep", "1"}}});
  // Breaks the stored data alone. The open copy and the event in hand still have their keys, so
  // the three can be told apart afterwards.
  ASSERT_TRUE(app->db().exec("UPDATE events SET data='not json' WHERE id=?", ev.ID));

  annotateEvent(motionServices(*app), ev, {{"judge", json::Raw{R"({"guess":"not real"})"}}, {"mbox", json::Raw{"[0.1,0.2,0.3,0.4]"}}},
                "auto-false", "ABC");
  Event stored = *GetEvent(eventServices(*app), ev.ID);
  EXPECT_EQ(Json::parse(stored.Data["judge"].text)["guess"], "not real");
  EXPECT_EQ(Json::parse(stored.Data["mbox"].text), Json::parse("[0.1,0.2,0.3,0.4]"));
  EXPECT_FALSE(stored.Data.contains("keep"));  // invalid stored data counts as {}
  EXPECT_EQ(stored.Verdict, "auto-false");
  EXPECT_EQ(stored.SubLabel, "ABC");
  EXPECT_EQ(ev.Verdict, "auto-false");
  EXPECT_TRUE(ev.Data.contains("keep"));  // the event in hand keeps its own keys
  auto open = active(ev.ID);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Verdict, "auto-false");
  EXPECT_EQ(open->SubLabel, "ABC");
  EXPECT_TRUE(open->Data.contains("mbox"));

  // Over the owner's answer the verdict stays, in the row and in the open event.
  ASSERT_TRUE(app->db().exec("UPDATE events SET verdict='real' WHERE id=?", ev.ID));
  // The owner's answer has to be set in all three places, because annotateEvent() updates each of
  // them and is checked in each.
  app->events->patchActive(ev.ID, {}, "real", true, "");
  ev.Verdict = "real";
  annotateEvent(motionServices(*app), ev, {{"judge", json::Raw{"{}"}}}, "auto-false", "");
  EXPECT_EQ(GetEvent(eventServices(*app), ev.ID)->Verdict, "real");
  EXPECT_EQ(active(ev.ID)->Verdict, "real");
  EXPECT_EQ(ev.Verdict, "real");
  EXPECT_EQ(GetEvent(eventServices(*app), ev.ID)->SubLabel, "ABC");  // no sub-label given: kept

  // A key that is not a plain name never reaches the statement.
  LogCapture logs;
  // The quote and bracket would end the path inside the SQL text and add an assignment of their
  // own. The call is dropped whole: the verdict stays, the event in hand does not gain the key,
  // and one line is logged.
  annotateEvent(motionServices(*app), ev, {{"x') , verdict=('false", json::Raw{"1"}}}, "", "");
  EXPECT_EQ(GetEvent(eventServices(*app), ev.ID)->Verdict, "real");
  EXPECT_FALSE(ev.Data.contains("x') , verdict=('false"));
  EXPECT_EQ(logs.count("event "), 1u);
}

}  // namespace
}  // namespace wv
