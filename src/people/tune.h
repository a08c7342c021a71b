// Learning the sure and maybe levels of matching from labelled pairs: the owner's verdicts (and the AI's)
// on two identities, each with the similarities of the two sides at that moment. Each signal's levels
// move only within fixed bounds around its defaults, and only once enough weight backs the move.
// Everything here is pure: no lock, no database.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "people/feat.h"
#include "people/people.h"

namespace wv {

// The sources that are the owner's own verdicts (compared without regard to letter case); "ai" is the
// AI's, and anything else (pairs derived from the data) counts as automatic.
inline constexpr std::array<std::string_view, 6> ownerSources = {"merge", "split", "yes", "no", "undo", "history"};
bool isOwnerSource(std::string_view source);

// One labelled pair as tuning sees it: the label, who gave it, its weight and the per-signal
// similarities of its two sides (a signal not compared is empty or -1).
struct labelled {
  std::string Label;  // "same" or "different"
  std::string Source;
  double W = 1;
  pairSignals S;
};

// One similarity and the weight of the verdict it came with.
struct wScore {
  double S = 0;
  double W = 0;
};

// The weighted q-quantile of xs (q from 0 to 1): the smallest similarity at which the running weight,
// in ascending order, reaches q of the total. NaN for an empty list.
double wQuantile(std::vector<wScore> xs, double q);

// v held within lo and hi; a high bound below the low bound counts as the low bound.
double clampF(double v, double lo, double hi);

// The learned levels of one signal ("face", "look", "car" or "pet") from the similarities of pairs
// said to be the same and of pairs said to be different, starting from the default levels.
TunedSignal tuneSignal(std::string_view name, const std::vector<wScore>& same, const std::vector<wScore>& diff,
                       double defSure, double defMaybe);

// The learned levels of all four signals, with the levels of p as the defaults, and the counts of the
// pairs by who gave them. Off is false and At is 0.
TunedParams tuneAll(const std::vector<labelled>& pairs, const matchParams& p);

// The changes between two sets of levels in plain words, one line per changed level (in whole
// percent), faces first.
std::vector<std::string> levelChanges(const matchParams& before, const matchParams& after);

}  // namespace wv
