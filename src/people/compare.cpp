// Comparing two groups of exemplars signal by signal, for the labelled pairs the owner's answers record
// and for ranking possible duplicates.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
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

// Half away from zero to 4 decimals.
double round4(double v) { return std::round(v * 1e4) / 1e4; }

void round4(std::optional<double>& v) {
  if (v && *v != -1) *v = round4(*v);
}

// Whether a vehicle comparison can reach lookFloor: a plate of the first six that matches one of b gives
// a score of 1; otherwise the score is a top-two blend of look similarities, so at most the largest of
// them. plate receives each exemplar's plate result, worked out here once.
bool vehiclesReach(std::span<const exemplar> a, std::span<const exemplar> b, const lookCosines& c, double lookFloor,
                   std::span<std::optional<scoreResult>> plate) {
  // Far more than float rounding and the rounding to 4 decimals can move a score.
  constexpr double kMargin = 1e-3;
  bool reach = lookFloor == -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < plate.size(); ++i) {
    plate[i] = plateScore(b, a[i]);
    if (plate[i]) {
      reach = reach || plate[i]->Ok;
      continue;
    }
    for (std::size_t j = 0; j < b.size() && !reach; ++j)
      // The bound spares the shape prints of most pairs; a pair it cannot rule out is worked out.
      if (colourGate(a[i].Colour, b[j].Colour))
        reach = !(c.vehicleAtMost(i, j) < lookFloor - kMargin) && !(c.vehicle(i, j) < lookFloor - kMargin);
  }
  return reach;
}

}  // namespace

pairSignals compareGroupsOver(const matchParams& p, std::string_view kind, std::span<const exemplar> a,
                              std::span<const exemplar> b, const idEntry* bPacks, const idEntry* aPacks,
                              double lookFloor) {
  pairSignals r;
  if (a.empty() || b.empty()) return r;
  const std::size_t first = std::min(a.size(), kCompareFirst);
  std::vector<double> face, look, car, pet, scratch;
  groupCosines cos;  // a person's cosines with b, computed once for the score and the signals
  const bool person = kind == "person", vehicle = kind == "vehicle", animal = kind == "animal";
  const lookCosines looks(a, aPacks, b, bPacks);
  const bool bHasPlate = vehicle && std::any_of(b.begin(), b.end(), [](const exemplar& y) { return !y.Plate.empty(); });
  const bool bHasGroup = animal && std::any_of(b.begin(), b.end(), [](const exemplar& y) { return !y.Group.empty(); });
  std::optional<scoreResult> plates[kCompareFirst];
  if (vehicle && !vehiclesReach(a, b, looks, lookFloor, std::span(plates, first))) return r;

  for (std::size_t i = 0; i < first; ++i) {
    const exemplar& x = a[i];
    scoreResult s;
    if (person) {
      cosinesOf(x, b, bPacks, cos, aPacks, i);
      s = scorePersonFrom(p, b, x, cos, scratch);
    } else if (vehicle) {
      // The look of each pair is worked out once, for the score and the car signal alike.
      const bool carSkip = !x.Plate.empty() && bHasPlate;  // plates are judged by the match score
      car.clear();
      if (!plates[i] || !carSkip)
        for (std::size_t j = 0; j < b.size(); ++j)
          if (colourGate(x.Colour, b[j].Colour)) car.push_back(looks.vehicle(i, j));
      if (plates[i])
        s = *plates[i];
      else
        s = car.empty() ? scoreResult{"look", false, 0} : scoreResult{"look", true, top2Of(car)};
      if (!carSkip) raiseTo(r.Car, car);
    } else if (animal && x.Group.empty()) {
      // A single animal's score and pet signal share the blend of each pair; the pet signal leaves out the
      // body vectors, and a flock in b leaves the animal without a score (a flock never takes one).
      pet.clear(), look.clear();
      bool comparable = !bHasGroup;
      for (std::size_t j = 0; j < b.size(); ++j) {
        const exemplar& y = b[j];
        if (!y.Group.empty()) continue;
        const double blend = looks.animal(i, j);
        const bool sameCamera = x.Camera == y.Camera;
        pet.push_back(animalFrom(blend, false, 0, sameCamera, x.Hour, y.Hour).second);
        if (!comparable) continue;
        const bool reids = looks.reids(i, j);
        if (auto [ok, v] = animalFrom(blend, reids, reids ? looks.reid(i, j) : 0, sameCamera, x.Hour, y.Hour); ok)
          look.push_back(v);
      }
      if (comparable && !look.empty()) s = {"look", true, top2Of(look)};
      raiseTo(r.Pet, pet);
    } else {
      // Any other kind gives only a score; so does an animal of a flock, judged by its name alone.
      s = scoreAgainst(p, kind, b, x);
    }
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
    }
  }
  round4(r.Face), round4(r.Look), round4(r.Car), round4(r.Pet);
  r.Score = round4(r.Score);
  return r;
}

pairSignals compareGroups(const matchParams& p, std::string_view kind, std::span<const exemplar> a,
                          std::span<const exemplar> b, const idEntry* bPacks, const idEntry* aPacks) {
  return compareGroupsOver(p, kind, a, b, bPacks, aPacks, -std::numeric_limits<double>::infinity());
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
