// The AI decision log and its undo, on a fresh database through the real people store: the rows written,
// every action taken back, every refusal, and identities whose ids were handed out again meanwhile. Then
// the undo route through the application, with its wiring to the training log and the collections.
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collections/collections.h"
#include "core/hub.h"
#include "events/event.h"
#include "people/subjects.h"
#include "people/web_rig.h"
#include "people_rig.h"
#include "testkit.h"

namespace wv::peopletest {
namespace {

// A people store whose events live in memory, whose training-log lines are kept, and whose collection
// items are given back through the collections' own update.
struct DecRig : PeopleRig {
  std::vector<AIDecision> told;  // the training-log lines asked for
  int64_t rowsWhenTold = -1;     // ai_decisions rows when the last line was asked for

  DecRig() {
    PeopleServices s = services();
    keepEventsInMemory(s);
    s.decisionLog = [this](const AIDecision& d) {
      told.push_back(d);
      rowsWhenTold = count("SELECT COUNT(*) FROM ai_decisions");
    };
    s.restoreAIItem = [this](int64_t item) { return restoreAIItem(*db, item); };
    people = std::make_unique<People>(std::move(s));
    people->load();
  }

  // A sighting of the identity in the event (0: none) with its match method and score.
  int64_t sighting(int64_t identity, int64_t event, int64_t ts, const std::string& how = "face", double score = 0.8,
                   const std::string& kind = "person") {
    Sighting s;
    s.Identity = identity;
    s.Kind = kind;
    s.Camera = "front";
    s.EventID = event;
    s.TS = ts;
    s.Quality = 0.5;
    s.How = how;
    s.Score = score;
    ObsIn in;
    auto l = people->lock();
    EXPECT_TRUE(people->insertSightingLocked(s, in));
    people->afterChangeLocked(identity);
    return s.ID;
  }

  int64_t count(const std::string& sql) {
    auto r = db->queryOne<int64_t>(sql);
    return r && *r ? **r : -1;
  }
  template <class... A>
  int64_t count(const std::string& sql, const A&... args) {
    auto r = db->queryOne<int64_t>(sql, args...);
    return r && *r ? **r : -1;
  }
  std::string text(const std::string& sql, int64_t id) {
    auto r = db->queryOne<std::string>(sql, id);
    return r && *r ? **r : "<none>";
  }

  void putWho(int64_t event, const std::vector<whoRef>& who) {
    std::lock_guard l(evMu);
    events[event].ID = event;
    events[event].Data["who"] = json::Raw{json::encode(who)};
  }
  std::vector<whoRef> who(int64_t event) {
    std::lock_guard l(evMu);
    return whoOf(events[event]);
  }

  int64_t decide(const std::string& step, const std::string& action, int64_t a, int64_t b, const std::string& undo,
                 int64_t sid = 0, int64_t item = 0) {
    return people->logDecision(AIDecision{.Run = "r1",
                                          .Step = step,
                                          .A = a,
                                          .B = b,
                                          .SID = sid,
                                          .Item = item,
                                          .Answer = json::Raw{R"({"same":true})"},
                                          .Confidence = 0.9,
                                          .Action = action,
                                          .Undo = json::Raw{undo},
                                          .Provider = "Claude"});
  }

  // The AI merges a into b; the decision's id.
  int64_t aiMerge(int64_t a, int64_t b) {
    Result<mergeUndo> u = fail("not run");
    {
      auto l = people->lock();
      u = people->aiMergeLocked(a, b);
    }
    EXPECT_TRUE(u) << u.error().message();
    return u ? decide("dupes", "merged", a, b, json::encode(*u)) : 0;
  }

  // The undo's error text; "" when it worked.
  std::string undo(int64_t id) {
    Status st = people->UndoDecision(id);
    return st ? "" : st.error().message();
  }
  bool undone(int64_t id) { return count("SELECT undone FROM ai_decisions WHERE id=?", id) == 1; }

  // The identity a sighting belongs to, its match method and score.
  std::tuple<int64_t, std::string, double> where(int64_t sid) {
    auto r = db->queryOne<int64_t, std::string, double>("SELECT identity,how,score FROM sightings WHERE id=?", sid);
    EXPECT_TRUE(r && *r) << sid;
    return r && *r ? **r : std::tuple<int64_t, std::string, double>{-2, "", 0};
  }
};

// ---- The log ----

TEST(DecisionLog, RowsAsWrittenAfterTheTrainingLogLine) {
  DecRig r;
  const std::string longReply = std::string(299, 'x') + "\u00e9";  // a character across byte 300
  struct Case {
    const char* name;
    double confidence;
    std::string answer, undo;
    double wantConfidence;
    std::string wantAnswer, wantUndo;
  };
  const Case cases[] = {
      {"rounded up", 0.123456, R"({"same": true, "confidence": 0.123456})", "", 0.1235,
       R"({"same":true,"confidence":0.123456})", "null"},
      {"rounds to one", 0.99995, R"({"N":[1,2]})", R"({"item":7,"collection":"c0123456789"})", 1,
       R"({"N":[1,2]})", R"({"item":7,"collection":"c0123456789"})"},
      {"half away from zero below zero", -0.00005, "", "", -0.0001, "null", "null"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "", "", 0, "null", "null"},
      {"reply as a JSON string", 0.5, json::encode(longReply), "", 0.5,
       json::encode(std::string(299, 'x') + "\u2026"), "null"},
      {"reply as plain text", 0.5, "sorry, I can't " + std::string(400, 'y'), "", 0.5,
       json::encode("sorry, I can't " + std::string(285, 'y') + "\u2026"), "null"},
      {"short reply kept whole", 0.5, "\"no idea\"", "", 0.5, "\"no idea\"", "null"},
  };
  for (const Case& c : cases) {
    const int64_t before = r.count("SELECT COUNT(*) FROM ai_decisions");
    AIDecision d{.Run = "run1", .Step = "dupes", .A = 3, .B = 4, .SID = 5, .Item = 6,
                 .Answer = json::Raw{c.answer}, .Confidence = c.confidence, .Reason = "looks alike",
                 .Action = "none", .Undo = json::Raw{c.undo}, .Provider = "Claude"};
    const int64_t id = r.people->logDecision(d);
    ASSERT_GT(id, 0) << c.name;
    EXPECT_EQ(r.rowsWhenTold, before) << c.name << ": the line comes before the row";
    EXPECT_EQ(r.told.back().Reason, "looks alike") << c.name;
    auto row = r.db->queryOne<std::string, int64_t, std::string, int64_t, int64_t, int64_t, int64_t, std::string,
                              double, std::string, std::string, std::string, int64_t, std::string>(
        "SELECT run,ts,step,a,b,sid,item,answer,confidence,reason,action,undo,undone,provider FROM ai_decisions "
        "WHERE id=?",
        id);
    ASSERT_TRUE(row && *row) << c.name;
    const auto& [run, ts, step, a, b, sid, item, answer, conf, reason, action, undo, undone, provider] = **row;
    EXPECT_EQ(std::tie(run, ts, step, a, b, sid, item), std::tuple("run1", kT0, "dupes", 3, 4, 5, 6)) << c.name;
    EXPECT_EQ(answer, c.wantAnswer) << c.name;
    EXPECT_DOUBLE_EQ(conf, c.wantConfidence) << c.name;
    EXPECT_EQ(std::tie(reason, action, undo, undone, provider),
              std::tuple("looks alike", "none", c.wantUndo, 0, "Claude"))
        << c.name;
  }

  // A row that can't be written gives 0 and a log line; the training-log line is written all the same.
  ASSERT_TRUE(
      r.db->exec("CREATE TRIGGER full BEFORE INSERT ON ai_decisions BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  LogCapture log;
  const std::size_t lines = r.told.size();
  EXPECT_EQ(r.people->logDecision(AIDecision{.Step = "junk", .Action = "removed"}), 0);
  EXPECT_EQ(r.told.size(), lines + 1);
  EXPECT_EQ(log.count("people training: disk full"), 1u);
}

// ---- Merges ----

TEST(DecisionUndo, MergeTakenBackUnderTheOldId) {
  DecRig r;
  const int64_t b = r.newIdentity();
  const int64_t bOwn = r.sighting(b, 0, kT0 - 5000, "face", 0.9);
  const int64_t a = r.newIdentity();
  const int64_t s1 = r.sighting(a, 11, kT0 + 1000, "face", 0.8123);
  const int64_t s2 = r.sighting(a, 12, kT0 + 2000, "look", 0.66);
  const int64_t s3 = r.sighting(a, 11, kT0 + 3000, "new", 0);
  ASSERT_TRUE(r.people->Rename(a, "Ann"));
  ASSERT_TRUE(r.people->SetFlags(a, "always", true));
  const std::string bName = r.people->NameOf(b);
  const int64_t aCreated = r.count("SELECT created FROM identities WHERE id=?", a);
  r.putWho(11, {whoRef{.ID = a, .Name = "Ann", .Kind = "person", .SID = s1}});
  r.putWho(12, {whoRef{.ID = 99, .Name = "Sam", .Kind = "person"}, whoRef{.ID = a, .Name = "Ann", .Kind = "person"}});

  const int64_t id = r.aiMerge(a, b);
  ASSERT_GT(id, 0);
  // The merge as the AI does it: A gone, its sightings B's at score 1, B named and flagged as A was.
  EXPECT_FALSE(r.people->entry(a));
  EXPECT_EQ(r.people->entry(b)->Name, "Ann");
  EXPECT_EQ(r.where(s2), std::tuple(b, std::string("ai"), 1.0));
  EXPECT_EQ(r.who(11)[0].ID, b);

  ASSERT_EQ(r.undo(id), "");
  EXPECT_TRUE(r.undone(id));
  auto ea = r.people->entry(a), eb = r.people->entry(b);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(std::tie(ea->Name, ea->Named, ea->Alert, ea->Family), std::tuple("Ann", true, "always", true));
  EXPECT_EQ(std::tie(eb->Name, eb->Named, eb->Alert, eb->Family), std::tuple(bName, false, "", false));
  EXPECT_EQ(r.where(s1), std::tuple(a, std::string("face"), 0.8123));
  EXPECT_EQ(r.where(s2), std::tuple(a, std::string("look"), 0.66));
  EXPECT_EQ(r.where(s3), std::tuple(a, std::string("new"), 0.0));
  EXPECT_EQ(std::get<0>(r.where(bOwn)), b);
  // Both rows as they were, recounted.
  auto rowA = r.db->queryOne<std::string, int64_t, int64_t, int64_t, int64_t, int64_t>(
      "SELECT name,named,sightings,first_seen,last_seen,created FROM identities WHERE id=?", a);
  ASSERT_TRUE(rowA && *rowA);
  EXPECT_EQ(**rowA, std::tuple("Ann", 1, 3, kT0 + 1000, kT0 + 3000, aCreated));
  auto rowB = r.db->queryOne<std::string, int64_t, std::string, int64_t, int64_t>(
      "SELECT name,named,alert,family,sightings FROM identities WHERE id=?", b);
  ASSERT_TRUE(rowB && *rowB);
  EXPECT_EQ(**rowB, std::tuple(bName, 0, "", 0, 1));
  // The events name A again; another subject's entry is left alone.
  EXPECT_EQ(r.who(11)[0].ID, a);
  EXPECT_EQ(r.who(11)[0].Name, "Ann");
  ASSERT_EQ(r.who(12).size(), 2u);
  EXPECT_EQ(r.who(12)[0].ID, 99);
  EXPECT_EQ(r.who(12)[1].ID, a);
  // Kept apart: a "different" pair from the undo, and the question answered no.
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs WHERE kind='person' AND a=? AND b=? AND sid=0 AND "
                    "label='different' AND source='undo' AND weight=1",
                    a, b),
            1);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions WHERE a=? AND b=? AND state='no' AND score=0", a, b), 1);
  EXPECT_TRUE(r.people->neverPairs(false).has(a, b));

  // A second undo changes nothing.
  EXPECT_EQ(r.undo(id), "that was already undone");
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs"), 1);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities"), 2);
}

// The merged-away identity had the highest id, so the next new identity is given it. That newcomer is
// not the merged one: the merged one comes back under a new id, and nothing of it goes to the newcomer.
TEST(DecisionUndo, MergeTakenBackAfterANewcomerTookTheOldId) {
  struct Case {
    const char* name;
    std::string kind;     // the newcomer's
    int64_t later;        // ms after the merged one was made
    bool takesName;       // the newcomer is named as the merged one was
    bool wantOwnName;     // the merged one comes back under its own name
  };
  const Case cases[] = {
      {"same kind, later, name taken", "person", 60'000, true, false},
      {"same kind, later, name free", "person", 60'000, false, true},
      {"other kind, same moment, name taken", "vehicle", 0, true, false},
  };
  for (const Case& c : cases) {
    DecRig r;
    const int64_t b = r.newIdentity();
    r.sighting(b, 0, kT0);
    ASSERT_TRUE(r.people->Rename(b, "Bob"));
    const int64_t a = r.newIdentity();
    const int64_t s1 = r.sighting(a, 21, kT0 + 1000, "look", 0.7);
    ASSERT_TRUE(r.people->Rename(a, "Ann"));
    r.putWho(21, {whoRef{.ID = a, .Name = "Ann", .Kind = "person", .SID = s1}});
    const int64_t id = r.aiMerge(a, b);

    r.time.advance(c.later);
    const int64_t newcomer = r.newIdentity(c.kind);
    ASSERT_EQ(newcomer, a) << c.name << ": the old id is handed out again";
    const int64_t own = r.sighting(newcomer, 22, kT0 + 9000, "face", 0.9, c.kind);
    if (c.takesName) {
      ASSERT_TRUE(r.people->Rename(newcomer, "Ann")) << c.name;
    }
    const PeopleEntry before = *r.people->entry(newcomer);

    ASSERT_EQ(r.undo(id), "") << c.name;
    const int64_t back = std::get<0>(r.where(s1));
    EXPECT_NE(back, a) << c.name;
    EXPECT_NE(back, b) << c.name;
    EXPECT_EQ(r.where(s1), std::tuple(back, std::string("look"), 0.7)) << c.name;
    auto e = r.people->entry(back);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Kind, "person") << c.name;
    if (c.wantOwnName) {
      EXPECT_EQ(std::tie(e->Name, e->Named), std::tuple("Ann", true)) << c.name;
    } else {
      EXPECT_NE(e->Name, "Ann") << c.name;
      EXPECT_FALSE(e->Named) << c.name;
      EXPECT_FALSE(e->Name.empty()) << c.name;
    }
    // The newcomer keeps what it had.
    auto n = r.people->entry(newcomer);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(std::tie(n->Name, n->Named, n->Kind), std::tie(before.Name, before.Named, before.Kind)) << c.name;
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM sightings WHERE identity=?", newcomer), 1) << c.name;
    EXPECT_EQ(std::get<0>(r.where(own)), newcomer) << c.name;
    EXPECT_EQ(r.who(21)[0].ID, back) << c.name;
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs WHERE a=? AND b=? AND source='undo'", back, b), 1) << c.name;
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions WHERE a=? AND b=? AND state='no'", back, b), 1)
        << c.name;
  }
}

// The identity a merge kept is gone by the time of the undo: merged into another, or deleted with its id
// handed to a newcomer. The undo refuses with the name it had when the AI merged, and changes nothing.
TEST(DecisionUndo, MergeRefusedWhenTheKeptIdentityIsGone) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "id reused" : "merged away");
    DecRig r;
    const int64_t a = r.newIdentity();
    const int64_t s1 = r.sighting(a, 0, kT0);
    ASSERT_TRUE(r.people->Rename(a, "Ann"));
    r.sighting(r.newIdentity(), 0, kT0);  // the highest id once A and B are gone is B's less one
    const int64_t b = r.newIdentity();
    r.sighting(b, 0, kT0 + 1000);
    const std::string bName = r.people->NameOf(b);  // unnamed: B takes Ann's name in the merge
    const int64_t id = r.aiMerge(a, b);
    ASSERT_EQ(r.people->NameOf(b), "Ann");

    int64_t holder = 0;  // where A's sightings are afterwards
    if (reused) {
      ASSERT_TRUE(r.people->Delete(b));
      r.time.advance(1000);
      ASSERT_EQ(r.newIdentity(), b);
      r.sighting(b, 0, kT0 + 5000);
    } else {
      const int64_t c = r.newIdentity();
      r.sighting(c, 0, kT0 + 2000);
      ASSERT_TRUE(r.people->mergeBy(b, c, "merge"));
      holder = c;
    }
    const int64_t identities = r.count("SELECT COUNT(*) FROM identities");

    EXPECT_EQ(r.undo(id), bName + " was deleted or merged since");
    EXPECT_FALSE(r.undone(id));
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities"), identities);
    if (holder) {
      EXPECT_EQ(std::get<0>(r.where(s1)), holder);
    }
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs WHERE source='undo'"), 0);
  }
}

// An undo that can't be finished changes nothing: the merged identity stays away, the kept one keeps the
// name and flags it has now, the sightings stay where they are, and the decision stays open. Once the
// fault is gone, trying again takes the merge back.
TEST(DecisionUndo, FailedMergeUndoChangesNothingAndCanBeTriedAgain) {
  struct Case {
    const char* name;
    const char* trigger;
    std::string want;
  };
  const Case cases[] = {
      {"the sightings can't be given back", "BEFORE UPDATE ON sightings", "disk full"},
      {"the identity can't be written back", "BEFORE INSERT ON identities", "couldn't put it back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecRig r;
    const int64_t b = r.newIdentity();
    r.sighting(b, 0, kT0);
    const std::string bName = r.people->NameOf(b);
    const int64_t a = r.newIdentity();
    const int64_t s1 = r.sighting(a, 41, kT0 + 1000, "look", 0.7);
    ASSERT_TRUE(r.people->Rename(a, "Ann"));
    ASSERT_TRUE(r.people->SetFlags(a, "always", true));
    r.putWho(41, {whoRef{.ID = a, .Name = "Ann", .Kind = "person", .SID = s1}});
    const int64_t id = r.aiMerge(a, b);

    ASSERT_TRUE(r.db->exec(fmt::format("CREATE TRIGGER full {} BEGIN SELECT RAISE(ABORT, 'disk full'); END", c.trigger)));
    EXPECT_EQ(r.undo(id), c.want);
    EXPECT_FALSE(r.undone(id));
    EXPECT_FALSE(r.people->entry(a));
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities"), 1);
    auto eb = r.people->entry(b);
    ASSERT_TRUE(eb);
    EXPECT_EQ(std::tie(eb->Name, eb->Named, eb->Alert, eb->Family), std::tuple("Ann", true, "always", true));
    auto rowB = r.db->queryOne<std::string, int64_t, std::string, int64_t, int64_t>(
        "SELECT name,named,alert,family,sightings FROM identities WHERE id=?", b);
    ASSERT_TRUE(rowB && *rowB);
    EXPECT_EQ(**rowB, std::tuple("Ann", 1, "always", 1, 2));
    EXPECT_EQ(r.where(s1), std::tuple(b, std::string("ai"), 1.0));
    EXPECT_EQ(r.who(41)[0].ID, b);
    EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs"), 0);

    ASSERT_TRUE(r.db->exec("DROP TRIGGER full"));
    ASSERT_EQ(r.undo(id), "");
    EXPECT_TRUE(r.undone(id));
    auto ea = r.people->entry(a);
    ASSERT_TRUE(ea);
    EXPECT_EQ(std::tie(ea->Name, ea->Named, ea->Alert, ea->Family), std::tuple("Ann", true, "always", true));
    EXPECT_EQ(r.people->NameOf(b), bName);
    EXPECT_EQ(r.where(s1), std::tuple(a, std::string("look"), 0.7));
    EXPECT_EQ(r.who(41)[0].ID, a);
  }
}

// Every sighting the merge moved has moved on since: there is nothing to give back, so the kept identity
// keeps the name and flags it has now (the merged one's, which would otherwise be lost), no identity is
// made, and the decision counts as undone.
TEST(DecisionUndo, MergeUndoWithNothingLeftToGiveBack) {
  DecRig r;
  const int64_t b = r.newIdentity();
  r.sighting(b, 0, kT0);
  const int64_t a = r.newIdentity();
  const int64_t s1 = r.sighting(a, 0, kT0 + 1000);
  ASSERT_TRUE(r.people->Rename(a, "Ann"));
  ASSERT_TRUE(r.people->SetFlags(a, "never", true));
  const int64_t id = r.aiMerge(a, b);
  const int64_t c = r.newIdentity();
  r.sighting(c, 0, kT0 + 2000);
  {
    auto l = r.people->lock();
    ASSERT_TRUE(r.db->exec("UPDATE sightings SET identity=? WHERE id=?", c, s1));
    r.people->afterChangeLocked(b);
    r.people->afterChangeLocked(c);
  }
  const int64_t identities = r.count("SELECT COUNT(*) FROM identities");

  ASSERT_EQ(r.undo(id), "");
  EXPECT_TRUE(r.undone(id));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities"), identities);
  EXPECT_EQ(std::get<0>(r.where(s1)), c);
  auto eb = r.people->entry(b);
  ASSERT_TRUE(eb);
  EXPECT_EQ(std::tie(eb->Name, eb->Named, eb->Alert, eb->Family), std::tuple("Ann", true, "never", true));
  auto rowB = r.db->queryOne<std::string, int64_t, std::string, int64_t>(
      "SELECT name,named,alert,family FROM identities WHERE id=?", b);
  ASSERT_TRUE(rowB && *rowB);
  EXPECT_EQ(**rowB, std::tuple("Ann", 1, "never", 1));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs"), 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions"), 0);
}

// In an event where both were seen, only the entries of the sightings given back go to the merged one;
// the kept one's own entries stay. An entry without a sighting goes back only when the kept one has no
// sighting left in that event.
TEST(DecisionUndo, MergeUndoGivesBackOnlyTheMergedOnesEventEntries) {
  DecRig r;
  const int64_t b = r.newIdentity();
  const int64_t b31 = r.sighting(b, 31, kT0);
  const int64_t b32 = r.sighting(b, 32, kT0 + 100);
  const int64_t a = r.newIdentity();
  const int64_t a31 = r.sighting(a, 31, kT0 + 1000);
  r.sighting(a, 32, kT0 + 1100);
  r.sighting(a, 33, kT0 + 1200);
  r.putWho(31, {whoRef{.ID = b, .Kind = "person", .SID = b31}, whoRef{.ID = a, .Kind = "person", .SID = a31}});
  r.putWho(32, {whoRef{.ID = b, .Kind = "person", .SID = b32}, whoRef{.ID = a, .Kind = "person"}});
  r.putWho(33, {whoRef{.ID = a, .Kind = "person"}});
  const int64_t id = r.aiMerge(a, b);
  ASSERT_EQ(r.who(31)[1].ID, b);

  ASSERT_EQ(r.undo(id), "");
  auto ids = [&](int64_t event) {
    std::vector<int64_t> out;
    for (const whoRef& w : r.who(event)) out.push_back(w.ID);
    return out;
  };
  EXPECT_EQ(ids(31), (std::vector<int64_t>{b, a}));
  EXPECT_EQ(ids(32), (std::vector<int64_t>{b, b}));
  EXPECT_EQ(ids(33), (std::vector<int64_t>{a}));
  EXPECT_EQ(r.who(31)[1].Name, r.people->NameOf(a));
}

// A merge whose sightings can't be moved stops before the merged identity is deleted, leaving both as
// they were, and the AI's merge gives the error as it is.
TEST(DecisionUndo, MergeThatCantMoveTheSightingsKeepsBoth) {
  DecRig r;
  const int64_t b = r.newIdentity();
  r.sighting(b, 0, kT0);
  const std::string bName = r.people->NameOf(b);
  const int64_t a = r.newIdentity();
  const int64_t s1 = r.sighting(a, 0, kT0 + 1000, "face", 0.8);
  ASSERT_TRUE(r.people->Rename(a, "Ann"));
  ASSERT_TRUE(r.people->SetFlags(a, "always", true));
  ASSERT_TRUE(
      r.db->exec("CREATE TRIGGER full BEFORE UPDATE ON sightings BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  {
    auto l = r.people->lock();
    auto u = r.people->aiMergeLocked(a, b);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "disk full");
  }
  Status owner = r.people->mergeBy(a, b, "merge");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "disk full");

  auto ea = r.people->entry(a), eb = r.people->entry(b);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(std::tie(ea->Name, ea->Alert, ea->Family), std::tuple("Ann", "always", true));
  EXPECT_EQ(std::tie(eb->Name, eb->Named, eb->Alert, eb->Family), std::tuple(bName, false, "", false));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities WHERE id=? AND sightings=1", a), 1);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities WHERE id=? AND named=0 AND alert='' AND family=0", b), 1);
  EXPECT_EQ(r.where(s1), std::tuple(a, std::string("face"), 0.8));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs"), 0);

  ASSERT_TRUE(r.db->exec("DROP TRIGGER full"));
  EXPECT_GT(r.aiMerge(a, b), 0);
  EXPECT_FALSE(r.people->entry(a));
  EXPECT_EQ(std::get<0>(r.where(s1)), b);
}

// ---- Every refusal ----

TEST(DecisionUndo, RefusalsLeaveTheDecisionOpen) {
  DecRig r;
  const int64_t x = r.newIdentity();
  const int64_t gone = r.sighting(x, 0, kT0);
  ASSERT_TRUE(r.db->exec("DELETE FROM sightings WHERE id=?", gone));
  const std::string snap = json::encode(*r.people->snapIdentity(x));
  struct Case {
    const char* action;
    std::string undo;
    std::string want;
  };
  const Case cases[] = {
      {"suggested", "null", "there is nothing to undo"},
      {"none", "null", "there is nothing to undo"},
      {"kept", "null", "there is nothing to undo"},
      {"renamed", "{}", "there is nothing to undo"},
      {"merged", "null", "this can't be undone"},
      {"merged", "{}", "this can't be undone"},
      {"merged", R"({"from":{"id":0},"into":{"id":4,"name":"Bo"}})", "this can't be undone"},
      {"merged", R"({"from":"Ann"})", "this can't be undone"},
      {"removed", "null", "this can't be undone"},
      {"removed", R"({"sid":0,"identity":)" + snap + "}", "this can't be undone"},
      {"removed", R"({"sid":)" + std::to_string(gone) + R"(,"identity":)" + snap + "}", "the photo is gone"},
  };
  for (const Case& c : cases) {
    const int64_t id = r.decide("dupes", c.action, x, 0, c.undo);
    EXPECT_EQ(r.undo(id), c.want) << c.action << " " << c.undo;
    EXPECT_FALSE(r.undone(id)) << c.action << " " << c.undo;
  }
  EXPECT_EQ(r.undo(9999), "not found");

  // The identity can't be written back: nothing changes and the decision stays open.
  const int64_t y = r.newIdentity();
  const int64_t pic = r.sighting(y, 0, kT0);
  const identSnap ys = *r.people->snapIdentity(y);
  {
    auto l = r.people->lock();
    ASSERT_TRUE(r.db->exec("UPDATE sightings SET identity=-1 WHERE id=?", pic));
    r.people->afterChangeLocked(y);
  }
  ASSERT_FALSE(r.people->entry(y));
  ASSERT_TRUE(
      r.db->exec("CREATE TRIGGER full BEFORE INSERT ON identities BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  const int64_t id = r.decide("junk", "removed", y, 0, json::encode(junkUndo{.SID = pic, .Identity = ys}), pic);
  EXPECT_EQ(r.undo(id), "couldn't put it back");
  EXPECT_FALSE(r.undone(id));
  EXPECT_EQ(std::get<0>(r.where(pic)), -1);
  ASSERT_TRUE(r.db->exec("DROP TRIGGER full"));
  EXPECT_EQ(r.undo(id), "");  // tried again
  EXPECT_EQ(std::get<0>(r.where(pic)), y);
}

// ---- Junk ----

TEST(DecisionUndo, JunkRemovalOfTheOnlyPictureBringsTheIdentityBack) {
  DecRig r;
  const int64_t x = r.newIdentity();
  const int64_t pic = r.sighting(x, 0, kT0 + 500, "face", 0.77);
  ASSERT_TRUE(r.people->Rename(x, "Rex"));
  ASSERT_TRUE(r.people->SetFlags(x, "never", std::nullopt));
  const identSnap snap = *r.people->snapIdentity(x);
  // The junk step: the picture leaves its identity, which goes with its last picture.
  {
    auto l = r.people->lock();
    ASSERT_TRUE(r.db->exec("UPDATE sightings SET identity=-1 WHERE id=?", pic));
    r.people->afterChangeLocked(x);
  }
  ASSERT_FALSE(r.people->entry(x));
  const int64_t id = r.decide("junk", "removed", x, 0, json::encode(junkUndo{.SID = pic, .Identity = snap}), pic);

  ASSERT_EQ(r.undo(id), "");
  auto e = r.people->entry(x);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::tie(e->Name, e->Named, e->Alert), std::tuple("Rex", true, "never"));
  EXPECT_EQ(r.where(pic), std::tuple(x, std::string("face"), 0.77));
  auto row = r.db->queryOne<int64_t, int64_t, int64_t, int64_t>(
      "SELECT sightings,best,first_seen,created FROM identities WHERE id=?", x);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::tuple(1, pic, kT0 + 500, snap.Created));
  EXPECT_EQ(r.undo(id), "that was already undone");

  // A picture of an identity that is still there goes back to it; once the purge has deleted the
  // picture, the undo says so.
  const int64_t keep = r.sighting(x, 0, kT0 + 900);
  {
    auto l = r.people->lock();
    ASSERT_TRUE(r.db->exec("UPDATE sightings SET identity=-1 WHERE id=?", keep));
    r.people->afterChangeLocked(x);
  }
  const std::string undo = json::encode(junkUndo{.SID = keep, .Identity = *r.people->snapIdentity(x)});
  const int64_t second = r.decide("junk", "removed", x, 0, undo, keep);
  const int64_t third = r.decide("junk", "removed", x, 0, undo, keep);
  ASSERT_EQ(r.undo(second), "");
  EXPECT_EQ(std::get<0>(r.where(keep)), x);
  EXPECT_EQ(r.count("SELECT sightings FROM identities WHERE id=?", x), 2);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identities"), 1);
  ASSERT_TRUE(r.people->DeleteSighting(keep));
  EXPECT_EQ(r.undo(third), "the photo is gone");
}

// ---- Descriptions ----

TEST(DecisionUndo, DescriptionUndoPutsTheFormerFactsBack) {
  struct Case {
    const char* name;
    std::string before;  // the facts before the AI described it
    std::string want;    // the data after the undo
    std::string descriptor;
  };
  const Case cases[] = {
      {"earlier facts", R"({"aiDesc":"tall man, red coat","aiPlate":"AB12CD"})",
       R"({"aiDesc":"tall man, red coat","aiPlate":"AB12CD","group":"x"})", "tall man, red coat"},
      {"no facts before", "{}", R"({"group":"x"})", ""},
  };
  for (const Case& c : cases) {
    DecRig r;
    const int64_t x = r.newIdentity();
    r.sighting(x, 0, kT0);
    jsonMap before = jsonOf(c.before);
    jsonMap now = before;
    now["group"] = json::Raw{"\"x\""};
    ASSERT_TRUE(r.db->exec("UPDATE identities SET data=? WHERE id=?", json::encode(now), x));
    // The AI's description over it: every fact key.
    for (const char* k : {"aiDesc", "aiMake", "aiModel", "aiPlate", "aiBody", "aiSpecies"})
      now[k] = json::Raw{"\"new\""};
    now["aiN"] = json::Raw{"3"};
    now["aiAt"] = json::Raw{"1780000000000"};
    ASSERT_TRUE(r.db->exec("UPDATE identities SET data=? WHERE id=?", json::encode(now), x));
    {
      auto l = r.people->lock();
      r.people->afterChangeLocked(x);
    }
    ASSERT_EQ(r.text("SELECT descriptor FROM identities WHERE id=?", x), "new") << c.name;
    const int64_t id = r.decide("describe", "described", x, 0, json::encode(describeUndo{.Before = before}));

    ASSERT_EQ(r.undo(id), "") << c.name;
    EXPECT_EQ(r.text("SELECT data FROM identities WHERE id=?", x), c.want) << c.name;
    EXPECT_EQ(r.text("SELECT descriptor FROM identities WHERE id=?", x), c.descriptor) << c.name;
    EXPECT_EQ(r.undo(id), "that was already undone") << c.name;
  }
}

// The described identity was deleted and its id handed to a newcomer: the undo marks the decision done
// and leaves the newcomer's facts alone. The same for the AI's "different" answer about a pair one of
// whose ids went to a newcomer.
TEST(DecisionUndo, UndoLeavesANewcomerUnderTheOldIdAlone) {
  DecRig r;
  const int64_t x = r.newIdentity();
  r.sighting(x, 0, kT0);
  ASSERT_TRUE(r.db->exec("UPDATE identities SET data=? WHERE id=?", R"({"aiDesc":"red coat","aiPlate":"OLD1"})", x));
  const int64_t described = r.decide("describe", "described", x, 0,
                                     json::encode(describeUndo{.Before = jsonOf(R"({"aiPlate":"PRE9"})")}));
  ASSERT_TRUE(r.people->Delete(x));
  r.time.advance(1000);
  const int64_t newcomer = r.newIdentity();
  ASSERT_EQ(newcomer, x);
  r.sighting(newcomer, 0, kT0 + 1000);
  const std::string data = R"({"aiDesc":"blue van","aiPlate":"NEW1"})";
  ASSERT_TRUE(r.db->exec("UPDATE identities SET data=? WHERE id=?", data, newcomer));
  {
    auto l = r.people->lock();
    r.people->afterChangeLocked(newcomer);
  }
  ASSERT_EQ(r.undo(described), "");
  EXPECT_TRUE(r.undone(described));
  EXPECT_EQ(r.text("SELECT data FROM identities WHERE id=?", newcomer), data);
  EXPECT_EQ(r.text("SELECT plate FROM identities WHERE id=?", newcomer), "NEW1");
  EXPECT_EQ(r.text("SELECT descriptor FROM identities WHERE id=?", newcomer), "blue van");

  // "different": the pair was (b, old one); the old one's id is now a newcomer's, with its own AI answer.
  const int64_t b = r.newIdentity();
  r.sighting(b, 0, kT0);
  const int64_t old = r.newIdentity();
  r.sighting(old, 0, kT0);
  const int64_t different = r.decide("dupes", "different", b, old, R"({"suggestions":null})");
  ASSERT_TRUE(r.people->Delete(old));
  r.time.advance(1000);
  ASSERT_EQ(r.newIdentity(), old);
  r.sighting(old, 0, kT0 + 2000);
  auto sugg = r.db->execResult(
      "INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.7,'ai-no',?)", b, old, kT0);
  ASSERT_TRUE(sugg);
  ASSERT_TRUE(r.db->exec(
      "INSERT INTO match_pairs(kind,a,b,label,source,created) VALUES('person',?,?,'different','ai',?)", b, old, kT0));
  ASSERT_EQ(r.undo(different), "");
  EXPECT_TRUE(r.undone(different));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs WHERE a=? AND b=? AND source='ai'", b, old), 1);
  EXPECT_EQ(r.text("SELECT state FROM identity_suggestions WHERE id=?", sugg->lastInsertId), "ai-no");
}

// A write that fails leaves the decision open, to be tried again.
TEST(DecisionUndo, FailedWriteLeavesTheDecisionOpen) {
  DecRig r;
  const int64_t x = r.newIdentity();
  r.sighting(x, 0, kT0);
  ASSERT_TRUE(r.db->exec("UPDATE identities SET data=? WHERE id=?", R"({"aiDesc":"new"})", x));
  const int64_t id = r.decide("describe", "described", x, 0, "{}");
  ASSERT_TRUE(
      r.db->exec("CREATE TRIGGER full BEFORE UPDATE ON identities BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  EXPECT_EQ(r.undo(id), "disk full");
  EXPECT_FALSE(r.undone(id));
  ASSERT_TRUE(r.db->exec("DROP TRIGGER full"));
  EXPECT_EQ(r.undo(id), "");
  EXPECT_EQ(r.text("SELECT data FROM identities WHERE id=?", x), "{}");
}

// ---- Told apart ----

TEST(DecisionUndo, DifferentUndoReopensTheAIsAnswersOnly) {
  DecRig r;
  const int64_t a = r.newIdentity(), b = r.newIdentity(), c = r.newIdentity();
  r.sighting(a, 0, kT0);
  r.sighting(b, 0, kT0);
  r.sighting(c, 0, kT0);
  auto suggest = [&](int64_t x, int64_t y, const char* state) {
    auto res = r.db->execResult("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.7,?,?)", x, y,
                                state, kT0);
    EXPECT_TRUE(res);
    return res ? res->lastInsertId : 0;
  };
  const int64_t ai = suggest(a, b, "ai-no");
  const int64_t owner = suggest(a, c, "no");  // answered by the owner since
  auto pair = [&](int64_t x, int64_t y, const char* source) {
    ASSERT_TRUE(r.db->exec(
        "INSERT INTO match_pairs(kind,a,b,label,source,created) VALUES('person',?,?,'different',?,?)", x, y, source,
        kT0));
  };
  pair(a, b, "ai");
  pair(b, a, "ai");
  pair(a, b, "no");
  pair(a, c, "ai");
  const int64_t id = r.decide("dupes", "different", a, b,
                              json::encode(std::map<std::string, std::vector<int64_t>>{{"suggestions", {ai, owner}}}));

  ASSERT_EQ(r.undo(id), "");
  EXPECT_EQ(r.text("SELECT state FROM identity_suggestions WHERE id=?", ai), "open");
  EXPECT_EQ(r.text("SELECT state FROM identity_suggestions WHERE id=?", owner), "no");
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs WHERE source='ai' AND ((a=? AND b=?) OR (a=? AND b=?))", a, b,
                    b, a),
            0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs"), 2);  // the owner's, and another pair's

  // A record without suggestions still deletes the AI's labels.
  pair(a, b, "ai");
  const int64_t none = r.decide("dupes", "different", a, b, R"({"suggestions":null})");
  ASSERT_EQ(r.undo(none), "");
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs WHERE source='ai' AND a=? AND b=?", a, b), 0);
}

// ---- Collections ----

TEST(DecisionUndo, FlaggedUndoGivesBackOnlyWhatTheAITookOut) {
  DecRig r;
  auto item = [&](int64_t event, const char* state, int64_t removed) {
    auto res = r.db->execResult(
        "INSERT INTO collection_items(collection,event_id,camera,ts,path,state,removed,created) "
        "VALUES('c0123456789',?,'front',?,'collections/x.jpg',?,?,?)",
        event, kT0, state, removed, kT0);
    EXPECT_TRUE(res);
    return res ? res->lastInsertId : 0;
  };
  struct Case {
    const char* name;
    int64_t item;
    std::string wantState;
    int64_t wantRemoved;
  };
  const Case cases[] = {
      {"taken out by the AI", item(1, "ai", kT0 + 10), "", 0},
      {"restored by the owner since", item(2, "", 0), "", 0},
      {"hidden by a false verdict since", item(3, "removed", kT0 + 20), "removed", kT0 + 20},
      {"deleted since", 9999, "<none>", -1},
  };
  for (const Case& c : cases) {
    const int64_t id = r.decide("collections", "flagged", 0, 0,
                                fmt::format(R"({{"item":{},"collection":"c0123456789"}})", c.item), 0, c.item);
    ASSERT_EQ(r.undo(id), "") << c.name;
    EXPECT_TRUE(r.undone(id)) << c.name;
    EXPECT_EQ(r.text("SELECT state FROM collection_items WHERE id=?", c.item), c.wantState) << c.name;
    EXPECT_EQ(r.count("SELECT removed FROM collection_items WHERE id=?", c.item), c.wantRemoved) << c.name;
    EXPECT_EQ(r.undo(id), "that was already undone") << c.name;
  }
}

}  // namespace
}  // namespace wv::peopletest

// ---- The route, through the application ----

namespace wv::peopleweb {
namespace {

using Json = nlohmann::json;

class DecisionUndoRoute : public PeopleWebRig {};

TEST_F(DecisionUndoRoute, UndoesAndTellsTheBrowsers) {
  People& p = *app->people;
  p.load();
  int64_t a = 0, b = 0;
  {
    auto l = p.lock();
    a = *p.newIdentityLocked("person", "", "", "", now);
    b = *p.newIdentityLocked("person", "", "", "", now);
  }
  const int64_t sa = addSighting({.identity = a, .ts = now - 1000});
  addSighting({.identity = b, .ts = now - 2000});
  Result<mergeUndo> u = fail("not run");
  {
    auto l = p.lock();
    p.afterChangeLocked(a);
    p.afterChangeLocked(b);
    u = p.aiMergeLocked(a, b);
  }
  ASSERT_TRUE(u) << u.error().message();
  const int64_t merged = p.logDecision(AIDecision{.Run = "r1", .Step = "dupes", .A = a, .B = b, .Confidence = 0.9,
                                                  .Action = "merged", .Undo = wv::json::Raw{wv::json::encode(*u)},
                                                  .Provider = "Claude"});
  ASSERT_GT(merged, 0);
  // The training log got its line through the application.
  auto line = db().queryOne<std::string>("SELECT msg FROM train_log WHERE kind='decision' ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(line && *line);
  EXPECT_NE((*line)->find("Claude merged"), std::string::npos) << **line;

  CallLog sent;
  User admin;
  admin.Role = "admin";
  auto sub = app->hub->SubscribeDev(admin, "", [&](const hubMsg& m) {
    sent.add(m.Type);
    return false;
  });

  // Only an admin; the people gate answers while the feature is off.
  EXPECT_EQ(call("POST", fmt::format("/api/people-train/log/{}/undo", merged), "", restricted()).status, 403);
  setFeature(false);
  Got g = call("POST", fmt::format("/api/people-train/log/{}/undo", merged));
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(Json::parse(g.body)["off"], true);
  setFeature(true);

  g = call("POST", fmt::format("/api/people-train/log/{}/undo", merged));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(Json::parse(g.body), Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(eventually([&] { return sent.has("peopletrain"); }));
  auto back = db().queryOne<int64_t>("SELECT identity FROM sightings WHERE id=?", sa);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, a);
  sent.take();

  g = call("POST", fmt::format("/api/people-train/log/{}/undo", merged));
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(Json::parse(g.body)["error"], "that was already undone");
  g = call("POST", "/api/people-train/log/424242/undo");
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(Json::parse(g.body)["error"], "not found");
  EXPECT_FALSE(sent.has("peopletrain"));

  // A collection picture goes back through the application's collections.
  auto item = db().execResult(
      "INSERT INTO collection_items(collection,event_id,camera,ts,path,state,removed,created) "
      "VALUES('c0123456789',5,'front',?,'collections/x.jpg','ai',?,?)",
      now, now, now);
  ASSERT_TRUE(item);
  const std::string record = fmt::format(R"({{"item":{},"collection":"c0123456789"}})", item->lastInsertId);
  const int64_t flagged = p.logDecision(AIDecision{.Run = "r1", .Step = "collections", .Item = item->lastInsertId,
                                                   .Action = "flagged", .Undo = wv::json::Raw{record},
                                                   .Provider = "Claude"});
  g = call("POST", fmt::format("/api/people-train/log/{}/undo", flagged));
  ASSERT_EQ(g.status, 200) << g.body;
  auto state = db().queryOne<std::string, int64_t>("SELECT state,removed FROM collection_items WHERE id=?",
                                                   item->lastInsertId);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, std::tuple("", 0));
  app->hub->Unsubscribe(sub);
}

}  // namespace
}  // namespace wv::peopleweb
