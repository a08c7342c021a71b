// Training rounds on injected services: a scripted AI, a busy probe and a driven clock. Round sizes,
// the sureness thresholds, a second plan, the failure and limit rules, Stop, the refusals of Start, the
// schedule across a daylight-saving change and the scheduler's once-per-slot refusal line.
#include "teaching/trainround.h"

#include <date/tz.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "app/wire_rest.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/timeloc.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "media/picture.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// One hour in milliseconds, 3,600,000. It is 64-bit because it gets multiplied and added to wall
// clock times around 1.8 trillion, far beyond 32 bits.
constexpr int64_t kTrH = 3600LL * 1000;

// The rest of the server as a round sees it, with everything it did recorded.
struct RoundFake {
  // Wall clock in milliseconds. It stands still until the sleep service below or a test moves it,
  // so expected times can be compared exactly.
  int64_t now = 1'800'000'000'000;
  std::map<std::string, std::string> docs;
  std::vector<RoundLogLine> lines;
  std::vector<std::string> broadcasts;
  std::vector<std::string> activity;
  std::vector<Event> events;  // what untaught gives (already filtered, newest first)
  // Still -1 when the round never asked for that list; otherwise the limit it passed.
  int untaughtLimit = -1, pairsLimit = -1;
  std::vector<RoundPair> pairs;
  int judged = 0;
  // The defaults describe a server where a round may start and run both its parts. A test flips
  // the one flag it is about.
  bool accountOK = true, peopleGoing = false, peopleOn = true, consent = true, plan = false;
  // busyLeft is how many more checks by the round will find the server busy.
  int stopPeople = 0, retuned = 0, busyLeft = 0;
  // Answers per event id; an id missing here answers real with 0.9.
  std::map<int64_t, Result<AIVerdict>> answers;
  // The second plan's opinion, the same for each event asked about; empty means that no second
  // plan answers.
  std::optional<RoundSecondAnswer> second;
  // What the camera's own judge leaned to, per event id. An id missing here records no graduation
  // entry at all, even when the round reports one.
  std::map<int64_t, bool> leans;
  // Event id, and whether the judge's lean matched the AI's answer. It is not the answer itself.
  std::vector<std::pair<int64_t, bool>> grads;
  std::vector<std::pair<int64_t, std::string>> dataSet, annotated;  // event id, aiTeach / verdict
  std::vector<int64_t> samples, updates, asked;
  // Runs in the middle of a question, after the id is noted and before the answer is given, so a
  // test can act while the round is waiting for the AI.
  std::function<void(int64_t)> onAsk;
  std::string schedule;
  int maxItems = 0;

  // The lambdas hold a pointer to this fake, so it must stay in place and outlive the rounds
  // object built on them. The tests declare the fake first, which destroys it last.
  TrainRoundServices services() {
    TrainRoundServices s;
    s.now = [this] { return now; };
    // Waiting costs no real time: the clock jumps ahead by the asked duration. False tells the
    // caller that its context was cancelled and it should give up.
    s.sleep = [this](const Ctx& c, Duration d) {
      now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      return !c.done();
    };
    // The count goes on falling below zero, so the starting value minus what is left is the number
    // of checks made. BusyServerIsWaitedForThenGivenUp relies on this.
    s.busy = [this] { return busyLeft-- > 0; };
    s.appCtx = [] { return Ctx(); };
    // Runs the work at once on the caller's thread. Start therefore returns after the whole round
    // has ended, and tests can read State right behind it without waiting.
    s.spawn = [](std::function<void()> f) { f(); };
    s.zone = [] { return loadZone("Europe/Berlin"); };
    s.loadDoc = [this](std::string_view id) -> std::optional<std::string> {
      auto it = docs.find(std::string(id));
      if (it == docs.end()) return std::nullopt;
      return it->second;
    };
    s.saveDoc = [this](std::string_view id, const std::string& j) { docs[std::string(id)] = j; };
    // Type and JSON are joined by one space. RoundSizesFollowMaxItems cuts the nine characters of
    // "training " off again to get at the JSON.
    s.adminBroadcast = [this](const std::string& type, const std::string& j) { broadcasts.push_back(type + " " + j); };
    s.log = [this](RoundLogLine e) { lines.push_back(std::move(e)); };
    s.activity = [this](std::string_view, std::string_view, std::string m) { activity.push_back(std::move(m)); };
    // A fixed count of removed lines, which comes back in the activity text that
    // RefusedScheduledStartIsLoggedOncePerSlot expects.
    s.prune = [](int64_t) -> Result<int64_t> { return 7; };
    s.schedule = [this] { return schedule; };
    s.maxItems = [this] { return maxItems; };
    s.account = [this]() -> Result<RoundAccount> {
      if (!accountOK) return fail("no account");
      return RoundAccount{.ID = "acc1", .Kind = plan ? "claude-plan" : "claude", .Label = "Home Claude",
                          .ShortName = "Claude", .Vendor = "Anthropic", .Plan = plan};
    };
    s.bothName = [] { return std::string(); };
    s.peopleRunGoing = [this] { return peopleGoing; };
    s.stopPeople = [this] { ++stopPeople; };
    // Examples follow the samples taught so far, so the Before and After figures of the closing
    // line differ by what the round taught.
    s.snapshot = [this] { return RoundFigures{.Examples = static_cast<int64_t>(samples.size())}; };
    // Notes the limit and keeps to it, cutting from the end, which drops the oldest events because
    // the list is newest first.
    s.untaught = [this](int limit, int64_t) {
      untaughtLimit = limit;
      std::vector<Event> out = events;
      if (static_cast<int>(out.size()) > limit) out.resize(limit);
      return out;
    };
    s.peopleOn = [this] { return peopleOn; };
    s.consented = [this](const RoundAccount&) { return consent; };
    // Notes the limit but hands over the full list regardless. When judged still equals the limit,
    // the round itself has stopped at its share.
    s.pairs = [this](int limit) {
      pairsLimit = limit;
      return pairs;
    };
    s.judgePair = [this](const Ctx&, const RoundAccount&, const std::string&, const RoundPair&)
        -> Result<RoundPairTally> {
      ++judged;
      return RoundPairTally{.Merged = 1};
    };
    s.retune = [this] { ++retuned; };
    // An empty path and "missing.jpg" fail like a lost file; other paths give dummy bytes, which
    // is enough because verify below never decodes them.
    s.readMedia = [](const std::string& path) -> Result<std::string> {
      if (path.empty() || path == "missing.jpg") return fail("no such file");
      return std::string("jpeg");
    };
    s.gifFrames = [](std::string_view, int n, int) { return std::vector<std::string>(n, "frame"); };
    // The id is noted before the hook and the answer, so asked also counts questions that failed
    // or were interrupted, while the round's Done may not.
    s.verify = [this](const Ctx&, const RoundAccount&, const Event& ev, std::string_view,
                      const std::vector<std::string>&) -> Result<AIVerdict> {
      asked.push_back(ev.ID);
      if (onAsk) onAsk(ev.ID);
      auto it = answers.find(ev.ID);
      if (it != answers.end()) return it->second;
      return AIVerdict{.Real = true, .Label = "person", .Description = "a person", .Confidence = 0.9};
    };
    s.second = [this](const Ctx&, const Event&, std::string_view, const std::vector<std::string>&) { return second; };
    s.trainName = [] { return std::string("Claude + ChatGPT"); };
    // Stores agreement between lean and answer: a lean of real with an answer of not useful gives
    // false.
    s.gradRecord = [this](const Event& ev, bool real) {
      if (auto it = leans.find(ev.ID); it != leans.end()) grads.emplace_back(ev.ID, it->second == real);
    };
    s.setEventData = [this](const Event& ev, const json::Raw& t) { dataSet.emplace_back(ev.ID, t.text); };
    // Returns a changed copy and leaves the events list alone, so the round has to carry on with
    // the returned event to see the new verdict.
    s.annotate = [this](const Event& ev, const json::Raw&, const std::string& v) -> Result<Event> {
      annotated.emplace_back(ev.ID, v);
      Event e = ev;
      e.Verdict = v;
      return e;
    };
    s.addSample = [this](const Event& ev, const AIVerdict&) -> Status {
      samples.push_back(ev.ID);
      return {};
    };
    s.eventUpdate = [this](const Event& ev) { updates.push_back(ev.ID); };
    s.cameraName = [](std::string_view id) { return id == "front" ? std::string("Front door") : std::string(); };
    // A constant time of day keeps the expected log texts independent of the clock and the time
    // zone.
    s.clockText = [](int64_t) { return std::string("14:05"); };
    s.reasonWord = [](std::string_view r) { return r == "insect" ? std::string("Insect") : std::string(r); };
    s.normalizeReason = [](std::string_view t) { return std::string(t); };
    return s;
  }

  // Ids continue from the events already there, so a second call never reuses one. Event 1 starts
  // one second before now, event 2 two seconds, which keeps the list newest first as untaught
  // promises. Each event is closed, half a second long.
  void addEvents(int n, std::string snapshot = "snap.jpg") {
    for (int i = 0; i < n; ++i) {
      Event e;
      e.ID = static_cast<int64_t>(events.size()) + 1;
      e.Camera = "front";
      e.Kind = "motion";
      e.Start = now - 1000 * e.ID;
      e.End = e.Start + 500;
      e.Snapshot = snapshot;
      e.Gif = "anim.gif";
      events.push_back(e);
    }
  }
  void addPairs(int n) {
    for (int i = 0; i < n; ++i) pairs.push_back({"person", 100 + i, 200 + i});
  }
  // Counts log lines of one kind whose text begins with the prefix; the empty default prefix
  // matches them whatever they say.
  int linesOf(std::string_view kind, std::string_view prefix = {}) const {
    int c = 0;
    for (const auto& l : lines)
      if (l.Kind == kind && l.Msg.starts_with(prefix)) ++c;
    return c;
  }
  // Null when there is no such line, so tests assert on it before reading. The pointer goes into
  // the lines vector and is good only until another line is logged.
  const RoundLogLine* lastLine(std::string_view kind) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->Kind == kind) return &*it;
    return nullptr;
  }
};

// A count that was never raised is absent from the map and reads as 0.
int roundCount(const RoundState& s, const std::string& k) {
  auto it = s.Counts.find(k);
  return it == s.Counts.end() ? 0 : it->second;
}

TEST(TrainRoundTest, RoundSizesFollowMaxItems) {
  struct Case {
    int max, avail, events, pairsAsked;
  };
  // Events get two thirds of the maximum, rounded down, and pairs the rest: 40 gives 26 and 14, 5
  // gives 3 and 2. A maximum of 0 stands for the default of 40. Places that events leave free go
  // to pairs: with 4 events on hand, 40 - 4 = 36 pairs are asked for.
  for (const Case c : {Case{40, 30, 26, 14}, Case{5, 30, 3, 2}, Case{0, 30, 26, 14}, Case{40, 4, 4, 36}}) {
    SCOPED_TRACE(c.max);
    RoundFake f;
    f.maxItems = c.max;
    f.addEvents(c.avail);
    f.addPairs(50);
    auto r = NewTrainRounds(f.services());
    ASSERT_TRUE(r->Start("you"));
    // The limit passed on is the full share, however few events there are: the last case still
    // asks for 26 and gets 4.
    EXPECT_EQ(f.untaughtLimit, c.max ? c.max * 2 / 3 : 26);
    EXPECT_EQ(f.pairsLimit, c.pairsAsked);
    EXPECT_EQ(f.judged, c.pairsAsked);
    RoundState s = r->State();
    EXPECT_EQ(s.Status, "done");
    EXPECT_EQ(s.Total, c.events + c.pairsAsked);
    EXPECT_EQ(s.Done, s.Total);
    EXPECT_EQ(roundCount(s, "taught"), c.events);
    EXPECT_EQ(roundCount(s, "merged"), c.pairsAsked);
    EXPECT_EQ(f.retuned, 1);
    EXPECT_EQ(s.By, "you");
    EXPECT_EQ(s.Run.size(), 8u);
    ASSERT_TRUE(f.lastLine("started"));
    // The account of the fake names no model, hence "its own model". The test on the real App sets
    // one and expects it in the brackets instead.
    EXPECT_EQ(f.lines.front().Msg,
              fmt::format("Training round started with Home Claude (its own model): up to {} questions, it counts "
                          "towards the daily AI limit",
                          c.max ? c.max : 40));
    for (const auto& l : f.lines) EXPECT_EQ(l.Run, s.Run);
    // Every change went out live and was stored.
    EXPECT_GT(f.broadcasts.size(), 3u);
    // Compares text, so the order of the JSON fields, run before status, is part of what is
    // checked.
    EXPECT_TRUE(f.broadcasts.back().starts_with("training {\"run\":\"" + s.Run + "\",\"status\":\"done\""));
    // The stored document must equal the last broadcast byte for byte, so a client that loads it
    // later sees the same state as one that listened live.
    EXPECT_EQ(f.docs["round"], f.broadcasts.back().substr(9));
  }
}

// Missing consent takes away the pairs but not the round: both events are still taught, Total
// leaves the three pairs out, and one info line tells the owner why.
TEST(TrainRoundTest, PeopleWithoutConsentAreSkippedWithALine) {
  RoundFake f;
  f.consent = false;
  f.addEvents(2);
  f.addPairs(3);
  auto r = NewTrainRounds(f.services());
  ASSERT_TRUE(r->Start("you"));
  EXPECT_EQ(f.judged, 0);
  EXPECT_EQ(r->State().Total, 2);
  EXPECT_EQ(f.linesOf("info", "People, Cars & Animals skipped: you haven’t agreed yet that photos may be sent to "
                              "Anthropic (People › Train with AI asks once)"),
            1);
}

// One event taught with a scripted answer: what it writes on the event, the samples, graduation and
// the log line.
TEST(TrainRoundTest, SurenessThresholdsAndVerdicts) {
  struct Case {
    double sure;
    bool real;
    std::string verdictBefore;
    bool lean;  // the judge leaned real
    bool taught, graduated;
    std::string verdictAfter;
    std::string msg;
  };
  // Two thresholds meet here. A sureness of 0.75 teaches and 0.749 does not; 0.6 still counts for
  // graduation and 0.59 does not. The percentage is cut, not rounded, so 0.749 shows as 74% and
  // never looks like a sureness that should have taught. An answer of real leaves the verdict
  // empty, while a taught "not useful" ends as auto-false.
  const std::vector<Case> cases{
      {0.75, false, "", false, true, true, "auto-false", "Front door 14:05: not useful — Insect (75% sure), taught the camera"},
      {0.749, false, "", false, false, true, "", "Front door 14:05: not sure (74%), left for you"},
      {0.6, true, "", true, false, true, "", "Front door 14:05: not sure (60%), left for you"},
      {0.59, true, "", true, false, false, "", "Front door 14:05: not sure (59%), left for you"},
      {0.9, false, "auto-false", true, true, true, "auto-false", "Front door 14:05: not useful — Insect (90% sure), taught the camera"},
      {0.9, true, "", true, true, true, "", "Front door 14:05: real (person) (90% sure), taught the camera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    RoundFake f;
    f.addEvents(1);
    f.events[0].Verdict = c.verdictBefore;
    f.leans[1] = c.lean;
    f.answers.emplace(1, AIVerdict{.Real = c.real, .Label = c.real ? "person" : "none", .Description = "desc",
                                   .Confidence = c.sure, .Reason = c.real ? "" : "insect"});
    auto r = NewTrainRounds(f.services());
    ASSERT_TRUE(r->Start("you"));
    const RoundState s = r->State();
    EXPECT_EQ(roundCount(s, "taught"), c.taught ? 1 : 0);
    EXPECT_EQ(roundCount(s, "unsure"), c.taught ? 0 : 1);
    EXPECT_EQ(f.samples.size(), c.taught ? 1u : 0u);
    EXPECT_EQ(f.grads.size(), c.graduated ? 1u : 0u);
    // Graduation measures the judge, not the event. In the fifth case the judge leaned real and
    // the AI said not useful at 0.9, so an entry is written and it says false.
    if (c.graduated) EXPECT_EQ(f.grads[0].second, c.lean == c.real);
    const RoundLogLine* l = f.lastLine("decision");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Msg, c.msg);
    EXPECT_EQ(l->Ref, "event:1");
    EXPECT_EQ(l->Camera, "front");
    EXPECT_EQ(l->Reason, "desc");
    // The two outcomes exclude each other. A taught event goes through annotate, gets a sample and
    // is sent out as an update; an unsure one gets just its data written, marked unsure, with its
    // verdict untouched and no update sent.
    if (c.taught) {
      ASSERT_EQ(f.annotated.size(), 1u);
      EXPECT_EQ(f.annotated[0].second, c.verdictAfter);
      EXPECT_EQ(f.updates, std::vector<int64_t>{1});
      EXPECT_TRUE(f.dataSet.empty());
    } else {
      ASSERT_EQ(f.dataSet.size(), 1u);
      EXPECT_NE(f.dataSet[0].second.find("\"unsure\":true"), std::string::npos);
      EXPECT_TRUE(f.annotated.empty());
      EXPECT_TRUE(f.updates.empty());
    }
  }
}

TEST(TrainRoundTest, SecondPlanJoinsTheVerdict) {
  // Agreeing: the lower sureness, "(ChatGPT agrees)", both names. Disagreeing: left for the owner at 0.
  for (bool agrees : {true, false}) {
    RoundFake f;
    f.addEvents(1);
    f.answers.emplace(1, AIVerdict{.Real = true, .Label = "person", .Description = "a man", .Confidence = 0.95});
    // The second answer is less sure, 0.8 against 0.95. When both agree the lower value counts,
    // giving 80%, which is still enough to teach.
    f.second = RoundSecondAnswer{"ChatGPT", AIVerdict{.Real = agrees, .Description = "a bush", .Confidence = 0.8}};
    auto r = NewTrainRounds(f.services());
    ASSERT_TRUE(r->Start("you"));
    const RoundLogLine* l = f.lastLine("decision");
    ASSERT_TRUE(l);
    if (agrees) {
      EXPECT_EQ(l->Msg, "Front door 14:05: real (person) (80% sure), taught the camera");
      EXPECT_EQ(l->Reason, "a man (ChatGPT agrees)");
      EXPECT_EQ(f.samples.size(), 1u);
    } else {
      EXPECT_EQ(l->Msg, "Front door 14:05: not sure (0%), left for you");
      EXPECT_EQ(l->Reason, "a man — ChatGPT disagrees: a bush");
      ASSERT_EQ(f.dataSet.size(), 1u);
      // The whole JSON text is compared, field order included. real and what still come from the
      // first answer although the plans disagree; sure at 0 is what leaves the event to the owner.
      // The time can be compared with f.now because nothing in this round sleeps.
      EXPECT_EQ(f.dataSet[0].second,
                "{\"real\":true,\"what\":\"person\",\"reason\":\"\",\"sure\":0,\"by\":\"Claude + ChatGPT\",\"at\":" +
                    std::to_string(f.now) + ",\"run\":\"" + r->State().Run + "\",\"unsure\":true}");
    }
  }
}

TEST(TrainRoundTest, MissingSnapshotIsPassedOver) {
  RoundFake f;
  // Event 1 has no readable picture, event 2 has one, so the round must get past the first to
  // reach the second.
  f.addEvents(1, "missing.jpg");
  f.addEvents(1);
  auto r = NewTrainRounds(f.services());
  ASSERT_TRUE(r->Start("you"));
  const RoundState s = r->State();
  EXPECT_EQ(f.asked, std::vector<int64_t>{2});
  EXPECT_EQ(roundCount(s, "taught"), 1);
  EXPECT_EQ(s.Status, "done");
  // The event passed over counts as done, which lets Done reach Total. It costs no question to the
  // AI and writes no error line.
  EXPECT_EQ(s.Done, 2);
  EXPECT_EQ(f.linesOf("error"), 0);
}

TEST(TrainRoundTest, TheFifthFailureEndsTheRound) {
  // Four failures are tolerated and the fifth ends the round, so both sides of that border are
  // run.
  for (int failing : {4, 5}) {
    SCOPED_TRACE(failing);
    RoundFake f;
    f.addEvents(8);
    f.addPairs(2);
    const std::string longText(300, 'x');
    // The failing ids come first in the list. With four of them the other four events are answered
    // normally and the round goes on to the pairs.
    for (int i = 1; i <= failing; ++i) f.answers.emplace(i, fail("the AI service failed " + longText));
    auto r = NewTrainRounds(f.services());
    ASSERT_TRUE(r->Start("you"));
    const RoundState s = r->State();
    EXPECT_EQ(f.linesOf("error", "Couldn’t check this event: the AI service failed "), failing);
    const std::string cut = roundErrText("the AI service failed " + longText);
    // The message is 22 + 300 = 322 bytes long and plain ASCII, so it is cut at exactly 200 bytes
    // and the ellipsis is added on top of those.
    EXPECT_EQ(cut.size(), 200u + std::string("…").size());
    if (failing == 5) {
      EXPECT_EQ(s.Status, "error");
      EXPECT_EQ(s.Note, "The AI keeps failing: " + cut);
      EXPECT_EQ(f.asked.size(), 5u);
      EXPECT_EQ(f.judged, 0);
      // The first four failures count as done; the fifth, which ends the round, does not. The
      // pairs are never reached.
      EXPECT_EQ(s.Done, 4);
      EXPECT_NE(f.lastLine("finished")->Msg.find("Training round stopped by a problem: "), std::string::npos);
    } else {
      EXPECT_EQ(s.Status, "done");
      EXPECT_EQ(roundCount(s, "taught"), 4);
      EXPECT_EQ(f.judged, 2);
    }
  }
}

TEST(TrainRoundTest, DailyLimitMidRoundEndsAsLimit) {
  RoundFake f;
  f.addEvents(5);
  f.addPairs(3);
  // The third question hits the limit. That is an expected pause and not a failure, so a single
  // one ends the asking, with status limit instead of error.
  f.answers.emplace(3, fail(Error("wrapped: today's AI limit (10 checks) is used up", Errc::aiLimit)));
  auto r = NewTrainRounds(f.services());
  ASSERT_TRUE(r->Start("you"));
  const RoundState s = r->State();
  EXPECT_EQ(s.Status, "limit");
  EXPECT_EQ(s.Note, "wrapped: today's AI limit (10 checks) is used up");
  EXPECT_EQ(f.asked.size(), 3u);
  EXPECT_EQ(f.judged, 0);
  // Tuning still runs after the limit: what events 1 and 2 taught is put to use, although the
  // pairs are skipped.
  EXPECT_EQ(f.retuned, 1);
  EXPECT_EQ(s.Step, "tune");
  EXPECT_EQ(s.Done, 2);
  EXPECT_EQ(f.linesOf("limit", "Stopped: wrapped: today's AI limit (10 checks) is used up. The next round carries on."),
            1);
  const RoundLogLine* sum = f.lastLine("finished");
  ASSERT_TRUE(sum);
  // The figures before and after come from the snapshot service, which counts samples: 0 at the
  // start and 2 once events 1 and 2 are taught.
  EXPECT_EQ(sum->Msg,
            "Training round paused at the plan limit: 2 events taught (0 it wasn’t sure about), 0 duplicates "
            "merged, 0 questions for you. Before: 0 examples learned, 0 events waiting for an answer. After: 2 "
            "examples learned, 0 events waiting for an answer.");
  EXPECT_EQ(sum->Reason, s.Note);
  EXPECT_GT(s.Finished, 0);
  // A finished round must not go on showing an item as being worked on.
  EXPECT_EQ(s.Now, "");
}

TEST(TrainRoundTest, StopDuringTheEvents) {
  RoundFake f;
  f.addEvents(6);
  f.addPairs(3);
  std::unique_ptr<TrainRounds> r;
  // Stop is called from inside the round, on the same thread, because spawn runs the work inline.
  // It must therefore only ask the round to end; waiting for the end here would hang. The lambda
  // takes r by reference since r is filled in after the hook is set.
  f.onAsk = [&](int64_t id) {
    if (id == 3) r->Stop();
  };
  r = NewTrainRounds(f.services());
  ASSERT_TRUE(r->Start("you"));
  const RoundState s = r->State();
  EXPECT_EQ(s.Status, "stopped");
  EXPECT_EQ(s.Note, "Stopped by you");
  // The answer to event 3 does arrive, real at 0.9, but it comes after Stop and is dropped, so
  // three were asked and two are done.
  EXPECT_EQ(s.Done, 2);
  EXPECT_EQ(f.asked.size(), 3u);
  EXPECT_EQ(f.judged, 0);
  // Stop is passed on to the People, Cars & Animals run as well.
  EXPECT_EQ(f.stopPeople, 1);
  EXPECT_EQ(f.lastLine("finished")->Msg.rfind("Training round stopped: ", 0), 0u);
}

TEST(TrainRoundTest, BusyServerIsWaitedForThenGivenUp) {
  RoundFake f;
  f.addEvents(2);
  f.busyLeft = 3;  // three busy checks, then idle
  auto r = NewTrainRounds(f.services());
  const int64_t t0 = f.now;
  ASSERT_TRUE(r->Start("you"));
  EXPECT_EQ(f.asked.size(), 2u);
  // Each busy check costs a wait of 15 seconds, 45,000 ms in all. The second event adds none,
  // because the server is idle by then.
  EXPECT_EQ(f.now - t0, 3 * 15'000);

  RoundFake g;
  g.addEvents(2);
  g.busyLeft = 1000;  // busy for good: the 81st check gives up and the events part ends
  auto r2 = NewTrainRounds(g.services());
  ASSERT_TRUE(r2->Start("you"));
  EXPECT_TRUE(g.asked.empty());
  // Giving up on a busy server is no error: the round ends as done with nothing asked. That 81
  // checks are made for two events shows that the wait is not repeated for the second.
  EXPECT_EQ(r2->State().Status, "done");
  EXPECT_EQ(g.busyLeft, 1000 - 81);
}

TEST(TrainRoundTest, StartRefusalsInOrder) {
  {
    RoundFake f;
    f.accountOK = false;
    // Both obstacles are present, so the message shows which one is tested first: the missing
    // account.
    f.peopleGoing = true;
    auto r = NewTrainRounds(f.services());
    auto st = r->Start("you");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "pick the AI that trains first (Settings › AI)");
  }
  {
    RoundFake f;
    f.peopleGoing = true;
    auto r = NewTrainRounds(f.services());
    auto st = r->Start("you");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "a People, Cars & Animals training run is going: it carries on first");
    EXPECT_EQ(r->State().Status, "");
    // A refused Start by hand leaves no trace, neither a status nor the "last" document. The
    // scheduler's refusals do write that document, see RefusedScheduledStartIsLoggedOncePerSlot.
    EXPECT_FALSE(f.docs.contains("last"));
  }
  {
    // A round left running by an earlier process is stopped at load and a new one may start.
    RoundFake f;
    // The constructor reads this document. A status of running cannot be true of a fresh object,
    // so it is turned into stopped; otherwise Start would be refused forever.
    f.docs["round"] = R"({"run":"abcd1234","status":"running","counts":{}})";
    auto r = NewTrainRounds(f.services());
    EXPECT_EQ(r->State().Status, "stopped");
    EXPECT_EQ(r->State().Note, "The server restarted");
    // A round that is running refuses another.
    TrainRoundServices s = f.services();
    std::unique_ptr<TrainRounds> held;
    std::function<void()> pending;
    // Keeps the work instead of running it, which holds the round in the running state until the
    // test calls pending.
    s.spawn = [&](std::function<void()> fn) { pending = std::move(fn); };
    held = NewTrainRounds(s);
    ASSERT_TRUE(held->Start("you"));
    auto st = held->Start("you");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "a training round is going already");
    pending();
    EXPECT_EQ(held->State().Status, "done");
    // Shows that a finished round frees the place. This start is merely accepted: its work
    // replaces the old one in pending and is never run.
    EXPECT_TRUE(held->Start("you"));
  }
}

// Milliseconds since the epoch for a wall clock time in Berlin. An hour that occurs twice in
// autumn resolves to its first pass, and a time skipped in spring gives the moment of the change
// instead of an exception. Noon on 10 June 2026, for example, is 10:00 UTC.
int64_t roundBerlinMs(int y, unsigned mo, unsigned d, int h, int mi) {
  const date::local_time<std::chrono::milliseconds> lt{
      date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi)};
  return date::make_zoned(loadZone("Europe/Berlin"), lt, date::choose::earliest)
      .get_sys_time()
      .time_since_epoch()
      .count();
}

TEST(TrainRoundTest, NextRunAtAcrossDaylightSaving) {
  const date::time_zone* z = loadZone("Europe/Berlin");
  ASSERT_NE(z, nullptr);
  struct Case {
    std::string name, schedule;
    int64_t last, now, want;
  };
  const int64_t n = roundBerlinMs(2026, 6, 10, 12, 0);
  // A result in the past means due already: 90 minutes after the last hourly round the answer is
  // 30 minutes ago. After five hours it is now, so missed hours are not made up one by one.
  // Nightly at 03:30 still returns 03:00 of that day, but not when the last round was just 19
  // hours before that slot, and at 05:01 the night is over and the next one counts.
  const std::vector<Case> cases{
      {"hourly none", "hourly", 0, n, n},
      {"hourly 90 min", "hourly", n - 90 * 60'000, n, n - 30 * 60'000},
      {"hourly 30 min", "hourly", n - 30 * 60'000, n, n + 30 * 60'000},
      {"hourly long ago", "hourly", n - 5 * kTrH, n, n},
      {"nightly due", "nightly", roundBerlinMs(2026, 6, 9, 3, 0), roundBerlinMs(2026, 6, 10, 3, 30), roundBerlinMs(2026, 6, 10, 3, 0)},
      {"nightly too soon", "nightly", roundBerlinMs(2026, 6, 9, 8, 0), roundBerlinMs(2026, 6, 10, 3, 30),
       roundBerlinMs(2026, 6, 11, 3, 0)},
      {"nightly after 05:00", "nightly", 0, roundBerlinMs(2026, 6, 10, 5, 1), roundBerlinMs(2026, 6, 11, 3, 0)},
      // The clocks go forward at 02:00 on 29 March: only 23.5 real hours lie between the two, still due.
      {"nightly spring", "nightly", roundBerlinMs(2026, 3, 28, 3, 0), roundBerlinMs(2026, 3, 29, 3, 30),
       roundBerlinMs(2026, 3, 29, 3, 0)},
      // And back at 03:00 on 25 October: 03:00 is the first 03:00 of a 25-hour day.
      {"nightly autumn", "nightly", roundBerlinMs(2026, 10, 24, 3, 0), roundBerlinMs(2026, 10, 25, 4, 0),
       roundBerlinMs(2026, 10, 25, 3, 0)},
      // Weekly needs 144 real hours: six days on an ordinary week, a seventh when the clocks lose an hour.
      {"weekly", "weekly", roundBerlinMs(2026, 6, 3, 3, 0), roundBerlinMs(2026, 6, 4, 3, 30), roundBerlinMs(2026, 6, 9, 3, 0)},
      {"weekly spring", "weekly", roundBerlinMs(2026, 3, 25, 3, 0), roundBerlinMs(2026, 3, 26, 3, 30),
       roundBerlinMs(2026, 4, 1, 3, 0)},
      {"off", "", 0, n, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Traced for weekly spring: the last round on 25 March at 03:00 is 02:00 UTC. Adding 144 hours
    // gives 31 March 02:00 UTC, which is 04:00 summer time, so 03:00 on the 31st comes an hour too
    // early and 1 April is the answer. The June case has no clock change and lands on exactly six
    // days.
    EXPECT_EQ(nextRunAt(c.schedule, c.last, c.now, z), c.want);
  }
  // 03:00 on the spring-forward day is 01:00 UTC (summer time), not 02:00.
  EXPECT_EQ(roundBerlinMs(2026, 3, 29, 3, 0) % (24 * kTrH), 1 * kTrH);
}

TEST(TrainRoundTest, RefusedScheduledStartIsLoggedOncePerSlot) {
  RoundFake f;
  f.schedule = "hourly";
  f.accountOK = false;
  TrainRoundServices s = f.services();
  Ctx ctx = withCancel(Ctx());
  const int64_t t0 = f.now;
  // Replaces the fake's sleep to give the loop an end: it runs on this thread and returns once the
  // context is cancelled. The five minutes beyond three hours leave room for the slot at 3 h to be
  // reached.
  s.sleep = [&](const Ctx& c, Duration d) {
    f.now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (f.now - t0 > 3 * kTrH + 5 * 60'000) c.cancel();
    return !c.done();
  };
  auto r = NewTrainRounds(s);
  r->loop(ctx);
  // Slots at about 0 h, 1 h, 2 h and 3 h of a 3-hour run: four lines, not one a minute.
  EXPECT_EQ(f.linesOf("info", "The automatic training round didn’t start: pick the AI that trains first"), 4);
  // The refused slot is recorded like a start. That moves the next one an hour on and keeps the
  // same refusal from being logged again on the next pass.
  EXPECT_TRUE(f.docs.contains("last"));
  // The daily prune ran once, at once, and said so.
  EXPECT_EQ(f.activity, std::vector<std::string>{"Training log: 7 lines older than 90 days removed"});
}

TEST(TrainRoundTest, ScheduledRoundStartsWhenDue) {
  RoundFake f;
  f.schedule = "nightly";
  f.now = roundBerlinMs(2026, 6, 10, 2, 0);
  f.addEvents(1);
  TrainRoundServices s = f.services();
  Ctx ctx = withCancel(Ctx());
  s.sleep = [&](const Ctx& c, Duration d) {
    f.now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // The loop goes on until 06:00, past the end of the night window, so a second start in the
    // same night would show up in the count below.
    if (f.now > roundBerlinMs(2026, 6, 10, 6, 0)) c.cancel();
    return !c.done();
  };
  auto r = NewTrainRounds(s);
  r->loop(ctx);
  EXPECT_EQ(r->State().By, "schedule");
  EXPECT_EQ(f.linesOf("started"), 1);
  // Exact to the millisecond: beginning at 02:00, the loop's sleeps have to land on 03:00 itself
  // and not merely somewhere after it.
  EXPECT_EQ(r->State().Started, roundBerlinMs(2026, 6, 10, 3, 0));
}

TEST(TrainRoundTest, UntaughtEventsFromTheDatabase) {
  const std::string dir = makeTempDir("wv-rounds-");
  auto opened = OpenDB(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;
  const int64_t now = 1'800'000'000'000;
  const int64_t day = 24 * kTrH;
  struct Row {
    std::string camera, kind;
    int64_t start, end;
    std::string snapshot, data, verdict;
  };
  // Only rows 1, 2 and 8 qualify; newest first.
  const std::vector<Row> rows{
      {"a", "motion", now - day, now - day + 5, "s.jpg", "{}", ""},
      {"a", "object", now - 2 * day, now - 2 * day + 5, "s.jpg", R"({"judge":{}})", "auto-false"},
      {"a", "motion", now - 8 * day, now - 8 * day + 5, "s.jpg", "{}", ""},            // too old
      {"a", "motion", now - 3000, 0, "s.jpg", "{}", ""},                                // still open
      {"a", "motion", now - 3000, now, "", "{}", ""},                                   // no snapshot
      {"a", "doorbell", now - 3000, now, "s.jpg", "{}", ""},                            // other kind
      {"a", "motion", now - 3000, now, "s.jpg", "{}", "real"},                          // answered
      {"b", "motion", now - 1000, now, "s.jpg", R"({"crop":[1,2]})", ""},
      {"a", "motion", now - 3000, now, "s.jpg", R"({"owner":null})", ""},               // the owner's
      {"a", "motion", now - 3000, now, "s.jpg", R"({"aiTeach":{}})", ""},               // taught already
      {"a", "motion", now - 3000, now, "s.jpg", R"({"ai":{}})", ""},                    // AI-checked
      {"a", "motion", now - 3000, now, "s.jpg", "not json", ""},                        // unreadable data
  };
  for (const Row& r : rows)
    ASSERT_TRUE(db.exec("INSERT INTO events(camera,kind,start,end,snapshot,data,verdict) VALUES(?,?,?,?,?,?,?)",
                        r.camera, r.kind, r.start, r.end, r.snapshot, r.data, r.verdict));
  // Ids follow the order of insertion, starting at 1. Row 8 began one second ago, row 1 a day ago
  // and row 2 two days ago, which gives 8, 1, 2.
  std::vector<int64_t> ids;
  for (const Event& e : untaughtEvents(db, 10, now)) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{8, 1, 2}));
  EXPECT_EQ(untaughtEvents(db, 2, now).size(), 2u);
  // A limit of 0 means no events, not an unlimited list.
  EXPECT_TRUE(untaughtEvents(db, 0, now).empty());
}

TEST(TrainRoundTest, ErrorTextIsCutOnACharacterBoundary) {
  std::string s(199, 'a');
  s += "é and more";  // "é" would straddle byte 200
  // The two bytes of "é" sit at positions 199 and 200, so a cut after 200 bytes would keep half a
  // character. The cut moves back to 199 bytes instead.
  const std::string cut = roundErrText(s);
  EXPECT_EQ(cut, std::string(199, 'a') + "…");
  EXPECT_EQ(roundErrText("short"), "short");
}

// ---- On a real App, asking the fake AI service ----

class RoundsOnApp : public RouteFixture {
 protected:
  void SetUp() override {
    // Set before the fixture builds the app, so that the app runs on the fake clock from its first
    // moment.
    timeSource = &clock;
    RouteFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
    Camera c = baseCamera();
    c.MainURL = "rtsp://127.0.0.1:8554/porch";
    ASSERT_TRUE(app->SaveCamera(c));
  }
  void TearDown() override {
    // Background tasks may still use the clock and the fake AI service, which belong to this
    // class, so they are stopped before anything is taken down.
    app->tasks().stop();
    RouteFixture::TearDown();
  }
  // Adds a closed motion event from a minute ago that no one has answered, as untaughtEvents wants
  // it, and returns its id, or 0 if the insert failed. Failures are reported with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  int64_t addEvent(const std::string& snapshot) {
    const int64_t start = clock.wallMs() - 60'000;
    auto res = app->db().execResult("INSERT INTO events(camera,kind,label,start,end,snapshot) VALUES(?,?,?,?,?,?)",
                                    "porch", "motion", "motion", start, start + 5000, snapshot);
    EXPECT_TRUE(res) << res.error().message();
    if (!snapshot.empty()) {
      const std::filesystem::path p = std::filesystem::path(cfg.MediaDir) / snapshot;
      std::filesystem::create_directories(p.parent_path());
      // A plain grey picture of 320 by 180, three bytes a pixel and 960 a row. It is a genuine
      // JPEG because the real services read it from the media directory.
      std::vector<uint8_t> pix(320 * 180 * 3, 90);
      auto jpeg = encodeJPEG(pix.data(), 320, 180, 320 * 3, pixelLayout::rgb, 80);
      EXPECT_TRUE(jpeg);
      std::ofstream(p, std::ios::binary) << (jpeg ? *jpeg : std::string());
    }
    return res ? res->lastInsertId : 0;
  }
  std::unique_ptr<TrainRounds> rounds() {
    TrainRoundServices s = trainRoundServices(*app);
    // The real busy probe is replaced, so the load of the machine running the tests cannot hold up
    // the round.
    s.busy = [] { return false; };
    return NewTrainRounds(std::move(s));
  }
  // Here the round runs in the background, unlike with RoundFake, so its state is polled: 3000
  // times 10 ms, about 30 seconds at most. When that runs out the state is returned still running,
  // and the caller's check for done fails.
  RoundState waitDone(TrainRounds& r) {
    for (int i = 0; i < 3000 && r.State().Status == "running"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r.State();
  }

  FakeTime clock;
  FakeAIService ai;
};

TEST_F(RoundsOnApp, ARoundTeachesEventsThroughTheAccount) {
  auto r = rounds();
  // Without an account for training the round is refused.
  auto refused = r->Start("you");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pick the AI that trains first (Settings › AI)");

  // trainWith names the provider by its id. The rounds object that refused above is used again, so
  // the account has to be looked up at each Start and not kept from construction. Doubled braces
  // are fmt's way of writing single ones.
  ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"ai":{{"providers":[{{"id":"a","kind":"custom","name":"Home AI",)"
                                             R"("model":"m","baseUrl":"{}/v1","enabled":true}}],"trainWith":"a"}}}})",
                                             ai.url())));
  addEvent("events/porch/1.jpg");
  addEvent("events/porch/2.jpg");
  // Both events started at the same moment: the same answer twice but for the sureness, in order.
  ai.script({.body = FakeAIService::chatAnswer(R"({"real":false,"label":"none","confidence":0.9,"reason":"insect"})")});
  // At 0.9 one event is taught and at 0.5 the other is left unsure. Which event gets which answer
  // does not matter, so the checks below count rows and do not go by id.
  ai.script({.body = FakeAIService::chatAnswer(R"({"real":false,"label":"none","confidence":0.5,"reason":"insect"})")});
  ASSERT_TRUE(r->Start("you"));
  const RoundState s = waitDone(*r);
  ASSERT_EQ(s.Status, "done") << s.Note;
  EXPECT_EQ(s.Name, "Home AI");
  EXPECT_EQ(s.Total, 2);
  EXPECT_EQ(roundCount(s, "taught") + roundCount(s, "unsure"), 2);
  EXPECT_EQ(roundCount(s, "unsure"), 1);

  auto rows = app->db().query<int64_t, std::string, std::string>("SELECT id, verdict, data FROM events ORDER BY id");
  ASSERT_TRUE(rows);
  int autoFalse = 0, marked = 0;
  for (const auto& [id, verdict, data] : *rows) {
    // Both rows carry the AI's answer and the run id, taught or not. The verdict and the unsure
    // mark are what tell them apart, one row each.
    EXPECT_NE(data.find("\"aiTeach\":{\"real\":false"), std::string::npos) << data;
    EXPECT_NE(data.find("\"run\":\"" + s.Run + "\""), std::string::npos);
    if (verdict == "auto-false") ++autoFalse;
    if (data.find("\"unsure\":true") != std::string::npos) ++marked;
  }
  EXPECT_EQ(autoFalse, 1);
  EXPECT_EQ(marked, 1);
  // The state is stored, and the training log tells of the round.
  RoundState stored;
  auto got = app->db().GetDoc("training", "round", stored);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(stored.Status, "done");
  auto log = app->db().query<std::string>("SELECT msg FROM train_log WHERE run=? ORDER BY id", s.Run);
  ASSERT_TRUE(log);
  // At least the opening line, a decision for each of the two events and the closing line.
  ASSERT_GE(log->size(), 4u);
  EXPECT_EQ(log->front(), "Training round started with Home AI (m): up to 40 questions, it counts towards the daily "
                          "AI limit");
  EXPECT_TRUE(log->back().starts_with("Training round finished: 1 events taught (1 it wasn’t sure about)"));
  // A new round loads the stored one as it was left.
  EXPECT_EQ(NewTrainRounds(trainRoundServices(*app))->State().Run, s.Run);
}

}  // namespace
}  // namespace wv
