#include "people/match.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "recognition/measure.h"
#include "recognition/platetext.h"
#include "recognition/wear.h"

namespace wv {

namespace {

using featVec = std::vector<float> subjectFeat::*;

// "a scores higher than b", a strict weak order even with NaN among the scores: a NaN (which only a
// vector holding an infinite value gives) sorts after every number instead of breaking the sort.
bool higher(double a, double b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

std::size_t strideOf(std::size_t dim) {
  constexpr std::size_t k = packedVecs::kLanes;
  return (dim + k - 1) / k * k;
}

// The dot product of two rows of n floats, n a multiple of packedVecs::kLanes: four independent sums of
// four lanes, which the compiler keeps in vector registers on any target (a plain loop would not be
// vectorised, since that reorders the additions).
using lanes4 = float __attribute__((vector_size(16)));

float dotRows(const float* a, const float* b, std::size_t n) {
  lanes4 s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i < n; i += 16) {
    lanes4 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + 4, sizeof a1);
    std::memcpy(&a2, a + i + 8, sizeof a2);
    std::memcpy(&a3, a + i + 12, sizeof a3);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + 4, sizeof b1);
    std::memcpy(&b2, b + i + 8, sizeof b2);
    std::memcpy(&b3, b + i + 12, sizeof b3);
    s0 += a0 * b0;
    s1 += a1 * b1;
    s2 += a2 * b2;
    s3 += a3 * b3;
  }
  const lanes4 s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// dotRows of q with two rows a and b at once, reading q once for both. Each sum is added up in dotRows'
// own order, so the results are exactly dotRows'.
void dotRows2(const float* q, const float* a, const float* b, std::size_t n, float& qa, float& qb) {
  lanes4 s0{}, s1{}, s2{}, s3{}, t0{}, t1{}, t2{}, t3{};
  for (std::size_t i = 0; i < n; i += 16) {
    lanes4 q0, q1, q2, q3, x;
    std::memcpy(&q0, q + i, sizeof q0);
    std::memcpy(&q1, q + i + 4, sizeof q1);
    std::memcpy(&q2, q + i + 8, sizeof q2);
    std::memcpy(&q3, q + i + 12, sizeof q3);
    std::memcpy(&x, a + i, sizeof x), s0 += x * q0;
    std::memcpy(&x, a + i + 4, sizeof x), s1 += x * q1;
    std::memcpy(&x, a + i + 8, sizeof x), s2 += x * q2;
    std::memcpy(&x, a + i + 12, sizeof x), s3 += x * q3;
    std::memcpy(&x, b + i, sizeof x), t0 += x * q0;
    std::memcpy(&x, b + i + 4, sizeof x), t1 += x * q1;
    std::memcpy(&x, b + i + 8, sizeof x), t2 += x * q2;
    std::memcpy(&x, b + i + 12, sizeof x), t3 += x * q3;
  }
  const lanes4 s = (s0 + s1) + (s2 + s3), t = (t0 + t1) + (t2 + t3);
  qa = (s[0] + s[1]) + (s[2] + s[3]);
  qb = (t[0] + t[1]) + (t[2] + t[3]);
}

// Writes v scaled to unit length into row (which holds zeros). False when v holds an infinite value: its
// cosines are then cosSim's own. A vector of zero (or NaN) length leaves the row zero, so its cosine is
// 0, as cosSim answers for it. The length is summed in double as cosSim sums it.
bool unitRow(const std::vector<float>& v, float* row) {
  double aa = 0;
  for (float x : v) aa += static_cast<double>(x) * x;
  if (std::isinf(aa)) return false;
  if (!(aa > 0)) return true;
  const double inv = 1 / std::sqrt(aa);
  for (std::size_t i = 0; i < v.size(); ++i) row[i] = static_cast<float>(v[i] * inv);
  return true;
}

void packVecs(std::span<const exemplar> ex, featVec member, packedVecs& p) {
  p.dim = 0;
  for (const exemplar& e : ex)
    if (!(e.Feat.*member).empty()) {
      p.dim = (e.Feat.*member).size();
      break;
    }
  p.stride = strideOf(p.dim);
  p.rows.assign(ex.size() * p.stride, 0.0f);
  p.rows.shrink_to_fit();
  p.len.assign(ex.size(), 0);
  p.packed.assign(ex.size(), 0);
  for (std::size_t i = 0; i < ex.size(); ++i) {
    const std::vector<float>& v = ex[i].Feat.*member;
    p.len[i] = static_cast<uint32_t>(v.size());
    p.packed[i] = !v.empty() && v.size() == p.dim && unitRow(v, &p.rows[i * p.stride]);
  }
}

bool packFits(const packedVecs& p, std::size_t n) {
  return p.len.size() == n && p.packed.size() == n && p.rows.size() == n * p.stride;
}

// The observation's vector made ready for packed rows once per match: unit length, padded like them.
struct unitQuery {
  std::vector<float> row;
  const float* borrowed = nullptr;  // the row as packed with the observation's own group, instead of row
  bool packed = false;              // false: compared as stored
  const float* data() const { return borrowed ? borrowed : row.data(); }
};

unitQuery prepare(const std::vector<float>& v) {
  unitQuery u;
  if (v.empty()) return u;
  u.row.assign(strideOf(v.size()), 0.0f);
  u.packed = unitRow(v, u.row.data());
  return u;
}

// The cosines of the observation's face (or body) vector with one identity's exemplars': from the packed
// rows where both sides are packed, else with cosSim on the stored vectors.
struct cosines {
  const std::vector<float>& q;      // the observation's vector
  std::span<const exemplar> ex;
  featVec member;
  const packedVecs* rows = nullptr;  // null: compare as stored
  const unitQuery* uq = nullptr;

  // False when the observation or exemplar i has no vector; else c is their cosine.
  bool at(std::size_t i, double& c) const {
    if (q.empty()) return false;
    if (rows && uq) {
      const std::size_t n = rows->len[i];
      if (n == 0) return false;
      if (n != q.size()) {
        c = 0;  // cosSim of different lengths
        return true;
      }
      if (rows->packed[i] && uq->packed) {
        c = dotRows(&rows->rows[i * rows->stride], uq->data(), rows->stride);
        return true;
      }
    } else if ((ex[i].Feat.*member).empty()) {
      return false;
    }
    c = cosSim(q, ex[i].Feat.*member);
    return true;
  }
};

// What one match has ready for every identity: the observation's packed vectors and the scratch list of
// similarities.
struct matchScratch {
  unitQuery face;
  unitQuery reid;
  std::vector<double> sims;
};

// face.at(i, c) and reid.at(i, c) give the cosines of q with exemplar i (false where either lacks the vector).
template <class FaceAt, class ReidAt>
scoreResult scorePerson(const matchParams& p, std::span<const exemplar> ex, const exemplar& q, const FaceAt& face,
                        const ReidAt& reid, std::vector<double>& sims) {
  // A face decides both ways when it is clear; in between, the look decides.
  sims.clear();
  double c = 0;
  for (std::size_t i = 0; i < ex.size(); ++i)
    if (face.at(i, c)) sims.push_back(c);
  if (!sims.empty()) {
    const double t = top2Of(sims);
    if (t < p.FaceVeto) return {"face", false, t};
    if (t >= p.FaceMaybe) return {"face", true, t};
  }
  sims.clear();
  for (std::size_t i = 0; i < ex.size(); ++i) {
    if (!reid.at(i, c)) continue;
    // The same clothes on the same day make the look more telling.
    if (!q.Day.empty() && q.Day == ex[i].Day) c += p.SameDay + wearAdj(q.Feat.Wear, ex[i].Feat.Wear);
    sims.push_back(c);
  }
  if (sims.empty()) return {};
  return {"look", true, top2Of(sims)};
}

scoreResult scoreVehicle(std::span<const exemplar> ex, const exemplar& q, std::vector<double>& sims) {
  if (auto plate = plateScore(ex, q)) return *plate;
  sims.clear();
  for (const exemplar& e : ex)
    if (colourGate(q.Colour, e.Colour)) sims.push_back(vehicleSim(q.Feat, e.Feat));
  if (sims.empty()) return {"look", false, 0};
  return {"look", true, top2(sims)};
}

scoreResult scoreAnimal(std::span<const exemplar> ex, const exemplar& q, std::vector<double>& sims) {
  if (!q.Group.empty()) {  // a flock is known by its name alone
    for (const exemplar& e : ex)
      if (e.Group == q.Group) return {"group", true, 1.0};
    return {"group", false, 0};
  }
  sims.clear();
  for (const exemplar& e : ex) {
    if (!e.Group.empty()) return {};  // a flock never takes a single animal
    if (auto [comparable, s] = animalSim(q, e); comparable) sims.push_back(s);
  }
  if (sims.empty()) return {};
  return {"look", true, top2(sims)};
}

// q against one identity's exemplars; a person's cosines come from the packed rows when given.
scoreResult scoreWith(const matchParams& p, std::string_view kind, std::span<const exemplar> ex, const exemplar& q,
                      const idEntry* packs, matchScratch& m) {
  if (ex.empty()) return {};
  if (kind == "person") {
    cosines face{q.Feat.Face, ex, &subjectFeat::Face};
    cosines reid{q.Feat.Reid, ex, &subjectFeat::Reid};
    if (packs && packFits(packs->face, ex.size())) face.rows = &packs->face, face.uq = &m.face;
    if (packs && packFits(packs->reid, ex.size())) reid.rows = &packs->reid, reid.uq = &m.reid;
    return scorePerson(p, ex, q, face, reid, m.sims);
  }
  if (kind == "vehicle") return scoreVehicle(ex, q, m.sims);
  if (kind == "animal") return scoreAnimal(ex, q, m.sims);
  return {};
}

// Start loading memory that matching is about to read. Each identity's entry, rows, row lengths and
// exemplars lie in allocations of their own, scattered over the heap; waiting for each in turn costs more
// than the dot products.
template <class T>
void prefetchAll(const std::vector<T>& v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const char* end = p + v.size() * sizeof(T);
  for (; p < end; p += 64) __builtin_prefetch(p);
}

void prefetchNode(const std::pair<const int64_t, idEntry>& node) {
  const char* p = reinterpret_cast<const char*>(&node);
  for (std::size_t at = 0; at < sizeof node; at += 64) __builtin_prefetch(p + at);
}

// What the scoring of a person reads: the packed rows and lengths, and each exemplar's day.
void prefetchPerson(const idEntry& e) {
  prefetchAll(e.face.rows);
  prefetchAll(e.face.len);
  prefetchAll(e.face.packed);
  prefetchAll(e.reid.rows);
  prefetchAll(e.reid.len);
  prefetchAll(e.reid.packed);
  for (const exemplar& x : e.ex) __builtin_prefetch(&x.Day);
}

}  // namespace

double top2Of(std::span<const double> xs) {
  if (xs.empty()) return 0;
  if (xs.size() == 1) return xs[0];
  double first = xs[0], second = xs[1];
  if (higher(second, first)) std::swap(first, second);
  for (std::size_t i = 2; i < xs.size(); ++i) {
    if (higher(xs[i], first)) {
      second = first;
      first = xs[i];
    } else if (higher(xs[i], second)) {
      second = xs[i];
    }
  }
  return 0.7 * first + 0.3 * second;
}

double top2(std::span<double> xs) {
  if (xs.empty()) return 0;
  // A lambda rather than the function itself, so that the comparison is inlined: matching and comparing
  // groups sort many short lists.
  std::sort(xs.begin(), xs.end(), [](double a, double b) { return higher(a, b); });
  if (xs.size() == 1) return xs[0];
  return 0.7 * xs[0] + 0.3 * xs[1];
}

std::optional<scoreResult> plateScore(std::span<const exemplar> ex, const exemplar& q) {
  if (q.Plate.empty()) return std::nullopt;  // an empty plate is never usable: every verdict would be "cannot tell"
  bool different = false;
  for (const exemplar& e : ex) {
    const int v = plateVerdict(q.Plate, e.Plate, q.PlateC, e.PlateC);
    if (v > 0) return scoreResult{"plate", true, 1.0};
    different = different || v < 0;
  }
  if (different) return scoreResult{"plate", false, 0};
  return std::nullopt;
}

double vehicleBlend(double hist, double shape, double aspect, bool attrs, double attr) {
  const double s = 0.3 * hist + 0.35 * shape + 0.1 * aspect;
  if (attrs) return s + 0.25 * attr;
  return s / 0.75;  // the three weights scaled up to a sum of 1
}

double vehicleSim(const subjectFeat& a, const subjectFeat& b) {
  const bool attrs = !a.Attr.empty() && !b.Attr.empty();
  return vehicleBlend(cosSim(a.Hist, b.Hist), shapeOr(a, b), ratioSim(a.Aspect, b.Aspect), attrs,
                      attrs ? cosSim(a.Attr, b.Attr) : 0);
}

bool colourGate(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  static constexpr std::array<std::string_view, 4> kGreys = {"white", "silver", "grey", "black"};
  const auto ia = std::find(kGreys.begin(), kGreys.end(), a), ib = std::find(kGreys.begin(), kGreys.end(), b);
  return ia != kGreys.end() && ib != kGreys.end() && std::abs(ia - ib) <= 1;
}

double animalBlend(double hist, double shape, double aspect, double size) {
  return 0.45 * hist + 0.3 * shape + 0.15 * aspect + 0.1 * size;
}

std::pair<bool, double> animalFrom(double s, bool reidBoth, double reid, bool sameCamera, int hourA, int hourB) {
  if (reidBoth) {
    if (reid < 0.35) return {false, reid};
    s = 0.7 * s + 0.3 * std::min(reid, s + 0.1);  // an agreeing look lifts the blend by at most 0.03
  }
  if (sameCamera) s += 0.03;
  const int d = std::abs(hourA - hourB) % 24;
  if (std::min(d, 24 - d) <= 2) s += 0.02;
  return {true, s};
}

std::pair<bool, double> animalSim(const exemplar& a, const exemplar& b) {
  const subjectFeat& fa = a.Feat;
  const subjectFeat& fb = b.Feat;
  const double s =
      animalBlend(cosSim(fa.Hist, fb.Hist), shapeOr(fa, fb), ratioSim(fa.Aspect, fb.Aspect), ratioSim(fa.Size, fb.Size));
  const bool reidBoth = !fa.Reid.empty() && !fb.Reid.empty();
  return animalFrom(s, reidBoth, reidBoth ? cosSim(fa.Reid, fb.Reid) : 0, a.Camera == b.Camera, a.Hour, b.Hour);
}

namespace {

// q's vector ready for packed rows: its row in its own group's packing when that holds it (a row of the
// same length as q's vector, so of the same stride as every row it is compared with), else prepared.
unitQuery queryRow(const std::vector<float>& v, const packedVecs* own, std::size_t qi) {
  if (own && packFits(*own, own->len.size()) && qi < own->len.size() && own->packed[qi] &&
      own->len[qi] == v.size()) {
    unitQuery u;
    u.borrowed = &own->rows[qi * own->stride];
    u.packed = true;
    return u;
  }
  return prepare(v);
}

}  // namespace

void cosinesOf(const exemplar& q, std::span<const exemplar> ex, const idEntry* packs, groupCosines& out,
               const idEntry* qPacks, std::size_t qi) {
  const std::size_t n = ex.size();
  out.face.assign(n, 0);
  out.reid.assign(n, 0);
  out.hasFace.assign(n, 0);
  out.hasReid.assign(n, 0);
  unitQuery uf, ur;
  cosines face{q.Feat.Face, ex, &subjectFeat::Face};
  cosines reid{q.Feat.Reid, ex, &subjectFeat::Reid};
  if (packs && packFits(packs->face, n) && !q.Feat.Face.empty()) {
    uf = queryRow(q.Feat.Face, qPacks ? &qPacks->face : nullptr, qi);
    face.rows = &packs->face, face.uq = &uf;
  }
  if (packs && packFits(packs->reid, n) && !q.Feat.Reid.empty()) {
    ur = queryRow(q.Feat.Reid, qPacks ? &qPacks->reid : nullptr, qi);
    reid.rows = &packs->reid, reid.uq = &ur;
  }
  // Two exemplars at a time where both rows are packed and of q's length, the usual case: the same
  // cosines as at() gives, with q's row read half as often.
  auto fill = [n](const cosines& c, std::vector<double>& val, std::vector<uint8_t>& has) {
    const auto fits = [&](std::size_t i) { return c.rows->packed[i] && c.rows->len[i] == c.q.size(); };
    for (std::size_t i = 0; i < n; ++i) {
      if (c.rows && c.uq->packed && i + 1 < n && fits(i) && fits(i + 1)) {
        float d0 = 0, d1 = 0;
        const std::size_t stride = c.rows->stride;
        dotRows2(c.uq->data(), &c.rows->rows[i * stride], &c.rows->rows[(i + 1) * stride], stride, d0, d1);
        val[i] = d0, val[i + 1] = d1;
        has[i] = has[i + 1] = 1;
        ++i;
        continue;
      }
      has[i] = c.at(i, val[i]);
    }
  };
  fill(face, out.face, out.hasFace);
  fill(reid, out.reid, out.hasReid);
}

scoreResult scorePersonFrom(const matchParams& p, std::span<const exemplar> ex, const exemplar& q,
                            const groupCosines& c, std::vector<double>& sims) {
  struct known {
    const std::vector<double>& v;
    const std::vector<uint8_t>& has;
    bool at(std::size_t i, double& out) const {
      out = v[i];
      return has[i] != 0;
    }
  };
  if (ex.empty()) return {};
  return scorePerson(p, ex, q, known{c.face, c.hasFace}, known{c.reid, c.hasReid}, sims);
}

scoreResult scoreAgainst(const matchParams& p, std::string_view kind, std::span<const exemplar> ex,
                         const exemplar& q) {
  matchScratch m;
  m.sims.reserve(ex.size());
  return scoreWith(p, kind, ex, q, nullptr, m);
}

std::vector<candidate> bestCandidates(const matchParams& p, std::string_view kind, std::string_view sub,
                                      const std::map<int64_t, idEntry>& ids, const std::set<int64_t>& leaveOut,
                                      const exemplar& q) {
  matchScratch m;
  if (kind == "person") {
    m.face = prepare(q.Feat.Face);
    m.reid = prepare(q.Feat.Reid);
  }
  m.sims.reserve(static_cast<std::size_t>(std::max(p.MaxExemplars, 1)));
  std::vector<candidate> out;
  out.reserve(ids.size());
  // Matching persons is bound by memory latency rather than arithmetic: while one identity is scored, the
  // entry two ahead and the rows and exemplars of the next one are loaded.
  const bool person = kind == "person";
  auto far = ids.begin();
  for (int k = 0; k < 2 && far != ids.end(); ++k) ++far;
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    if (person) {
      if (far != ids.end() && ++far != ids.end()) prefetchNode(*far);
      if (auto next = std::next(it); next != ids.end() && next->second.kind == kind) prefetchPerson(next->second);
    }
    const auto& [id, e] = *it;
    if (e.kind != kind || leaveOut.contains(id)) continue;
    if (kind == "animal" && !e.sub.empty() && !sub.empty() && !equalFoldASCII(e.sub, sub)) continue;
    const scoreResult r = scoreWith(p, kind, e.ex, q, &e, m);
    if (!r.Ok) continue;
    candidate c{.ID = id, .Score = r.Score, .How = std::string(r.How)};
    if (r.How == "plate" || r.How == "group") {
      c.Sure = r.Score >= 1;
    } else {
      double sure = p.PetSure, maybe = p.PetMaybe;
      if (r.How == "face")
        sure = p.FaceSure, maybe = p.FaceMaybe;
      else if (kind == "person")
        sure = p.ReidSure, maybe = p.ReidMaybe;
      else if (kind == "vehicle")
        sure = p.CarSure, maybe = p.CarMaybe;
      c.Sure = r.Score >= sure;
      c.Maybe = r.Score >= maybe;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const candidate& a, const candidate& b) {
    if (higher(a.Score, b.Score)) return true;
    if (higher(b.Score, a.Score)) return false;
    return a.ID < b.ID;
  });
  return out;
}

void packExemplars(idEntry& e) {
  packVecs(e.ex, &subjectFeat::Face, e.face);
  packVecs(e.ex, &subjectFeat::Reid, e.reid);
}

namespace {

// The shape print as shapeSim reads it: 16 rows of 32 cells, compared also mirrored left to right.
constexpr std::size_t kShapeWidth = 32, kShapeCells = 512;

}  // namespace

void packLooks(idEntry& e) {
  packVecs(e.ex, &subjectFeat::Hist, e.hist);
  packVecs(e.ex, &subjectFeat::Attr, e.attr);
  packVecs(e.ex, &subjectFeat::Shape, e.shape);
  // Mirroring only moves cells, so a mirrored unit row is the unit row of the mirrored print.
  e.shapeMirror = e.shape;
  if (e.shape.dim != kShapeCells) return;
  for (std::size_t i = 0; i < e.ex.size(); ++i) {
    if (!e.shape.packed[i]) continue;
    float* row = &e.shapeMirror.rows[i * e.shapeMirror.stride];
    for (std::size_t at = 0; at < kShapeCells; at += kShapeWidth) std::reverse(row + at, row + at + kShapeWidth);
  }
}

lookCosines::lookCosines(std::span<const exemplar> a, const idEntry* aPacks, std::span<const exemplar> b,
                         const idEntry* bPacks)
    : a_(a), b_(b) {
  if (!aPacks || !bPacks) return;
  auto pair = [&](const packedVecs& pa, const packedVecs& pb) {
    return packFits(pa, a.size()) && packFits(pb, b.size()) ? rowPair{&pa, &pb} : rowPair{};
  };
  hist_ = pair(aPacks->hist, bPacks->hist);
  attr_ = pair(aPacks->attr, bPacks->attr);
  reid_ = pair(aPacks->reid, bPacks->reid);
  shape_ = pair(aPacks->shape, bPacks->shape);
  if (shape_.a && packFits(bPacks->shapeMirror, b.size()) && bPacks->shapeMirror.dim == kShapeCells)
    mirror_ = &bPacks->shapeMirror;
}

double lookCosines::cos(const rowPair& r, member m, std::size_t i, std::size_t j) const {
  if (r.a) {
    const uint32_t n = r.a->len[i];
    if (n == 0 || n != r.b->len[j]) return 0;  // cosSim of an empty vector or of different lengths
    // Both packed means both of their group's length, which is theirs: the rows have one stride.
    if (r.a->packed[i] && r.b->packed[j])
      return dotRows(&r.a->rows[i * r.a->stride], &r.b->rows[j * r.b->stride], r.a->stride);
  }
  return cosSim(a_[i].Feat.*m, b_[j].Feat.*m);
}

double lookCosines::shape(std::size_t i, std::size_t j) const {
  if (shape_.a && mirror_) {
    const uint32_t n = shape_.a->len[i], k = shape_.b->len[j];
    if (n == 0 || k == 0) return 0.5;
    if (n != kShapeCells || k != kShapeCells) return 0;  // shapeSim compares only whole prints
    if (shape_.a->packed[i] && shape_.b->packed[j]) {
      const float* x = &shape_.a->rows[i * shape_.a->stride];
      const double straight = dotRows(x, &shape_.b->rows[j * shape_.b->stride], kShapeCells);
      const double mirrored = dotRows(x, &mirror_->rows[j * mirror_->stride], kShapeCells);
      return std::max(0.0, std::max(straight, mirrored));
    }
  }
  return shapeOr(a_[i].Feat, b_[j].Feat);
}

double lookCosines::vehicle(std::size_t i, std::size_t j) const {
  const subjectFeat& x = a_[i].Feat;
  const subjectFeat& y = b_[j].Feat;
  const bool both = attrs(i, j);
  return vehicleBlend(hist(i, j), shape(i, j), ratioSim(x.Aspect, y.Aspect), both, both ? attr(i, j) : 0);
}

double lookCosines::vehicleAtMost(std::size_t i, std::size_t j) const {
  const subjectFeat& x = a_[i].Feat;
  const subjectFeat& y = b_[j].Feat;
  const bool both = attrs(i, j);
  // shapeOr is at most 1, and exactly 0.5 without two prints.
  return vehicleBlend(hist(i, j), shapes(i, j) ? 1.0 : 0.5, ratioSim(x.Aspect, y.Aspect), both,
                      both ? attr(i, j) : 0);
}

double lookCosines::animal(std::size_t i, std::size_t j) const {
  const subjectFeat& x = a_[i].Feat;
  const subjectFeat& y = b_[j].Feat;
  return animalBlend(hist(i, j), shape(i, j), ratioSim(x.Aspect, y.Aspect), ratioSim(x.Size, y.Size));
}

}  // namespace wv
