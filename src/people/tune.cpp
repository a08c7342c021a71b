// Learning the levels of matching from labelled pairs.
#include "people/tune.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace wv {

namespace {

// Below this much weight on a side, a signal has too little evidence to move its levels that way.
constexpr double kEnoughWeight = 5.0;
// A different verdict costs three same verdicts: joining two people wrongly is worse than asking.
constexpr double kDiffCost = 3.0;
// Costs this close count as equal.
constexpr double kCostTie = 1e-9;

// Half away from zero to 4 decimals.
double tuneRound4(double v) { return std::round(v * 1e4) / 1e4; }

double totalWeight(const std::vector<wScore>& xs) {
  double t = 0;
  for (const wScore& x : xs) t += x.W;
  return t;
}

// The similarities of one side, ascending, with the running weight up to each.
struct sortedSide {
  std::vector<double> S;
  std::vector<double> Prefix;  // Prefix[i] = weight of S[0..i), so Prefix has one more element

  explicit sortedSide(std::vector<wScore> xs) {
    std::sort(xs.begin(), xs.end(), [](const wScore& a, const wScore& b) { return a.S < b.S; });
    S.reserve(xs.size());
    Prefix.reserve(xs.size() + 1);
    Prefix.push_back(0);
    for (const wScore& x : xs) {
      S.push_back(x.S);
      Prefix.push_back(Prefix.back() + x.W);
    }
  }
  // Weight of the similarities below t.
  double below(double t) const {
    const auto n = std::lower_bound(S.begin(), S.end(), t) - S.begin();
    return Prefix[static_cast<std::size_t>(n)];
  }
  double total() const { return Prefix.back(); }
};

// The level that best splits the two sides: a same verdict below it costs its weight, a different one at
// or above it three times its weight. Candidates are each similarity, the midpoint to the next one and a
// hair above it, in ascending order; among equal costs the highest wins, so that joining stays cautious.
// Each candidate is priced by binary search over the sorted sides, not by a scan of every value.
double bestSplit(const std::vector<wScore>& same, const std::vector<wScore>& diff) {
  const sortedSide s(same), d(diff);
  std::vector<double> all;
  all.reserve(same.size() + diff.size());
  for (const wScore& x : same) all.push_back(x.S);
  for (const wScore& x : diff) all.push_back(x.S);
  std::sort(all.begin(), all.end());

  double best = std::numeric_limits<double>::quiet_NaN();
  double bestCost = std::numeric_limits<double>::infinity();
  auto consider = [&](double t) {
    const double cost = s.below(t) + kDiffCost * (d.total() - d.below(t));
    if (std::isnan(best) || cost < bestCost - kCostTie || (std::abs(cost - bestCost) <= kCostTie && t > best)) {
      best = t;
      bestCost = cost;
    }
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    consider(all[i]);
    if (i + 1 < all.size()) consider((all[i] + all[i + 1]) / 2);
    consider(all[i] + 0.0001);
  }
  return best;
}

// A signal compared when its pair was labelled: present and not -1.
std::optional<double> compared(const std::optional<double>& v) {
  if (!v || *v == -1) return std::nullopt;
  return v;
}

}  // namespace

bool isOwnerSource(std::string_view source) {
  return std::any_of(ownerSources.begin(), ownerSources.end(),
                     [&](std::string_view o) { return equalFoldASCII(source, o); });
}

double wQuantile(std::vector<wScore> xs, double q) {
  if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(xs.begin(), xs.end(), [](const wScore& a, const wScore& b) { return a.S < b.S; });
  const double target = q * totalWeight(xs) - 1e-9;
  double run = 0;
  for (const wScore& x : xs) {
    run += x.W;
    if (run >= target) return x.S;
  }
  return xs.back().S;
}

double clampF(double v, double lo, double hi) {
  if (hi < lo) hi = lo;
  return std::min(std::max(v, lo), hi);
}

TunedSignal tuneSignal(std::string_view name, const std::vector<wScore>& same, const std::vector<wScore>& diff,
                       double defSure, double defMaybe) {
  // A name outside the table gets no floors and a ceiling of 1: levels still stay within 0.1 of the defaults.
  tuneLimit lim{.SureFloor = 0, .MaybeFloor = 0, .Ceil = 1};
  if (auto it = tuneLimits.find(name); it != tuneLimits.end()) lim = it->second;

  TunedSignal r;
  r.DefSure = defSure;
  r.DefMaybe = defMaybe;
  r.Same = tuneRound4(totalWeight(same));
  r.Diff = tuneRound4(totalWeight(diff));
  const double sureLow = std::max(lim.SureFloor, defSure - 0.1);
  const double sureHigh = std::min(lim.Ceil, defSure + 0.1);
  const double maybeLow = std::max(lim.MaybeFloor, defMaybe - 0.1);

  double sure = defSure, maybe = defMaybe;
  r.Mode = "default";
  const bool enoughSame = r.Same >= kEnoughWeight, enoughDiff = r.Diff >= kEnoughWeight;
  if (enoughSame && enoughDiff) {
    r.Mode = "both";
    sure = clampF(bestSplit(same, diff) + 0.02, sureLow, sureHigh);
    // A heavy verdict that two were different keeps sure above its similarity, up to the default.
    std::optional<double> m;
    for (const wScore& x : diff)
      if (x.W >= 0.5 && (!m || x.S > *m)) m = x.S;
    if (m) sure = std::max(sure, std::min(defSure, *m + 0.02));
    maybe = std::min(defMaybe, wQuantile(same, 0.05) - 0.01);
  } else if (enoughSame) {
    r.Mode = "lower";
    maybe = std::min(defMaybe, wQuantile(same, 0.05) - 0.01);
  } else if (enoughDiff) {
    r.Mode = "raise";
    sure = clampF(std::max(defSure, wQuantile(diff, 0.98) + 0.02), defSure, sureHigh);
  }
  maybe = clampF(maybe, maybeLow, sure - 0.03);
  r.Sure = tuneRound4(sure);
  r.Maybe = tuneRound4(maybe);
  return r;
}

TunedParams tuneAll(const std::vector<labelled>& pairs, const matchParams& p) {
  struct sides {
    std::vector<wScore> Same, Diff;
  };
  sides face, look, car, pet;
  TunedParams t;
  for (const labelled& l : pairs) {
    const bool different = l.Label == "different";
    auto add = [&](sides& s, const std::optional<double>& v) {
      if (auto c = compared(v)) (different ? s.Diff : s.Same).push_back({.S = *c, .W = l.W});
    };
    add(face, l.S.Face);
    add(look, l.S.Look);
    add(car, l.S.Car);
    add(pet, l.S.Pet);

    if (l.Source == "ai") {
      ++t.AI;
    } else if (isOwnerSource(l.Source)) {
      ++t.Owner;
      if (l.Label == "same")
        ++t.Merges;
      else
        ++t.NotThem;
    } else {
      ++t.Auto;
    }
  }
  t.Signals["face"] = tuneSignal("face", face.Same, face.Diff, p.FaceSure, p.FaceMaybe);
  t.Signals["look"] = tuneSignal("look", look.Same, look.Diff, p.ReidSure, p.ReidMaybe);
  t.Signals["car"] = tuneSignal("car", car.Same, car.Diff, p.CarSure, p.CarMaybe);
  t.Signals["pet"] = tuneSignal("pet", pet.Same, pet.Diff, p.PetSure, p.PetMaybe);
  return t;
}

std::vector<std::string> levelChanges(const matchParams& before, const matchParams& after) {
  struct signal {
    std::string_view Name;
    double matchParams::*Sure;
    double matchParams::*Maybe;
  };
  static constexpr std::array<signal, 4> kSignals = {{
      {"Faces", &matchParams::FaceSure, &matchParams::FaceMaybe},
      {"People by their look", &matchParams::ReidSure, &matchParams::ReidMaybe},
      {"Cars", &matchParams::CarSure, &matchParams::CarMaybe},
      {"Animals", &matchParams::PetSure, &matchParams::PetMaybe},
  }};
  auto pct = [](double v) { return std::lround(v * 100); };  // half away from zero
  std::vector<std::string> lines;
  for (const signal& s : kSignals) {
    const long oldSure = pct(before.*s.Sure), newSure = pct(after.*s.Sure);
    const long oldMaybe = pct(before.*s.Maybe), newMaybe = pct(after.*s.Maybe);
    if (newSure != oldSure)
      lines.push_back(fmt::format("{}: joins two on its own from {}% alike (was {}%)", s.Name, newSure, oldSure));
    if (newMaybe != oldMaybe)
      lines.push_back(
          fmt::format("{}: asks you \u201cIs this \u2026?\u201d from {}% alike (was {}%)", s.Name, newMaybe, oldMaybe));
  }
  return lines;
}

}  // namespace wv
