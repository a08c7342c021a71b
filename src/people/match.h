// Matching: which known identity an observed person, vehicle or animal most likely is. The observation
// is scored against the cached exemplars of every identity of its kind, and each identity that could be
// it becomes a candidate with a score, the signal that decided (face, look, plate or group) and two
// verdicts: sure (join it) and maybe (ask the owner).
//
// Matching runs under the identity lock of People while an observation is stored, so it reads only the
// cache. The face and body embeddings of each identity are kept packed (packedVecs in people/store.h):
// unit-length rows side by side, so a cosine is a single vectorised dot product and no length is
// computed again per comparison. The results are those of cosSim on the stored vectors, up to float
// rounding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "people/feat.h"
#include "people/store.h"

namespace wv {

// One scored identity.
struct candidate {
  int64_t ID = 0;
  double Score = 0;
  std::string How;  // "face", "look", "plate" or "group"
  bool Sure = false;
  bool Maybe = false;
};

// How one identity scored: the signal that decided (may be empty), whether it is a candidate, and its
// score. A "face" or "plate" result that is not a candidate rules the identity out.
struct scoreResult {
  std::string_view How;
  bool Ok = false;
  double Score = 0;
};

// The ranked candidates among the cached identities of the observation's kind (animals also of a
// compatible sub-kind), leaving out the ids in leaveOut: best score first, equal scores lowest id first.
// The caller holds the identity lock.
std::vector<candidate> bestCandidates(const matchParams& p, std::string_view kind, std::string_view sub,
                                      const std::map<int64_t, idEntry>& ids, const std::set<int64_t>& leaveOut,
                                      const exemplar& q);

// The observation q scored against one identity's exemplars. An identity without exemplars, or of any
// kind but "person", "vehicle" and "animal", is no candidate.
scoreResult scoreAgainst(const matchParams& p, std::string_view kind, std::span<const exemplar> ex,
                         const exemplar& q);

// The face and body cosines of one exemplar with each exemplar of a group, as matching computes them.
// has* is 0 where either side lacks that vector.
struct groupCosines {
  std::vector<double> face, reid;
  std::vector<uint8_t> hasFace, hasReid;
};

// Fills out with q's cosines with each exemplar of ex: from the packed rows of packs (packExemplars of
// an entry holding ex) where given and fitting, else with cosSim on the stored vectors. qPacks, when
// given, packs the group q belongs to, q being its exemplar qi: its rows are used rather than q's
// vectors normalised again.
void cosinesOf(const exemplar& q, std::span<const exemplar> ex, const idEntry* packs, groupCosines& out,
               const idEntry* qPacks = nullptr, std::size_t qi = 0);

// scoreAgainst for a person whose cosines with ex (cosinesOf) are already known; sims is scratch.
scoreResult scorePersonFrom(const matchParams& p, std::span<const exemplar> ex, const exemplar& q,
                            const groupCosines& c, std::vector<double>& sims);

// 0.7 × the largest + 0.3 × the second largest; the one value alone; 0 for none. Sorts the list in
// place, largest first (a NaN, which only a broken vector gives, sorts last), and allocates nothing.
double top2(std::span<double> xs);
// The same value as top2, found without sorting: the list stays as it is.
double top2Of(std::span<const double> xs);

// The look of two vehicles: colour histogram, shape print, aspect ratio and, when both have them, the
// attribute scores.
double vehicleSim(const subjectFeat& a, const subjectFeat& b);

// Whether two vehicle colour words may be the same car: either empty, equal, or neighbours on the grey
// scale white, silver, grey, black. Light changes shift a car one step along that scale, never two.
bool colourGate(std::string_view a, std::string_view b);

// The similarity of two animal exemplars, and whether they can be compared at all: two looks that
// disagree (cosine under 0.35) cannot. Histogram, shape, aspect and size make the blend; an agreeing
// look raises it by at most 0.03; the same camera adds 0.03 and hours at most 2 apart (round the clock)
// 0.02. Not clamped: it may slightly exceed 1.
std::pair<bool, double> animalSim(const exemplar& a, const exemplar& b);

// Packs the face and body embeddings of the entry's exemplars for matching. Run whenever `ex` is
// rebuilt; an entry whose packing does not fit its exemplars is matched on the stored vectors instead.
void packExemplars(idEntry& e);

// Packs the look vectors of the entry's exemplars (histogram, attribute scores, shape print and its
// mirror image) for comparing its group with many others, as the duplicate search does. Too large to keep
// in the cache: only such a search packs them, into entries of its own.
void packLooks(idEntry& e);

// The plate part of scoreAgainst for a vehicle: the result when q's plate decides (the same plate, or
// only different ones), none when the look must decide.
std::optional<scoreResult> plateScore(std::span<const exemplar> ex, const exemplar& q);

// The blends of the look measures of two vehicles (vehicleSim) and two animals (animalSim) from their
// parts: the cosines of histograms and attribute scores (attr only when both have them), the shape
// comparison (shapeOr) and the ratio similarities.
double vehicleBlend(double hist, double shape, double aspect, bool attrs, double attr);
double animalBlend(double hist, double shape, double aspect, double size);
// animalSim from the blend: two looks that disagree (a body cosine `reid` under 0.35, when both have body
// vectors) cannot be compared; the same camera and hours at most 2 apart round the clock add a little.
std::pair<bool, double> animalFrom(double blend, bool reidBoth, double reid, bool sameCamera, int hourA, int hourB);

struct pairSignals;  // people/people.h

// compareGroups (people/people.h) for a caller that keeps only a comparison whose look score (a vehicle's
// or an animal's look, decided by neither plate nor group) reaches lookFloor: one sure to stay below it
// may stop early and come back with OK false. With a lookFloor of minus infinity it is compareGroups.
pairSignals compareGroupsOver(const matchParams& p, std::string_view kind, std::span<const exemplar> a,
                              std::span<const exemplar> b, const idEntry* bPacks, const idEntry* aPacks,
                              double lookFloor);

// The look measures of the exemplars of two groups compared pair by pair (exemplar i of a with exemplar j
// of b), from the rows packLooks (and packExemplars, for the body vectors) packed where both groups carry
// fitting ones, else from the stored vectors as vehicleSim and animalSim read them. Equal to those up to
// float rounding.
class lookCosines {
 public:
  lookCosines(std::span<const exemplar> a, const idEntry* aPacks, std::span<const exemplar> b, const idEntry* bPacks);
  double hist(std::size_t i, std::size_t j) const { return cos(hist_, &subjectFeat::Hist, i, j); }
  double attr(std::size_t i, std::size_t j) const { return cos(attr_, &subjectFeat::Attr, i, j); }
  double reid(std::size_t i, std::size_t j) const { return cos(reid_, &subjectFeat::Reid, i, j); }
  bool attrs(std::size_t i, std::size_t j) const { return has(&subjectFeat::Attr, i, j); }
  bool reids(std::size_t i, std::size_t j) const { return has(&subjectFeat::Reid, i, j); }
  // Whether both have a shape print: only then can shape() be other than 0.5.
  bool shapes(std::size_t i, std::size_t j) const { return has(&subjectFeat::Shape, i, j); }
  double shape(std::size_t i, std::size_t j) const;  // shapeOr

  double vehicle(std::size_t i, std::size_t j) const;  // vehicleSim
  // The most vehicle() can be, found without the shape prints.
  double vehicleAtMost(std::size_t i, std::size_t j) const;
  double animal(std::size_t i, std::size_t j) const;  // animalBlend

 private:
  using member = std::vector<float> subjectFeat::*;
  struct rowPair {
    const packedVecs* a = nullptr;  // null unless both sides' rows fit their groups
    const packedVecs* b = nullptr;
  };
  double cos(const rowPair& r, member m, std::size_t i, std::size_t j) const;
  bool has(member m, std::size_t i, std::size_t j) const {
    return !(a_[i].Feat.*m).empty() && !(b_[j].Feat.*m).empty();
  }
  std::span<const exemplar> a_, b_;
  rowPair hist_, attr_, reid_, shape_;
  const packedVecs* mirror_ = nullptr;  // b's shape prints mirrored, with shape_
};

}  // namespace wv
