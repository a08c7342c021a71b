// Learning the matching levels from labelled pairs: recording the verdicts, collecting them with the pairs
// that follow from the data, retuning, the one-time import of older answers, and the learning status.
//
// Comparing groups is the expensive part, so it runs on a snapshot outside People's lock; the lock is
// taken only to copy the snapshot and the thresholds and to swap the thresholds in force.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "people/people.h"
#include "people/tune.h"
#include "store/db.h"

namespace wv {

namespace pairlearn {

constexpr int kStoredPairs = 5000;    // newest rows of match_pairs read by a retune
constexpr int kTogetherPairs = 300;   // pairs seen in one event compared per retune
constexpr int kNamedPairs = 300;      // pairs of named identities compared per retune
constexpr int kHistorySightings = 200;  // best sightings of an identity the history import reads
constexpr double kTogetherWeight = 0.5;  // seen together is strong but not the owner's word

// Half away from zero to 4 decimals.
double weight4(double v) { return std::round(v * 1e4) / 1e4; }

// A similarity as stored: NULL for a signal that was not compared.
std::optional<double> stored(const std::optional<double>& v) {
  if (!v || *v == -1) return std::nullopt;
  return v;
}

// The owner's verdicts that the training log tells back in words; "history" and "undo" are not answers
// given just now.
bool toldBack(std::string_view source) {
  return isOwnerSource(source) && !equalFoldASCII(source, "history") && !equalFoldASCII(source, "undo");
}

struct historyDoc {
  int64_t At = 0;
  int64_t Pairs = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("at", &historyDoc::At), json::field("pairs", &historyDoc::Pairs));
  }
};

// One signal of the learning status: its name, its label for the owner and its levels.
struct statusSignal {
  const char* Signal;
  const char* Label;
  double matchParams::*Sure;
  double matchParams::*Maybe;
};
constexpr statusSignal kStatusSignals[] = {
    {"face", "Faces", &matchParams::FaceSure, &matchParams::FaceMaybe},
    {"look", "People by clothes and build", &matchParams::ReidSure, &matchParams::ReidMaybe},
    {"car", "Cars", &matchParams::CarSure, &matchParams::CarMaybe},
    {"pet", "Animals", &matchParams::PetSure, &matchParams::PetMaybe},
};

template <class T>
json::Raw raw(const T& v) {
  return json::Raw{json::encode(v)};
}

std::string statusText(const TunedParams& t) {
  if (t.Off) return "Standard matching (learning from your merges is off)";
  if (t.Owner == 0)
    return "Merge duplicates, use \u201cNot them?\u201d and answer \u201cIs this \u2026?\u201d: matching learns from "
           "each one.";
  std::string s = fmt::format("Matching learned from your {} {}", t.Merges, t.Merges == 1 ? "merge" : "merges");
  if (t.NotThem >= 1)
    s += fmt::format(" and {} \u201cnot the same\u201d {}", t.NotThem, t.NotThem == 1 ? "answer" : "answers");
  return s;
}

}  // namespace pairlearn

// ---- Recording ----

void People::recordPairLocked(const labelledPair& p) {
  using namespace pairlearn;
  if (a_.db) {
    const pairSignals& s = p.Signals;
    (void)a_.db->exec(
        "INSERT INTO match_pairs(kind,a,b,sid,label,source,weight,face,look,car,pet,score,how,created) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        p.Kind, p.A, p.B, p.SID, p.Label, p.Source, weight4(p.Weight), stored(s.Face), stored(s.Look), stored(s.Car),
        stored(s.Pet), s.Score, s.How, now());
  }
  if (isOwnerSource(p.Source) || p.Source == "ai") {
    learnDirty_ = true;
    wake();  // a pending wake-up is enough; never waits for the loop
  }
  if (!toldBack(p.Source) || !a_.trainLog) return;

  auto nameOf = [&](int64_t id) -> std::string {
    auto it = ids_.find(id);
    return it == ids_.end() ? "" : it->second.name;
  };
  auto orElse = [](std::string v, std::string_view other) { return v.empty() ? std::string(other) : v; };
  const std::string_view word = kindNoun(p.Kind);
  const std::string nameA = nameOf(p.A), nameB = nameOf(p.B);
  std::string msg;
  if (p.Label == "same" && p.A == p.B)
    msg = "You confirmed a photo of " + (nameA.empty() ? "one " + std::string(word) : nameA);
  else if (p.Label == "same")
    msg = fmt::format("You said {} and {} are the same {}", orElse(nameA, "one"), orElse(nameB, "another"),
                      word.empty() ? std::string_view("one") : word);
  else if (p.SID == 0)
    msg = fmt::format("You said {} and {} are different", orElse(nameA, "one"), orElse(nameB, "another"));
  else
    msg = "You said a photo isn\u2019t " + orElse(nameB, orElse(nameA, "them"));
  a_.trainLog("", msg, "people:" + std::to_string(p.B));
}

// ---- Collecting ----

std::vector<labelled> People::learnPairs(const std::vector<idSnap>& snap) {
  using namespace pairlearn;
  std::vector<labelled> out;
  if (a_.db) {
    auto rows = a_.db->rows(
        "SELECT label,source,weight,face,look,car,pet FROM match_pairs ORDER BY id DESC LIMIT ?", kStoredPairs);
    if (rows) {
      // Read whole before any is kept: a query that fails part-way gives none of its rows, not the newest few.
      std::vector<labelled> read;
      while (rows->next()) {
        const Row r = rows->row();
        labelled l{.Label = r.get<std::string>(0), .Source = r.get<std::string>(1), .W = r.get<double>(2)};
        l.S.Face = r.get<std::optional<double>>(3).value_or(-1);
        l.S.Look = r.get<std::optional<double>>(4).value_or(-1);
        l.S.Car = r.get<std::optional<double>>(5).value_or(-1);
        l.S.Pet = r.get<std::optional<double>>(6).value_or(-1);
        read.push_back(std::move(l));
      }
      if (!rows->err()) out = std::move(read);
    }
  }

  matchParams p;
  {
    auto held = lock();
    p = params_;
  }
  std::unordered_map<int64_t, const idSnap*> byID;
  byID.reserve(snap.size());
  for (const idSnap& s : snap) byID.emplace(s.ID, &s);

  int together = 0;
  for (const auto& [lo, hi] : togetherPairs()) {  // the set keeps the lower id first
    if (together >= kTogetherPairs) break;
    auto a = byID.find(lo), b = byID.find(hi);
    if (a == byID.end() || b == byID.end()) continue;
    ++together;
    out.push_back(labelled{.Label = "different",
                           .Source = "together",
                           .W = kTogetherWeight,
                           .S = compareGroups(a->second->Kind, a->second->Ex, b->second->Ex, p)});
  }

  int named = 0;
  for (std::size_t i = 0; i < snap.size() && named < kNamedPairs; ++i) {
    const idSnap& a = snap[i];
    if (!a.Named) continue;
    for (std::size_t j = i + 1; j < snap.size() && named < kNamedPairs; ++j) {
      const idSnap& b = snap[j];
      if (!b.Named || b.Kind != a.Kind) continue;
      if (a.Kind == "animal" && !a.Sub.empty() && !b.Sub.empty() && !equalFoldASCII(a.Sub, b.Sub)) continue;
      ++named;
      out.push_back(
          labelled{.Label = "different", .Source = "named", .W = 1, .S = compareGroups(a.Kind, a.Ex, b.Ex, p)});
    }
  }
  return out;
}

// ---- Retuning ----

bool People::retune() {
  using namespace pairlearn;
  load();
  if (!a_.db) return false;
  DB& db = *a_.db;
  std::vector<idSnap> snap;
  {
    auto held = lock();
    // A cache that failed to load holds no identities: the import would be marked done with none of the
    // older answers in it, for good. The next retune after a good load does both.
    if (!loaded_) return false;
    importHistoryLocked();
    snap = snapshotLocked();
  }

  TunedParams t = tuneAll(learnPairs(snap), matchParams{});
  matchParams before, next;
  {
    // The switch may be flipped while the pairs are compared. Its flag is read, the document written and
    // the levels put in force as one step under the documents' lock (taken before People's lock, as the
    // switch takes them), so a switch never lands between this read and the swap.
    auto docs = db.lockDocs("people");
    TunedParams stored;
    auto read = db.GetDoc("people", "tuned", stored);
    // Unreadable is not missing: rewriting it would lose the owner's switch, and applying the levels
    // could put learned levels in force while learning is off. The next retune tries again.
    if (!read) return false;
    t.Off = *read && stored.Off;
    t.At = now();
    (void)db.PutDoc("people", "tuned", t);
    // Always from the defaults, so that levels learned from pairs that are gone do not linger.
    next = applyTuned(matchParams{}, t);
    auto held = lock();
    before = params_;
    params_ = next;
  }
  if (before == next) return false;

  const std::string reason = fmt::format("Learned from {} of your answers and {} of the AI's", t.Owner, t.AI);
  if (a_.changeLog)
    for (const std::string& line : levelChanges(before, next)) a_.changeLog(line, reason);
  if (!t.Off)
    db.Activity("info", "people", fmt::format("Matching learned from {} of your merges and answers", t.Owner));
  return true;
}

int People::importHistoryLocked() {
  using namespace pairlearn;
  if (!a_.db) return 0;
  DB& db = *a_.db;
  {
    historyDoc done;
    auto r = db.GetDoc("people", "historyImported", done);
    if (!r || *r) return 0;  // done before, or unknown: never import twice
  }

  int pairs = 0;
  for (const auto& [id, e] : ids_) {
    // The rows are read whole first: exemplarOf reads the database too, and a reader must not wait for a
    // second connection while it holds one.
    std::vector<Sighting> owner, others;
    {
      auto rows = db.rows(std::string("SELECT ") + kSightingColumns +
                              " FROM sightings WHERE identity=? ORDER BY quality DESC, id LIMIT ?",
                          id, kHistorySightings);
      if (!rows) continue;
      while (rows->next()) {
        auto s = scanSighting(*rows);
        if (!s) continue;
        (s->How == "owner" ? owner : others).push_back(std::move(*s));
      }
    }
    if (owner.empty() || others.empty()) continue;
    std::vector<exemplar> best;
    const std::size_t n = std::min(others.size(), static_cast<std::size_t>(std::max(params_.MaxExemplars, 0)));
    best.reserve(n);
    for (std::size_t i = 0; i < n; ++i) best.push_back(exemplarOf(others[i]));
    for (const Sighting& s : owner) {
      labelledPair p{.Kind = e.kind, .A = id, .B = id, .SID = s.ID, .Label = "same", .Weight = 1, .Source = "history"};
      p.Signals = compareGroups(e.kind, {exemplarOf(s)}, best, params_);
      recordPairLocked(p);
      ++pairs;
    }
  }

  if (auto no = db.query<int64_t, int64_t>("SELECT a,b FROM identity_suggestions WHERE state='no'"); no) {
    for (const auto& [a, b] : *no) {
      auto ia = ids_.find(a), ib = ids_.find(b);
      if (ia == ids_.end() || ib == ids_.end() || ia->second.kind != ib->second.kind) continue;
      auto known =
          db.queryOne<int64_t>("SELECT 1 FROM match_pairs WHERE a=? AND b=? AND label='different' LIMIT 1", a, b);
      if (!known || *known) continue;  // already labelled, or unknown
      labelledPair p{.Kind = ia->second.kind, .A = a, .B = b, .Label = "different", .Weight = 1, .Source = "history"};
      p.Signals = compareGroups(ia->second.kind, ia->second.ex, ib->second.ex, params_);
      recordPairLocked(p);
      ++pairs;
    }
  }

  (void)db.PutDoc("people", "historyImported", historyDoc{.At = now(), .Pairs = pairs});
  return pairs;
}

// ---- The learning step, the switch and the status ----

void People::learnTick(const Ctx& ctx) {
  if (!learnDirty_.exchange(false)) return;
  retune();
  const int added = Rematch(ctx);
  if (added > 0 && a_.db)
    a_.db->Activity("info", "people",
                    fmt::format("{} new \u201cIs this \u2026?\u201d questions after learning from your merges", added));
}

Status People::SetLearning(bool on) {
  load();
  TunedParams t;
  std::optional<std::unique_lock<std::mutex>> docs;
  if (a_.db) {
    // Held until the levels are in force, so that two switches, or a switch and a retune, put in force
    // the levels of the flag stored last.
    docs.emplace(a_.db->lockDocs("people"));
    auto read = a_.db->GetDoc("people", "tuned", t);
    // An unreadable document is kept as it is: storing an empty one would lose the learned levels and counts.
    if (!read) return fail(wrap(read.error(), "reading the learned matching levels"));
    t.Off = !on;
    if (auto st = a_.db->PutDoc("people", "tuned", t); !st)
      return fail(wrap(st.error(), "storing the learning switch"));
  }
  learnDirty_ = true;
  {
    auto held = lock();
    params_ = applyTuned(matchParams{}, t);
  }
  docs.reset();
  wake();
  return {};
}

jsonMap People::LearnInfo() {
  using namespace pairlearn;
  load();
  TunedParams t;
  std::map<std::string, int64_t> counts;
  if (a_.db) {
    TunedParams read;
    if (auto r = a_.db->GetDoc("people", "tuned", read); r && *r) t = std::move(read);
    if (auto rows = a_.db->query<std::string, int64_t>("SELECT source,COUNT(*) FROM match_pairs GROUP BY source"))
      for (const auto& [source, n] : *rows) counts[source] = n;
  }
  const matchParams p = params();
  const matchParams def;

  std::vector<jsonMap> levels;
  for (const statusSignal& s : kStatusSignals) {
    jsonMap l{{"signal", raw(std::string(s.Signal))},
              {"label", raw(std::string(s.Label))},
              {"sure", raw(p.*s.Sure)},
              {"maybe", raw(p.*s.Maybe)},
              {"defSure", raw(def.*s.Sure)},
              {"defMaybe", raw(def.*s.Maybe)}};
    if (auto it = t.Signals.find(s.Signal); it != t.Signals.end()) {
      l["same"] = raw(it->second.Same);
      l["diff"] = raw(it->second.Diff);
      l["mode"] = raw(it->second.Mode);
    }
    levels.push_back(std::move(l));
  }
  return jsonMap{{"on", raw(!t.Off)},        {"owner", raw(t.Owner)},     {"merges", raw(t.Merges)},
                 {"notThem", raw(t.NotThem)}, {"ai", raw(t.AI)},           {"auto", raw(t.Auto)},
                 {"at", raw(t.At)},           {"text", raw(statusText(t))}, {"levels", raw(levels)},
                 {"counts", raw(counts)},     {"changed", raw(!(p == def))}};
}

}  // namespace wv
