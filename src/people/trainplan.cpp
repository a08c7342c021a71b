// Training plans: which pictures, pairs, identities and collection items each step of a training run puts
// to the AI, one question (unit) each, and what a run of them is estimated to cost and how many days the
// daily AI limit stretches it over.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/settings.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

namespace {

// Units per step: each planner stops at its cap, so a run asks at most 40 + 150 + 150 + 40 questions.
constexpr int kPlanJunkUnits = 40;
constexpr int kPlanJunkEach = 8;  // sightings per junk grid
constexpr int kPlanDupesUnits = 150;
constexpr int kPlanDescribeUnits = 150;
constexpr int kPlanCollectionUnits = 40;  // over all collections
constexpr int kPlanCollectionEach = 6;    // items per collection grid
constexpr int kPlanCollectionRead = 48;   // items read per collection
// No planner reads more rows than this from one query.
constexpr int kPlanMaxRows = 2000;
// The identities of each kind seen most recently that the duplicate step compares, and the slack below
// the maybe level it accepts: the AI looks at borderline pairs the owner would not be asked about.
constexpr int kPlanDupesPerKind = 300;
constexpr double kPlanDupesSlack = 0.06;
// A junk picture most likely lies in an identity seen this few times.
constexpr int kPlanJunkMostSightings = 2;

constexpr std::string_view kPlanJunkKinds[] = {"person", "vehicle", "animal"};

}  // namespace

std::vector<std::string> cleanSteps(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::string_view step : trainSteps)
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return equalFoldASCII(n, step); }))
      out.emplace_back(step);
  return out;
}

TrainEstimate estimateTrain(std::string_view model, const std::map<std::string, int>& steps,
                            double perCall, int dailyLimit, int usedToday) {
  TrainEstimate e;
  e.Steps = steps;
  for (const auto& [step, n] : steps) e.Calls += n;
  e.PerCall = perCall;
  e.Free = perCall == 0;
  // std::round takes halves away from zero.
  e.Cost = std::round(static_cast<double>(e.Calls) * perCall * 100) / 100;
  e.Model = std::string(model);
  if (dailyLimit <= 0) {
    e.DailyLimit = 0, e.LeftToday = -1, e.Days = 1;
    return e;
  }
  e.DailyLimit = dailyLimit;
  e.LeftToday = std::max(dailyLimit - usedToday, 0);
  e.Days = 1;
  if (e.Calls > e.LeftToday) e.Days = 1 + (e.Calls - e.LeftToday + dailyLimit - 1) / dailyLimit;
  return e;
}

TrainEstimate People::Plan(const std::vector<std::string>& steps, const AIProvider& account, std::string_view model) {
  std::map<std::string, int> counts;
  for (const std::string& step : cleanSteps(steps)) counts[step] = static_cast<int>(planStep(step).size());
  const std::string priced = model.empty() ? account.Model : std::string(model);
  const int limit = a_.dailyLimit ? a_.dailyLimit() : 0;
  // Today's usage only matters against a limit.
  const int used = limit > 0 && a_.usageToday ? a_.usageToday() : 0;
  const double perCall = a_.pricePerCall ? a_.pricePerCall(account.Kind, priced) : 0;
  TrainEstimate e = estimateTrain(priced, counts, perCall, limit, used);
  e.Plan = account.Kind == "claude-plan" || account.Kind == "chatgpt-plan";  // the subscription plans
  return e;
}

std::vector<trainUnit> People::planStep(std::string_view step) {
  load();
  if (step == "junk") return planJunk();
  if (step == "dupes") return planDupes();
  if (step == "describe") return planDescribe();
  if (step == "collections") return planCollections();
  return {};
}

std::set<int64_t> People::decidedSet(std::string_view query, const SqlArgs& args) {
  std::set<int64_t> out;
  if (!a_.db) return out;
  auto rows = a_.db->rows(query, args);
  if (!rows) return {};
  while (rows->next()) out.insert(rows->row().int64(0));
  if (rows->err()) return {};
  return out;
}

std::vector<trainUnit> People::planJunk() {
  std::vector<trainUnit> units;
  if (!a_.db) return units;
  DB& db = *a_.db;
  // Every sighting the junk step ever judged, undone or not, stays out. A kept picture stays in its barely
  // seen identity, so leaving judged sightings out only after reading a capped list would fill that list
  // with them within a few runs and starve the step; they are left out in the query instead. Each kind is
  // read on its own for the same reason: a kind with many candidates must not crowd out the kinds asked
  // about before it. A kind never needs more rows than the step's units can hold.
  constexpr int perKind = std::min(kPlanJunkUnits * kPlanJunkEach, kPlanMaxRows);
  for (std::string_view kind : kPlanJunkKinds) {
    if (static_cast<int>(units.size()) >= kPlanJunkUnits) break;
    auto ids = db.query<int64_t>(
        // The barely seen identities are few beside their sightings' table: read from them outwards.
        "SELECT s.id FROM identities i CROSS JOIN sightings s ON s.identity=i.id "
        "WHERE s.kind=? AND (s.picture<>'' OR s.closeup<>'') AND i.sightings<=? AND i.named=0 AND i.family=0 "
        "AND i.alert='' AND s.id NOT IN (SELECT sid FROM ai_decisions WHERE step=?) "
        "ORDER BY s.ts DESC, s.id DESC LIMIT ?",
        kind, kPlanJunkMostSightings, "junk", perKind);
    if (!ids) break;  // the units made so far stand
    for (std::size_t at = 0; at < ids->size() && static_cast<int>(units.size()) < kPlanJunkUnits;
         at += kPlanJunkEach) {
      const std::size_t end = std::min(ids->size(), at + kPlanJunkEach);
      units.push_back(trainUnit{.IDs = std::vector<int64_t>(ids->begin() + static_cast<std::ptrdiff_t>(at),
                                                            ids->begin() + static_cast<std::ptrdiff_t>(end)),
                                .Kind = std::string(kind)});
    }
  }
  return units;
}

std::vector<trainUnit> People::planDupes() {
  std::vector<trainUnit> units;
  if (!a_.db) return units;
  std::vector<idSnap> snap;
  matchParams p;
  {
    auto held = lock();
    snap = recentSnap(kPlanDupesPerKind);
    p = params_;
  }
  pairSet leave = neverPairs(true);
  // A pair the AI judged (and that was not undone) is not put to it again; when those pairs can't be
  // read, planning would ask about them all over again, so nothing is planned.
  auto judged = a_.db->query<int64_t, int64_t>("SELECT a,b FROM ai_decisions WHERE step=? AND undone=0", "dupes");
  if (!judged) return units;
  for (const auto& [a, b] : *judged)
    if (a != b) leave.add(a, b);
  for (const dupPair& d : duplicateCandidates(p, snap, leave, kPlanDupesUnits, kPlanDupesSlack))
    units.push_back(trainUnit{.A = d.A, .B = d.B, .Kind = d.Kind});
  return units;
}

std::vector<trainUnit> People::planDescribe() {
  std::vector<trainUnit> units;
  if (!a_.db) return units;
  auto rows = a_.db->rows(
      "SELECT id,kind,sightings,data FROM identities ORDER BY sightings DESC, last_seen DESC, id DESC LIMIT ?",
      kPlanMaxRows);
  if (!rows) return units;
  while (rows->next() && static_cast<int>(units.size()) < kPlanDescribeUnits) {
    const Row r = rows->row();
    const int64_t count = r.int64(2);
    const jsonMap data = jsonOf(r.textView(3));
    if (data.contains("group")) continue;  // a flock is described by its species, not by the AI
    if (auto desc = data.find("aiDesc"); desc != data.end() && !rawString(desc->second).value_or("").empty()) {
      // Described before: again only once it has grown well past what the description saw.
      double n = 0;
      if (auto it = data.find("aiN"); it == data.end() || !json::decode(it->second.text, n) || !std::isfinite(n))
        n = 0;
      if (!(static_cast<double>(count) >= 2 * n && static_cast<double>(count) >= n + 3)) continue;
    }
    units.push_back(trainUnit{.A = r.int64(0), .Kind = r.text(1)});
  }
  return units;
}

std::vector<trainUnit> People::planCollections() {
  std::vector<trainUnit> units;
  if (!a_.collections || !a_.uncheckedItems) return units;
  for (const Collection& c : a_.collections()) {
    if (static_cast<int>(units.size()) >= kPlanCollectionUnits) break;
    // Without labels the rules don't say what belongs, so the AI has nothing to hold pictures against.
    if (c.Rules.Labels.empty()) continue;
    const std::vector<int64_t> ids = a_.uncheckedItems(c.ID, kPlanCollectionRead);
    for (std::size_t at = 0; at < ids.size() && static_cast<int>(units.size()) < kPlanCollectionUnits;
         at += kPlanCollectionEach) {
      const std::size_t end = std::min(ids.size(), at + kPlanCollectionEach);
      units.push_back(trainUnit{.IDs = std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                            ids.begin() + static_cast<std::ptrdiff_t>(end)),
                                .Col = c.ID});
    }
  }
  return units;
}

}  // namespace wv
