// Likely duplicates: copies of the identity cache to compare outside the lock, and the pairs that must
// never be proposed as one.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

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

std::vector<idSnap> People::recentSnap(int perKind) const {
  std::vector<idSnap> all = snapshotLocked();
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

namespace {

// Adds each (a, b) row of the query to the set, leaving out a pair of an identity with itself. A query
// that fails adds nothing more.
template <class... Args>
void addPairs(DB& db, pairSet& set, const std::string& sql, const Args&... args) {
  auto rows = db.rows(sql, args...);
  if (!rows) return;
  while (rows->next()) {
    const Row r = rows->row();
    const int64_t a = r.int64(0), b = r.int64(1);
    if (a != b) set.add(a, b);
  }
}

}  // namespace

pairSet People::togetherPairs() {
  pairSet out;
  if (!a_.db) return out;
  addPairs(*a_.db, out,
           "SELECT DISTINCT x.identity,y.identity FROM sightings x JOIN sightings y "
           "ON y.event_id=x.event_id AND y.kind=x.kind AND y.identity>x.identity "
           "WHERE x.event_id>0 AND x.identity>0 LIMIT 5000");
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

// Placeholder until the candidate search lands: adds nothing.
int People::Rematch(const Ctx& ctx) {
  (void)ctx;
  return 0;
}

}  // namespace wv
