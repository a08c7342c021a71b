// Likely duplicates: which two identities become a candidate and which way round (sides, species, the
// never set, plates, slack and near, rank and limit), the pairs never to propose and the snapshots read
// from a real database, and rematching into suggestions (its cap, the pairs already asked, the newest 400,
// a rename while it runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "people/feat.h"
#include "people/people.h"
#include "people_rig.h"
#include "store/db.h"

namespace wv::dupstest {
namespace {

using peopletest::GateTime;
using peopletest::kT0;
using peopletest::PeopleRig;

// A unit vector whose cosine with {1, 0} is c.
std::vector<float> unitAt(double c) { return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))}; }

// A person's exemplar with only a look (body) vector, on a camera at a time, in an event (0: none).
exemplar look(double c, const std::string& camera = "front", int64_t ts = kT0, int64_t event = 0) {
  exemplar e;
  e.Feat.Reid = unitAt(c);
  e.Camera = camera;
  e.TS = ts;
  e.Event = event;
  return e;
}

exemplar plate(const std::string& text, const std::string& camera, int64_t ts) {
  exemplar e;
  e.Plate = text;
  e.PlateC = 0.9;
  e.Camera = camera;
  e.TS = ts;
  return e;
}

exemplar pet(const std::string& camera = "yard") {
  exemplar e;
  e.Feat.Hist = {1, 0};
  e.Feat.Aspect = 1;
  e.Feat.Size = 1;
  e.Camera = camera;
  return e;
}

idSnap ident(int64_t id, const std::string& kind, std::vector<exemplar> ex, int count = 1, bool named = false,
             const std::string& sub = "") {
  return idSnap{.ID = id,
                .Kind = kind,
                .Sub = sub,
                .Name = named ? "Ann" : "",
                .Named = named,
                .Count = count,
                .Ex = std::move(ex)};
}

// Two identical looks: a sure pair of people.
std::vector<exemplar> same() { return {look(1, "front", kT0)}; }

std::vector<std::pair<int64_t, int64_t>> sides(const std::vector<dupPair>& ds) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const dupPair& d : ds) out.emplace_back(d.A, d.B);
  return out;
}

using pairs = std::vector<std::pair<int64_t, int64_t>>;

TEST(DuplicateCandidates, SidesSpeciesAndKinds) {
  struct tc {
    std::string name;
    std::vector<idSnap> snap;
    pairs want;
  };
  const std::vector<tc> cases = {
      {"both named", {ident(1, "person", same(), 1, true), ident(2, "person", same(), 9, true)}, {}},
      {"named first: the unnamed goes", {ident(1, "person", same(), 1, true), ident(2, "person", same(), 9)}, {{2, 1}}},
      {"named second", {ident(1, "person", same(), 9), ident(2, "person", same(), 1, true)}, {{1, 2}}},
      {"fewer sightings go", {ident(1, "person", same(), 3), ident(2, "person", same(), 5)}, {{1, 2}}},
      {"fewer sightings go, later in the order",
       {ident(1, "person", same(), 5), ident(2, "person", same(), 3)},
       {{2, 1}}},
      {"equal counts: the newer goes", {ident(1, "person", same(), 4), ident(2, "person", same(), 4)}, {{2, 1}}},
      {"equal counts, newer first in the order",
       {ident(2, "person", same(), 4), ident(1, "person", same(), 4)},
       {{2, 1}}},
      {"no exemplars", {ident(1, "person", same()), ident(2, "person", {})}, {}},
      {"different kinds", {ident(1, "person", same()), ident(2, "vehicle", {plate("AB12CDE", "front", kT0)})}, {}},
      {"cat and dog", {ident(1, "animal", {pet()}, 1, false, "cat"), ident(2, "animal", {pet()}, 2, false, "dog")}, {}},
      {"cat and no species",
       {ident(1, "animal", {pet()}, 1, false, "cat"), ident(2, "animal", {pet()}, 2, false, "")},
       {{1, 2}}},
      {"Cat and cat",
       {ident(1, "animal", {pet()}, 1, false, "Cat"), ident(2, "animal", {pet()}, 2, false, "cat")},
       {{1, 2}}},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(sides(duplicateCandidates(matchParams{}, c.snap, pairSet{}, 0, 0)), c.want) << c.name;
  }
}

TEST(DuplicateCandidates, NeverSetInEitherOrder) {
  const std::vector<idSnap> snap = {ident(1, "person", same()), ident(2, "person", same()), ident(3, "person", same())};
  const std::vector<idSnap> reversed(snap.rbegin(), snap.rend());
  for (auto [a, b] : {std::pair<int64_t, int64_t>{1, 2}, {2, 1}}) {
    pairSet never;
    never.add(a, b);
    for (const auto& s : {snap, reversed}) {
      pairs got = sides(duplicateCandidates(matchParams{}, s, never, 0, 0));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (pairs{{3, 1}, {3, 2}})) << a << "," << b;
    }
  }
}

TEST(DuplicateCandidates, PlatePairsDecideAlone) {
  matchParams p;
  p.ReidMaybe = 0.30, p.ReidSure = 0.40;
  // A plate pair ranks at 0: behind a look pair 0.03 past its maybe level, ahead of it when seen near.
  for (bool near : {false, true}) {
    const std::vector<idSnap> snap = {
        ident(1, "vehicle", {plate("AB12CDE", "drive", kT0)}),
        ident(2, "vehicle", {plate("AB12CDE", near ? "drive" : "road", kT0 + 60'000)}),
        ident(3, "person", {look(1, "front")}),
        ident(4, "person", {look(0.33, "back")}),
    };
    const std::vector<dupPair> got = duplicateCandidates(p, snap, pairSet{}, 0, 0);
    ASSERT_EQ(got.size(), 2u) << near;
    const dupPair& car = got[near ? 0 : 1];
    EXPECT_EQ(car.A, 2);
    EXPECT_EQ(car.Kind, "vehicle");
    EXPECT_EQ(car.Sims.How, "plate");
    EXPECT_EQ(car.Sims.Score, 1);
    EXPECT_TRUE(car.Sure);
    EXPECT_FALSE(car.Maybe);
    EXPECT_EQ(car.Near, near);
    EXPECT_EQ(got[near ? 1 : 0].Sims.How, "look");
  }
}

// The levels of the worked face cases (maybe 0.30), on the look: a face under its maybe level never
// decides a match, the look does.
TEST(DuplicateCandidates, SlackAndNear) {
  matchParams p;
  p.ReidMaybe = 0.30, p.ReidSure = 0.40;
  struct tc {
    double score;
    bool near;
    double slack;
    bool kept;
  };
  const std::vector<tc> cases = {
      {0.25, false, 0.06, true},                             // 0.30 - 0.06
      {0.25, false, 0, false},    {0.17, true, 0.06, true},  // 0.30 - 0.06 - 0.08 = 0.16
      {0.17, false, 0.06, false},                            // only near pairs get the further 0.08
      {0.17, true, 0, false},                                // and only with slack
      {0.15, true, 0.06, false},  {0.30, false, 0, true},    // the level itself counts
  };
  for (const tc& c : cases) {
    const std::vector<idSnap> snap = {ident(1, "person", {look(1, "front", kT0)}, 2),
                                      ident(2, "person", {look(c.score, c.near ? "front" : "back", kT0 + 1000)})};
    const std::vector<dupPair> got = duplicateCandidates(p, snap, pairSet{}, 0, c.slack);
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.score << " near " << c.near << " slack " << c.slack;
    if (!c.kept) continue;
    EXPECT_DOUBLE_EQ(got[0].Sims.Score, c.score);
    EXPECT_EQ(got[0].Near, c.near);
    EXPECT_EQ(got[0].Maybe, c.score >= 0.30);
    EXPECT_FALSE(got[0].Sure);
  }
}

TEST(DuplicateCandidates, NearMeansOneCameraWithinThreeMinutesOutsideOneEvent) {
  struct tc {
    std::string name;
    exemplar a, b;  // the exemplar of the identity that goes (fewer sightings), and of the other
    bool near;
  };
  const int64_t two = 120'000;
  const std::vector<tc> cases = {
      {"same event", look(1, "front", kT0, 7), look(1, "front", kT0 + two, 7), false},
      {"different events", look(1, "front", kT0, 7), look(1, "front", kT0 + two, 8), true},
      {"A in no event", look(1, "front", kT0, 0), look(1, "front", kT0 + two, 7), true},
      {"neither in an event", look(1, "front", kT0), look(1, "front", kT0 - two), true},
      {"three minutes apart", look(1, "front", kT0), look(1, "front", kT0 + 180'000), true},
      {"more than three minutes", look(1, "front", kT0), look(1, "front", kT0 + 180'001), false},
      {"other camera", look(1, "front", kT0), look(1, "back", kT0 + two), false},
  };
  for (const tc& c : cases) {
    const std::vector<idSnap> snap = {ident(1, "person", {c.a}, 1), ident(2, "person", {c.b}, 2)};
    const std::vector<dupPair> got = duplicateCandidates(matchParams{}, snap, pairSet{}, 0, 0);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].A, 1) << c.name;
    EXPECT_EQ(got[0].Near, c.near) << c.name;
  }
}

TEST(DuplicateCandidates, RankTiesAndLimit) {
  // Three equal people: every pair ranks the same, so the lower A comes first; then a better pair.
  const std::vector<idSnap> snap = {ident(1, "person", {look(1, "a")}, 9), ident(2, "person", {look(1, "b")}, 8),
                                    ident(3, "person", {look(1, "c")}, 7), ident(4, "person", {look(0.5, "d")}, 6)};
  matchParams p;
  p.ReidMaybe = 0.40, p.ReidSure = 0.52;
  const std::vector<dupPair> all = duplicateCandidates(p, snap, pairSet{}, 0, 0);
  EXPECT_EQ(sides(all), (pairs{{2, 1}, {3, 1}, {3, 2}, {4, 1}, {4, 2}, {4, 3}}));
  EXPECT_EQ(sides(duplicateCandidates(p, snap, pairSet{}, 2, 0)), (pairs{{2, 1}, {3, 1}}));
  EXPECT_EQ(duplicateCandidates(p, snap, pairSet{}, -1, 0).size(), all.size());
  // A near pair is lifted by 0.05 above pairs of the same score.
  std::vector<idSnap> withNear = snap;
  withNear[3] = ident(4, "person", {look(1, "c", kT0 + 1000)}, 6);
  EXPECT_EQ(sides(duplicateCandidates(p, withNear, pairSet{}, 1, 0)), (pairs{{4, 3}}));
}

// ---- On a database ----

struct DupRig : PeopleRig {
  // An identity of the kind with one sighting per time (event and camera as given), each with the look
  // vector, stored straight into the tables (before the cache is loaded).
  int64_t add(const std::string& kind, const std::vector<int64_t>& times, std::vector<float> reid = {},
              int64_t event = 0, const std::string& camera = "front") {
    auto r = db->execResult("INSERT INTO identities(kind,name,sightings,created) VALUES(?,'',?,?)", kind,
                            static_cast<int64_t>(times.size()), kT0);
    EXPECT_TRUE(r);
    const int64_t id = r ? r->lastInsertId : 0;
    subjectFeat f;
    f.Reid = std::move(reid);
    for (int64_t ts : times)
      EXPECT_TRUE(
          db->exec("INSERT INTO sightings(identity,kind,camera,event_id,ts,feat,quality,created) "
                   "VALUES(?,?,?,?,?,?,0.5,?)",
                   id, kind, camera, event, ts, storedFeatJSON(f), kT0));
    return id;
  }

  void suggest(int64_t a, int64_t b, const std::string& state) {
    EXPECT_TRUE(
        db->exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,?,?)", a, b, state, kT0));
  }

  void label(int64_t a, int64_t b, const std::string& label, const std::string& source) {
    EXPECT_TRUE(db->exec("INSERT INTO match_pairs(kind,a,b,label,source,created) VALUES('person',?,?,?,?,?)", a, b,
                         label, source, kT0));
  }

  int64_t count(const std::string& sql, std::optional<int64_t> arg = std::nullopt) {
    auto r = arg ? db->queryOne<int64_t>(sql, *arg) : db->queryOne<int64_t>(sql);
    return r && *r ? **r : -1;
  }

  std::vector<std::tuple<int64_t, int64_t, std::string, std::string>> open() {
    auto r = db->query<int64_t, int64_t, std::string, std::string>(
        "SELECT a,b,state,reason FROM identity_suggestions WHERE state='open' ORDER BY a,b");
    EXPECT_TRUE(r);
    return r ? *r : decltype(open()){};
  }
};

// A one-hot vector of n numbers: different k are unlike (cosine 0), equal k alike (1).
std::vector<float> hot(int k, int n = 16) {
  std::vector<float> v(static_cast<std::size_t>(n), 0.0f);
  v[static_cast<std::size_t>(k)] = 1;
  return v;
}

pairs members(const pairSet& s) { return pairs(s.begin(), s.end()); }

TEST(DupsDB, NeverPairsAndTogether) {
  DupRig rig;
  // Seen together: two people in event 5 (the lower id first), a person and a car in event 6 (not one
  // kind), two people without an event, and a junk sighting (identity -1) in event 5.
  const int64_t p1 = rig.add("person", {kT0}, {}, 5), p2 = rig.add("person", {kT0}, {}, 5);
  const int64_t p3 = rig.add("person", {kT0}, {}, 6), car = rig.add("vehicle", {kT0}, {}, 6);
  rig.add("person", {kT0}), rig.add("person", {kT0});
  ASSERT_TRUE(
      rig.db->exec("INSERT INTO sightings(identity,kind,camera,event_id,ts,created) "
                   "VALUES(-1,'person','front',5,?,?)",
                   kT0, kT0));
  (void)p3, (void)car;
  EXPECT_EQ(members(rig.people->togetherPairs()), (pairs{{p1, p2}}));

  rig.suggest(21, 20, "no");
  rig.suggest(22, 23, "ai-no");
  rig.suggest(24, 25, "open");
  rig.suggest(26, 27, "yes");
  rig.suggest(28, 28, "no");  // an identity with itself is left out
  int64_t n = 100;
  for (const char* source : {"split", "no", "undo", "history", "merge", "yes"})
    rig.label(n + 1, n, "different", source), n += 2;
  rig.label(200, 201, "different", "ai");
  rig.label(202, 203, "same", "merge");
  rig.label(204, 205, "different", "elsewhere");

  const pairs owner = {{p1, p2},   {20, 21},   {22, 23},   {100, 101}, {102, 103},
                       {104, 105}, {106, 107}, {108, 109}, {110, 111}};
  EXPECT_EQ(members(rig.people->neverPairs(false)), owner);
  pairs withAI = owner;
  withAI.emplace_back(200, 201);
  EXPECT_EQ(members(rig.people->neverPairs(true)), withAI);
}

TEST(DupsDB, RecentSnapNewestFirstPerKind) {
  DupRig rig;
  const int64_t old = rig.add("person", {kT0 - 5000, kT0 - 100});
  const int64_t newest = rig.add("person", {kT0 - 9000, kT0 + 500});  // its newest sighting counts
  const int64_t tieLow = rig.add("person", {kT0});
  const int64_t tieHigh = rig.add("person", {kT0});
  const int64_t car = rig.add("vehicle", {kT0 - 1});
  const int64_t car2 = rig.add("vehicle", {kT0 - 2});
  rig.people->load();
  auto ids = [&](int n) {
    auto l = rig.people->lock();
    std::vector<int64_t> out;
    for (const idSnap& s : rig.people->recentSnap(n)) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids(10), (std::vector<int64_t>{newest, tieLow, tieHigh, car, car2, old}));
  EXPECT_EQ(ids(2), (std::vector<int64_t>{newest, tieLow, car, car2}));
  {
    auto l = rig.people->lock();
    const std::vector<idSnap> all = rig.people->snapshotLocked();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].ID, old);
    EXPECT_EQ(all[0].Count, 2);
    EXPECT_EQ(all[0].Ex.size(), 2u);
  }
}

TEST(DupsDB, RematchAddsOpenSuggestionsWithTheReason) {
  DupRig rig;
  const int64_t a = rig.add("person", {kT0, kT0 + 1}, hot(1));
  const int64_t b = rig.add("person", {kT0 + 2}, hot(1));
  rig.add("person", {kT0 + 3}, hot(2));
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 1);
  EXPECT_EQ(rig.open(), (std::vector<std::tuple<int64_t, int64_t, std::string, std::string>>{
                            {b, a, "open", "Found when comparing again with what you taught it"}}));
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 0);  // asked already
}

TEST(DupsDB, RematchSkipsPairsWithASuggestionInAnyState) {
  DupRig rig;
  // Pairs of alike people, each unlike every other pair; all but the last already have a suggestion.
  const std::vector<std::string> states = {"open", "yes", "no", "ai-no", "done"};
  std::vector<std::pair<int64_t, int64_t>> twins;
  for (int k = 0; k <= 2 * static_cast<int>(states.size()); ++k) {
    const int64_t x = rig.add("person", {kT0 + k}, hot(k, 32));
    const int64_t y = rig.add("person", {kT0 + k}, hot(k, 32));
    twins.emplace_back(x, y);
  }
  for (std::size_t i = 0; i < 2 * states.size(); ++i) {
    const auto [x, y] = twins[i];
    if (i % 2 == 0)
      rig.suggest(x, y, states[i / 2]);
    else
      rig.suggest(y, x, states[i / 2]);
  }
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 1);
  const auto [x, y] = twins.back();
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions WHERE state='open' AND reason<>''"), 1);
  EXPECT_EQ(
      rig.count("SELECT COUNT(*) FROM identity_suggestions WHERE a=? AND state='open' AND b=" + std::to_string(x), y),
      1);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions"), static_cast<int64_t>(2 * states.size() + 1));
}

TEST(DupsDB, RematchAddsAtMostThirtyAndStopsWithItsContext) {
  DupRig rig;
  for (int i = 0; i < 12; ++i) rig.add("person", {kT0 + i}, hot(0));  // 66 alike pairs
  Ctx cancelled = withCancel(Ctx{});
  cancelled.cancel();
  EXPECT_EQ(rig.people->Rematch(cancelled), 0);
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 30);
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 30);
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 6);
  EXPECT_EQ(rig.open().size(), 66u);
}

TEST(DupsDB, RematchLooksAtTheNewest400OfAKind) {
  DupRig rig;
  // 500 people, the newest first in rank; alike: ranks 398 and 399 (both looked at) and 400 and 401 (one
  // of them too old); every other one unlike the rest.
  std::vector<int64_t> byRank(501);
  for (int rank = 500; rank >= 1; --rank) {
    int k = rank;
    if (rank == 399) k = 398;
    if (rank == 401) k = 400;
    byRank[static_cast<std::size_t>(rank)] = rig.add("person", {kT0 - rank * 1000}, hot(k, 512));
  }
  EXPECT_EQ(rig.people->Rematch(Ctx{}), 1);
  const auto open = rig.open();
  ASSERT_EQ(open.size(), 1u);
  // Equal counts: the newer (higher) id goes, and the older people were stored first.
  EXPECT_EQ(std::get<0>(open[0]), byRank[398]);
  EXPECT_EQ(std::get<1>(open[0]), byRank[399]);
}

TEST(DupsDB, RenameCompletesWhileRematchRuns) {
  DupRig rig;
  GateTime gate;
  PeopleServices s = rig.services();
  s.time = &gate;
  rig.people = std::make_unique<People>(s);
  const int64_t a = rig.add("person", {kT0, kT0 + 1}, hot(3));
  const int64_t b = rig.add("person", {kT0 + 2}, hot(3));
  rig.people->load();

  std::promise<int> added;
  std::thread rematch([&] {
    gate.held = std::this_thread::get_id();
    added.set_value(rig.people->Rematch(Ctx{}));
  });
  ASSERT_TRUE(gate.waitReached());
  auto renamed = std::async(std::launch::async, [&] { return rig.people->Rename(a, "Ann"); });
  const bool done = renamed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate.release();
  rematch.join();
  ASSERT_TRUE(done) << "the rename waited for the rematch";
  EXPECT_TRUE(renamed.get());
  EXPECT_EQ(added.get_future().get(), 1);
  EXPECT_EQ(rig.people->NameOf(a), "Ann");
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions WHERE b=? AND state='open'", a), 1);
  (void)b;
  rig.people.reset();  // before the clock it reads
}

// A question about the pair asked the other way round while the candidates were searched (an AI answer,
// another rematch) is not asked again.
TEST(DupsDB, RematchSkipsAPairAskedTheOtherWayDuringItsSearch) {
  DupRig rig;
  GateTime gate;
  PeopleServices s = rig.services();
  s.time = &gate;
  rig.people = std::make_unique<People>(s);
  const int64_t a = rig.add("person", {kT0, kT0 + 1}, hot(3));
  const int64_t b = rig.add("person", {kT0 + 2}, hot(3));  // fewer sightings: the one that would go
  rig.people->load();

  std::promise<int> added;
  std::thread rematch([&] {
    gate.held = std::this_thread::get_id();
    added.set_value(rig.people->Rematch(Ctx{}));
  });
  const bool reached = gate.waitReached();
  if (reached) rig.suggest(a, b, "open");
  gate.release();
  rematch.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(added.get_future().get(), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions"), 1);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions WHERE b=?", b), 1);
  rig.people.reset();  // before the clock it reads
}

}  // namespace
}  // namespace wv::dupstest
