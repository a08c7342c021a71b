// Learning the levels of matching: the weighted quantile, clamping, each mode of one signal with its
// bounds and tie rule, all four signals with the counts of who gave the pairs, and the level changes in
// plain words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "people/feat.h"
#include "people/tune.h"

namespace wv::tunetest {
namespace {

std::vector<wScore> ones(std::vector<double> sims, double w = 1) {
  std::vector<wScore> r;
  for (double s : sims) r.push_back({.S = s, .W = w});
  return r;
}

labelled facePair(std::string label, std::string source, double w, std::optional<double> face) {
  labelled l;
  l.Label = std::move(label);
  l.Source = std::move(source);
  l.W = w;
  l.S.Face = face;
  return l;
}

TEST(TuneTest, WeightedQuantileAndClamp) {
  EXPECT_TRUE(std::isnan(wQuantile({}, 0.5)));
  // Unsorted input; the running weight reaches the target at the first element that gets there.
  const std::vector<wScore> xs = {{.S = 0.9, .W = 1}, {.S = 0.1, .W = 3}, {.S = 0.5, .W = 1}};
  EXPECT_DOUBLE_EQ(wQuantile(xs, 0), 0.1);
  EXPECT_DOUBLE_EQ(wQuantile(xs, 0.6), 0.1);  // 3 of 5 reached exactly, within the tolerance
  EXPECT_DOUBLE_EQ(wQuantile(xs, 0.61), 0.5);
  EXPECT_DOUBLE_EQ(wQuantile(xs, 1), 0.9);
  // All weights 0: the target is reached at once.
  EXPECT_DOUBLE_EQ(wQuantile({{.S = 0.7, .W = 0}, {.S = 0.2, .W = 0}}, 0.98), 0.2);

  EXPECT_DOUBLE_EQ(clampF(0.5, 0.4, 0.6), 0.5);
  EXPECT_DOUBLE_EQ(clampF(0.1, 0.4, 0.6), 0.4);
  EXPECT_DOUBLE_EQ(clampF(0.9, 0.4, 0.6), 0.6);
  EXPECT_DOUBLE_EQ(clampF(0.1, 0.4, 0.3), 0.4);  // the high bound below the low one is raised to it
  EXPECT_DOUBLE_EQ(clampF(0.9, 0.4, 0.3), 0.4);
}

TEST(TuneTest, ModesOfOneSignal) {
  struct tcase {
    const char* what;
    std::string name;
    std::vector<wScore> same, diff;
    double defSure, defMaybe;
    std::string mode;
    double sure, maybe, sameW, diffW;
  };
  const std::vector<tcase> cases = {
      {"too little on both sides", "face", ones({0.9, 0.9, 0.9, 0.9}), ones({0.1, 0.1}), 0.40, 0.30, "default", 0.40,
       0.30, 4, 2},
      {"worked case: both, the highest zero-cost candidate", "face", ones({0.50, 0.55, 0.60, 0.65, 0.70}),
       ones({0.20, 0.25, 0.30, 0.35, 0.38}), 0.40, 0.30, "both", 0.50, 0.30, 5, 5},
      {"worked case: lower", "face", ones({0.28, 0.33, 0.45, 0.50, 0.60}), {}, 0.40, 0.30, "lower", 0.40, 0.27, 5, 0},
      {"worked case: raise", "face", {}, ones({0.20, 0.25, 0.30, 0.35, 0.44}), 0.40, 0.30, "raise", 0.46, 0.30, 0, 5},
      {"raise never drops sure below the default", "look", {}, ones({0.1, 0.1, 0.1, 0.1, 0.1}), 0.52, 0.42, "raise",
       0.52, 0.42, 0, 5},
      {"raise stops at the high bound (car 0.97)", "car", {}, ones({0.99, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99,
                                                                    0.99, 0.99}, 0.5),
       0.88, 0.80, "raise", 0.97, 0.80, 0, 5},
      {"lower never lifts maybe above its default", "pet", ones({0.9, 0.9, 0.9, 0.9, 0.9}), {}, 0.75, 0.62, "lower",
       0.75, 0.62, 5, 0},
      {"lower stops at the maybe floor", "face", ones({0.05, 0.05, 0.05, 0.05, 0.05}), {}, 0.40, 0.30, "lower", 0.40,
       0.24, 5, 0},
      {"both: sure held to the low bound", "face", ones({0.0, 0.1, 0.1, 0.1, 0.1}), ones({0.0, 0.0, 0.0, 0.0, 0.0}),
       0.40, 0.30, "both", 0.32, 0.24, 5, 5},
      {"maybe kept 0.03 below sure", "face", {}, {}, 0.33, 0.32, "default", 0.33, 0.30, 0, 0},
      {"weights are rounded to 4 decimals", "face", ones({0.5}, 0.123456), {}, 0.40, 0.30, "default", 0.40, 0.30,
       0.1235, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const TunedSignal t = tuneSignal(c.name, c.same, c.diff, c.defSure, c.defMaybe);
    EXPECT_EQ(t.Mode, c.mode);
    EXPECT_DOUBLE_EQ(t.Sure, c.sure);
    EXPECT_DOUBLE_EQ(t.Maybe, c.maybe);
    EXPECT_DOUBLE_EQ(t.Same, c.sameW);
    EXPECT_DOUBLE_EQ(t.Diff, c.diffW);
    EXPECT_DOUBLE_EQ(t.DefSure, c.defSure);
    EXPECT_DOUBLE_EQ(t.DefMaybe, c.defMaybe);
  }
}

// In mode "both", a different verdict of weight 0.5 or more keeps sure just above its similarity, but
// never lifts it above the default by this rule alone.
TEST(TuneTest, HeavyDifferentSimilarityHoldsSure) {
  // The same side sits low, so the split alone puts sure at its floor (0.32).
  const std::vector<wScore> same = ones({0.05, 0.06, 0.07, 0.08, 0.09});
  struct tcase {
    double heavy, w, sure;
  };
  for (const tcase& c : std::vector<tcase>{{0.45, 0.5, 0.40}, {0.35, 0.5, 0.37}, {0.35, 0.49, 0.32}}) {
    SCOPED_TRACE(c.heavy);
    std::vector<wScore> diff = ones({0.01, 0.01, 0.01, 0.01, 0.01});
    diff.push_back({.S = c.heavy, .W = c.w});
    const TunedSignal t = tuneSignal("face", same, diff, 0.40, 0.30);
    ASSERT_EQ(t.Mode, "both");
    EXPECT_DOUBLE_EQ(t.Sure, c.sure);
    EXPECT_DOUBLE_EQ(t.Maybe, 0.24);
  }
}

// The split search prices candidates from sorted sides; it must pick what the plain definition picks:
// the lowest cost over the candidates in order, a later equal cost winning only when higher. Values are
// rounded to 2 decimals so that ties and repeated values are common.
TEST(TuneTest, BothModeSplitMatchesPlainScan) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<wScore> same, diff;
    for (int i = 0; i < 60; ++i) {
      same.push_back({.S = std::round((0.30 + 0.25 * u(rng)) * 100) / 100, .W = 0.1 + 0.3 * u(rng)});
      diff.push_back({.S = std::round((0.22 + 0.25 * u(rng)) * 100) / 100, .W = 0.1 + 0.3 * u(rng)});
    }
    std::vector<double> all;
    for (const wScore& x : same) all.push_back(x.S);
    for (const wScore& x : diff) all.push_back(x.S);
    std::sort(all.begin(), all.end());
    std::vector<double> cands;
    for (std::size_t i = 0; i < all.size(); ++i) {
      cands.push_back(all[i]);
      if (i + 1 < all.size()) cands.push_back((all[i] + all[i + 1]) / 2);
      cands.push_back(all[i] + 0.0001);
    }
    double best = cands[0], bestCost = 1e300;
    for (double t : cands) {
      double cost = 0;
      for (const wScore& x : same) cost += x.S < t ? x.W : 0;
      for (const wScore& x : diff) cost += x.S >= t ? 3 * x.W : 0;
      if (cost < bestCost - 1e-9 || (std::abs(cost - bestCost) <= 1e-9 && t > best)) best = t, bestCost = cost;
    }
    const TunedSignal t = tuneSignal("face", same, diff, 0.40, 0.30);
    ASSERT_EQ(t.Mode, "both");
    // Every different weight is below 0.5, so only the split decides sure.
    EXPECT_DOUBLE_EQ(t.Sure, std::round(clampF(best + 0.02, 0.32, 0.50) * 1e4) / 1e4);
  }
}

// Counting by source, splitting by label, skipping signals that were not compared, and the worked rule
// that four merges are not enough but five are.
TEST(TuneTest, TuneAllSidesAndCounts) {
  const matchParams defaults;
  std::vector<labelled> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(facePair("same", "merge", 1, 0.28 + 0.05 * i));
  TunedParams t = tuneAll(pairs, defaults);
  EXPECT_EQ(t.Signals["face"].Mode, "default");
  EXPECT_DOUBLE_EQ(t.Signals["face"].Same, 4);

  pairs.push_back(facePair("same", "Merge", 1, 0.60));  // letter case of an owner source does not matter
  pairs.push_back(facePair("same", "yes", 1, -1));       // face not compared: adds nothing
  pairs.push_back(facePair("same", "yes", 1, std::nullopt));
  pairs.push_back(facePair("different", "ai", 0.45, 0.2));
  pairs.push_back(facePair("different", "AI", 0.45, 0.2));  // not the AI: counted as derived
  pairs.push_back(facePair("different", "together", 0.5, 0.1));
  pairs.push_back(facePair("different", "no", 1, std::nullopt));
  labelled lookOnly = facePair("other", "split", 2, std::nullopt);
  lookOnly.S.Look = 0.7;  // any label but "different" is on the same side
  pairs.push_back(lookOnly);

  t = tuneAll(pairs, defaults);
  EXPECT_FALSE(t.Off);
  EXPECT_EQ(t.At, 0);
  EXPECT_EQ(t.Signals["face"].Mode, "lower");
  EXPECT_DOUBLE_EQ(t.Signals["face"].Same, 5);
  EXPECT_DOUBLE_EQ(t.Signals["face"].Diff, 1.4);
  EXPECT_DOUBLE_EQ(t.Signals["face"].Maybe, 0.27);
  EXPECT_DOUBLE_EQ(t.Signals["look"].Same, 2);
  EXPECT_EQ(t.Signals["look"].Mode, "default");
  EXPECT_EQ(t.Signals.size(), 4u);
  EXPECT_DOUBLE_EQ(t.Signals["car"].DefSure, 0.88);
  EXPECT_DOUBLE_EQ(t.Signals["pet"].DefMaybe, 0.62);
  EXPECT_EQ(t.Owner, 9);  // 4 merges, "Merge", 2 "yes", "no", "split"
  EXPECT_EQ(t.Merges, 7);
  EXPECT_EQ(t.NotThem, 2);
  EXPECT_EQ(t.AI, 1);
  EXPECT_EQ(t.Auto, 2);

  // Ten AI "different" answers at weight 0.5 on one signal move it into "raise", held to its high bound.
  std::vector<labelled> ai;
  for (int i = 0; i < 10; ++i) {
    labelled l = facePair("different", "ai", 0.5, std::nullopt);
    l.S.Pet = 0.99;
    ai.push_back(l);
  }
  t = tuneAll(ai, defaults);
  EXPECT_EQ(t.Signals["pet"].Mode, "raise");
  EXPECT_DOUBLE_EQ(t.Signals["pet"].Sure, 0.85);
  EXPECT_EQ(t.Signals["face"].Mode, "default");

  // Applying the result moves only what was learned.
  const matchParams applied = applyTuned(defaults, t);
  EXPECT_DOUBLE_EQ(applied.PetSure, 0.85);
  EXPECT_DOUBLE_EQ(applied.FaceSure, 0.40);
}

TEST(TuneTest, LevelChangesTexts) {
  const matchParams before;
  matchParams after = before;
  EXPECT_TRUE(levelChanges(before, after).empty());
  after.FaceSure = 0.4049;  // still 40 %
  EXPECT_TRUE(levelChanges(before, after).empty());
  after.FaceSure = 0.4349;
  after.FaceMaybe = 0.2751;
  after.PetMaybe = 0.55;
  after.ReidSure = 0.46;
  EXPECT_EQ(levelChanges(before, after), (std::vector<std::string>{
                                             "Faces: joins two on its own from 43% alike (was 40%)",
                                             "Faces: asks you \u201cIs this \u2026?\u201d from 28% alike (was 30%)",
                                             "People by their look: joins two on its own from 46% alike (was 52%)",
                                             "Animals: asks you \u201cIs this \u2026?\u201d from 55% alike (was 62%)",
                                         }));
}

}  // namespace
}  // namespace wv::tunetest
