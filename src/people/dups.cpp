// Likely duplicates: copies of the identity cache to compare outside the lock, the pairs that must never
// be proposed as one, the ranked candidates, and rematching them into "Is this …?" suggestions.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/text.h"
#include "people/match.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

std::vector<idSnap> People::snapshotLocked() const {
  std::vector<idSnap> out;
  out.reserve(ids_.size());
  for (const auto& [id, e] : ids_)  // the map keeps ids ascending
    out.push_back(idSnap{
        .ID = id, .Kind = e.kind, .Sub = e.sub, .Name = e.name, .Named = e.named, .Count = e.count, .Ex = e.ex});
  return out;
}

namespace {

// The snapshot ordered by each identity's newest exemplar, newest first (equal times keep the snapshot's
// order), with at most perKind identities of each kind. Reads only the snapshot's own lists, so it needs
// no lock.
std::vector<idSnap> newestPerKind(std::vector<idSnap> all, int perKind) {
  auto newest = [](const idSnap& s) {
    int64_t ts = 0;
    for (const exemplar& x : s.Ex) ts = std::max(ts, x.TS);
    return ts;
  };
  std::vector<std::pair<int64_t, std::size_t>> order;
  order.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) order.emplace_back(newest(all[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<idSnap> out;
  std::map<std::string, int, std::less<>> kept;
  for (const auto& [ts, i] : order) {
    int& n = kept[all[i].Kind];
    if (n >= perKind) continue;
    ++n;
    out.push_back(std::move(all[i]));
  }
  return out;
}

}  // namespace

std::vector<idSnap> People::recentSnap(int perKind) const { return newestPerKind(snapshotLocked(), perKind); }

namespace {

// Adds each (a, b) row of the query to the set, leaving out a pair of an identity with itself. A query
// that fails, even part way, adds nothing.
template <class... Args>
void addPairs(DB& db, pairSet& set, const std::string& sql, const Args&... args) {
  auto rows = db.rows(sql, args...);
  if (!rows) return;
  std::vector<std::pair<int64_t, int64_t>> read;
  while (rows->next()) {
    const Row r = rows->row();
    read.emplace_back(r.int64(0), r.int64(1));
  }
  if (rows->err()) return;
  for (const auto& [a, b] : read)
    if (a != b) set.add(a, b);
}

}  // namespace

pairSet People::togetherPairs() {
  pairSet out;
  if (!a_.db) return out;
  // The unary plus keeps the identity index out of the search: walking it reads every sighting, while the
  // event index reads only those with an event.
  addPairs(*a_.db, out,
           "SELECT DISTINCT x.identity,y.identity FROM sightings x JOIN sightings y "
           "ON y.event_id=x.event_id AND y.kind=x.kind AND y.identity>x.identity "
           "WHERE x.event_id>0 AND +x.identity>0 LIMIT 5000");
  return out;
}

pairSet People::neverPairs(bool withAI) {
  pairSet out;
  if (!a_.db) return out;
  DB& db = *a_.db;
  addPairs(db, out, "SELECT a,b FROM identity_suggestions WHERE state IN ('no','ai-no')");
  addPairs(db, out,
           "SELECT a,b FROM match_pairs WHERE label='different' "
           "AND source IN ('split','no','undo','history','merge','yes')");
  if (withAI) addPairs(db, out, "SELECT a,b FROM match_pairs WHERE label='different' AND source='ai'");
  for (const auto& [a, b] : togetherPairs()) out.add(a, b);
  return out;
}

namespace {

// Two identities seen by one camera this close together, outside one shared event, are likely one: a
// person does not turn into someone else between two pictures.
constexpr int64_t kNearMs = 180'000;
// How much further short of the level a near pair may fall when the caller asks for slack.
constexpr double kNearSlack = 0.08;
// How much being near raises a pair in the ranking.
constexpr double kNearRank = 0.05;

// Rematching looks at this many identities of each kind seen most recently, and adds at most this many
// suggestions in one call, so that the owner is not flooded with questions after one retune.
constexpr int kRematchPerKind = 400;
constexpr int kRematchMost = 30;
constexpr const char* kRematchReason = "Found when comparing again with what you taught it";

// The sure and maybe levels a score of the kind's signal `how` is held against. A plate or a group
// decides alone: a score of 1 is sure, and there is no maybe.
struct dupLevels {
  double sure = 1, maybe = 1;
};

dupLevels dupLevelsOf(const matchParams& p, const std::string& kind, const std::string& how) {
  if (how == "plate" || how == "group") return {1, 1};
  if (how == "face") return {p.FaceSure, p.FaceMaybe};
  if (kind == "person") return {p.ReidSure, p.ReidMaybe};
  if (kind == "vehicle") return {p.CarSure, p.CarMaybe};
  return {p.PetSure, p.PetMaybe};
}

bool seenNear(const exList& a, const exList& b) {
  for (const exemplar& x : a)
    for (const exemplar& y : b)
      if (x.TS - y.TS <= kNearMs && y.TS - x.TS <= kNearMs && x.Camera == y.Camera &&
          (x.Event == 0 || x.Event != y.Event))
        return true;
  return false;
}

}  // namespace

std::vector<dupPair> duplicateCandidates(const matchParams& p, const std::vector<idSnap>& snap, const pairSet& never,
                                         int limit, double slack) {
  // Each identity's vectors are normalised and laid out once here rather than once per pair it is in: the
  // face and body vectors of people and animals, the histograms, shape prints and attribute scores of
  // vehicles and animals.
  std::vector<idEntry> packs(snap.size());
  for (std::size_t i = 0; i < snap.size(); ++i) {
    const std::string& kind = snap[i].Kind;
    if (snap[i].Ex.empty() || (kind != "person" && kind != "vehicle" && kind != "animal")) continue;
    packs[i].ex = snap[i].Ex;
    if (kind != "vehicle") packExemplars(packs[i]);
    if (kind != "person") packLooks(packs[i]);
  }
  // The lowest look score a vehicle pair can be kept with (a near one's, when there is slack): a comparison
  // sure to stay below it may stop early.
  const double nearGrace = slack > 0 ? kNearSlack : 0;
  const double carFloor = p.CarMaybe - slack - nearGrace;

  struct ranked {
    dupPair pair;
    double rank = 0;
  };
  std::vector<ranked> found;
  for (std::size_t i = 0; i < snap.size(); ++i) {
    const idSnap& x = snap[i];
    if (x.Ex.empty()) continue;
    for (std::size_t j = i + 1; j < snap.size(); ++j) {
      const idSnap& y = snap[j];
      if (y.Kind != x.Kind || y.Ex.empty() || (x.Named && y.Named)) continue;
      if (x.Kind == "animal" && !x.Sub.empty() && !y.Sub.empty() && !equalFoldASCII(x.Sub, y.Sub)) continue;
      if (never.has(x.ID, y.ID)) continue;
      // A is the one that would go: the unnamed one; between two unnamed, the one seen less often, and on
      // equal counts the newer.
      const bool yGoes = x.Named || (!y.Named && (y.Count < x.Count || (y.Count == x.Count && y.ID > x.ID)));
      const std::size_t ai = yGoes ? j : i, bi = yGoes ? i : j;
      const idSnap& a = snap[ai];
      const idSnap& b = snap[bi];
      const double floor = x.Kind == "vehicle" ? carFloor : -std::numeric_limits<double>::infinity();
      const pairSignals sims = compareGroupsOver(p, x.Kind, a.Ex.list(), b.Ex.list(), &packs[bi], &packs[ai], floor);
      if (!sims.OK) continue;
      const dupLevels lv = dupLevelsOf(p, x.Kind, sims.How);
      const bool near = seenNear(a.Ex, b.Ex);
      const bool keep =
          sims.Score >= lv.maybe - slack || (near && slack > 0 && sims.Score >= lv.maybe - slack - kNearSlack);
      if (!keep) continue;
      const bool decides = sims.How == "plate" || sims.How == "group";
      ranked r{.pair = {.A = a.ID,
                        .B = b.ID,
                        .Kind = x.Kind,
                        .Sims = sims,
                        .Sure = sims.Score >= lv.sure,
                        .Maybe = !decides && sims.Score >= lv.maybe,
                        .Near = near},
               .rank = sims.Score - lv.maybe + (near ? kNearRank : 0)};
      found.push_back(std::move(r));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const ranked& l, const ranked& r) {
    if (l.rank != r.rank) return l.rank > r.rank;
    return l.pair.A < r.pair.A;
  });
  if (limit > 0 && found.size() > static_cast<std::size_t>(limit)) found.resize(static_cast<std::size_t>(limit));
  std::vector<dupPair> out;
  out.reserve(found.size());
  for (ranked& r : found) out.push_back(std::move(r.pair));
  return out;
}

int People::Rematch(const Ctx& ctx) {
  load();
  if (!a_.db) return 0;
  std::vector<idSnap> all;
  matchParams p;
  {
    // Only the copy is made under the lock; picking the newest reads the copied lists, which the cache
    // never changes in place.
    auto held = lock();
    all = snapshotLocked();
    p = params_;
  }
  const std::vector<idSnap> snap = newestPerKind(std::move(all), kRematchPerKind);
  DB& db = *a_.db;
  const pairSet never = neverPairs(true);
  pairSet asked;  // every pair with a suggestion in any state, in either order
  addPairs(db, asked, "SELECT a,b FROM identity_suggestions");
  const std::vector<dupPair> found = duplicateCandidates(p, snap, never, 0, 0);

  int added = 0;
  for (const dupPair& d : found) {
    if (added >= kRematchMost || ctx.done()) break;
    if (asked.has(d.A, d.B) || (!d.Sure && !d.Maybe)) continue;
    // The snapshot may be older than the tables: a pair with an identity merged or deleted since then is
    // not asked about (the row would outlive the removal of that identity's suggestions). The pairs asked
    // were read before the long search, so the row is checked again here, in either order: the unique
    // key catches only the same order.
    auto r = db.execResult(
        "INSERT OR IGNORE INTO identity_suggestions(a,b,score,state,created,reason) "
        "SELECT ?,?,?,'open',?,? WHERE EXISTS(SELECT 1 FROM identities WHERE id=?) "
        "AND EXISTS(SELECT 1 FROM identities WHERE id=?) "
        "AND NOT EXISTS(SELECT 1 FROM identity_suggestions WHERE (a=? AND b=?) OR (a=? AND b=?))",
        d.A, d.B, d.Sims.Score, now(), kRematchReason, d.A, d.B, d.A, d.B, d.B, d.A);
    if (r && r->rowsAffected > 0) ++added;
  }
  return added;
}

}  // namespace wv
