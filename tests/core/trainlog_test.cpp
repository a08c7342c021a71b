#include "motion/trainlog.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/hub.h"
#include "events/events.h"
#include "core/router.h"
#include "people/people.h"
#include "store/db.h"
#include "trainlog_fixture.h"

namespace wv {
namespace {

using namespace date::literals;

std::vector<std::string> takeFrames(hubSub& s) {
  std::vector<std::string> out;
  while (auto f = s.queue.tryPop()) out.push_back(*f->bytes);
  return out;
}

User withRole(std::string role) {
  User u;
  u.ID = "u-" + role;
  u.Role = std::move(role);
  return u;
}

// ---- Writing ----

TEST_F(TrainLogTest, CapsCutWholeCharacters) {
  const std::string a500(500, 'a');
  const std::string e2 = "é";  // 2 bytes
  const std::string e3 = "€";  // 3 bytes
  const std::string e4 = "😀";  // 4 bytes
  struct Case {
    const char* name;
    std::string msg, reason;
    std::string wantMsg, wantReason;
  };
  std::string e250;
  for (int i = 0; i < 250; ++i) e250 += e2;
  const std::vector<Case> cases = {
      {"600 bytes", std::string(600, 'a'), "", a500 + "…", ""},
      {"exactly 500", a500, "", a500, ""},
      {"spaces trimmed before counting", "  \t" + a500 + " \n", "  why  ", a500, "why"},
      {"2-byte char across the cut", std::string(499, 'a') + e2, "", std::string(499, 'a') + "…", ""},
      {"3-byte char across the cut", std::string(498, 'a') + e3 + "b", "", std::string(498, 'a') + "…", ""},
      {"4-byte char across the cut", std::string(497, 'a') + e4, "", std::string(497, 'a') + "…", ""},
      {"char ending at the cut", std::string(498, 'a') + e2 + "b", "", std::string(498, 'a') + e2 + "…", ""},
      {"500 bytes of 2-byte chars", e250, "", e250, ""},
      {"reason 301", "m", std::string(301, 'r'), "m", std::string(300, 'r') + "…"},
      {"reason 300", "m", std::string(300, 'r'), "m", std::string(300, 'r')},
      {"reason cut before a char", "m", std::string(299, 'r') + e3, "m", std::string(299, 'r') + "…"},
  };
  for (const auto& c : cases) {
    trainLog(motionServices(*app), TrainLogEntry{.Source = "system", .Msg = c.msg, .Reason = c.reason});
    auto got = TrainLog(motionServices(*app), "", "", "", 0, 1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Msg, c.wantMsg) << c.name;
    EXPECT_EQ(got[0].Reason, c.wantReason) << c.name;
  }
}

TEST_F(TrainLogTest, WriteStampsTimeAndGoesLiveToAdminsOnly) {
  auto admin = app->hub->SubscribeDev(withRole("admin"), "s-1", {});
  auto viewer = app->hub->SubscribeDev(withRole("viewer"), "s-2", {});
  auto nobody = app->hub->SubscribeDev(std::nullopt, "", {});

  const int64_t before = nowMs();
  trainLog(motionServices(*app), TrainLogEntry{.Source = "local", .Area = "motion", .Kind = "change", .Msg = "first"});
  const int64_t after = nowMs();
  trainLog(motionServices(*app), TrainLogEntry{.TS = 1234,
                               .Source = "ai",
                               .Area = "people",
                               .Kind = "decision",
                               .Camera = "front",
                               .Run = "r1",
                               .Msg = "second",
                               .Reason = "why",
                               .Ref = "people:3"});

  auto got = all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Msg, "second");
  EXPECT_EQ(got[0].TS, 1234);  // a writer's own time is kept
  EXPECT_GE(got[1].TS, before);
  EXPECT_LE(got[1].TS, after);
  EXPECT_LT(got[1].ID, got[0].ID);

  auto frames = takeFrames(*admin);
  ASSERT_EQ(frames.size(), 2u);
  // The live entry carries the new row id; empty optional keys are left out.
  EXPECT_EQ(frames[0],
            fmt::format("event: trainlog\ndata: {{\"id\":{},\"ts\":{},\"source\":\"local\",\"area\":"
                        "\"motion\",\"kind\":\"change\",\"msg\":\"first\"}}\n\n",
                        got[1].ID, got[1].TS));
  EXPECT_EQ(frames[1],
            fmt::format("event: trainlog\ndata: {{\"id\":{},\"ts\":1234,\"source\":\"ai\",\"area\":"
                        "\"people\",\"kind\":\"decision\",\"camera\":\"front\",\"run\":\"r1\","
                        "\"msg\":\"second\",\"reason\":\"why\",\"ref\":\"people:3\"}}\n\n",
                        got[0].ID));
  EXPECT_TRUE(takeFrames(*viewer).empty());
  EXPECT_TRUE(takeFrames(*nobody).empty());

  // The same rule for every administrator-only message.
  adminBroadcast(motionServices(*app), "training", TrainWeek{.Start = 5});
  EXPECT_EQ(takeFrames(*admin).size(), 1u);
  EXPECT_TRUE(takeFrames(*viewer).empty());
  app->hub->Unsubscribe(admin);
  app->hub->Unsubscribe(viewer);
  app->hub->Unsubscribe(nobody);
}

// Writers on many tasks at once: every live message carries the id of its own row.
TEST_F(TrainLogTest, ConcurrentWritersGetTheirOwnIDs) {
  auto admin = app->hub->SubscribeDev(withRole("admin"), "", {});
  constexpr int kThreads = 4, kEach = 16;  // 64 lines: exactly one full queue
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) trainLog(motionServices(*app), TrainLogEntry{.Msg = fmt::format("t{}-{}", t, i)});
      });
    }
  }
  std::map<int64_t, std::string> stored;
  for (const auto& e : all()) stored[e.ID] = e.Msg;
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach));
  auto frames = takeFrames(*admin);
  ASSERT_EQ(frames.size(), stored.size());
  for (const auto& f : frames) {
    const auto idAt = f.find("\"id\":") + 5;
    const int64_t id = std::stoll(f.substr(idAt));
    const auto msgAt = f.find("\"msg\":\"") + 7;
    EXPECT_EQ(f.substr(msgAt, f.find('"', msgAt) - msgAt), stored[id]) << f;
  }
  app->hub->Unsubscribe(admin);
}

TEST_F(TrainLogTest, FailedInsertIsLoggedAndNotSent) {
  auto admin = app->hub->SubscribeDev(withRole("admin"), "", {});
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  sql("DROP TABLE train_log");
  trainLog(motionServices(*app), TrainLogEntry{.Msg = "lost"});
  setLogSink({});
  EXPECT_EQ(lines, std::vector<std::string>{"training log: no such table: train_log"});
  EXPECT_TRUE(takeFrames(*admin).empty());
  EXPECT_TRUE(all().empty());  // a failing read gives an empty list
  app->hub->Unsubscribe(admin);
}

// ---- Reading and pruning ----

TEST_F(TrainLogTest, PagingAndFilters) {
  for (int i = 1; i <= 240; ++i) {
    trainLog(motionServices(*app), TrainLogEntry{.TS = i,
                                 .Source = i % 2 ? "owner" : "ai",
                                 .Area = i % 3 ? "events" : "people",
                                 .Camera = i % 4 ? "front" : "",
                                 .Msg = std::to_string(i)});
  }
  auto page = TrainLog(motionServices(*app), "", "", "", 100, 60);
  ASSERT_EQ(page.size(), 60u);
  EXPECT_EQ(page.front().ID, 99);
  EXPECT_EQ(page.back().ID, 40);

  EXPECT_EQ(TrainLog(motionServices(*app), "", "", "", 0, 0).size(), 100u);
  EXPECT_EQ(TrainLog(motionServices(*app), "", "", "", 0, -5).size(), 100u);
  EXPECT_EQ(TrainLog(motionServices(*app), "", "", "", 0, 501).size(), 100u);
  EXPECT_EQ(TrainLog(motionServices(*app), "", "", "", 0, 500).size(), 240u);

  // Walking pages by the smallest id received visits every line once, newest first.
  std::vector<int64_t> seen;
  int64_t before = 0;
  for (;;) {
    auto p = TrainLog(motionServices(*app), "front", "owner", "events", before, 7);
    if (p.empty()) break;
    for (const auto& e : p) {
      EXPECT_EQ(e.Camera, "front");
      EXPECT_EQ(e.Source, "owner");
      EXPECT_EQ(e.Area, "events");
      seen.push_back(e.ID);
    }
    before = p.back().ID;
  }
  int want = 0;
  for (int i = 1; i <= 240; ++i) want += (i % 2 && i % 3 && i % 4) ? 1 : 0;
  EXPECT_EQ(static_cast<int>(seen.size()), want);
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());

  // Source and area match exactly.
  EXPECT_TRUE(TrainLog(motionServices(*app), "", "Owner", "", 0, 10).empty());
  EXPECT_TRUE(TrainLog(motionServices(*app), "", "", "event", 0, 10).empty());
  EXPECT_EQ(TrainLog(motionServices(*app), "", "ai", "people", 0, 500).size(), 40u);
}

TEST_F(TrainLogTest, PruneKeepsNinetyDays) {
  const int64_t now = utc(2026_y / 4 / 8, 12);
  for (int64_t ts :
       {now - kTrainLogKeepMs - 1, now - kTrainLogKeepMs - 86'400'000, now - kTrainLogKeepMs, now})
    trainLog(motionServices(*app), TrainLogEntry{.TS = ts, .Msg = "x"});
  EXPECT_EQ(pruneTrainLog(app->db(), now).value_or(-1), 2);
  auto left = all();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].TS, now - kTrainLogKeepMs);  // exactly 90 days old stays
  EXPECT_EQ(pruneTrainLog(app->db(), now).value_or(-1), 0);
}

TEST_F(TrainLogTest, PruneLoopNotesWhatItRemoved) {
  auto learningLines = [&] {
    auto rows =
        app->db().query<std::string, std::string>("SELECT level, msg FROM activity WHERE area='learning'");
    return rows.value_or(std::vector<std::tuple<std::string, std::string>>{});
  };
  trainLog(motionServices(*app), TrainLogEntry{.TS = 1, .Msg = "old"});
  trainLog(motionServices(*app), TrainLogEntry{.TS = 2, .Msg = "old"});
  trainLog(motionServices(*app), TrainLogEntry{.Msg = "new"});

  // A stop during the start wait prunes nothing.
  trainLogPruneLoop(motionServices(*app), Ctx(), [](const Ctx&, Duration) { return false; });
  EXPECT_EQ(all().size(), 3u);

  std::vector<Duration> waits;
  auto sleep = [&](const Ctx&, Duration d) {
    waits.push_back(d);
    return waits.size() < 3;  // the start wait and one day pass; the next wait ends with the context
  };
  trainLogPruneLoop(motionServices(*app), Ctx(), sleep);
  EXPECT_EQ(waits,
            (std::vector<Duration>{std::chrono::minutes(2), std::chrono::hours(24), std::chrono::hours(24)}));
  EXPECT_EQ(all().size(), 1u);
  // Two passes ran; only the one that removed lines says so.
  EXPECT_EQ(learningLines(), (std::vector<std::tuple<std::string, std::string>>{
                                 {"info", "Training log: 2 lines older than 90 days removed"}}));
}

// ---- The three writers ----

TEST_F(TrainLogTest, HiddenJunkIsTallied) {
  // The tallies live as long as the process: fresh camera ids keep a repeated run independent.
  static int runs = 0;
  const std::string porch = fmt::format("nh_porch{}", ++runs), gone = fmt::format("nh_gone{}", runs);
  addCamera(porch, "Porch");
  const int64_t t0 = utc(2026_y / 4 / 8, 10);
  noteHiddenAt(motionServices(*app), porch, "web", "", t0);  // the first hide is reported at once
  noteHiddenAt(motionServices(*app), porch, "xyz", "", t0 + 20'000);
  noteHiddenAt(motionServices(*app), porch, "", "", t0 + 40'000);
  noteHiddenAt(motionServices(*app), porch, "xyz", "", t0 + 599'999);  // the tally began at t0: not yet 10 minutes
  noteHiddenAt(motionServices(*app), porch, "web", "rules", t0 + 600'000);
  noteHiddenAt(motionServices(*app), porch, "", "", t0 + 600'001);  // a fresh tally: gathered again
  noteHiddenAt(motionServices(*app), gone, "", "rules", t0);        // no such camera: its id
  noteHiddenAt(motionServices(*app), gone, "", "rules", t0 + 700'000);

  auto got = all();
  std::vector<std::string> msgs;
  for (auto it = got.rbegin(); it != got.rend(); ++it) msgs.push_back(it->Msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "Its learning hid 1 event of junk (mostly spider web) on Porch, so no alert",
                      "Its junk check hid 4 events of junk (mostly xyz) on Porch, so no alert",
                      fmt::format("Its junk check hid 1 event of junk on {}, so no alert", gone),
                      fmt::format("Its junk check hid 1 event of junk on {}, so no alert", gone),
                  }));
  EXPECT_EQ(got.back().Source, "local");
  EXPECT_EQ(got.back().Area, "events");
  EXPECT_EQ(got.back().Kind, "decision");
  EXPECT_EQ(got.back().Camera, porch);
}

TEST_F(TrainLogTest, TeachSentences) {
  setZone("UTC");
  addCamera("porch", "Porch");
  addCamera("yard", "");
  Event ev;
  ev.ID = 42;
  ev.Camera = "porch";
  ev.Start = utc(2026_y / 4 / 8, 19, 5, 9);
  struct Case {
    bool real;
    const char* reason;
    const char* note;
    const char* by;
    const char* camera;
    const char* msg;
    const char* source;
  };
  const std::vector<Case> cases = {
      {false, "web", "", "owner", "porch", "You marked Porch 7:05 pm as Not useful — spider web", "owner"},
      {false, "headlights", "", "", "porch", "You marked Porch 7:05 pm as Not useful — headlights", "owner"},
      {false, "", "", "owner", "porch", "You marked Porch 7:05 pm as Not useful", "owner"},
      {false, "glare", "", "owner", "porch", "You marked Porch 7:05 pm as Not useful — glare", "owner"},
      {true, "", "the postman", "owner", "porch", "You marked Porch 7:05 pm as Real (the postman)", "owner"},
      {true, "web", "", "assistant", "porch", "Your assistant marked Porch 7:05 pm as Real", "assistant"},
      {true, "", "", "owner", "yard", "You marked yard 7:05 pm as Real", "owner"},
      {true, "", "", "owner", "gone", "You marked gone 7:05 pm as Real", "owner"},
  };
  for (const auto& c : cases) {
    ev.Camera = c.camera;
    logTeach(motionServices(*app), ev, c.real, c.reason, c.note, c.by);
    auto got = TrainLog(motionServices(*app), "", "", "", 0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Msg, c.msg);
    EXPECT_EQ(got[0].Source, c.source) << c.msg;
    EXPECT_EQ(got[0].Kind, "feedback");
    EXPECT_EQ(got[0].Area, "events");
    EXPECT_EQ(got[0].Camera, c.camera);
    EXPECT_EQ(got[0].Ref, "event:42");
  }
  setZone("UTC", "24");
  ev.Camera = "porch";
  logTeach(motionServices(*app), ev, true, "", "", "owner");
  EXPECT_EQ(TrainLog(motionServices(*app), "", "", "", 0, 1).at(0).Msg, "You marked Porch 19:05 as Real");
}

TEST_F(TrainLogTest, DecisionSentences) {
  sql("INSERT INTO identities(id,kind,name,created) VALUES(1,'person','Anna',1),(2,'person','Ben',1),"
      "(3,'person','',1)");
  struct Case {
    const char* name;
    AIDecision d;
    const char* msg;  // nullptr: nothing written
    const char* area;
    const char* ref;
  };
  auto dec = [](const char* action, int64_t a, int64_t b) {
    AIDecision d;
    d.Action = action;
    d.A = a;
    d.B = b;
    d.Provider = "Gemini";
    d.Run = "run7";
    d.Reason = "looked alike";
    return d;
  };
  auto with = [](AIDecision d, auto fn) {
    fn(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"none, one identity", dec("none", 1, 0), "Gemini wasn’t sure about Anna", "people", "people:1"},
      {"none, two", dec("none", 1, 2), "Gemini wasn’t sure about Anna and Ben", "people", "people:1"},
      {"unnamed and missing read one", dec("none", 3, 99), "Gemini wasn’t sure about one and one", "people",
       "people:3"},
      {"merged", with(dec("merged", 1, 2), [](AIDecision& d) { d.Confidence = 0.876; }),
       "Gemini merged Anna into Ben (87% sure; Undo on the People page)", "people", "people:2"},
      {"merged, names from the undo",
       with(dec("merged", 1, 2),
            [](AIDecision& d) {
              d.Confidence = 1;
              d.Undo.text = R"({"from":{"id":1,"name":"Old"},"into":{"id":2,"name":"New"}})";
            }),
       "Gemini merged Old into New (100% sure; Undo on the People page)", "people", "people:2"},
      {"merged, empty undo names",
       with(dec("merged", 1, 2),
            [](AIDecision& d) { d.Undo.text = R"({"from":{"name":""},"into":{"name":""}})"; }),
       "Gemini merged Anna into Ben (0% sure; Undo on the People page)", "people", "people:2"},
      {"merged, confidence out of range", with(dec("merged", 1, 2), [](AIDecision& d) { d.Confidence = 7; }),
       "Gemini merged Anna into Ben (100% sure; Undo on the People page)", "people", "people:2"},
      {"flagged", with(dec("flagged", 1, 0), [](AIDecision& d) { d.Item = 77; }),
       "Gemini took a picture out of a collection: it doesn’t fit", "collections", "collection-item:77"},
      {"removed", dec("removed", 2, 0), "Gemini took a photo out of Ben: not a person, car or animal",
       "people", "people:2"},
      {"removed, name from the undo",
       with(dec("removed", 2, 0),
            [](AIDecision& d) { d.Undo.text = R"({"sid":5,"identity":{"id":2,"name":"Benjamin"}})"; }),
       "Gemini took a photo out of Benjamin: not a person, car or animal", "people", "people:2"},
      {"undo of another shape is ignored",
       with(dec("removed", 2, 0), [](AIDecision& d) { d.Undo.text = R"({"identity":"x","from":[1]})"; }),
       "Gemini took a photo out of Ben: not a person, car or animal", "people", "people:2"},
      {"described", dec("described", 1, 0), "Gemini described Anna", "people", "people:1"},
      {"different", dec("different", 1, 2), "Gemini: Anna and Ben are different", "people", "people:1"},
      {"suggested, no provider", with(dec("suggested", 2, 1), [](AIDecision& d) { d.Provider = ""; }),
       "The AI thinks Ben may be Anna: asks you “Is this …?”", "people", "people:2"},
      {"kept", dec("kept", 1, 2), nullptr, "", ""},
      {"unknown action", dec("renamed", 1, 2), nullptr, "", ""},
      {"no action", dec("", 1, 2), nullptr, "", ""},
  };
  for (const auto& c : cases) {
    const std::size_t had = all().size();
    trainLogDecision(motionServices(*app), peopleDecisionOf(c.d));
    auto got = all();
    if (!c.msg) {
      EXPECT_EQ(got.size(), had) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), had + 1) << c.name;
    EXPECT_EQ(got[0].Msg, c.msg) << c.name;
    EXPECT_EQ(got[0].Area, c.area) << c.name;
    EXPECT_EQ(got[0].Ref, c.ref) << c.name;
    EXPECT_EQ(got[0].Kind, "decision");
    EXPECT_EQ(got[0].Source, "ai");
    EXPECT_EQ(got[0].Run, "run7");
    EXPECT_EQ(got[0].Reason, "looked alike");
  }
  auto mine = dec("described", 1, 0);
  mine.Run = "assistant";
  trainLogDecision(motionServices(*app), peopleDecisionOf(mine));
  EXPECT_EQ(all().at(0).Source, "assistant");
}

// ---- Routes ----

class TrainLogRoutesTest : public TrainLogTest {
 protected:
  struct Got {
    int status;
    std::string body;
  };
  Got get(const std::string& target, const char* role = "admin") {
    GuardHooks hooks;
    Auth a;
    a.user.ID = "u1";
    a.user.Role = role;
    a.session.kind = "web";
    a.via = "cookie";
    hooks.authenticate = [a](CoreHost&, Request&) { return std::optional<Auth>(a); };
    Router r(app->host(), hooks);
    routesTrainLog(motionServices(*app), r);
    Request req("GET", target);
    Response res;
    r.serve(req, res);
    return {res.status(), res.body()};
  }
};

TEST_F(TrainLogRoutesTest, LogAndStats) {
  // Empty log: still a list.
  EXPECT_EQ(get("/api/training/log").body, "{\"entries\":[]}\n");
  for (int i = 1; i <= 1100; ++i) trainLog(motionServices(*app), TrainLogEntry{.TS = i, .Source = "system", .Msg = "m"});

  auto count = [](const std::string& body) {
    std::size_t n = 0;
    for (auto at = body.find("\"id\":"); at != std::string::npos; at = body.find("\"id\":", at + 1)) ++n;
    return n;
  };
  auto page = get("/api/training/log?limit=60&before=1000");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(count(page.body), 60u);
  EXPECT_TRUE(page.body.starts_with("{\"entries\":[{\"id\":999,\"ts\":999,")) << page.body.substr(0, 80);
  for (const char* q : {"limit=0", "limit=abc", "limit=", "limit=9999999999999999999999"})
    EXPECT_EQ(count(get(std::string("/api/training/log?") + q).body), 100u) << q;
  EXPECT_EQ(count(get("/api/training/log?limit=%2B5").body), 5u);  // "+5"
  EXPECT_TRUE(get("/api/training/log?before=1&limit=5").body == "{\"entries\":[]}\n");
  EXPECT_EQ(count(get("/api/training/log?source=system&before=x").body), 100u);

  auto stats = get("/api/training/stats?weeks=30");
  ASSERT_EQ(stats.status, 200);
  std::size_t weeks = 0;
  for (auto at = stats.body.find("\"start\":"); at != std::string::npos;
       at = stats.body.find("\"start\":", at + 1))
    ++weeks;
  EXPECT_EQ(weeks, 8u);
  EXPECT_NE(
      stats.body.find("\"now\":{\"examples\":0,\"answered\":0,\"agreed\":0,\"accuracy\":0,\"junkSpots\":0,"
                      "\"untaught\":0,\"openAsks\":0,\"pairs\":0}}"),
      std::string::npos)
      << stats.body;

  // Both routes are for administrators only.
  EXPECT_EQ(get("/api/training/log", "viewer").status, 403);
  EXPECT_EQ(get("/api/training/stats", "viewer").status, 403);
}

}  // namespace
}  // namespace wv
