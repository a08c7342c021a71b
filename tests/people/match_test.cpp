// Matching an observation against the known identities: top2, the person's face and look passes, the
// vehicle's plate and look passes with the colour gate, flocks and single animals, the ranking, the
// packed embeddings against the stored ones, and the store keeping them packed.
#include "people/match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>

#include "people/people.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// The day of the observation in the person tests. Exemplars default to the day before, so a
// same-day bonus appears only where a case passes this constant.
constexpr const char* kToday = "2026-05-01";

// A unit vector whose cosine with {1, 0}, the observation's, is c.
std::vector<float> cosTo(double c) { return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))}; }

// An argument left as nullopt keeps that embedding empty, which means there is nothing to compare.
// That differs from a cosine of 0, which is a real and poor score: a face at 0 can veto once the
// veto line lies above it.
exemplar personSeen(std::optional<double> face, std::optional<double> look, std::string day = "2026-04-30",
                    std::vector<float> wear = {}) {
  exemplar e;
  if (face) e.Feat.Face = cosTo(*face);
  if (look) e.Feat.Reid = cosTo(*look);
  e.Day = std::move(day);
  e.Feat.Wear = std::move(wear);
  return e;
}

// Both embeddings are {1, 0}, so the first component of a cosTo vector is its cosine with this
// observation and the cases can state scores directly.
exemplar personAsked() {
  exemplar q;
  q.Feat.Face = {1, 0};
  q.Feat.Reid = {1, 0};
  q.Day = kToday;
  return q;
}

// Packing comes last because it works from the exemplars already in the entry. Exemplars replaced
// afterwards are not covered by it; the packed-embeddings test does this on purpose.
idEntry entryOf(std::string kind, std::string sub, std::vector<exemplar> ex) {
  idEntry e{.kind = std::move(kind), .sub = std::move(sub), .ex = std::move(ex)};
  packExemplars(e);
  return e;
}

// The pointer leads into the list passed in, so it holds only while that list lives unchanged.
// Null means the identity did not become a candidate.
const candidate* candidateOf(const std::vector<candidate>& list, int64_t id) {
  for (const candidate& c : list)
    if (c.ID == id) return &c;
  return nullptr;
}

// Keeps the order of the list, so comparing the result checks the ranking as well as the
// membership.
std::vector<int64_t> idsOf(const std::vector<candidate>& list) {
  std::vector<int64_t> out;
  for (const candidate& c : list) out.push_back(c.ID);
  return out;
}

// ---- top2 ----

TEST(MatchTop2, BlendsTheTwoBestAndSortsInPlace) {
  struct Case {
    std::vector<double> in;
    double want;
    std::vector<double> sorted;
  };
  // The best value weighs 0.7 and the second 0.3: {0.4, 0.6} gives 0.7 × 0.6 + 0.3 × 0.4 = 0.54.
  // Values past the second play no part, a single value stands as it is, and an empty list gives
  // 0.
  for (const Case& k : std::vector<Case>{{{}, 0, {}},
                                         {{0.6}, 0.6, {0.6}},
                                         {{0.4, 0.6}, 0.54, {0.6, 0.4}},
                                         {{0.1, 0.5, -0.2, 0.3}, 0.44, {0.5, 0.3, 0.1, -0.2}}}) {
    // top2 reorders its argument, so it gets a copy and k.in stays unsorted for top2Of below.
    std::vector<double> xs = k.in;
    EXPECT_NEAR(top2(xs), k.want, 1e-12) << testing::PrintToString(k.in);
    EXPECT_EQ(xs, k.sorted);
    // Compared exactly, not within a tolerance: both functions have to do the same arithmetic on
    // the same two values, whatever order the input comes in.
    EXPECT_EQ(top2Of(k.in), top2(xs)) << testing::PrintToString(k.in);  // the same without sorting
  }
}

TEST(MatchTop2, NaNSortsLastWithoutBreakingTheSort) {
  // A vector holding an infinite value gives NaN cosines; with more values than the sort's insertion
  // threshold an inconsistent order could run past the list.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every third value from 0 to 39 is NaN, which makes 14 NaN and 26 numbers. 39 falls on a NaN,
  // so the two best numbers are 0.38 and 0.37.
  std::vector<double> xs;
  for (int i = 0; i < 40; ++i) xs.push_back(i % 3 == 0 ? nan : i / 100.0);
  // Keeps the unsorted order for top2Of, because the next call sorts xs.
  const std::vector<double> in = xs;
  EXPECT_NEAR(top2(xs), 0.7 * 0.38 + 0.3 * 0.37, 1e-12);
  EXPECT_EQ(top2Of(in), top2(xs));
  // With nothing but NaN the result is NaN and not the 0 of an empty list, so a caller can still
  // tell the two apart.
  EXPECT_TRUE(std::isnan(top2Of(std::vector<double>{nan, nan})));
  EXPECT_NEAR(top2Of(std::vector<double>{nan, 0.5, 0.2}), 0.41, 1e-12);  // NaN ranks below every number
  // Checks the whole order and not just the two best: the 26 numbers fill the front and the 14 NaN
  // the back.
  for (int i = 0; i < 26; ++i) EXPECT_FALSE(std::isnan(xs[i])) << i;
  for (int i = 26; i < 40; ++i) EXPECT_TRUE(std::isnan(xs[i])) << i;
}

// ---- Persons ----

TEST(MatchPerson, FaceThenLookWithVetoMaybeAndSameDay) {
  // With a look of 0.50 on the same day, the cases below expect 0.54 when no clothes are known,
  // 0.57 when both sides wear this, and 0.50 against the opposite vector. Clothes thus raise or
  // cancel the same-day bonus but do not push the score below the plain look.
  const std::vector<float> wear = {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f};
  const std::vector<float> opposite = {0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f};
  // The fields how, ok and score are checked on the direct scoring and again on the ranked
  // candidate. The flags sure and maybe exist only on a candidate, so in a case with ok false they
  // are not compared.
  struct Case {
    std::string name;
    std::vector<exemplar> ex;
    std::string how;
    bool ok;
    double score;
    bool sure, maybe;
    std::optional<exemplar> q = std::nullopt;  // personAsked() when not given
  };
  // Clearing the vector takes the face pass away altogether, so an exemplar's face at -0.5 cannot
  // veto this observation.
  exemplar noFace = personAsked();
  noFace.Feat.Face.clear();
  exemplar noDay = personAsked();
  noDay.Day.clear();
  exemplar dressed = personAsked();
  dressed.Feat.Wear = wear;
  // Two faces give 0.7 × 0.45 + 0.3 × 0.35 = 0.42, which is sure, while 0.36 is only a maybe. A
  // face at 0.25 settles nothing and hands over to the look; one at -0.05 ends the match even with
  // a look of 0.95. How "face" with ok false therefore means a veto, while an empty how means that
  // no pass could decide. A sure person is also a maybe.
  const std::vector<Case> cases = {
      {"two faces", {personSeen(0.45, 0.1), personSeen(0.35, 0.1)}, "face", true, 0.42, true, true},
      {"one face, maybe", {personSeen(0.36, 0.9)}, "face", true, 0.36, false, true},
      {"undecided face, look decides", {personSeen(0.25, 0.50)}, "look", true, 0.50, false, true},
      {"face veto beats the look", {personSeen(-0.05, 0.95, kToday)}, "face", false, -0.05, false, false},
      {"same day", {personSeen(std::nullopt, 0.50, kToday)}, "look", true, 0.54, true, true},
      {"another day", {personSeen(std::nullopt, 0.50)}, "look", true, 0.50, false, true},
      {"same day, same clothes", {personSeen(std::nullopt, 0.50, kToday, wear)}, "look", true, 0.57, true, true,
       dressed},
      {"same day, other clothes", {personSeen(std::nullopt, 0.50, kToday, opposite)}, "look", true, 0.50, false,
       true, dressed},
      {"clothes of another day do not count", {personSeen(std::nullopt, 0.50, "2026-04-30", opposite)}, "look",
       true, 0.50, false, true, dressed},
      {"no day is no same day", {personSeen(std::nullopt, 0.50, "")}, "look", true, 0.50, false, true, noDay},
      {"undecided face, no look", {personSeen(0.25, std::nullopt)}, "", false, 0, false, false},
      {"observation without a face", {personSeen(-0.5, 0.60)}, "look", true, 0.60, true, true, noFace},
      {"only pairs count", {personSeen(std::nullopt, 0.60), personSeen(0.1, std::nullopt)}, "look", true, 0.60, true,
       true},
      {"look top2", {personSeen(std::nullopt, 0.4), personSeen(std::nullopt, 0.6)}, "look", true, 0.54, true, true},
      {"low look is still a candidate", {personSeen(std::nullopt, 0.2)}, "look", true, 0.2, false, false},
      {"no exemplars", {}, "", false, 0, false, false},
  };
  // The default thresholds apply; the expected sure and maybe flags depend on them.
  const matchParams p;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const exemplar q = k.q.value_or(personAsked());
    const scoreResult r = scoreAgainst(p, "person", k.ex, q);
    EXPECT_EQ(r.How, k.how);
    EXPECT_EQ(r.Ok, k.ok);
    EXPECT_NEAR(r.Score, k.score, 1e-6);

    // The same through the cache, whose embeddings are packed.
    const std::map<int64_t, idEntry> ids{{7, entryOf("person", "", k.ex)}};
    const auto list = bestCandidates(p, "person", "", ids, {}, q);
    // A veto or an undecided result must leave the list empty, not add a candidate with a low
    // score. This has to be an ASSERT because list[0] is read below.
    ASSERT_EQ(list.size(), k.ok ? 1u : 0u);
    if (!k.ok) continue;
    EXPECT_EQ(list[0].How, k.how);
    EXPECT_NEAR(list[0].Score, k.score, 1e-6);
    EXPECT_EQ(list[0].Sure, k.sure);
    EXPECT_EQ(list[0].Maybe, k.maybe);
  }
}

// The packed embeddings give what cosSim on the stored vectors gives: every identity scored through the
// cache against the same identity scored on its plain exemplars, over vectors of the real length with
// cosines across the whole range, and the awkward ones: zero vectors, another length, none, an infinite
// value, and an entry whose exemplars changed after packing.
TEST(MatchPerson, PackedEmbeddingsScoreAsTheStoredOnes) {
  // The fixed seed makes each run build the same identities. The standard fixes the output of
  // mt19937 but not that of its distributions, which is why uniform divides by 2^32 itself, giving
  // values from 0 up to but not including 1.
  std::mt19937 rng(7);
  auto uniform = [&] { return static_cast<double>(rng()) / 4294967296.0; };  // same on every platform
  // Mixes w parts of q with 1 - |w| parts of fresh noise on the same scale as q, so w steers the
  // cosine. At w = 0.5 it comes out near 0.5 / √0.5 = 0.71, and a negative w gives a negative
  // cosine.
  auto noisy = [&](const std::vector<float>& q, double w) {
    std::vector<float> v(q.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(w * q[i] + (1 - std::abs(w)) * (uniform() - 0.5));
    return v;
  };
  exemplar q;
  q.Feat.Face.resize(256);
  q.Feat.Reid.resize(256);
  for (float& x : q.Feat.Face) x = static_cast<float>(uniform() - 0.5);
  for (float& x : q.Feat.Reid) x = static_cast<float>(uniform() - 0.5);
  q.Day = kToday;
  q.Feat.Wear = {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f};

  std::map<int64_t, idEntry> ids;
  for (int64_t id = 1; id <= 600; ++id) {
    // Between one and five exemplars, so that single values, pairs and longer lists all reach the
    // blending of the two best.
    std::vector<exemplar> ex(1 + id % 5);
    for (std::size_t k = 0; k < ex.size(); ++k) {
      exemplar& e = ex[k];
      // One of 40 values, drawn once per exemplar. 1 to 6 each pick one oddity and the rest leave
      // the exemplar ordinary. As only one can apply, the lines that alter a vector always find it
      // filled: Reid[9] exists when odd is 6.
      const int odd = static_cast<int>(uniform() * 40);
      if (odd != 1) e.Feat.Face = noisy(q.Feat.Face, uniform() * 0.6 - 0.1);
      if (odd != 2) e.Feat.Reid = noisy(q.Feat.Reid, uniform() * 1.4 - 0.4);
      if (odd == 3) e.Feat.Face.assign(256, 0.0f);
      if (odd == 4) e.Feat.Reid.resize(128);
      if (odd == 5) e.Feat.Face.resize(512, 0.25f);
      if (odd == 6) e.Feat.Reid[9] = std::numeric_limits<float>::infinity();
      // About three in ten exemplars fall on the observation's day. Together with the random
      // clothes value below, this varies the day and clothes bonus, which the cached path must
      // reproduce as well.
      e.Day = uniform() < 0.3 ? kToday : "2026-04-29";
      e.Feat.Wear = {0.1f, static_cast<float>(uniform()), 0.1f, 0.9f, 0.9f, 0.2f};
    }
    idEntry e = entryOf("person", "", std::move(ex));
    // Holds for six ids: 97, 194, 291, 388, 485 and 582. Their packed data describes one exemplar
    // fewer than the entry now has, and the score must still agree with that of the plain
    // exemplars.
    if (id % 97 == 0) {  // one more exemplar, not packed again
      std::vector<exemplar> more = e.ex;
      more.push_back(personSeen(0.9, 0.9, kToday));
      e.ex = std::move(more);
    }
    ids.emplace(id, std::move(e));
  }

  const matchParams p;
  const auto list = bestCandidates(p, "person", "", ids, {}, q);
  std::map<std::string, int> seen;
  for (const auto& [id, e] : ids) {
    SCOPED_TRACE(id);
    // Scoring the bare exemplars uses nothing packed, which makes it the reference for the
    // candidate taken from the cache.
    const scoreResult plain = scoreAgainst(p, "person", e.ex, q);
    ++seen[std::string(plain.How) + (plain.Ok ? "+" : "-")];
    const candidate* c = candidateOf(list, id);
    // Checks both directions: an identity that scores must be in the list, and one that is vetoed
    // or undecided must be missing from it.
    ASSERT_EQ(c != nullptr, plain.Ok);
    if (!c) continue;
    EXPECT_EQ(c->How, plain.How);
    // NaN is not near anything, itself included, so EXPECT_NEAR would fail even where both paths
    // agree. The infinite values above can lead here.
    if (std::isnan(plain.Score))
      EXPECT_TRUE(std::isnan(c->Score));
    else
      EXPECT_NEAR(c->Score, plain.Score, 2e-6);
  }
  // Every path was taken, so the comparison means something.
  EXPECT_GT(seen["face+"], 20);
  // Counts the vetoes, which show up in the comparison only as identities missing from the list.
  EXPECT_GT(seen["face-"], 20);
  EXPECT_GT(seen["look+"], 100);
}

// ---- Vehicles ----

exemplar vehicleSeen(std::string plate, double conf, std::string colour = "", std::vector<float> hist = {1, 0}) {
  // An empty plate sends the comparison on to the look, and an empty colour passes the gate. With
  // the default histogram on both sides the cosine is 1.
  exemplar e;
  e.Plate = std::move(plate);
  e.PlateC = conf;
  e.Colour = std::move(colour);
  e.Feat.Hist = std::move(hist);
  return e;
}

TEST(MatchVehicle, PlateDecidesThenTheLookBehindTheColourGate) {
  struct Case {
    std::string name;
    exemplar q;
    std::vector<exemplar> ex;
    std::string how;
    bool ok;
    double score;
  };
  // The look of identical histograms without shapes or aspects: (0.3 + 0.35 × 0.5 + 0.1 × 0.5) / 0.75.
  const double look = 0.7;
  // One matching plate wins over a different one on another exemplar, and case and spaces do not
  // matter. A different plate rules out at 0.9, but an observed read at 0.5 leaves the decision to
  // the look. In the last case the blue exemplar would score 0.7 but fails the gate, so the red
  // one stands alone with (0.18 + 0.175 + 0.05) / 0.75 = 0.54.
  const std::vector<Case> cases = {
      {"same on one, different on another", vehicleSeen("AB12CDE", 0.9),
       {vehicleSeen("XY99ZZZ", 0.9), vehicleSeen("ab 12 cde", 0.8)}, "plate", true, 1},
      {"one character misread is the same", vehicleSeen("AB12CDE", 0.9), {vehicleSeen("AB12CDF", 0.9)}, "plate",
       true, 1},
      {"different on all", vehicleSeen("AB12CDE", 0.9), {vehicleSeen("XY99ZZZ", 0.9), vehicleSeen("QR55TTT", 0)},
       "plate", false, 0},
      {"a doubtful read cannot rule out", vehicleSeen("AB12CDE", 0.5), {vehicleSeen("XY99ZZZ", 0.9)}, "look", true,
       look},
      {"no plate", vehicleSeen("", 0, "white"), {vehicleSeen("XY99ZZZ", 0.9, "silver")}, "look", true, look},
      {"no colour passes the gate", vehicleSeen("", 0, "white"),
       {vehicleSeen("", 0, "grey"), vehicleSeen("", 0, "red")}, "look", false, 0},
      {"only gated exemplars count", vehicleSeen("", 0, "red"),
       {vehicleSeen("", 0, "blue", {1, 0}), vehicleSeen("", 0, "red", {0.6f, 0.8f})}, "look", true,
       (0.3 * 0.6 + 0.175 + 0.05) / 0.75},
  };
  const matchParams p;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const scoreResult r = scoreAgainst(p, "vehicle", k.ex, k.q);
    EXPECT_EQ(r.How, k.how);
    EXPECT_EQ(r.Ok, k.ok);
    EXPECT_NEAR(r.Score, k.score, 1e-6);
  }

  // In the ranking a plate is sure at 1 and never a maybe; the look goes by the car thresholds.
  exemplar q = vehicleSeen("AB12CDE", 0.9, "white");
  // Attributes on both sides bring in the fourth term of the look, so identity 2 scores 0.775.
  // Identity 3 has none and stays at 0.7, which fixes the order behind the plate match.
  q.Feat.Attr = {1, 0};
  exemplar same = vehicleSeen("", 0, "white");
  same.Feat.Attr = {1, 0};
  const std::map<int64_t, idEntry> ids{{1, entryOf("vehicle", "car", {vehicleSeen("AB12CDE", 0.9)})},
                                       {2, entryOf("vehicle", "car", {same})},
                                       {3, entryOf("vehicle", "car", {vehicleSeen("", 0, "white")})}};
  const auto list = bestCandidates(p, "vehicle", "car", ids, {}, q);
  ASSERT_EQ(idsOf(list), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(list[0].How, "plate");
  EXPECT_TRUE(list[0].Sure);
  EXPECT_FALSE(list[0].Maybe);
  EXPECT_NEAR(list[1].Score, 0.3 + 0.175 + 0.05 + 0.25, 1e-6);  // 0.775: below the maybe line 0.80
  EXPECT_FALSE(list[1].Sure || list[1].Maybe);
}

TEST(MatchVehicle, ColourGate) {
  struct Case {
    const char *a, *b;
    bool pass;
  };
  // White, silver, grey and black form a chain in which neighbours pass and colours two steps
  // apart do not: silver meets grey, white does not. Other colours pass only with themselves, and
  // an unknown colour passes with any.
  for (const Case& k : std::vector<Case>{{"white", "silver", true},
                                         {"silver", "grey", true},
                                         {"black", "grey", true},
                                         {"white", "grey", false},
                                         {"silver", "black", false},
                                         {"white", "black", false},
                                         {"red", "blue", false},
                                         {"red", "white", false},
                                         {"red", "red", true},
                                         {"", "red", true},
                                         {"grey", "", true}}) {
    EXPECT_EQ(colourGate(k.a, k.b), k.pass) << k.a << " / " << k.b;
    // The gate must not depend on which side is the observation, so each pair is asked both ways
    // round.
    EXPECT_EQ(colourGate(k.b, k.a), k.pass) << k.b << " / " << k.a;
  }
}

TEST(MatchVehicle, VehicleSimWithAndWithoutAttributes) {
  // A left-right symmetric print, so its mirror image is itself.
  std::vector<float> print(512);
  // The 512 values are laid out as 16 rows of 32 columns. min(c, 31 - c) gives columns 0 and 31
  // the same value, as it does 1 and 30, and i / 32 adds the row number so that the rows differ.
  for (std::size_t i = 0; i < print.size(); ++i) {
    const std::size_t c = i % 32;
    print[i] = static_cast<float>(std::min(c, 31 - c)) - 7.5f + static_cast<float>(i / 32);
  }
  // Flipping every sign gives a cosine of -1 with the print, the lowest there is, to show that the
  // print term stops at 0 and does not subtract.
  std::vector<float> negative = print;
  for (float& x : negative) x = -x;
  // The defaults stand for values that are not known: empty vectors, and 0 for the aspect.
  auto feat = [](std::vector<float> hist, std::vector<float> attr = {}, std::vector<float> shape = {},
                 double aspect = 0) {
    subjectFeat f;
    f.Hist = std::move(hist);
    f.Attr = std::move(attr);
    f.Shape = std::move(shape);
    f.Aspect = aspect;
    return f;
  };
  struct Case {
    std::string name;
    subjectFeat a, b;
    double want;
  };
  // The weights are 0.3 for the histogram, 0.35 for the print, 0.1 for the aspect and 0.25 for the
  // attributes. A print or aspect missing on either side counts as 0.5. Missing attributes drop
  // their term instead, and the rest is divided by 0.75. With attributes on both sides nothing is
  // divided: 0.18 + 0.175 + 0.05 + 0.125 = 0.53.
  const std::vector<Case> cases = {
      {"nothing but histograms", feat({1, 0}), feat({0.6f, 0.8f}), (0.3 * 0.6 + 0.35 * 0.5 + 0.1 * 0.5) / 0.75},
      {"attributes on one side only", feat({1, 0}, {1, 0}), feat({0.6f, 0.8f}), (0.18 + 0.175 + 0.05) / 0.75},
      {"attributes on both", feat({1, 0}, {1, 0}), feat({0.6f, 0.8f}, {0.5f, std::sqrt(0.75f)}),
       0.18 + 0.175 + 0.05 + 0.25 * 0.5},
      {"aspects", feat({1, 0}, {}, {}, 1.0), feat({1, 0}, {}, {}, 2.0), (0.3 + 0.175 + 0.1 * 0.5) / 0.75},
      {"same print", feat({1, 0}, {}, print, 1.5), feat({1, 0}, {}, print, 1.5), 1.0},
      {"opposite print counts as 0", feat({1, 0}, {}, print, 1.5), feat({1, 0}, {}, negative, 1.5),
       (0.3 + 0 + 0.1) / 0.75},
      {"print on one side only", feat({1, 0}, {}, print), feat({1, 0}), (0.3 + 0.175 + 0.05) / 0.75},
  };
  for (const Case& k : cases) EXPECT_NEAR(vehicleSim(k.a, k.b), k.want, 1e-6) << k.name;
}

// ---- Animals ----

// An animal whose blend with animalSeen's default is 0.6: histogram cosine 0.5, no prints, equal aspects,
// sizes 0.3 and 0.4.
exemplar animalSeen(std::string camera = "yard", int hour = 10, std::vector<float> look = {}) {
  // Camera and hour are parameters because they carry the bonuses. The look is empty by default,
  // which leaves the blend of the other features to stand alone.
  exemplar e;
  e.Camera = std::move(camera);
  e.Hour = hour;
  e.Feat.Hist = {0.5f, std::sqrt(0.75f)};
  e.Feat.Aspect = 1.2;
  e.Feat.Size = 0.3;
  e.Feat.Reid = std::move(look);
  return e;
}

// The default camera and hour differ from those of animalSeen, and 15 is five hours from 10, so no
// bonus applies unless a case asks for one.
exemplar animalAsked(std::string camera = "porch", int hour = 15, std::vector<float> look = {}) {
  exemplar q;
  q.Camera = std::move(camera);
  q.Hour = hour;
  q.Feat.Hist = {1, 0};
  q.Feat.Aspect = 1.2;
  q.Feat.Size = 0.4;
  q.Feat.Reid = std::move(look);
  return q;
}

TEST(MatchAnimal, SimilarityLookBonusesAndNoClamp) {
  // These have no features at all, so their score is the 0.275 of missing values plus bonuses.
  // Hours 23 and 1 are two apart only when counted round midnight, and two empty camera names
  // count as the same camera.
  exemplar bare, bare2;
  bare.Hour = 23;
  bare2.Hour = 1;
  exemplar far = bare2;
  far.Camera = "gate";
  exemplar twelve = far;
  twelve.Hour = 11;
  // This one is compared with itself, so each feature agrees fully and both bonuses apply: 1 +
  // 0.03 + 0.02 = 1.05. A clamp to 1 would make the case fail.
  exemplar agrees = animalAsked("yard", 10, {1, 0});
  agrees.Feat.Shape.resize(512);
  for (std::size_t i = 0; i < agrees.Feat.Shape.size(); ++i) agrees.Feat.Shape[i] = static_cast<float>(i % 7) - 3;
  struct Case {
    std::string name;
    exemplar a, b;
    bool comparable;
    double sim;
  };
  // A look of 0.4 gives 0.7 × 0.6 + 0.3 × 0.4 = 0.54. The same mix with 0.9 would reach 0.69, but
  // a lift is held to 0.03, hence 0.63. At 0.30 the pair is not comparable and the look itself
  // comes back as the similarity. The same camera adds 0.03; hours add 0.02 up to two apart and
  // nothing at three.
  const std::vector<Case> cases = {
      {"blend alone", animalAsked(), animalSeen(), true, 0.6},
      {"look 0.9 lifts by at most 0.03", animalAsked("porch", 15, {1, 0}), animalSeen("yard", 10, cosTo(0.9)), true,
       0.63},
      {"look 0.4 pulls down", animalAsked("porch", 15, {1, 0}), animalSeen("yard", 10, cosTo(0.4)), true, 0.54},
      {"look 0.30 is not comparable", animalAsked("porch", 15, {1, 0}), animalSeen("yard", 10, cosTo(0.30)), false,
       0.30},
      {"look on one side only", animalAsked("porch", 15, {1, 0}), animalSeen(), true, 0.6},
      {"same camera", animalAsked("yard"), animalSeen("yard"), true, 0.63},
      {"hours 10 and 13", animalAsked("porch", 10), animalSeen("yard", 13), true, 0.6},
      {"hours 10 and 12", animalAsked("porch", 10), animalSeen("yard", 12), true, 0.62},
      {"all missing, no camera, round midnight", bare, bare2, true, 0.275 + 0.03 + 0.02},
      {"all missing, other camera", bare, far, true, 0.275 + 0.02},
      {"all missing, 12 hours apart", bare, twelve, true, 0.275},
      {"everything agrees", agrees, agrees, true, 1.05},
  };
  for (const Case& k : cases) {
    auto [comparable, sim] = animalSim(k.a, k.b);
    EXPECT_EQ(comparable, k.comparable) << k.name;
    EXPECT_NEAR(sim, k.sim, 1e-6) << k.name;
  }
}

TEST(MatchAnimal, FlocksByNameAndLooksOtherwise) {
  // Differs from animalSeen only in its group name, so the cases show that the name alone decides.
  auto flock = [](std::string name) {
    exemplar e = animalSeen();
    e.Group = std::move(name);
    return e;
  };
  exemplar birds = animalAsked();
  birds.Group = "Garden birds";
  struct Case {
    std::string name;
    exemplar q;
    std::vector<exemplar> ex;
    std::string how;
    bool ok;
    double score;
  };
  // For an observed flock one exemplar of the same name is enough, and without one the answer is a
  // firm no. The other way round, a single flock among the exemplars shuts out a single animal,
  // although the first exemplar could be compared. Exemplars that are not comparable are left out
  // before the two best are blended, so 0.63 is not pulled down by the other.
  const std::vector<Case> cases = {
      {"the same flock", birds, {animalSeen(), flock("Garden birds")}, "group", true, 1},
      {"another flock", birds, {flock("Pigeons")}, "group", false, 0},
      {"a flock against single animals", birds, {animalSeen()}, "group", false, 0},
      {"a single animal against a flock", animalAsked(), {animalSeen(), flock("Garden birds")}, "", false, 0},
      {"single animals", animalAsked(), {animalSeen(), animalSeen("porch")}, "look", true, 0.7 * 0.63 + 0.3 * 0.6},
      {"only comparable looks count", animalAsked("porch", 15, {1, 0}),
       {animalSeen("yard", 10, cosTo(0.2)), animalSeen("yard", 10, cosTo(0.9))}, "look", true, 0.63},
      {"nothing comparable", animalAsked("porch", 15, {1, 0}), {animalSeen("yard", 10, cosTo(0.2))}, "", false, 0},
  };
  const matchParams p;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const scoreResult r = scoreAgainst(p, "animal", k.ex, k.q);
    EXPECT_EQ(r.How, k.how);
    EXPECT_EQ(r.Ok, k.ok);
    EXPECT_NEAR(r.Score, k.score, 1e-6);
  }

  // In the ranking a flock is sure at 1 and never a maybe; the look goes by the pet thresholds.
  const std::map<int64_t, idEntry> ids{{1, entryOf("animal", "bird", {flock("Garden birds")})},
                                       {2, entryOf("animal", "bird", {animalSeen("porch", 15)})}};
  // The same two identities are asked twice. The flock finds only identity 1 and the single animal
  // only identity 2, so neither sort turns up in the other's list.
  const auto flocks = bestCandidates(p, "animal", "bird", ids, {}, birds);
  ASSERT_EQ(idsOf(flocks), std::vector<int64_t>{1});
  EXPECT_TRUE(flocks[0].Sure);
  EXPECT_FALSE(flocks[0].Maybe);
  const auto singles = bestCandidates(p, "animal", "bird", ids, {}, animalAsked());
  ASSERT_EQ(idsOf(singles), std::vector<int64_t>{2});
  EXPECT_NEAR(singles[0].Score, 0.65, 1e-6);  // blend 0.6, same camera, same hour
  EXPECT_FALSE(singles[0].Sure);
  EXPECT_TRUE(singles[0].Maybe);
}

// ---- The ranking ----

TEST(MatchRanking, KindsSubKindsLeftOutAndOrder) {
  // Without a face the look decides alone, and since the exemplar's day is not the observation's,
  // the score is exactly the value given.
  auto seen = [](double look) { return personSeen(std::nullopt, look); };
  std::map<int64_t, idEntry> ids;
  ids[1] = entryOf("person", "", {seen(0.5)});
  ids[2] = entryOf("person", "", {seen(0.7)});
  ids[3] = entryOf("person", "", {seen(0.5)});
  ids[4] = entryOf("person", "", {});                     // no exemplars: never a candidate
  ids[5] = entryOf("person", "", {seen(0.9)});            // left out
  ids[6] = entryOf("Person", "", {seen(0.9)});            // kinds compare exactly
  ids[7] = entryOf("vehicle", "", {seen(0.9)});
  // Its look of 0.9 would put it first, so its absence shows that the veto removes an identity and
  // does not just lower it.
  ids[8] = entryOf("person", "", {personSeen(-0.2, 0.9)});  // vetoed by the face
  const matchParams p;
  const auto people = bestCandidates(p, "person", "", ids, {5}, personAsked());
  EXPECT_EQ(idsOf(people), (std::vector<int64_t>{2, 1, 3})) << "equal scores lowest id first";

  // Animals of a sub-kind meet those of the same sub-kind in any case, and those without one.
  std::map<int64_t, idEntry> pets;
  // Ids follow the position in this list, starting at 1. The exemplars are all alike, so scores
  // tie and the results come in id order.
  const std::vector<std::string> subs = {"Dog", "dog", "Cat", "", "DOG", "Doge"};
  for (std::size_t i = 0; i < subs.size(); ++i) pets[static_cast<int64_t>(i + 1)] = entryOf("animal", subs[i], {animalSeen()});
  EXPECT_EQ(idsOf(bestCandidates(p, "animal", "Dog", pets, {}, animalAsked())), (std::vector<int64_t>{1, 2, 4, 5}));
  // An observation without a sub-kind is not filtered by it, so it meets every pet, whatever
  // theirs is.
  EXPECT_EQ(idsOf(bestCandidates(p, "animal", "", pets, {}, animalAsked())), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(idsOf(bestCandidates(p, "animal", "cat", pets, {2}, animalAsked())), (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(bestCandidates(p, "bird", "", pets, {}, animalAsked()).empty()) << "no scoring for unknown kinds";
}

// A look of 0.50 is only a maybe under the default thresholds. With the sure line at 0.45 the same
// score must come out sure.
TEST(MatchRanking, LearnedThresholdsDecide) {
  matchParams p;
  p.ReidSure = 0.45;
  p.FaceVeto = 0.1;  // a face pair of different lengths counts as cosine 0, and 0 is now vetoed
  exemplar other = personSeen(std::nullopt, 0.5);
  other.Feat.Face = {1, 0, 0};
  const std::map<int64_t, idEntry> ids{{1, entryOf("person", "", {personSeen(std::nullopt, 0.5)})},
                                       {2, entryOf("person", "", {other})}};
  const auto list = bestCandidates(p, "person", "", ids, {}, personAsked());
  ASSERT_EQ(idsOf(list), std::vector<int64_t>{1});
  EXPECT_TRUE(list[0].Sure);
  // Identity 2 has the same look as identity 1, so this confirms that the face dropped it and not
  // some other rule.
  EXPECT_EQ(scoreAgainst(p, "person", ids.at(2).ex, personAsked()).How, "face");
}

// ---- The store keeps its exemplars packed ----

TEST(MatchStore, LoadAndRecountPackTheExemplars) {
  const std::string dir = makeTempDir("wv-match-");
  auto db = std::move(*OpenDB(dir));
  // Each call builds a new People on the same open database, so the second one can know only what
  // the first has stored.
  auto open = [&] {
    return std::make_unique<People>(PeopleServices{.db = db.get(), .media = [dir] { return Root(dir + "/media"); }});
  };
  auto people = open();
  people->load();
  int64_t id = 0;
  {
    // The methods ending in Locked are called with this lock held. The inner block releases it
    // before check takes the lock again for itself.
    auto l = people->lock();
    id = *people->newIdentityLocked("person", "", "", "", 1'780'000'000'000);
    // The same two cosines as in the two-faces case above, so the expected score is again 0.42.
    // With vectors three times as long, a product without normalising would give 1.26.
    for (double c : {0.45, 0.35}) {
      Sighting s{.Identity = id, .Kind = "person", .Camera = "front", .TS = 1'780'000'000'000, .Quality = c};
      s.feat.Face = cosTo(c);
      s.feat.Face[0] *= 3;  // stored as measured: not of unit length
      s.feat.Face[1] *= 3;
      ASSERT_TRUE(people->insertSightingLocked(s, ObsIn{}));
    }
    // Has to follow the inserts: it brings the identity's entry in memory up to date, and the
    // first check reads that entry without another load.
    people->afterChangeLocked(id);
  }
  // Keeps the lock for its whole length, because e refers to an entry inside the shared map and
  // the ranking reads the same map.
  auto check = [&](People& p, const char* how) {
    SCOPED_TRACE(how);
    auto l = p.lock();
    const idEntry& e = p.idsLocked().at(id);
    ASSERT_EQ(e.face.len.size(), 2u);
    EXPECT_EQ(e.face.packed, (std::vector<uint8_t>{1, 1}));
    // Neither sighting has a look, yet each still has a slot of length 0, so both packed lists
    // have one place per exemplar and the positions match.
    EXPECT_EQ(e.reid.len, (std::vector<uint32_t>{0, 0}));
    const auto list = bestCandidates(matchParams{}, "person", "", p.idsLocked(), {}, personAsked());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].How, "face");
    EXPECT_NEAR(list[0].Score, 0.42, 1e-6);
  };
  check(*people, "recount");
  // Opened while the first is still alive, this one runs load over stored sightings, so packing is
  // checked on that path as well as after a change.
  auto again = open();
  again->load();
  check(*again, "load");
  // Both People hold a bare pointer to the database and must go before it, and the database is
  // closed before its directory is deleted.
  people.reset();
  again.reset();
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wv
