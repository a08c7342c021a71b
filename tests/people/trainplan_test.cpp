// Training plans on a real database: cleaning the chosen steps, the estimate (limits, days, cost
// rounding, plans), and what each step's planner picks, in which order and how many: junk pictures of
// barely seen identities (never one judged before), duplicate pairs (never one the AI judged and still
// stands), identities to describe (again only once grown well past their description) and unchecked
// collection pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_models.h"
#include "collections/collections.h"
#include "collections/model.h"
#include "core/settings.h"
#include "people/feat.h"
#include "people/people.h"
#include "people_rig.h"
#include "store/db.h"

namespace wv::trainplantest {
namespace {

using peopletest::kT0;
using peopletest::PeopleRig;

struct PlanRig : PeopleRig {
  int limit = 0;  // the settings' daily AI limit
  int used = 0;   // AI calls asked today
  int usageReads = 0;

  PlanRig() {
    PeopleServices s = services();
    s.pricePerCall = [](std::string_view kind, std::string_view model) { return pricePerCall(kind, model); };
    s.dailyLimit = [this] { return limit; };
    s.usageToday = [this] { return ++usageReads, used; };
    s.collections = [this] { return Collections(*db); };
    s.uncheckedItems = [this](std::string_view col, int n) { return uncheckedAIItems(*db, col, n); };
    people = std::make_unique<People>(std::move(s));
  }

  // An identity row as the planners read it; its id.
  int64_t ident(const std::string& kind, int sightings, const std::string& data = "{}", int64_t lastSeen = kT0,
                bool named = false, bool family = false, const std::string& alert = "") {
    auto r = db->execResult(
        "INSERT INTO identities(kind,name,named,family,alert,sightings,last_seen,data,created) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        kind, named ? "Ann" : "", named, family, alert, sightings, lastSeen, data, kT0);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  // A sighting row of the identity at ts with the given picture and close-up; its id.
  int64_t sighting(int64_t identity, const std::string& kind, int64_t ts, const std::string& pic = "p.jpg",
                   const std::string& closeup = "", const subjectFeat& f = {}) {
    auto r = db->execResult(
        "INSERT INTO sightings(identity,kind,camera,ts,picture,closeup,feat,quality,created) "
        "VALUES(?,?,'front',?,?,?,?,0.5,?)",
        identity, kind, ts, pic, closeup, storedFeatJSON(f), kT0);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  // A junk candidate: a sighting with a picture, alone in a fresh unnamed identity.
  int64_t candidate(const std::string& kind, int64_t ts) { return sighting(ident(kind, 1), kind, ts); }

  void decision(const std::string& step, int64_t a, int64_t b, int64_t sid, bool undone) {
    ASSERT_TRUE(db->exec("INSERT INTO ai_decisions(run,ts,step,a,b,sid,action,undone) VALUES('r',?,?,?,?,?,?,?)",
                         kT0, step, a, b, sid, step == "junk" ? "kept" : "different", undone));
  }

  void collection(const std::string& id, std::vector<std::string> labels) {
    Collection c{.ID = id, .Name = id, .Picture = "best", .Created = kT0};
    c.Rules.Labels = std::move(labels);
    ASSERT_TRUE(db->PutDoc("collection", id, c));
  }

  // A collection item; its id.
  int64_t item(const std::string& col, int64_t ts, const std::string& state = "", bool starred = false,
               bool manual = false, bool checked = false) {
    static int64_t event = 0;
    auto r = db->execResult(
        "INSERT INTO collection_items(collection,event_id,camera,ts,path,starred,state,manual,ai_checked,created) "
        "VALUES(?,?,'front',?,'c.jpg',?,?,?,?,?)",
        col, ++event, ts, starred, state, manual, checked, kT0);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
};

std::vector<int64_t> range(const std::vector<int64_t>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(TrainPlan, CleanSteps) {
  struct {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"Describe", "junk", "unknown"}, {"junk", "describe"}},
      {{"COLLECTIONS", "dupes", "Dupes", "JUNK", "junk"}, {"junk", "dupes", "collections"}},
      {{"", " junk", "describes"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSteps(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(TrainPlan, EstimateLimitsAndDays) {
  struct {
    int limit, used, calls;
    int dailyLimit, leftToday, days;
  } cases[] = {
      {0, 50, 250, 0, -1, 1},     // no limit: today's usage doesn't matter
      {-3, 0, 500, 0, -1, 1},     // a negative limit is none
      {100, 30, 250, 100, 70, 3},
      {100, 30, 70, 100, 70, 1},  // exactly what is left
      {100, 30, 71, 100, 70, 2},
      {100, 120, 50, 100, 0, 2},  // over the limit already
      {100, 100, 0, 100, 0, 1},
      {100, 0, 200, 100, 100, 2},
  };
  for (const auto& c : cases) {
    const TrainEstimate e = estimateTrain("m", {{"junk", c.calls}}, 0.01, c.limit, c.used);
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " used " << c.used << " calls " << c.calls);
    EXPECT_EQ(e.Calls, c.calls);
    EXPECT_EQ(e.DailyLimit, c.dailyLimit);
    EXPECT_EQ(e.LeftToday, c.leftToday);
    EXPECT_EQ(e.Days, c.days);
  }
}

TEST(TrainPlan, EstimateCostRoundsHalfAwayFromZero) {
  struct {
    std::map<std::string, int> steps;
    double perCall;
    int calls;
    double cost;
  } cases[] = {
      {{{"junk", 20}, {"dupes", 5}}, 0.005, 25, 0.13},  // 12.5 cents: up, not to the even 12
      {{{"describe", 3}}, 0.0015, 3, 0.0},              // 0.45 cents
      {{{"describe", 150}, {"collections", 40}}, 0.0123, 190, 2.34},  // 233.7 cents
      {{}, 0.02, 0, 0.0},
  };
  for (const auto& c : cases) {
    const TrainEstimate e = estimateTrain("gpt-x", c.steps, c.perCall, 0, 0);
    EXPECT_EQ(e.Calls, c.calls);
    EXPECT_DOUBLE_EQ(e.Cost, c.cost) << c.perCall << " x " << c.calls;
    EXPECT_EQ(e.Steps, c.steps);
    EXPECT_EQ(e.Model, "gpt-x");
    EXPECT_FALSE(e.Free);
    EXPECT_FALSE(e.Plan);  // the caller's to set
  }
  const TrainEstimate free = estimateTrain("llava", {{"junk", 9}}, 0, 0, 0);
  EXPECT_TRUE(free.Free);
  EXPECT_EQ(free.Cost, 0);
}

TEST(TrainPlan, PlanCountsEveryChosenStepAndPricesTheAccount) {
  PlanRig rig;
  for (int i = 0; i < 10; ++i) rig.candidate("person", kT0 - i * 1000);  // 2 junk units, 10 to describe
  const AIProvider plan{.ID = "p", .Kind = "claude-plan", .Model = "sonnet"};
  const AIProvider paid{.ID = "a", .Kind = "anthropic", .Model = "claude-sonnet-4"};

  TrainEstimate e = rig.people->Plan({"Describe", "junk", "nonsense"}, plan, "");
  EXPECT_EQ(e.Steps, (std::map<std::string, int>{{"junk", 2}, {"describe", 10}}));
  EXPECT_EQ(e.Calls, 12);
  EXPECT_EQ(e.PerCall, 0);
  EXPECT_TRUE(e.Free);
  EXPECT_TRUE(e.Plan);
  EXPECT_EQ(e.Cost, 0);
  EXPECT_EQ(e.Model, "sonnet");  // the account's own
  EXPECT_EQ(e.LeftToday, -1);
  EXPECT_EQ(rig.usageReads, 0);  // without a limit today's usage is never asked
  EXPECT_TRUE(rig.people->Plan({"junk"}, AIProvider{.Kind = "chatgpt-plan"}, "").Plan);

  rig.limit = 5, rig.used = 2;
  e = rig.people->Plan({"junk", "describe"}, paid, "claude-opus-4");
  EXPECT_EQ(e.Model, "claude-opus-4");  // the requested model is priced
  EXPECT_EQ(e.PerCall, pricePerCall("anthropic", "claude-opus-4"));
  EXPECT_GT(e.PerCall, 0);
  EXPECT_FALSE(e.Plan);
  EXPECT_FALSE(e.Free);
  EXPECT_EQ(e.DailyLimit, 5);
  EXPECT_EQ(e.LeftToday, 3);
  EXPECT_EQ(e.Days, 3);  // 12 calls: 3 today, then 5 and 4
  EXPECT_EQ(rig.usageReads, 1);

  e = rig.people->Plan({"bogus"}, paid, "");
  EXPECT_TRUE(e.Steps.empty());
  EXPECT_EQ(e.Calls, 0);
  EXPECT_TRUE(rig.people->planStep("bogus").empty());
}

TEST(TrainPlan, JunkGroupsByKindNewestFirst) {
  PlanRig rig;
  std::vector<int64_t> persons, vehicles;
  for (int i = 0; i < 12; ++i) persons.push_back(rig.candidate("person", kT0 - i * 1000));  // newest first
  for (int i = 0; i < 3; ++i) vehicles.push_back(rig.candidate("vehicle", kT0 - i * 1000));
  // Not candidates: an identity seen 3 times, a named one, a family member, one with an alert choice, a
  // sighting with neither picture nor close-up; a close-up alone is enough.
  const int64_t busy = rig.ident("person", 3);
  rig.sighting(busy, "person", kT0 + 10);
  rig.sighting(rig.ident("person", 1, "{}", kT0, true), "person", kT0 + 10);
  rig.sighting(rig.ident("person", 1, "{}", kT0, false, true), "person", kT0 + 10);
  rig.sighting(rig.ident("person", 1, "{}", kT0, false, false, "always"), "person", kT0 + 10);
  rig.sighting(rig.ident("person", 1), "person", kT0 + 10, "", "");
  const int64_t closeupOnly = rig.sighting(rig.ident("animal", 2), "animal", kT0, "", "c.jpg");

  const std::vector<trainUnit> units = rig.people->planStep("junk");
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].IDs, range(persons, 0, 8));
  EXPECT_EQ(units[0].Kind, "person");
  EXPECT_EQ(units[1].IDs, range(persons, 8, 12));
  EXPECT_EQ(units[1].Kind, "person");
  EXPECT_EQ(units[2].IDs, vehicles);
  EXPECT_EQ(units[2].Kind, "vehicle");
  EXPECT_EQ(units[3].IDs, std::vector<int64_t>{closeupOnly});
  EXPECT_EQ(units[3].Kind, "animal");
}

TEST(TrainPlan, JunkNeverPlansASightingJudgedBefore) {
  PlanRig rig;
  const int64_t kept = rig.candidate("person", kT0), undone = rig.candidate("person", kT0 - 1);
  const int64_t fresh = rig.candidate("person", kT0 - 2);
  rig.decision("junk", 0, 0, kept, false);
  rig.decision("junk", 0, 0, undone, true);  // undoing a removal doesn't make the picture new again
  rig.decision("dupes", 0, 0, fresh, false);  // another step's row doesn't count
  const std::vector<trainUnit> units = rig.people->planJunk();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].IDs, std::vector<int64_t>{fresh});
}

// Judged pictures stay in their barely seen identities, and one kind may have thousands of candidates:
// neither may hide the pictures still to judge.
TEST(TrainPlan, JunkReachesUnjudgedPicturesBehindManyJudgedOnesAndBusyKinds) {
  PlanRig rig;
  std::vector<int64_t> older;
  ASSERT_TRUE(rig.db->tx([&](Tx& t) -> Status {
    for (int i = 0; i < 2100; ++i) {
      for (const char* kind : {"person", "animal"}) {
        auto id = t.execResult("INSERT INTO identities(kind,name,sightings,created) VALUES(?,'',1,?)", kind, kT0);
        if (!id) return fail(id.error());
        auto sid = t.execResult(
            "INSERT INTO sightings(identity,kind,camera,ts,picture,created) VALUES(?,?,'front',?,'p.jpg',?)",
            id->lastInsertId, kind, kT0 - i, kT0);
        if (!sid) return fail(sid.error());
        // Every person so far was judged; the animals never were.
        if (std::string_view(kind) == "person")
          if (auto st = t.exec("INSERT INTO ai_decisions(ts,step,sid,action) VALUES(?,'junk',?,'kept')", kT0,
                               sid->lastInsertId);
              !st)
            return st;
      }
    }
    return {};
  }));
  for (int i = 0; i < 3; ++i) older.push_back(rig.candidate("person", kT0 - 10'000 - i));
  const std::vector<trainUnit> units = rig.people->planJunk();
  ASSERT_EQ(units.size(), 40u);
  EXPECT_EQ(units[0].Kind, "person");
  EXPECT_EQ(units[0].IDs, older);
  for (std::size_t i = 1; i < units.size(); ++i) EXPECT_EQ(units[i].Kind, "animal");
  EXPECT_EQ(units[39].IDs.size(), 8u);
}

// Two identities with the same one-hot look vector k: a sure pair; different k are unlike.
std::vector<float> look(int k) {
  std::vector<float> v(16, 0.0f);
  v[static_cast<std::size_t>(k)] = 1;
  return v;
}

TEST(TrainPlan, DupesLeaveOutPairsTheAIJudgedUntilUndone) {
  PlanRig rig;
  auto person = [&](int k, int64_t ts) {
    const int64_t id = rig.ident("person", 1, "{}", ts);
    subjectFeat f;
    f.Reid = look(k);
    rig.sighting(id, "person", ts, "p.jpg", "", f);
    return id;
  };
  const int64_t a1 = person(0, kT0), a2 = person(0, kT0 - 1);
  const int64_t b1 = person(1, kT0 - 2), b2 = person(1, kT0 - 3);
  const int64_t c1 = person(2, kT0 - 4), c2 = person(2, kT0 - 5);
  const int64_t d1 = person(3, kT0 - 6), d2 = person(3, kT0 - 7);
  rig.decision("dupes", b2, b1, 0, false);  // judged, taken the other way round
  rig.decision("dupes", c1, c2, 0, true);   // judged, then undone: planned again
  rig.decision("junk", d1, d2, 0, false);   // another step's row doesn't count
  ASSERT_TRUE(rig.db->exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.9,'no',?)", a1,
                           a2, kT0));  // the owner said no

  auto units = rig.people->planStep("dupes");
  std::set<std::pair<int64_t, int64_t>> got;
  for (const trainUnit& u : units) {
    EXPECT_EQ(u.Kind, "person");
    got.insert(std::minmax(u.A, u.B));
  }
  EXPECT_EQ(got, (std::set<std::pair<int64_t, int64_t>>{std::minmax(c1, c2), std::minmax(d1, d2)}));
  // Each unit is the finder's pair as it is, the one that would go first.
  std::vector<idSnap> snap;
  {
    auto held = rig.people->lock();
    snap = rig.people->recentSnap(300);
  }
  pairSet leave = rig.people->neverPairs(true);
  leave.add(b1, b2);
  const std::vector<dupPair> want = duplicateCandidates(rig.people->params(), snap, leave, 150, 0.06);
  ASSERT_EQ(units.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(units[i].A, want[i].A);
    EXPECT_EQ(units[i].B, want[i].B);
  }

  ASSERT_TRUE(rig.db->exec("UPDATE ai_decisions SET undone=1 WHERE step='dupes'"));
  EXPECT_EQ(rig.people->planDupes().size(), 3u);
}

TEST(TrainPlan, DescribeAgainOnlyOnceGrownWellPastTheDescription) {
  PlanRig rig;
  auto described = [](int n) { return R"({"aiDesc":"red coat","aiN":)" + std::to_string(n) + "}"; };
  // Most sighted first, then most recently seen.
  const int64_t grownDouble = rig.ident("person", 20, described(10));
  const int64_t notDouble = rig.ident("person", 19, described(10));
  const int64_t flock = rig.ident("animal", 18, R"({"group":"sheep"})");
  const int64_t newer = rig.ident("vehicle", 6, "{}", kT0 + 5);
  const int64_t older = rig.ident("person", 6, "{}", kT0 - 5);
  const int64_t fromTwoToFive = rig.ident("person", 5, described(2));
  const int64_t fromTwoToFour = rig.ident("person", 4, described(2));
  const int64_t blankDesc = rig.ident("animal", 3, R"({"aiDesc":"","aiN":3})", kT0 + 1);
  const int64_t badN = rig.ident("person", 3, R"({"aiDesc":"x","aiN":"ten"})");   // counts as 0
  const int64_t noN = rig.ident("person", 2, R"({"aiDesc":"x"})");                // 2 is not 3 more than 0
  const int64_t brokenData = rig.ident("person", 1, "not json");
  (void)notDouble, (void)flock, (void)fromTwoToFour, (void)noN;

  std::vector<int64_t> ids;
  std::vector<std::string> kinds;
  for (const trainUnit& u : rig.people->planStep("describe")) ids.push_back(u.A), kinds.push_back(u.Kind);
  EXPECT_EQ(ids, (std::vector<int64_t>{grownDouble, newer, older, fromTwoToFive, blankDesc, badN, brokenData}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"person", "vehicle", "person", "person", "animal", "person", "person"}));

  ASSERT_TRUE(rig.db->tx([&](Tx& t) -> Status {
    for (int i = 0; i < 200; ++i)
      if (auto st = t.exec("INSERT INTO identities(kind,name,sightings,created) VALUES('person','',1,?)", kT0); !st)
        return st;
    return {};
  }));
  EXPECT_EQ(rig.people->planDescribe().size(), 150u);
}

TEST(TrainPlan, CollectionsTakeTheNewestUncheckedPicturesOfCollectionsWithLabels) {
  PlanRig rig;
  rig.collection("c0000000001", {});  // no labels: nothing to hold pictures against
  rig.collection("c0000000002", {"car"});
  for (int i = 0; i < 50; ++i) rig.item("c0000000001", kT0 - i);
  std::vector<int64_t> fits;
  for (int i = 0; i < 50; ++i) fits.push_back(rig.item("c0000000002", kT0 - 100 - i));  // newest first
  // Left out, though newer: starred, added by hand, checked already, taken out.
  rig.item("c0000000002", kT0, "", true);
  rig.item("c0000000002", kT0, "", false, true);
  rig.item("c0000000002", kT0, "", false, false, true);
  rig.item("c0000000002", kT0, "removed");
  rig.item("c0000000002", kT0, "ai");

  const std::vector<trainUnit> units = rig.people->planStep("collections");
  ASSERT_EQ(units.size(), 8u);
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].Col, "c0000000002");
    EXPECT_EQ(units[i].IDs, range(fits, i * 6, i * 6 + 6));
    EXPECT_TRUE(units[i].Kind.empty());
  }

  // 40 units over all collections.
  for (int c = 3; c <= 7; ++c) {
    const std::string id = "c000000000" + std::to_string(c);
    rig.collection(id, {"person"});
    for (int i = 0; i < 19; ++i) rig.item(id, kT0 - i);  // 4 units each: 6, 6, 6, 1
  }
  const std::vector<trainUnit> all = rig.people->planCollections();
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all[8].Col, "c0000000003");
  EXPECT_EQ(all[11].IDs.size(), 1u);
  for (int c = 8; c <= 9; ++c) {
    const std::string id = "c000000000" + std::to_string(c);
    rig.collection(id, {"dog"});
    for (int i = 0; i < 48; ++i) rig.item(id, kT0 - i);
  }
  const std::vector<trainUnit> capped = rig.people->planCollections();
  ASSERT_EQ(capped.size(), 40u);
  EXPECT_EQ(capped[28].Col, "c0000000008");
  EXPECT_EQ(capped[36].Col, "c0000000009");
  EXPECT_EQ(capped[39].Col, "c0000000009");
  EXPECT_EQ(capped[39].IDs.size(), 6u);
}

TEST(TrainPlan, WithoutCollectionsOrDatabaseNothingIsPlanned) {
  People none{PeopleServices{}};
  for (std::string_view step : trainSteps) EXPECT_TRUE(none.planStep(step).empty()) << step;
  SqlArgs args;
  EXPECT_TRUE(none.decidedSet("SELECT 1", args).empty());
}

TEST(TrainPlan, DecidedSetReadsTheFirstColumnAndFailsEmpty) {
  PlanRig rig;
  rig.decision("junk", 0, 0, 7, false);
  rig.decision("junk", 0, 0, 9, true);
  rig.decision("junk", 0, 0, 7, false);
  rig.decision("dupes", 0, 0, 11, false);
  SqlArgs args;
  args.add(std::string("junk"));
  EXPECT_EQ(rig.people->decidedSet("SELECT sid FROM ai_decisions WHERE step=?", args),
            (std::set<int64_t>{7, 9}));
  SqlArgs none;
  EXPECT_TRUE(rig.people->decidedSet("SELECT sid FROM no_such_table", none).empty());
}

// A planner whose query fails gives no units (the duplicate step none at all when it can't tell which
// pairs were judged); the estimate still stands for the other steps.
TEST(TrainPlan, AFailedQueryGivesNoUnitsAndNoError) {
  PlanRig rig;
  rig.candidate("person", kT0);
  subjectFeat f;
  f.Reid = look(0);
  for (int i = 0; i < 2; ++i) rig.sighting(rig.ident("person", 1), "person", kT0, "", "", f);  // a sure pair
  ASSERT_EQ(rig.people->planStep("dupes").size(), 1u);
  ASSERT_TRUE(rig.db->exec("DROP TABLE ai_decisions"));
  EXPECT_TRUE(rig.people->planJunk().empty());
  EXPECT_TRUE(rig.people->planStep("dupes").empty());
  const TrainEstimate e = rig.people->Plan({"junk", "describe"}, AIProvider{.Kind = "ollama"}, "");
  EXPECT_EQ(e.Steps, (std::map<std::string, int>{{"junk", 0}, {"describe", 3}}));
}

}  // namespace
}  // namespace wv::trainplantest
