// Graduation of the AI check: the graduation and fall-back rules on the state alone, the lean, the
// standing texts, and the stored state through a real App (records, counts, training-log lines, the
// report, and concurrent answers on one camera).
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/events.h"
#include "motion/aigrad.h"
#include "motion/learn.h"
#include "motion/trainlog.h"
#include "store/db.h"

namespace wv {
namespace {

// Fixed base time in milliseconds. Checks are stamped with this plus an offset, so Since and Fell
// show exactly which check changed the standing.
constexpr int64_t kT0 = 1'800'000'000'000;

// A state that recorded n checks on events first..first+n-1, of which the first `agree` agreed.
gradState withChecks(int n, int agree, int64_t first = 1) {
  gradState s;
  // The rules are applied at every add, so the state can graduate inside this loop. The
  // disagreeing checks come last: withChecks(3, 2) records agree, agree, disagree.
  for (int i = 0; i < n; ++i) s.add(first + i, i < agree, "ai", kT0 + i);
  return s;
}

// Graduates on its 200th add, so whatever a test adds next is the first spot check.
gradState graduated() {
  gradState s = withChecks(200, 200);
  EXPECT_TRUE(s.Graduated);
  return s;
}

TEST(GradState, GraduatesAtNinetyFivePerCentOverTwoHundredChecks) {
  // Each refusal isolates one condition: 199 of 199 has the share but not the count, 189 of 200
  // the count but not the share. Rounded half up, 94.5 would pass as 95, so the rule has to
  // compare the exact share.
  EXPECT_FALSE(withChecks(199, 199).Graduated);
  EXPECT_FALSE(withChecks(200, 189).Graduated);  // 94.5 %

  gradState s = withChecks(200, 190);
  EXPECT_TRUE(s.Graduated);
  EXPECT_EQ(s.Since, kT0 + 199);
  EXPECT_EQ(s.Times, 1);
  // The check that completes the graduation is not itself a spot check.
  EXPECT_TRUE(s.Spot.empty());
  EXPECT_EQ(agreePct(s.Checks), 95);
}

TEST(GradState, OneCheckPerEventAndTheLatestTwoHundred) {
  gradState s;
  s.add(7, false, "ai", kT0);
  s.add(7, true, "owner", kT0 + 1);  // the owner's later answer replaces the AI's
  ASSERT_EQ(s.Checks.size(), 1u);
  EXPECT_TRUE(s.Checks[0].Agree);
  EXPECT_EQ(s.Checks[0].By, "owner");
  s.add(0, true, "ai", kT0 + 2);  // id 0 never replaces
  s.add(0, true, "ai", kT0 + 3);
  // One check for event 7, whose second answer took the place of the first, and two for id 0.
  EXPECT_EQ(s.Checks.size(), 3u);

  gradState full = withChecks(250, 0);  // none agree: never graduates
  ASSERT_EQ(full.Checks.size(), 200u);
  EXPECT_EQ(full.Checks.front().Ev, 51);  // oldest dropped
  EXPECT_EQ(full.Checks.back().Ev, 250);
}

TEST(GradState, FallsBackWhenTwentySpotChecksAgreeLessThanNinetyPerCent) {
  gradState s = graduated();
  const int64_t since = s.Since;
  s.Skipped = 4;
  s.Asked = 2;
  // 19 spot checks: 16 agree, 3 do not. Too few to judge, whatever they say.
  for (int i = 0; i < 19; ++i) s.add(1000 + i, i >= 3, "ai", kT0 + 1000 + i);
  EXPECT_TRUE(s.Graduated);
  EXPECT_EQ(s.Spot.size(), 19u);
  // The list has moved on by 19: events 1 to 19 dropped out to make room for the spot checks.
  EXPECT_EQ(s.Checks.size(), 200u);  // spot checks are checks too

  s.add(2000, false, "ai", kT0 + 5000);  // 16 of 20: 80 %
  EXPECT_FALSE(s.Graduated);
  EXPECT_EQ(s.Fell, kT0 + 5000);
  // The 180 older checks still in the list have to go. With them the list would hold 196 agreeing
  // of 200, or 98 %, enough to graduate again at once.
  ASSERT_EQ(s.Checks.size(), 20u);  // the spot checks became the check list
  EXPECT_EQ(s.Checks.back().Ev, 2000);
  EXPECT_TRUE(s.Spot.empty());
  EXPECT_EQ(s.Since, since);  // kept
  EXPECT_EQ(s.Times, 1);
  EXPECT_EQ(s.Skipped, 4);
  EXPECT_EQ(s.Asked, 2);

  // The Part's case: the twentieth spot check brings them to 17 of 20.
  gradState t = graduated();
  for (int i = 0; i < 19; ++i) t.add(1000 + i, i >= 2, "ai", kT0 + 1000 + i);  // 17 of 19 agree
  EXPECT_TRUE(t.Graduated);
  // 17 of 19 is 89.5 %, already under the limit but not yet judged; this disagreement completes
  // the twenty at 17 of 20, or 85 %.
  t.add(3000, false, "ai", kT0 + 6000);
  EXPECT_FALSE(t.Graduated);
  EXPECT_EQ(agreePct(t.Checks), 85);
  EXPECT_EQ(t.Checks.size(), 20u);

  // Ninety per cent holds: 18 of 20.
  gradState u = graduated();
  for (int i = 0; i < 20; ++i) u.add(1000 + i, i >= 2, "ai", kT0 + 1000 + i);
  // Exactly 90 % is enough to stay graduated. The two disagreements came first, while there were
  // too few spot checks to judge.
  EXPECT_TRUE(u.Graduated);
}

TEST(GradState, SpotChecksKeepTheLatestFiftyAndGraduationRestartsTheCounts) {
  gradState s = graduated();
  for (int i = 0; i < 60; ++i) s.add(1000 + i, true, "ai", kT0 + 1000 + i);
  ASSERT_EQ(s.Spot.size(), 50u);
  // Events 1000 to 1059 went in and the ten oldest dropped out.
  EXPECT_EQ(s.Spot.front().Ev, 1010);

  // After a fall-back the camera needs 200 checks again; the next graduation restarts its counts.
  gradState f = graduated();
  for (int i = 0; i < 20; ++i) f.add(1000 + i, false, "ai", kT0 + 1000 + i);
  ASSERT_FALSE(f.Graduated);
  // Set to non-zero values after the fall-back, so the zeros expected below can come only from the
  // second graduation.
  f.Skipped = 30;
  f.Asked = 10;
  for (int i = 0; i < 200; ++i) f.add(5000 + i, true, "ai", kT0 + 5000 + i);
  // The list starts with the 20 disagreeing spot checks. After 180 agreeing answers it is full at
  // 180 of 200, or 90 %; each further answer pushes out one disagreement, so the 190th brings 190
  // of 200 and graduates. The last ten are spot checks again.
  EXPECT_TRUE(f.Graduated);
  EXPECT_EQ(f.Times, 2);
  EXPECT_EQ(f.Skipped, 0);
  EXPECT_EQ(f.Asked, 0);
}

TEST(GradState, SavesNinetyUntilTwentyEventsWereCounted) {
  gradState s;
  EXPECT_EQ(gradSaves(s), 90);
  s.Skipped = 19;
  // The plain share would be 100 % here, but 19 counted events are one short, so the assumed 90
  // stands.
  EXPECT_EQ(gradSaves(s), 90);
  s.Skipped = 30;
  s.Asked = 10;
  // Skipped events as a share of all counted ones: 30 of 30 + 10.
  EXPECT_EQ(gradSaves(s), 75);
  s.Skipped = 2;
  s.Asked = 18;
  EXPECT_EQ(gradSaves(s), 10);
  s.Skipped = 1;
  s.Asked = 39;  // 2.5 rounds up
  EXPECT_EQ(gradSaves(s), 3);
}

TEST(GradLean, FromTheJudgementElseTheLearner) {
  auto guess = [](int examples, int nReal, int nFalse, double real, double notReal) {
    MotionGuess g;
    g.Examples = examples;
    g.NReal = nReal;
    g.NFalse = nFalse;
    g.Real = real;
    g.NotReal = notReal;
    return g;
  };
  // The first case pairs this with a learner leaning clearly to real, which shows that a decided
  // judgement wins and brings its own certainty.
  Judgement decided;
  decided.Guess = "not real";
  decided.Sure = 0.93;
  Judgement open;  // undecided
  // Meets the minimum of 8 examples and has at least 3 of each kind, so the larger weight decides;
  // 0.876 is returned rounded to two places, as 0.88.
  const MotionGuess sure = guess(20, 10, 10, 0.2, 0.876);

  struct Case {
    const char* name;
    const Judgement* j;
    std::optional<MotionGuess> g;
    int min;
    std::string lean;
    double sure;
  } cases[] = {
      {"judgement decides", &decided, guess(20, 10, 10, 0.9, 0.1), 8, "not real", 0.93},
      {"an undecided judgement defers", &open, sure, 8, "not real", 0.88},
      {"no judgement", nullptr, sure, 8, "not real", 0.88},
      {"learner leans real", nullptr, guess(8, 3, 5, 0.7, 0.3), 8, "real", 0.7},
      {"equal weights", nullptr, guess(9, 4, 5, 0.5, 0.5), 8, "", 0},
      {"too few examples", nullptr, guess(7, 3, 4, 0.9, 0.1), 8, "", 0},
      {"minimum 0 means 8", nullptr, guess(7, 3, 4, 0.9, 0.1), 0, "", 0},
      {"a lower minimum", nullptr, guess(7, 3, 4, 0.9, 0.1), 5, "real", 0.9},
      {"fewer than 3 real", nullptr, guess(30, 2, 28, 0.1, 0.9), 8, "", 0},
      {"fewer than 3 not real", nullptr, guess(30, 28, 2, 0.9, 0.1), 8, "", 0},
      {"no learner", nullptr, std::nullopt, 8, "", 0},
  };
  for (const auto& c : cases) {
    // A null guess stands for a camera without a learner, just as a null judgement stands for an
    // event without one.
    auto [lean, s] = cameraLean(c.j, c.g ? &*c.g : nullptr, c.min);
    EXPECT_EQ(lean, c.lean) << c.name;
    EXPECT_DOUBLE_EQ(s, c.sure) << c.name;
  }
}

TEST(GradLine, StandingTexts) {
  gradState grad = graduated();
  grad.Skipped = 30;
  grad.Asked = 10;
  gradState fell = graduated();
  // The five agreeing answers come first and the fall-back is judged at the twentieth, at 5 of 20.
  // Having graduated before is what makes the text say "learning again".
  for (int i = 0; i < 20; ++i) fell.add(1000 + i, i < 5, "ai", kT0 + 1000 + i);
  ASSERT_FALSE(fell.Graduated);
  struct Case {
    bool on, ai;
    gradState s;
    std::string want;
  } cases[] = {
      {true, true, grad, "Porch: agrees with the AI 100% of the time — AI now only spot-checks (saves ~75% of AI use)"},
      {false, true, grad,
       "Porch: agrees with the AI 100% of the time — still asks every time, because the switch above is off"},
      {true, false, {},
       "Porch: learning (AI checks are off for this camera; your Real / Not useful answers still count)"},
      {true, true, {}, "Porch: learning (no checks yet)"},
      {true, true, withChecks(3, 2), "Porch: learning (agrees 67% over 3 checks, needs 95% over 200)"},
      {true, false, withChecks(8, 1), "Porch: learning (agrees 13% over 8 checks, needs 95% over 200)"},
      {true, true, fell, "Porch: learning again (agrees 25% over 20 checks, needs 95% over 200)"},
  };
  // The text about AI checks being off is for a camera with no checks yet: with 8 recorded, the
  // same setting gives the agreement figures instead.
  for (const auto& c : cases) EXPECT_EQ(gradLine("Porch", c.on, c.ai, c.s), c.want);
}

// Runs against a real App with two contrasting cameras: porch has a name and AI checks on, yard
// has no name and AI checks off. The tests rely on both differences.
class Graduation : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    addCamera("porch", "Porch", true);
    addCamera("yard", "", false);
  }
  void addCamera(const std::string& id, const std::string& name, bool ai) {
    wv::Camera c;
    c.ID = id;
    c.Name = name;
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    c.Detect.AIVerify = ai;
    ASSERT_TRUE(app->SaveCamera(c));
  }
  // Reads the stored document directly instead of through gradStateOf, so the tests see what was
  // really written.
  gradState stored(const std::string& cam) {
    gradState s;
    EXPECT_TRUE(app->db().GetDoc("aigrad", cam, s));
    return s;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : TrainLog(motionServices(*app), "", "system", "events", 0, 500)) {
      EXPECT_EQ(e.Kind, "info");
      // Inserting at the front reverses the log's newest-first order, so back() is the latest
      // line. Each line starts with the camera id, followed by the message.
      out.insert(out.begin(), e.Camera + " " + e.Msg);
    }
    return out;
  }
};

TEST_F(Graduation, RecordsOnlyFirmLeansAndLogsEachChangeOfStanding) {
  // An empty lean, an unknown lean and an empty camera id are each ignored.
  gradRecord(motionServices(*app), "porch", 1, "", true, "ai");
  gradRecord(motionServices(*app), "porch", 2, "maybe", true, "ai");
  gradRecord(motionServices(*app), "", 3, "real", true, "ai");
  gradState none;
  EXPECT_FALSE(*app->db().GetDoc("aigrad", "porch", none));  // nothing recorded, nothing written

  gradRecord(motionServices(*app), "porch", 4, "not real", false, "owner");
  gradRecord(motionServices(*app), "porch", 5, "not real", true, "ai");
  gradState s = stored("porch");
  ASSERT_EQ(s.Checks.size(), 2u);
  // The lean "not real" agrees with an answer of false and disagrees with an answer of true.
  EXPECT_TRUE(s.Checks[0].Agree);
  EXPECT_EQ(s.Checks[0].By, "owner");
  EXPECT_FALSE(s.Checks[1].Agree);
  EXPECT_GT(s.Checks[1].At, 0);
  // Checks that leave the standing as it was write no log line.
  EXPECT_TRUE(lines().empty());

  // 199 more agreeing answers: 200 of 201... the oldest drops out, 199 of 200 agree.
  for (int i = 0; i < 199; ++i) gradRecord(motionServices(*app), "porch", 100 + i, "real", true, "ai");
  // Graduation comes at the 198th of these answers, when the list reaches 200 with 199 agreeing;
  // 99.5 % is shown as 100. The 199th answer is already a spot check, and it agrees.
  EXPECT_TRUE(stored("porch").Graduated);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "porch Porch now agrees with the AI 100% of the time: it will only ask the AI for spot checks"});

  for (int i = 0; i < 20; ++i) gradRecord(motionServices(*app), "porch", 1000 + i, "real", false, "ai");
  // With that one agreeing spot check, the 19th disagreement completes the twenty at 1 of 20. The
  // last answer is then an ordinary check and adds no further log line.
  EXPECT_FALSE(stored("porch").Graduated);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "porch Porch disagreed with the AI's spot checks too often: it asks the AI about every event again");

  // A camera without a name is named by its id.
  gradUpdate(motionServices(*app), "yard", [](gradState& st) { st = withChecks(200, 200); });
  // The whole state was replaced in one update, so the line comes from comparing the standing
  // before and after it. The first "yard" is the id, the second the name that falls back to it.
  EXPECT_EQ(lines().back(), "yard yard now agrees with the AI 100% of the time: it will only ask the AI for spot checks");
}

TEST_F(Graduation, CountsOnlyOnGraduatedCameras) {
  gradCount(motionServices(*app), "yard", true);
  gradState s = stored("yard");  // written back, unchanged
  EXPECT_EQ(s.Asked, 0);
  EXPECT_EQ(s.Skipped, 0);

  gradUpdate(motionServices(*app), "porch", [](gradState& st) { st = withChecks(200, 200); });
  // True counts an event the AI was asked about, false one that was skipped.
  gradCount(motionServices(*app), "porch", true);
  gradCount(motionServices(*app), "porch", false);
  gradCount(motionServices(*app), "porch", false);
  s = stored("porch");
  EXPECT_EQ(s.Asked, 1);
  EXPECT_EQ(s.Skipped, 2);
}

TEST_F(Graduation, UnreadableStateCountsAsZero) {
  // Written by plain SQL because the state itself could not produce it: "checks" is a number where
  // a list belongs.
  ASSERT_TRUE(app->db().exec("INSERT INTO docs(kind, id, data, updated) VALUES('aigrad', 'porch', '{\"checks\": 5}', 0)"));
  EXPECT_EQ(gradStateOf(motionServices(*app), "porch").Checks.size(), 0u);
  gradRecord(motionServices(*app), "porch", 9, "real", true, "ai");
  // The next answer starts from an empty state and overwrites the unreadable document.
  EXPECT_EQ(stored("porch").Checks.size(), 1u);
}

// Recording reads the stored state, changes it and writes it back; if two threads overlapped
// there, one answer would be lost.
TEST_F(Graduation, ConcurrentAnswersOnOneCameraAreEachKept) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // The ids run from 1 to 160 without repeats, so no answer replaces another, and the total
      // stays under 200, so none drops out of the list.
      for (int i = 0; i < kEach; ++i) gradRecord(motionServices(*app), "porch", 1 + t * kEach + i, "real", true, "ai");
    });
  }
  for (auto& th : threads) th.join();
  gradState s = stored("porch");
  EXPECT_EQ(s.Checks.size(), size_t{kThreads * kEach});
  std::set<int64_t> ids;
  for (const auto& c : s.Checks) ids.insert(c.Ev);
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
}

TEST_F(Graduation, ReportSortedByNameWithEachLine) {
  // Ids and names are crossed on purpose: the camera with id "attic" is named Zed and "barn" is
  // named Attic, so sorting by id would give a different order.
  addCamera("attic", "Zed", false);
  addCamera("barn", "Attic", true);
  gradUpdate(motionServices(*app), "porch", [](gradState& st) {
    st = withChecks(200, 200);
    st.Skipped = 30;
    st.Asked = 10;
  });
  gradUpdate(motionServices(*app), "barn", [](gradState& st) { st = withChecks(10, 9); });

  auto rows = GraduationStatus(motionServices(*app));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "Attic");
  EXPECT_EQ(rows[1].Name, "Porch");
  EXPECT_EQ(rows[2].Name, "Zed");
  EXPECT_EQ(rows[3].Name, "yard");  // byte order: lower case after upper
  EXPECT_EQ(rows[0].Line, "Attic: learning (agrees 90% over 10 checks, needs 95% over 200)");
  EXPECT_EQ(rows[0].Agree, 90);
  EXPECT_EQ(rows[0].Checks, 10);
  // A camera that is still learning reports no saving, although gradSaves alone would assume 90
  // for a state without counts.
  EXPECT_EQ(rows[0].Saves, 0);
  EXPECT_TRUE(rows[1].Graduated);
  EXPECT_EQ(rows[1].Saves, 75);
  EXPECT_EQ(rows[2].Line, "Zed: learning (AI checks are off for this camera; your Real / Not useful answers still count)");
  // A zero saving is left out of the JSON, while graduated, agree and checks are written even when
  // false or zero.
  EXPECT_EQ(json::encode(rows[3]),
            R"j({"camera":"yard","name":"yard","line":"yard: learning (AI checks are off for this camera; your Real / Not useful answers still count)","graduated":false,"agree":0,"checks":0})j");

  auto s = *app->Settings();
  s.AI.NoGraduate = true;
  ASSERT_TRUE(app->SaveSettings(s));
  // The stored state is still graduated; the setting changes only what the line says about asking.
  EXPECT_EQ(GraduationStatus(motionServices(*app))[1].Line,
            "Porch: agrees with the AI 100% of the time — still asks every time, because the switch above is off");
}

TEST(GradJudgement, ReadFromTheEventData) {
  EXPECT_FALSE(judgementOf(nullptr));
  Event ev;
  EXPECT_FALSE(judgementOf(&ev));
  ev.Data["other"] = json::Raw{"1"};
  EXPECT_FALSE(judgementOf(&ev));
  // Valid JSON of the wrong shape, an array instead of an object, counts as no judgement.
  ev.Data["judge"] = json::Raw{"[1,2]"};
  EXPECT_FALSE(judgementOf(&ev));
  ev.Data["judge"] = json::Raw{R"({"guess":"not real","sure":0.8,"by":"rules","lean":"not real","leanSure":0.8})"};
  auto j = judgementOf(&ev);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Guess, "not real");
  EXPECT_EQ(j->By, "rules");
  EXPECT_EQ(j->Lean, "not real");
  EXPECT_DOUBLE_EQ(j->LeanSure, 0.8);
}

}  // namespace
}  // namespace wv
