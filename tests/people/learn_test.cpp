// Learning the matching levels from labelled pairs, on a real database: what each verdict stores and
// tells the training log, the one-time import of older answers, retuning (on and off), the switch, the
// learning status, and a rename that is never held up by a retune.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "people/tune.h"
#include "people_rig.h"

namespace wv::peopletest {
namespace {

// The real store, with each group comparison counted (by the sizes of its two groups) and, when a test
// asks, held up outside the lock.
class WatchPeople : public People {
 public:
  using People::People;
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  std::function<void()> onCompare;

  pairSignals compareGroups(const std::string& kind, const std::vector<exemplar>& a, const std::vector<exemplar>& b,
                            const matchParams& p) override {
    {
      std::lock_guard l(mu);
      sizes.emplace_back(a.size(), b.size());
    }
    if (onCompare) onCompare();
    return People::compareGroups(kind, a, b, p);
  }
};

struct LearnRig : PeopleRig {
  struct fedLine {
    std::string msg, ref;
  };
  std::vector<fedLine> fed;                                 // the owner's verdicts told back
  std::vector<std::pair<std::string, std::string>> changes;  // learned level changes, with their reason
  WatchPeople* watch = nullptr;

  LearnRig() {
    PeopleServices s = services();
    s.trainLog = [this](const std::string&, const std::string& msg, const std::string& ref) {
      fed.push_back({msg, ref});
    };
    s.changeLog = [this](const std::string& msg, const std::string& reason) { changes.emplace_back(msg, reason); };
    auto p = std::make_unique<WatchPeople>(std::move(s));
    watch = p.get();
    people = std::move(p);
  }

  void record(const labelledPair& p) {
    people->load();
    auto l = people->lock();
    people->recordPairLocked(p);
  }
  int64_t named(const std::string& name, const std::string& kind = "person", const std::string& sub = "") {
    const int64_t id = newIdentity(kind, sub);
    EXPECT_TRUE(people->Rename(id, name));
    return id;
  }
  // A sighting of the identity placed by `how`, with a face so that exemplars have something to compare.
  Sighting sightHow(int64_t identity, const std::string& how, double quality, int64_t event = 0) {
    Sighting s;
    s.Identity = identity;
    s.Kind = "person";
    s.Camera = "front";
    s.EventID = event;
    s.TS = kT0;
    s.Quality = quality;
    s.How = how;
    s.feat.Face = {1, 0, 0, 0};
    ObsIn in;
    auto l = people->lock();
    EXPECT_TRUE(people->insertSightingLocked(s, in));
    people->afterChangeLocked(identity);
    return s;
  }
  std::optional<TunedParams> tuned() {
    TunedParams t;
    auto r = db->GetDoc("people", "tuned", t);
    if (!r || !*r) return std::nullopt;
    return t;
  }
  int64_t count(const std::string& sql) {
    auto r = db->queryOne<int64_t>(sql);
    return r && *r ? **r : -1;
  }
  std::string info(const std::string& key) {
    jsonMap m = people->LearnInfo();
    return m.contains(key) ? m[key].text : "";
  }
};

TEST(Learn, RecordedPairRowsAndTrainingLog) {
  struct Case {
    std::string source, label;
    bool self;    // a photo verdict on one identity (a = b)
    int64_t sid;  // 0: about two whole identities
    bool uncached;
    std::string log;  // "" when none is written
    bool due;
  };
  const std::vector<Case> cases = {
      {"merge", "same", false, 0, false, "You said Ann and Bob are the same person", true},
      {"Merge", "same", false, 0, false, "You said Ann and Bob are the same person", true},
      {"yes", "same", true, 5, false, "You confirmed a photo of Ann", true},
      {"yes", "same", true, 5, true, "You confirmed a photo of one person", true},
      {"no", "different", false, 0, false, "You said Ann and Bob are different", true},
      {"no", "different", false, 0, true, "You said one and another are different", true},
      {"split", "different", false, 7, false, "You said a photo isn\u2019t Bob", true},
      {"history", "same", true, 9, false, "", true},
      {"undo", "different", false, 0, false, "", true},
      {"ai", "different", false, 0, false, "", true},
      {"AI", "same", false, 0, false, "", false},
      {"named", "different", false, 0, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.log);
    LearnRig rig;
    int64_t a = rig.named("Ann"), b = rig.named("Bob");
    if (c.uncached) a = 900, b = 901;
    if (c.self) b = a;
    rig.people->learnTick(Ctx{});  // nothing is due yet: nothing is stored
    ASSERT_FALSE(rig.tuned());

    rig.record(labelledPair{.Kind = "person",
                            .A = a,
                            .B = b,
                            .SID = c.sid,
                            .Label = c.label,
                            .Weight = 0.123456,
                            .Source = c.source,
                            .Signals = {.Face = 0.61234, .Score = 0.61234, .How = "face"}});
    auto row = rig.db->queryOne<std::string, int64_t, int64_t, int64_t, std::string, std::string, double,
                                std::optional<double>, std::optional<double>, std::string>(
        "SELECT kind,a,b,sid,label,source,weight,face,look,how FROM match_pairs");
    ASSERT_TRUE(row && *row);
    const auto& [kind, ra, rb, sid, label, source, weight, face, look, how] = **row;
    EXPECT_EQ(std::tie(kind, ra, rb, sid, label, source, how),
              std::tie("person", a, b, c.sid, c.label, c.source, "face"));
    EXPECT_DOUBLE_EQ(weight, 0.1235);
    EXPECT_EQ(face, 0.61234);
    EXPECT_EQ(look, std::nullopt);  // not compared: NULL

    if (c.log.empty()) {
      EXPECT_TRUE(rig.fed.empty());
    } else {
      ASSERT_EQ(rig.fed.size(), 1u);
      EXPECT_EQ(rig.fed[0].msg, c.log);
      EXPECT_EQ(rig.fed[0].ref, "people:" + std::to_string(b));
    }
    // Learning due shows as a retune at the next learning step, and only once.
    rig.people->learnTick(Ctx{});
    auto t = rig.tuned();
    EXPECT_EQ(t.has_value(), c.due);
    if (t) {
      const bool ai = c.source == "ai";
      // auto: Ann and Bob are both named, a pair derived at each retune
      EXPECT_EQ(std::tie(t->Owner, t->AI, t->Auto), std::tuple(ai ? 0 : 1, ai ? 1 : 0, 1));
      ASSERT_TRUE(rig.db->exec("DELETE FROM docs WHERE kind='people' AND id='tuned'"));
      rig.people->learnTick(Ctx{});
      EXPECT_FALSE(rig.tuned());
    }
  }
}

TEST(Learn, StoredPairsReadBackWithUncomparedSignalsAsMinusOne) {
  LearnRig rig;
  rig.record({.Kind = "person", .A = 1, .B = 2, .Label = "same", .Source = "merge", .Signals = {.Face = 0.5}});
  rig.record({.Kind = "person",
              .A = 3,
              .B = 4,
              .Label = "different",
              .Weight = 0.45,
              .Source = "ai",
              .Signals = {.Face = -1, .Look = 0.3}});
  const std::vector<labelled> got = rig.people->learnPairs({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::tie(got[0].Label, got[0].Source, got[0].W), std::tuple("different", "ai", 0.45));  // newest first
  EXPECT_EQ(std::tuple(*got[0].S.Face, *got[0].S.Look, *got[0].S.Car), std::tuple(-1.0, 0.3, -1.0));
  EXPECT_EQ(std::tuple(*got[1].S.Face, *got[1].S.Look, *got[1].S.Pet), std::tuple(0.5, -1.0, -1.0));
}

// A read of the stored pairs that fails part-way gives none of them: the newest few alone would tune the
// levels on a slice of the owner's answers.
TEST(Learn, StoredPairsFailingPartWayGiveNone) {
  LearnRig rig;
  for (double f : {0.3, 0.4, 0.5})
    rig.record({.Kind = "person", .A = 1, .B = 2, .Label = "same", .Source = "merge", .Signals = {.Face = f}});
  // The oldest row cannot be read: the newest come back first, then the read fails.
  ASSERT_TRUE(rig.db->exec("ALTER TABLE match_pairs RENAME TO match_pairs_held"));
  ASSERT_TRUE(
      rig.db->exec("CREATE VIEW match_pairs AS SELECT id,label,source,weight,CASE WHEN id=1 THEN "
                   "abs(-9223372036854775808) ELSE face END AS face,look,car,pet FROM match_pairs_held"));
  EXPECT_TRUE(rig.people->learnPairs({}).empty());
}

TEST(Learn, DerivedPairsFromEventsAndNames) {
  LearnRig rig;
  const int64_t ann = rig.named("Ann");
  rig.named("Bob");
  // Animals pair up only with a compatible species: Tom–Kit (case aside) and Bo with each.
  for (auto [name, sub] : {std::pair{"Tom", "cat"}, {"Rex", "dog"}, {"Kit", "Cat"}, {"Bo", ""}})
    rig.named(name, "animal", sub);
  const int64_t x = rig.newIdentity(), y = rig.newIdentity();
  rig.sightHow(x, "new", 0.5, 7);
  rig.sightHow(y, "new", 0.5, 7);
  rig.sightHow(ann, "new", 0.5, 8);
  rig.people->load();
  std::vector<idSnap> snap;
  {
    auto l = rig.people->lock();
    snap = rig.people->snapshotLocked();
  }
  rig.watch->sizes.clear();
  const std::vector<labelled> got = rig.people->learnPairs(snap);
  std::vector<std::tuple<std::string, std::string, double>> kinds;
  for (const labelled& l : got) kinds.emplace_back(l.Label, l.Source, l.W);
  using T = std::tuple<std::string, std::string, double>;
  EXPECT_EQ(kinds, (std::vector<T>{{"different", "together", 0.5},
                                   {"different", "named", 1},    // Ann, Bob
                                   {"different", "named", 1},    // Tom, Kit
                                   {"different", "named", 1},    // Tom, Bo
                                   {"different", "named", 1},    // Rex, Bo
                                   {"different", "named", 1}}));  // Kit, Bo
  EXPECT_EQ(rig.watch->sizes.size(), got.size());
}

TEST(Learn, HistoryImportRunsOnce) {
  LearnRig rig;
  // 2 placed by the owner among 30 others: each compared with the 20 best others.
  const int64_t mixed = rig.newIdentity();
  std::vector<int64_t> placed;
  for (int i = 0; i < 30; ++i) rig.sightHow(mixed, "face", 0.1 + i * 0.01);
  for (int i = 0; i < 2; ++i) placed.push_back(rig.sightHow(mixed, "owner", 0.9).ID);
  // Only placed by the owner: nothing to compare with.
  const int64_t ownerOnly = rig.newIdentity();
  for (int i = 0; i < 3; ++i) rig.sightHow(ownerOnly, "owner", 0.5);

  // Suggestions answered no: only a pair of two cached identities of one kind without a "different" row.
  const int64_t a = rig.newIdentity(), b = rig.newIdentity(), c = rig.newIdentity(), car = rig.newIdentity("vehicle");
  auto suggest = [&](int64_t x, int64_t y, const char* state) {
    ASSERT_TRUE(rig.db->exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,?,0)", x, y,
                             state));
  };
  suggest(a, b, "no");      // imported
  suggest(a, car, "no");    // different kinds
  suggest(a, 999, "no");    // gone
  suggest(b, c, "no");      // already labelled different for (b, c)
  suggest(c, a, "open");    // not answered no
  rig.record({.Kind = "person", .A = b, .B = c, .Label = "different", .Source = "split"});
  const int64_t before = rig.count("SELECT COUNT(*) FROM match_pairs");

  rig.people->load();
  {
    auto l = rig.people->lock();
    rig.watch->sizes.clear();
    EXPECT_EQ(rig.people->importHistoryLocked(), 3);
    EXPECT_EQ(rig.people->importHistoryLocked(), 0);
  }
  auto rows = rig.db->query<int64_t, int64_t, int64_t, std::string>(
      "SELECT a,b,sid,label FROM match_pairs WHERE source='history' ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], std::tuple(mixed, mixed, placed[0], std::string("same")));
  EXPECT_EQ((*rows)[1], std::tuple(mixed, mixed, placed[1], std::string("same")));
  EXPECT_EQ((*rows)[2], std::tuple(a, b, int64_t{0}, std::string("different")));
  ASSERT_GE(rig.watch->sizes.size(), 2u);
  EXPECT_EQ(rig.watch->sizes[0], (std::pair<std::size_t, std::size_t>(1, 20)));
  EXPECT_EQ(rig.fed.size(), 1u);  // only the split recorded above: history writes no line
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM docs WHERE kind='people' AND id='historyImported' AND "
                      "json_extract(data,'$.pairs')=3"),
            1);

  // A retune finds the import done.
  rig.people->retune();
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM match_pairs"), before + 3);
}

// A cache that failed to load has no identities to import answers from: the import waits for a retune on
// a loaded cache rather than being marked done with nothing in it.
TEST(Learn, RetuneWaitsForTheCache) {
  LearnRig rig;
  const int64_t mixed = rig.newIdentity();
  for (int i = 0; i < 3; ++i) rig.sightHow(mixed, "face", 0.3);
  const int64_t placed = rig.sightHow(mixed, "owner", 0.9).ID;

  rig.people = rig.make();  // a fresh start, whose load fails
  ASSERT_TRUE(rig.db->exec("ALTER TABLE identities RENAME TO identities_away"));
  EXPECT_FALSE(rig.people->retune());
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM docs WHERE kind='people'"), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM match_pairs"), 0);

  ASSERT_TRUE(rig.db->exec("ALTER TABLE identities_away RENAME TO identities"));
  rig.people->retune();
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM match_pairs WHERE source='history' AND sid=" + std::to_string(placed)),
            1);
  EXPECT_EQ(rig.count("SELECT json_extract(data,'$.pairs') FROM docs WHERE kind='people' AND id='historyImported'"),
            1);
  EXPECT_TRUE(rig.tuned());
}

// Five owner merges whose faces were compared: enough weight to lower the face maybe level.
void fiveFaceMerges(LearnRig& rig) {
  for (double f : {0.28, 0.33, 0.45, 0.50, 0.60})
    rig.record({.Kind = "person", .A = 1, .B = 2, .Label = "same", .Source = "merge", .Signals = {.Face = f}});
}

TEST(Learn, RetuneAppliesAndTellsChanges) {
  LearnRig rig;
  ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
  fiveFaceMerges(rig);
  EXPECT_TRUE(rig.people->retune());
  EXPECT_DOUBLE_EQ(rig.people->params().FaceMaybe, 0.27);
  EXPECT_DOUBLE_EQ(rig.people->params().FaceSure, 0.40);
  auto t = rig.tuned();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Off);
  EXPECT_EQ(t->At, kT0);
  EXPECT_EQ(std::tie(t->Owner, t->Merges, t->Signals["face"].Mode), std::tuple(5, 5, "lower"));
  ASSERT_EQ(rig.changes.size(), 1u);
  EXPECT_EQ(rig.changes[0].first, "Faces: asks you \u201cIs this \u2026?\u201d from 27% alike (was 30%)");
  EXPECT_EQ(rig.changes[0].second, "Learned from 5 of your answers and 0 of the AI's");
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE area='people' AND level='info' AND "
                      "msg='Matching learned from 5 of your merges and answers'"),
            1);

  // Nothing new: the same levels, no more lines.
  EXPECT_FALSE(rig.people->retune());
  EXPECT_EQ(rig.changes.size(), 1u);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE area='people'"), 1);
}

TEST(Learn, RetuneWithLearningOffPutsTheDefaultsBack) {
  LearnRig rig;
  ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
  TunedParams stored;
  stored.Signals["face"] = TunedSignal{.Sure = 0.45, .Maybe = 0.33};
  ASSERT_TRUE(rig.db->PutDoc("people", "tuned", stored));
  EXPECT_DOUBLE_EQ(rig.people->params().FaceSure, 0.45);  // applied at load
  stored.Off = true;
  ASSERT_TRUE(rig.db->PutDoc("people", "tuned", stored));
  fiveFaceMerges(rig);

  EXPECT_TRUE(rig.people->retune());
  EXPECT_EQ(rig.people->params(), matchParams{});
  auto t = rig.tuned();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Off);
  EXPECT_EQ(t->Owner, 5);  // fresh counts
  EXPECT_EQ(t->Signals["face"].Mode, "lower");
  ASSERT_EQ(rig.changes.size(), 2u);
  EXPECT_EQ(rig.changes[0].first, "Faces: joins two on its own from 40% alike (was 45%)");
  EXPECT_EQ(rig.changes[1].first, "Faces: asks you \u201cIs this \u2026?\u201d from 30% alike (was 33%)");
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE area='people'"), 0);
}

TEST(Learn, SwitchAppliesAtOnceAndKeepsTheDocument) {
  LearnRig rig;
  ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
  fiveFaceMerges(rig);
  ASSERT_TRUE(rig.people->retune());
  rig.people->learnTick(Ctx{});  // the merges marked learning due

  ASSERT_TRUE(rig.people->SetLearning(false));
  EXPECT_EQ(rig.people->params(), matchParams{});
  auto t = rig.tuned();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Off);
  EXPECT_EQ(t->Owner, 5);
  EXPECT_DOUBLE_EQ(t->Signals["face"].Maybe, 0.27);

  ASSERT_TRUE(rig.people->SetLearning(true));
  EXPECT_DOUBLE_EQ(rig.people->params().FaceMaybe, 0.27);
  EXPECT_FALSE(rig.tuned()->Off);

  // The switch marks learning due: the next step retunes (and keeps the flag).
  ASSERT_TRUE(rig.db->exec("UPDATE docs SET data=json_set(data,'$.at',0) WHERE kind='people' AND id='tuned'"));
  rig.people->learnTick(Ctx{});
  EXPECT_EQ(rig.tuned()->At, kT0);
  EXPECT_FALSE(rig.tuned()->Off);
}

// A stored document that cannot be read is left as it is: neither a retune nor the switch may put an
// empty one (learning on, no levels, no counts) in its place or learned levels in force.
TEST(Learn, UnreadableLevelsAreKept) {
  const std::vector<std::pair<std::string, std::function<void(LearnRig&)>>> cases = {
      {"retune", [](LearnRig& r) { EXPECT_FALSE(r.people->retune()); }},
      {"switch on", [](LearnRig& r) { EXPECT_FALSE(r.people->SetLearning(true)); }},
      {"switch off", [](LearnRig& r) { EXPECT_FALSE(r.people->SetLearning(false)); }},
  };
  const std::string broken = R"({"off":true,"owner":5,"signals":{"face":{"sure":0.45)";
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    LearnRig rig;
    ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
    fiveFaceMerges(rig);
    ASSERT_TRUE(rig.db->PutDoc("people", "tuned", TunedParams{.Off = true}));
    ASSERT_TRUE(rig.db->exec("UPDATE docs SET data=? WHERE kind='people' AND id='tuned'", broken));

    act(rig);
    auto data = rig.db->queryOne<std::string>("SELECT data FROM docs WHERE kind='people' AND id='tuned'");
    ASSERT_TRUE(data && *data);
    EXPECT_EQ(**data, broken);
    EXPECT_EQ(rig.people->params(), matchParams{});
    EXPECT_TRUE(rig.changes.empty());
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE area='people'"), 0);
  }
}

// Learning switched off while a retune runs: whichever stores last, the levels in force are those of the
// flag stored last.
TEST(Learn, SwitchDuringARetune) {
  LearnRig rig;
  ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
  fiveFaceMerges(rig);
  GateTime gate;  // holds the retune as it dates the levels, after it has read the switch
  PeopleServices s = rig.services();
  s.time = &gate;
  rig.people = std::make_unique<People>(s);
  rig.people->load();

  std::thread retuning([&] {
    gate.held = std::this_thread::get_id();
    rig.people->retune();
  });
  const bool reached = gate.waitReached();
  auto switched = std::async(std::launch::async, [&] { return rig.people->SetLearning(false); });
  gate.release();
  retuning.join();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(switched.get());

  auto t = rig.tuned();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Off);
  EXPECT_EQ(t->Owner, 5);  // the switch kept what the retune stored
  EXPECT_EQ(rig.people->params(), matchParams{});
  rig.people.reset();  // before the clock it reads
}

TEST(Learn, OwnerCorrectionsRecordTheirPairAndTheNextStepRetunes) {
  struct Case {
    std::string name;
    std::function<void(LearnRig&, int64_t a, int64_t b, int64_t sid)> act;
    std::string source;
    int asked;  // activity lines of new questions the step's rematch adds
  };
  const std::vector<Case> cases = {
      {"merge", [](LearnRig& r, int64_t a, int64_t b, int64_t) { ASSERT_TRUE(r.people->mergeBy(a, b, "merge")); },
       "merge", 0},
            // The photo taken out becomes an identity of its own: never asked about with the one it left, but
      // the rematch may ask about it with the other.
      {"split", [](LearnRig& r, int64_t, int64_t, int64_t sid) { ASSERT_TRUE(r.people->Split(sid)); }, "split", 1},
      {"no",
       [](LearnRig& r, int64_t a, int64_t b, int64_t) {
         ASSERT_TRUE(r.db->exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,'open',0)",
                                a, b));
         auto id = r.db->queryOne<int64_t>("SELECT id FROM identity_suggestions");
         ASSERT_TRUE(r.people->Answer(**id, false));
       },
       "no", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LearnRig rig;
    const int64_t a = rig.newIdentity(), b = rig.newIdentity();
    rig.sightHow(a, "new", 0.5);
    const int64_t sid = rig.sightHow(a, "face", 0.4).ID;
    rig.sightHow(b, "new", 0.5);
    rig.people->learnTick(Ctx{});
    ASSERT_FALSE(rig.tuned());

    c.act(rig, a, b, sid);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM match_pairs WHERE source='" + c.source + "'"), 1);
    EXPECT_EQ(rig.fed.size(), 1u);
    rig.people->learnTick(Ctx{});
    auto t = rig.tuned();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Owner, 1);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE msg LIKE '%new \u201cIs this%'"), c.asked);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions s JOIN match_pairs p ON "
                        "min(s.a,s.b)=min(p.a,p.b) AND max(s.a,s.b)=max(p.a,p.b) WHERE s.state='open' "
                        "AND p.label='different'"),
              0);
  }
}

TEST(Learn, StatusTexts) {
  struct Case {
    bool off;
    int owner, merges, notThem;
    std::string text;
  };
  const std::vector<Case> cases = {
      {true, 12, 12, 0, "Standard matching (learning from your merges is off)"},
      {false, 0, 0, 0,
       "Merge duplicates, use \u201cNot them?\u201d and answer \u201cIs this \u2026?\u201d: matching learns from each "
       "one."},
      {false, 3, 1, 2, "Matching learned from your 1 merge and 2 \u201cnot the same\u201d answers"},
      {false, 2, 2, 0, "Matching learned from your 2 merges"},
      {false, 2, 1, 1, "Matching learned from your 1 merge and 1 \u201cnot the same\u201d answer"},
  };
  LearnRig rig;
  for (const Case& c : cases) {
    TunedParams t{.Off = c.off, .Owner = c.owner, .Merges = c.merges, .NotThem = c.notThem};
    ASSERT_TRUE(rig.db->PutDoc("people", "tuned", t));
    EXPECT_EQ(rig.info("text"), json::encode(c.text));
    EXPECT_EQ(rig.info("on"), c.off ? "false" : "true");
  }
}

TEST(Learn, StatusLevelsCountsAndChanged) {
  LearnRig rig;
  // Before any retune: no learned figures, nothing changed.
  EXPECT_EQ(rig.info("at"), "0");
  EXPECT_EQ(rig.info("changed"), "false");
  EXPECT_EQ(rig.info("counts"), "{}");
  EXPECT_EQ(rig.info("levels"),
            R"([{"defMaybe":0.3,"defSure":0.4,"label":"Faces","maybe":0.3,"signal":"face","sure":0.4},)"
            R"({"defMaybe":0.42,"defSure":0.52,"label":"People by clothes and build","maybe":0.42,"signal":"look",)"
            R"("sure":0.52},)"
            R"({"defMaybe":0.8,"defSure":0.88,"label":"Cars","maybe":0.8,"signal":"car","sure":0.88},)"
            R"({"defMaybe":0.62,"defSure":0.75,"label":"Animals","maybe":0.62,"signal":"pet","sure":0.75}])");

  ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
  fiveFaceMerges(rig);
  rig.record({.Kind = "person", .A = 1, .B = 2, .Label = "different", .Weight = 0.5, .Source = "ai"});
  ASSERT_TRUE(rig.people->SetLearning(false));  // the counts still show with learning off
  (void)rig.people->retune();
  EXPECT_EQ(rig.info("counts"), R"({"ai":1,"merge":5})");
  EXPECT_EQ(rig.info("changed"), "false");
  ASSERT_TRUE(rig.people->SetLearning(true));
  (void)rig.people->retune();
  EXPECT_EQ(rig.info("changed"), "true");
  EXPECT_EQ(rig.info("at"), std::to_string(kT0));
  const std::string levels = rig.info("levels");
  EXPECT_NE(levels.find(R"({"defMaybe":0.3,"defSure":0.4,"diff":0,"label":"Faces","maybe":0.27,"mode":"lower",)"
                        R"("same":5,"signal":"face","sure":0.4})"),
            std::string::npos)
      << levels;
}

// A rename (which takes People's lock) completes while a retune compares its pairs.
TEST(Learn, RenameCompletesWhileRetuning) {
  LearnRig rig;
  ASSERT_TRUE(rig.db->PutDoc("people", "historyImported", jsonMap{}));
  const int64_t ann = rig.named("Ann");
  rig.named("Bob");  // a named pair to compare
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  rig.watch->onCompare = [&] {
    std::call_once(once, [&] {
      entered.set_value();
      released.wait();
    });
  };
  std::thread retuning([&] { rig.people->retune(); });
  entered.get_future().wait();
  auto renamed = std::async(std::launch::async, [&] { return rig.people->Rename(ann, "Anna"); });
  // Generous: a rename that waits for the lock would wait for ever, since the comparison never ends first.
  const bool done = renamed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  retuning.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(renamed.get());
  EXPECT_EQ(rig.people->NameOf(ann), "Anna");
}

}  // namespace
}  // namespace wv::peopletest
