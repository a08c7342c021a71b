// The AI decision log and its undo. Every change an AI makes to the identity database, and every change it
// declines, is written as one row of ai_decisions with the record that takes it back; the owner can then
// undo any decision that changed something.
//
// Identity ids are handed out again once the identity with the highest id is deleted, so by the time of
// an undo an id in a record may belong to a newcomer. An id counts as the recorded identity only while
// its live row has the recorded kind and creation time. Otherwise the identity is put back under a new
// id, and nothing (sightings, names, flags) is ever poured into the newcomer.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "events/event.h"
#include "people/names.h"
#include "people/people.h"
#include "people/subjects.h"
#include "store/db.h"

namespace wv {

namespace {

// An AI reply that could not be used is kept as its first this many bytes, then "…".
constexpr std::size_t kReplyKept = 300;

// The identity data keys that hold what an AI said about the identity.
constexpr std::array<std::string_view, 8> kAIFacts = {"aiDesc", "aiMake", "aiModel", "aiPlate",
                                                      "aiBody", "aiSpecies", "aiN",   "aiAt"};

// The "flagged" record: the collection item taken out, and its collection.
struct flaggedUndo {
  int64_t Item = 0;
  std::string Collection;
  static constexpr auto jsonFields() {
    return json::fields(json::field("item", &flaggedUndo::Item), json::field("collection", &flaggedUndo::Collection));
  }
};

// The "different" record: the questions the AI answered no on its own.
struct differentUndo {
  std::vector<int64_t> Suggestions;
  static constexpr auto jsonFields() {
    return json::fields(json::field("suggestions", &differentUndo::Suggestions));
  }
};

// A confidence as stored: 4 decimals, halves away from zero. A value that is not a number would be
// stored as NULL, which the column refuses (losing the whole row), so it counts as 0.
double storedConfidence(double c) {
  if (!std::isfinite(c)) return 0;
  return std::round(c * 1e4) / 1e4;
}

// The answer column: the answer's JSON text. An answer that is a JSON string, or text that is not JSON
// at all, is the AI's own reply that could not be used: it is kept as a JSON string, its first 300
// bytes (never half a character) and "…" when longer.
std::string storedAnswer(const json::Raw& answer) {
  if (answer.text.empty()) return "null";
  std::string reply;
  json::Document doc;
  if (doc.parse(answer.text)) {
    if (doc.root().kind() != json::Node::Kind::string) return json::encode(answer);
    reply = doc.root().str();
  } else {
    reply = answer.text;
  }
  if (reply.size() > kReplyKept) reply = std::string(cutUTF8(reply, kReplyKept)) + "\u2026";
  return json::encode(reply);
}

}  // namespace

// ---- The log ----

int64_t People::logDecision(AIDecision d) {
  if (a_.decisionLog) a_.decisionLog(d);
  if (!a_.db) return 0;
  const std::string undo = d.Undo.text.empty() ? "null" : json::encode(d.Undo);
  auto r = a_.db->execResult(
      "INSERT INTO ai_decisions(run,ts,step,a,b,sid,item,answer,confidence,reason,action,undo,provider) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      d.Run, now(), d.Step, d.A, d.B, d.SID, d.Item, storedAnswer(d.Answer), storedConfidence(d.Confidence), d.Reason,
      d.Action, undo, d.Provider);
  if (!r) {
    logf("people training: {}", r.error().message());
    return 0;
  }
  return r->lastInsertId;
}

// ---- Snapshots and restoring ----

std::optional<identSnap> People::snapIdentity(int64_t id) {
  if (!a_.db) return std::nullopt;
  auto row = a_.db->queryOne<int64_t, std::string, std::string, std::string, int64_t, std::string, int64_t,
                             std::string, int64_t, int64_t>(
      "SELECT id,kind,sub,name,named,alert,family,data,created,first_seen FROM identities WHERE id=?", id);
  if (!row || !*row) return std::nullopt;
  const auto& [rid, kind, sub, name, named, alert, family, data, created, firstSeen] = **row;
  return identSnap{.ID = rid,
                   .Kind = kind,
                   .Sub = sub,
                   .Name = name,
                   .Named = named == 1,
                   .Alert = alert,
                   .Family = family == 1,
                   .Data = data,
                   .Created = created,
                   .FirstSeen = firstSeen};
}

bool People::sameIdentityLocked(const identSnap& snap) {
  if (snap.ID <= 0 || !ids_.contains(snap.ID) || !a_.db) return false;
  auto row = a_.db->queryOne<std::string, int64_t>("SELECT kind,created FROM identities WHERE id=?", snap.ID);
  if (!row || !*row) return false;
  const auto& [kind, created] = **row;
  return kind == snap.Kind && created == snap.Created;
}

int64_t People::restoreIdentityLocked(const identSnap& snap) {
  if (!a_.db) return 0;
  if (sameIdentityLocked(snap)) return snap.ID;

  // Its name, unless another identity (of any kind) bears it by now.
  std::string name = snap.Name;
  bool named = snap.Named;
  std::set<std::string> kinds;
  for (const auto& [id, e] : ids_) kinds.insert(e.kind);
  const bool taken = std::any_of(kinds.begin(), kinds.end(),
                                 [&](const std::string& k) { return nameTakenLocked(0, k, name) != nullptr; });
  if (name.empty() || taken) {
    std::unordered_set<std::string> inUse;
    inUse.reserve(ids_.size());
    for (const auto& [id, e] : ids_) inUse.insert(lowerASCII(e.name));
    name = pickName(snap.Kind, snap.Sub, "", static_cast<int64_t>(ids_.size()) + snap.FirstSeen, inUse);
    named = false;
  }
  const std::string data = snap.Data.empty() ? "{}" : snap.Data;

  static constexpr std::string_view kColumns =
      "kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,best,plate,data,created";
  static constexpr std::string_view kValues = "?,?,?,?,'',?,?,?,?,0,0,0,'',?,?";
  int64_t id = 0;
  // Id 0 is no identity's: it marks a pending sighting.
  if (snap.ID > 0 &&
      a_.db->exec(fmt::format("INSERT INTO identities(id,{}) VALUES(?,{})", kColumns, kValues), snap.ID, snap.Kind,
                  snap.Sub, name, named ? 1 : 0, snap.Alert, snap.Family ? 1 : 0, snap.FirstSeen, snap.FirstSeen, data,
                  snap.Created))
    id = snap.ID;
  if (id == 0) {  // the old id is taken
    auto r = a_.db->execResult(fmt::format("INSERT INTO identities({}) VALUES({})", kColumns, kValues), snap.Kind,
                               snap.Sub, name, named ? 1 : 0, snap.Alert, snap.Family ? 1 : 0, snap.FirstSeen,
                               snap.FirstSeen, data, snap.Created);
    if (!r) {
      logf("people: putting {} back: {}", snap.Name, r.error().message());
      return 0;
    }
    id = r->lastInsertId;
  }
  ids_[id] = idEntry{.kind = snap.Kind,
                     .sub = snap.Sub,
                     .name = name,
                     .alert = snap.Alert,
                     .family = snap.Family,
                     .named = named};
  return id;
}

// ---- The AI's merge ----

Result<mergeUndo> People::aiMergeLocked(int64_t a, int64_t b) {
  auto from = snapIdentity(a), into = snapIdentity(b);
  if (!from || !into) return fail("not found");
  mergeUndo u{.From = std::move(*from), .Into = std::move(*into)};
  auto rows = a_.db->rows("SELECT id,how,score,event_id FROM sightings WHERE identity=? ORDER BY id", a);
  if (!rows) return fail(std::move(rows.error()));
  while (rows->next()) {
    movedSighting m;
    if (auto st = rows->scan(m.ID, m.How, m.Score, m.Event); !st) return fail(std::move(st.error()));
    u.Sightings.push_back(std::move(m));
  }
  if (rows->err()) return fail(*rows->err());
  rows->close();
  if (auto st = mergeLocked(a, b, "ai"); !st) return fail(std::move(st.error()));
  return u;
}

Status People::undoMergeLocked(const mergeUndo& u) {
  if (!a_.db) return fail("couldn't put it back");
  DB& db = *a_.db;
  const int64_t b = u.Into.ID;
  const bool bHere = sameIdentityLocked(u.Into);

  // The kept identity's name and flags as they are now, to be put back if the undo can't be finished.
  struct keptFlags {
    std::string name;
    bool named = false;
    std::string alert;
    bool family = false;
  };
  std::optional<keptFlags> bWas;
  auto putBBack = [&] {
    auto it = ids_.find(b);
    if (!bWas || it == ids_.end()) return;
    it->second.name = bWas->name;
    it->second.named = bWas->named;
    it->second.alert = bWas->alert;
    it->second.family = bWas->family;
  };
  // Its name and flags go back first (in the cache; its row in the same step as the sightings): while
  // it still bears the name it took from the merged one, that one could not have its own name back.
  if (bHere) {
    idEntry& e = ids_.at(b);
    bWas = keptFlags{e.name, e.named, e.alert, e.family};
    e.name = u.Into.Name;
    e.named = u.Into.Named;
    e.alert = u.Into.Alert;
    e.family = u.Into.Family;
  }

  const bool aThere = sameIdentityLocked(u.From);
  const int64_t r = restoreIdentityLocked(u.From);
  if (r == 0) {
    putBBack();
    return fail("couldn't put it back");
  }
  // The identity put back goes again when the undo can't be finished; one that was there already stays.
  auto dropR = [&] {
    if (!aThere) removeIdentityLocked(r);
  };

  // One step: the kept identity's row and every sighting that still belongs to it, or nothing at all.
  // A sighting that moved on since stays where it is now.
  std::map<int64_t, std::set<int64_t>> byEvent;  // event -> the sightings given back in it
  bool nothingLeft = false;
  Status st = db.tx([&](Tx& t) -> Status {
    byEvent.clear();
    if (bHere) {
      if (auto s = t.exec("UPDATE identities SET name=?, named=?, alert=?, family=? WHERE id=?", u.Into.Name,
                          u.Into.Named ? 1 : 0, u.Into.Alert, u.Into.Family ? 1 : 0, b);
          !s)
        return s;
    }
    int64_t moved = 0;
    for (const movedSighting& m : u.Sightings) {
      auto res = t.execResult("UPDATE sightings SET identity=?, how=?, score=? WHERE id=? AND identity=?", r, m.How,
                              m.Score, m.ID, b);
      if (!res) return fail(std::move(res.error()));
      if (res->rowsAffected == 0) continue;
      ++moved;
      if (m.Event > 0) byEvent[m.Event].insert(m.ID);
    }
    if (moved == 0) {  // nothing of the merged one is left to give back: the kept one stays as it is
      nothingLeft = true;
      return fail("nothing left");
    }
    return {};
  });
  if (!st || nothingLeft) {
    putBBack();
    dropR();
    if (nothingLeft) return {};
    logf("people: taking a merge back: {}", st.error().message());
    return st;
  }

  // The events' people entries of the sightings given back name R again. An entry without a sighting
  // goes to R only when the kept identity has no sighting left in that event; its own entries stay.
  for (const auto& [ev, sids] : byEvent) {
    if (!a_.subjects.getEvent) break;
    auto event = a_.subjects.getEvent(ev);
    if (!event) continue;
    std::vector<whoRef> who = whoOf(*event);
    auto left = db.queryOne<int64_t>("SELECT COUNT(*) FROM sightings WHERE event_id=? AND identity=?", ev, b);
    const bool bGone = left && *left && **left == 0;
    auto cached = ids_.find(r);
    bool changed = false;
    for (whoRef& w : who) {
      if (w.ID != b || (w.SID != 0 ? !sids.contains(w.SID) : !bGone)) continue;
      w.ID = r;
      w.New = false;
      if (cached != ids_.end()) w.Name = cached->second.name;
      changed = true;
    }
    if (changed && a_.subjects.setEventData)
      a_.subjects.setEventData(ev, {{"who", json::Raw{json::encode(who)}}});
  }
  afterChangeLocked(r);
  if (bHere) afterChangeLocked(b);

  // Kept apart from now on: a labelled "different" pair, and the question answered no.
  auto ri = ids_.find(r), bi = ids_.find(b);
  if (!bHere || ri == ids_.end() || bi == ids_.end()) return {};
  pairLocked(ri->second.kind, r, b, 0, "different", "undo", ri->second.ex, bi->second.ex);
  (void)db.exec("INSERT OR IGNORE INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0,'no',?)", r, b,
                now());
  return {};
}

// ---- Undo ----

Status People::UndoDecision(int64_t id) {
  if (!a_.db) return fail("not found");
  DB& db = *a_.db;
  load();
  auto held = lock();
  // Read under the lock, so that two undos of one decision never both run.
  auto row = db.queryOne<std::string, std::string, int64_t, int64_t, int64_t, int64_t>(
      "SELECT action,undo,undone,a,b,ts FROM ai_decisions WHERE id=?", id);
  if (!row || !*row) return fail("not found");
  const auto& [action, undo, undone, a, b, ts] = **row;
  if (undone == 1) return fail("that was already undone");
  // Whether the identity under the id was made after the decision: a newcomer under a reused id, not
  // the one decided on, whose facts and labels are none of this decision's business.
  auto newcomer = [&](int64_t identity) -> Result<bool> {
    auto made = db.queryOne<int64_t>("SELECT created FROM identities WHERE id=?", identity);
    if (!made) return fail(std::move(made.error()));
    return *made && **made > ts;
  };

  if (action == "merged") {
    mergeUndo u;
    if (!json::decode(undo, u) || u.From.ID == 0 || u.Into.ID == 0) return fail("this can't be undone");
    if (!sameIdentityLocked(u.Into)) return fail(fmt::format("{} was deleted or merged since", u.Into.Name));
    if (auto st = undoMergeLocked(u); !st) return st;
  } else if (action == "flagged") {
    flaggedUndo f;
    (void)json::decode(undo, f);
    if (!a_.restoreAIItem) return fail("collections are not available");
    if (auto st = a_.restoreAIItem(f.Item); !st) return st;
  } else if (action == "removed") {
    junkUndo j;
    if (!json::decode(undo, j) || j.SID == 0 || j.Identity.ID == 0) return fail("this can't be undone");
    auto there = db.queryOne<int64_t>("SELECT 1 FROM sightings WHERE id=?", j.SID);
    if (!there) return fail(std::move(there.error()));
    if (!*there) return fail("the photo is gone");
    const int64_t r = restoreIdentityLocked(j.Identity);
    if (r == 0) return fail("couldn't put it back");
    Status back = db.exec("UPDATE sightings SET identity=? WHERE id=? AND identity=-1", r, j.SID);
    afterChangeLocked(r);  // an identity put back for a picture that did not come back goes again
    if (!back) return back;
  } else if (action == "described") {
    describeUndo d;
    (void)json::decode(undo, d);  // a record that doesn't decode puts nothing back
    auto later = newcomer(a);
    if (!later) return fail(std::move(later.error()));
    auto text = db.queryOne<std::string>("SELECT data FROM identities WHERE id=?", a);
    if (!text) return fail(std::move(text.error()));
    if (*text && !*later) {
      jsonMap data = jsonOf(**text);
      for (std::string_view key : kAIFacts) data.erase(std::string(key));
      for (const auto& [key, value] : d.Before) data[key] = value;
      if (auto st = db.exec("UPDATE identities SET data=? WHERE id=?", json::encode(data), a); !st) return st;
      if (ids_.contains(a)) afterChangeLocked(a);
    }
  } else if (action == "different") {
    differentUndo d;
    (void)json::decode(undo, d);
    auto laterA = newcomer(a), laterB = newcomer(b);
    if (!laterA) return fail(std::move(laterA.error()));
    if (!laterB) return fail(std::move(laterB.error()));
    if (!*laterA && !*laterB) {
      for (int64_t s : d.Suggestions)
        if (auto st = db.exec("UPDATE identity_suggestions SET state='open' WHERE id=? AND state='ai-no'", s); !st)
          return st;
      if (auto st = db.exec(
              "DELETE FROM match_pairs WHERE source='ai' AND label='different' AND ((a=? AND b=?) OR (a=? AND b=?))",
              a, b, b, a);
          !st)
        return st;
    }
  } else {
    return fail("there is nothing to undo");
  }

  if (auto st = db.exec("UPDATE ai_decisions SET undone=1 WHERE id=?", id); !st) {
    logf("people training: {}", st.error().message());
    return st;
  }
  return {};
}

}  // namespace wv
