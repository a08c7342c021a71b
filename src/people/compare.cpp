// Comparing two groups of exemplars signal by signal, for the labelled pairs the owner's answers record
// and for ranking possible duplicates.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "people/match.h"
#include "people/people.h"
#include "recognition/measure.h"

namespace wv {

namespace {

// Only this many exemplars of the first group are scored, which bounds a comparison's cost by the
// length of the second group.
constexpr std::size_t kCompareFirst = 6;

// Raises v to the top-two blend of sims when sims is not empty.
void raiseTo(std::optional<double>& v, std::vector<double>& sims) {
  if (sims.empty()) return;
  const double t = top2Of(sims);
  if (!v || t > *v) v = t;
}

// The look of two animals without a group: histogram, shape, aspect and size, a little more for the same
// camera and for hours at most 2 apart round the clock (a pet keeps its habits).
double petSim(const exemplar& x, const exemplar& y) {
  const subjectFeat& a = x.Feat;
  const subjectFeat& b = y.Feat;
  double s = 0.45 * cosSim(a.Hist, b.Hist) + 0.30 * shapeOr(a, b) + 0.15 * ratioSim(a.Aspect, b.Aspect) +
             0.10 * ratioSim(a.Size, b.Size);
  if (x.Camera == y.Camera) s += 0.03;
  const int d = std::abs(x.Hour - y.Hour) % 24;
  if (std::min(d, 24 - d) <= 2) s += 0.02;
  return s;
}

// Half away from zero to 4 decimals.
double round4(double v) { return std::round(v * 1e4) / 1e4; }

void round4(std::optional<double>& v) {
  if (v && *v != -1) *v = round4(*v);
}

}  // namespace

pairSignals compareGroups(const matchParams& p, std::string_view kind, std::span<const exemplar> a,
                          std::span<const exemplar> b, const idEntry* bPacks, const idEntry* aPacks) {
  pairSignals r;
  if (a.empty() || b.empty()) return r;
  const bool bHasPlate = std::any_of(b.begin(), b.end(), [](const exemplar& y) { return !y.Plate.empty(); });
  std::vector<double> face, look, car, pet, scratch;
  groupCosines cos;  // a person's cosines with b, computed once for the score and the signals
  const bool person = kind == "person";
  for (std::size_t i = 0; i < std::min(a.size(), kCompareFirst); ++i) {
    const exemplar& x = a[i];
    if (person) cosinesOf(x, b, bPacks, cos, aPacks, i);
    const scoreResult s = person ? scorePersonFrom(p, b, x, cos, scratch) : scoreAgainst(p, kind, b, x);
    if (s.Ok && (!r.OK || s.Score > r.Score)) {
      r.Score = s.Score;
      r.How = std::string(s.How);
    }
    r.OK = r.OK || s.Ok;

    if (person) {
      face.clear(), look.clear();
      for (std::size_t j = 0; j < b.size(); ++j) {
        if (cos.hasFace[j]) face.push_back(cos.face[j]);
        if (cos.hasReid[j]) {
          double c = cos.reid[j];
          // The same clothes on the same day say more than on different days.
          if (!x.Day.empty() && x.Day == b[j].Day) c += p.SameDay;
          look.push_back(c);
        }
      }
      raiseTo(r.Face, face);
      raiseTo(r.Look, look);
    } else if (kind == "vehicle") {
      if (!x.Plate.empty() && bHasPlate) continue;  // plates are judged by the match score
      car.clear();
      for (const exemplar& y : b)
        if (colourGate(x.Colour, y.Colour)) car.push_back(vehicleSim(x.Feat, y.Feat));
      raiseTo(r.Car, car);
    } else if (kind == "animal") {
      if (!x.Group.empty()) continue;  // a flock is judged by its name alone
      pet.clear();
      for (const exemplar& y : b)
        if (y.Group.empty()) pet.push_back(petSim(x, y));
      raiseTo(r.Pet, pet);
    }
  }
  round4(r.Face), round4(r.Look), round4(r.Car), round4(r.Pet);
  r.Score = round4(r.Score);
  return r;
}

pairSignals People::compareGroups(const std::string& kind, const std::vector<exemplar>& a,
                                  const std::vector<exemplar>& b, const matchParams& p) {
  return wv::compareGroups(p, kind, a, b);
}

exemplar People::exemplarOf(const Sighting& s) {
  exemplar e = exemplarWith(s, loadFeat(s.ID));
  e.PlateC = 0;  // a labelled pair judges plates at the usual confidence
  return e;
}

}  // namespace wv
