// The owner's corrections: naming, flags, merging, splitting, deleting, the answers to the store's
// suggestions and to an alert's photo question; and the reads of single identities and sightings.
//
// Every check runs before any change. Each correction that tells the store something about two
// identities also records a labelled pair, so that the thresholds of matching can learn from it.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <locale>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/root.h"
#include "base/text.h"
#include "base/utf8.h"
#include "people/people.h"
#include "people/names.h"
#include "store/db.h"
#include "streams/segment.h"

namespace wv {

namespace {

// Counted in code points after trimming, not in bytes, so "é" stored as two bytes takes up one of
// the 40. The error text in checkName repeats the number and has to change with it.
constexpr std::size_t kNameMaxChars = 40;

// One code point of UTF-8 text; a byte that does not start a valid sequence stands for itself.
char32_t codePointAt(std::string_view s, std::size_t& i) {
  if (auto c = nextCodePoint(s, i)) return *c;
  // This moves i on by one itself, so loops over malformed text still end. A stray byte 0xE9
  // therefore compares like the code point U+00E9.
  return static_cast<unsigned char>(s[i++]);
}

// The code point with letter case folded as Unicode's simple mappings have it, in every alphabet the C
// library knows: upper-cased first so that forms with no capital of their own (final sigma, long s) meet
// their plain letter, then lower-cased.
char32_t foldCodePoint(char32_t c) {
  // Built once, at the first call, and kept until the process ends. std::locale throws when the
  // system lacks the named locale; the null pointer remembers that, so the attempt isn't repeated
  // for each letter.
  static const std::locale* utf8 = []() -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  const char32_t up = upperChar(c);
  // Without the locale only ASCII is lower-cased. The test for 0x80 must come before the cast to
  // char, which would cut U+0141 down to 0x41 and make it an "A".
  if (!utf8) return up < 0x80 ? static_cast<char32_t>(lowerASCII(static_cast<char>(up))) : up;
  return static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*utf8).tolower(static_cast<wchar_t>(up)));
}

// Whether two names are the same but for letter case.
bool sameName(std::string_view a, std::string_view b) {
  // Each name has its own index because two forms of one letter can differ in length: long s takes
  // two bytes and "s" one. Comparing byte lengths first would reject such pairs.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (foldCodePoint(codePointAt(a, i)) != foldCodePoint(codePointAt(b, j))) return false;
  // Both names must be used up: "Ann" against "Anna" stops with j at 3 of 4 and is no match. Two
  // empty names do match, so callers rule out an empty name beforehand.
  return i == a.size() && j == b.size();
}

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    codePointAt(s, i);
    ++n;
  }
  return n;
}

// The name trimmed, or the error of a name that is empty or too long.
Result<std::string> checkName(std::string_view name) {
  // Trimming comes before both checks, so a name of nothing but spaces is refused as empty, and
  // spaces around a name neither count towards the limit nor get stored.
  std::string n(trimUnicodeSpace(name));
  if (n.empty() || charCount(n) > kNameMaxChars) return fail("give a name of 1 to 40 letters");
  return n;
}

std::string kindWord(std::string_view kind, std::string_view fallback = "") {
  std::string_view w = kindNoun(kind);
  return std::string(w.empty() ? fallback : w);
}

// Removes the media folder "people" with everything in it, never following a link out of it.
void removePeopleFolder(const std::string& root) {
  std::error_code ec;
  // The paths are gathered first and removed afterwards, so the folder tree doesn't change under
  // the iterator.
  std::vector<std::string> files, folders;
  const std::filesystem::path top = root + "/people";
  // symlink_status looks at the entry itself, so when "people" is a link to a folder elsewhere,
  // nothing is removed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(top, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, hence the second test: a link to a folder goes on the list of
    // files, and what it points to is not listed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      folders.push_back(it->path().string());
    else
      files.push_back(it->path().string());
  }
  for (const std::string& f : files)
    if (auto r = removeWithin({root}, f); !r) logf("people: {}", r.error().message());
  // Deepest first, so each folder is empty when its turn comes.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a > b; });
  // Added after the sort because it is the parent of all the others and has to go last.
  folders.push_back(top.string());
  for (const std::string& f : folders)
    if (auto r = removeWithin({root}, f, true); !r) logf("people: {}", r.error().message());
}

}  // namespace

// ---- Helpers ----

const std::string* People::nameTakenLocked(int64_t id, const std::string& kind, const std::string& name) const {
  // The identity itself is skipped, so its own name can be given again with other capitals. The
  // pointer returned leads into the cache and holds only while the lock is held and that entry
  // stays unchanged.
  for (const auto& [other, e] : ids_)
    if (other != id && e.kind == kind && sameName(e.name, name)) return &e.name;
  return nullptr;
}

// Gives copies, so the list stays as it was when the identity later loses the sighting or is
// changed. An unknown id gives an empty list.
std::vector<exemplar> People::othersLocked(int64_t id, int64_t sid) const {
  std::vector<exemplar> out;
  if (auto it = ids_.find(id); it != ids_.end())
    for (const exemplar& e : it->second.ex)
      if (e.SID != sid) out.push_back(e);
  return out;
}

// The signals are measured here with the current matching parameters, so ga and gb must hold the
// exemplars as they were before the correction. A sid of 0 marks a pair about two whole
// identities, as after a merge. An empty group gives a pair without signals.
void People::pairLocked(const std::string& kind, int64_t a, int64_t b, int64_t sid, const std::string& label,
                        const std::string& source, const std::vector<exemplar>& ga, const std::vector<exemplar>& gb) {
  labelledPair p{.Kind = kind, .A = a, .B = b, .SID = sid, .Label = label, .Weight = 1, .Source = source};
  p.Signals = compareGroups(kind, ga, gb, params_);
  recordPairLocked(p);  // marks learning due and wakes the refinement loop
}

// Reads the row from the database and not from the cache. Corrections call it with the lock held,
// so that the identity it reports is still the right one when they act on it.
Result<Sighting> People::readSighting(int64_t sid) {
  if (!a_.db) return fail("not found");
  auto rows = a_.db->rows(std::string("SELECT ") + kSightingColumns + " FROM sightings WHERE id=?", sid);
  if (!rows) return fail(std::move(rows.error()));
  if (!rows->next()) return fail("not found");
  return scanSighting(*rows);
}

void People::ownerLog(const std::string& camera, const std::string& msg, const std::string& ref) {
  if (a_.trainLog) a_.trainLog(camera, msg, ref);
}

// Records a "same" pair with one id on both sides: the photo against the identity's other
// exemplars. The photo itself is left out, since compared with itself it would look like a perfect
// match. When the photo still belongs elsewhere, all exemplars of id take part.
void People::confirmLocked(const Sighting& s, int64_t id) {
  const std::string kind = ids_.contains(id) ? ids_.at(id).kind : s.Kind;
  pairLocked(kind, id, id, s.ID, "same", "yes", {exemplarOf(s)}, othersLocked(id, s.ID));
}

Result<int64_t> People::splitOffLocked(const Sighting& s, bool suggestNo) {
  const int64_t old = s.Identity;
  // Both groups are copied before the new identity exists and before the sighting moves, so the
  // pair below describes the state the owner judged.
  const std::vector<exemplar> mine{exemplarOf(s)}, others = othersLocked(old, s.ID);
  std::string colour;
  if (auto it = s.Attrs.find("colour"); it != s.Attrs.end()) colour = rawString(it->second).value_or("");
  auto id = newIdentityLocked(s.Kind, s.Sub, colour, "", s.TS);
  if (!id) return id;
  // A stored "no" records the two as already answered to be different. OR IGNORE leaves a row that
  // is already there as it is.
  if (suggestNo)
    (void)a_.db->exec(
        "INSERT OR IGNORE INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0,'no',?)", *id, old, now());
  pairLocked(s.Kind, *id, old, s.ID, "different", "split", mine, others);
  moveSightingLocked(s, *id, "owner", 1);
  return id;
}

// ---- Naming and flags ----

Status People::Rename(int64_t id, const std::string& name) {
  auto n = checkName(name);
  if (!n) return fail(std::move(n.error()));
  load();
  auto held = lock();
  auto it = ids_.find(id);
  if (it == ids_.end()) return fail("not found");
  if (const std::string* taken = nameTakenLocked(id, it->second.kind, *n))
    return fail(fmt::format("{} is already the name of another {}. Merge them if they're the same", *taken,
                            kindWord(it->second.kind)));
  it->second.name = *n;
  it->second.named = true;
  return a_.db->exec("UPDATE identities SET name=?, named=1 WHERE id=?", *n, id);
}

// Returns the identity that bears the name afterwards: id itself, or the one of the same kind that
// already had the name and that id was merged into.
Result<int64_t> People::NameAs(int64_t id, const std::string& name) {
  auto n = checkName(name);
  if (!n) return fail(std::move(n.error()));
  load();
  int64_t other = 0;
  std::string keptName;
  {
    // The lock covers only the search, as Rename and mergeBy take it themselves. Things may change
    // in between, so both look the ids up again: a vanished one ends in "not found", and a name
    // taken meanwhile is refused by Rename.
    auto held = lock();
    auto it = ids_.find(id);
    if (it == ids_.end()) return fail("not found");
    for (const auto& [oid, e] : ids_)
      if (oid != id && e.kind == it->second.kind && sameName(e.name, *n)) {
        other = oid;
        keptName = e.name;
        break;
      }
  }
  if (other == 0) {
    if (auto st = Rename(id, *n); !st) return fail(std::move(st.error()));
    return id;
  }
  // The direction matters: the identity that already had the name survives with its spelling, and
  // id disappears.
  if (auto st = mergeBy(id, other, "yes"); !st) return fail(std::move(st.error()));
  ownerLog("", "You named one " + *n + ": joined it with " + keptName, "identity:" + std::to_string(other));
  return other;
}

Status People::SetFlags(int64_t id, std::optional<std::string> alert, std::optional<bool> family) {
  load();
  auto held = lock();
  auto it = ids_.find(id);
  if (it == ids_.end() || !a_.db) return fail("not found");
  // An empty text means as usual, while no value leaves the setting alone. The check comes before
  // both writes, so a refused alert doesn't change the family flag either.
  if (alert && *alert != "always" && *alert != "never" && !alert->empty())
    return fail("alerts are always, never or as usual");
  if (alert) {
    it->second.alert = *alert;
    (void)a_.db->exec("UPDATE identities SET alert=? WHERE id=?", *alert, id);
  }
  if (family) {
    it->second.family = *family;
    (void)a_.db->exec("UPDATE identities SET family=? WHERE id=?", *family ? 1 : 0, id);
  }
  return {};
}

// Rename for callers that already hold the lock, with an entry in the owner's log once the row is
// written.
Status People::renameLocked(int64_t id, const std::string& name) {
  auto n = checkName(name);
  if (!n) return fail(std::move(n.error()));
  auto it = ids_.find(id);
  if (it == ids_.end()) return fail("not found");
  const std::string word = kindWord(it->second.kind);
  if (const std::string* taken = nameTakenLocked(id, it->second.kind, *n))
    return fail(fmt::format("{} is already the name of another {}", *taken, word));
  it->second.name = *n;
  it->second.named = true;
  if (auto st = a_.db->exec("UPDATE identities SET name=?, named=1 WHERE id=?", *n, id); !st) return st;
  ownerLog("", "You named a " + word + " " + *n, "people:" + std::to_string(id));
  return {};
}

// ---- Merging and splitting ----

Status People::mergeBy(int64_t from, int64_t into, const std::string& how) {
  if (from == into) return fail("pick two different ones to merge");
  load();
  auto held = lock();
  return mergeLocked(from, into, how);
}

Status People::mergeLocked(int64_t from, int64_t into, const std::string& how) {
  if (from == into) return fail("pick two different ones to merge");
  auto fi = ids_.find(from), ki = ids_.find(into);
  if (fi == ids_.end() || ki == ids_.end() || !a_.db) return fail("not found");
  if (fi->second.kind != ki->second.kind)
    return fail(fmt::format("a {} can't be merged with a {}", kindWord(fi->second.kind), kindWord(ki->second.kind)));
  DB& db = *a_.db;
  idEntry& merged = fi->second;
  idEntry& kept = ki->second;
  // The kept identity's own settings win: merging "Ann" into "Bob" leaves "Bob", and only an
  // unnamed one takes the name over. Family holds if either had it. These are worked out now
  // because the transaction and the cache update must make the same choices.
  const bool takeName = merged.named && !kept.named;
  const bool takeAlert = kept.alert.empty() && !merged.alert.empty();
  const bool takeFamily = merged.family && !kept.family;

  // Collected before the rows move, since afterwards no sighting bears the old id. DISTINCT has an
  // event with several of its photos updated once.
  std::vector<int64_t> events;
  if (auto rows = db.rows("SELECT DISTINCT event_id FROM sightings WHERE identity=? AND event_id>0", from)) {
    int64_t ev = 0;
    while (rows->next())
      if (rows->scan(ev)) events.push_back(ev);
  }
  // The rows in one step: when a write fails, the merged identity keeps its sightings and its row (a
  // sighting must never point at a deleted id, which a newcomer could be given), and the kept one its
  // name and flags.
  Status moved = db.tx([&](Tx& t) -> Status {
    if (takeName)
      if (auto st = t.exec("UPDATE identities SET name=?, named=1 WHERE id=?", merged.name, into); !st) return st;
    if (takeAlert)
      if (auto st = t.exec("UPDATE identities SET alert=? WHERE id=?", merged.alert, into); !st) return st;
    if (takeFamily)
      if (auto st = t.exec("UPDATE identities SET family=1 WHERE id=?", into); !st) return st;
    if (auto st = t.exec("UPDATE sightings SET identity=?, how=?, score=1 WHERE identity=?", into,
                         how == "ai" ? "ai" : "merged", from);
        !st)
      return st;
    if (auto st = t.exec("UPDATE identity_suggestions SET state='done' WHERE (a=? OR b=?) AND state='open'", from,
                         from);
        !st)
      return st;
    // Earlier "different" answers carry over to the kept identity. OR IGNORE skips a suggestion
    // whose new pair of ids would clash with an existing row.
    for (const char* sql : {"UPDATE OR IGNORE identity_suggestions SET a=? WHERE a=? AND state IN ('no','ai-no')",
                            "UPDATE OR IGNORE identity_suggestions SET b=? WHERE b=? AND state IN ('no','ai-no')",
                            "UPDATE match_pairs SET a=? WHERE a=? AND label='different'",
                            "UPDATE match_pairs SET b=? WHERE b=? AND label='different'"})
      if (auto st = t.exec(sql, into, from); !st) return st;
    return {};
  });
  // The cache has not been touched yet, so after a failure it still agrees with the rolled-back
  // rows.
  if (!moved) {
    logf("people: merging {} into {}: {}", from, into, moved.error().message());
    return moved;
  }
  // A merge decided by the AI records no pair here, so it isn't counted as an answer of the owner.
  // The exemplars must be compared while the two groups are still apart.
  if (how != "ai") pairLocked(kept.kind, from, into, 0, "same", how, merged.ex, kept.ex);
  if (takeName) {
    kept.name = merged.name;
    kept.named = true;
  }
  if (takeAlert) kept.alert = merged.alert;
  if (takeFamily) kept.family = true;

  for (int64_t ev : events) updateEventWho(ev, from, into);
  // merged refers to an entry of the cache, so everything taken from it has to be read before this
  // call.
  removeIdentityLocked(from);
  afterChangeLocked(into);
  return {};
}

Result<int64_t> People::Split(int64_t sid) {
  load();
  auto held = lock();
  auto s = readSighting(sid);
  if (!s) return fail("not found");
  // A pending or junk sighting belongs to no identity there is anything to split it from.
  auto it = ids_.find(s->Identity);
  if (it == ids_.end() || it->second.count <= 1) return fail("that is the only sighting of this one");
  return splitOffLocked(*s, true);
}

// ---- Deleting ----

Status People::DeleteSighting(int64_t sid) {
  load();
  auto held = lock();
  auto s = readSighting(sid);
  if (!s) return fail("not found");
  removeFiles(*s);
  (void)a_.db->exec("DELETE FROM sightings WHERE id=?", sid);
  // Runs after the row is deleted, so that an identity that lost its last photo goes too.
  afterChangeLocked(s->Identity);
  return {};
}

Status People::Delete(int64_t id) {
  load();
  auto held = lock();
  return deleteLocked(id);
}

void People::DeleteAll() {
  if (!a_.db) return;
  DB& db = *a_.db;
  // One list for the live database and the daily copies, so that both lose the same tables.
  static constexpr const char* kWipe[] = {"DELETE FROM sightings", "DELETE FROM identities",
                                          "DELETE FROM identity_suggestions", "DELETE FROM match_pairs",
                                          "DELETE FROM ai_decisions"};
  {
    auto held = lock();
    for (const char* sql : kWipe) (void)db.exec(sql);
    (void)db.DelDoc("people", "tuned");
    (void)db.DelDoc("people", "historyImported");
    // The tuned thresholds go back to their defaults in memory as well, matching the stored
    // document deleted above.
    params_ = matchParams{};
    if (a_.media) removePeopleFolder(a_.media().path());
    ids_.clear();
    loaded_ = true;
    (void)db.exec("UPDATE events SET data=json_remove(data,'$.who') WHERE json_extract(data,'$.who') IS NOT NULL");
  }

  // The daily copies hold the same rows. Each is opened by its plain path: a "?", "#" or "%" in the
  // data folder's path would change what a "file:" address opens.
  const std::string data = a_.dataDir ? a_.dataDir() : std::string();
  if (!data.empty()) {
    const Root root(data);
    std::vector<std::string> copies;
    if (auto list = root.list({"backups"}))
      for (const DirEntry& e : *list) {
        auto part = PathPart::of(e.name);
        if (e.file && part && e.name.starts_with("wardvale-") && e.name.ends_with(".db"))
          copies.push_back(root.path({"backups", *part}));
      }
    std::sort(copies.begin(), copies.end());
    for (const std::string& path : copies) {
      sqlite3* c = nullptr;
      if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it has to be closed; closing
        // a null one does nothing. As the flags don't include creation, a copy that vanished
        // meanwhile isn't made anew.
        sqlite3_close(c);
        continue;
      }
      sqlite3_busy_timeout(c, 5000);
      // Results are ignored, so a copy that lacks one of the tables still has the others emptied.
      for (const char* sql : kWipe) sqlite3_exec(c, sql, nullptr, nullptr, nullptr);
      // Deleted rows can linger in a database file's free pages; VACUUM rebuilds the file without
      // them.
      sqlite3_exec(c, "VACUUM", nullptr, nullptr, nullptr);
      sqlite3_close(c);
    }
  }
  db.Activity("info", "people", "Everything People, Cars & Animals knew was deleted");
}

// ---- Answers ----

Status People::Answer(int64_t suggestion, bool yes) {
  if (!a_.db) return fail("not found");
  auto row = a_.db->queryOne<int64_t, int64_t, std::string>("SELECT a,b,state FROM identity_suggestions WHERE id=?",
                                                           suggestion);
  if (!row || !*row) return fail("not found");
  const auto [a, b, state] = **row;
  if (state != "open") return fail("that question was already answered");
  if (yes) {
    (void)a_.db->exec("UPDATE identity_suggestions SET state='yes' WHERE id=?", suggestion);
    // The suggestion is marked "yes" first because the merge sets those still open to "done". The
    // merge keeps b, which AnswerNames relies on.
    return mergeBy(a, b, "yes");
  }
  Status st = a_.db->exec("UPDATE identity_suggestions SET state='no' WHERE id=?", suggestion);
  load();
  auto held = lock();
  // Either identity may be gone by now; the answer is then stored without a pair to learn from.
  auto ia = ids_.find(a), ib = ids_.find(b);
  if (ia != ids_.end() && ib != ids_.end() && ia->second.kind == ib->second.kind)
    pairLocked(ia->second.kind, a, b, 0, "different", "no", ia->second.ex, ib->second.ex);
  return st;
}

Status People::AnswerNames(int64_t suggestion, const std::string& nameA, const std::string& nameB) {
  const std::string na(trimUnicodeSpace(nameA)), nb(trimUnicodeSpace(nameB));
  if (na.empty() && nb.empty()) return fail("type a name under at least one picture");
  if (!a_.db) return fail("not found");
  auto row = a_.db->queryOne<int64_t, int64_t, std::string>("SELECT a,b,state FROM identity_suggestions WHERE id=?",
                                                           suggestion);
  if (!row || !*row) return fail("not found");
  const auto [a, b, state] = **row;
  if (state != "open" && state != "ai-no") return fail("that question was already answered");
  (void)a_.db->exec("UPDATE identity_suggestions SET state='open' WHERE id=?", suggestion);
  // The same name under both pictures, whatever the capitals, means yes. Different names, or just
  // one name, mean no.
  if (!na.empty() && sameName(na, nb)) {
    if (auto st = Answer(suggestion, true); !st) return st;
    // After the merge only b is left. NameAs also covers a name that a third identity already has:
    // b then joins that one.
    auto named = NameAs(b, nb);
    if (!named) return fail(std::move(named.error()));
    return {};
  }
  if (auto st = Answer(suggestion, false); !st) return st;
  if (!nb.empty())
    if (auto r = NameAs(b, nb); !r) return fail(std::move(r.error()));
  if (!na.empty())
    if (auto r = NameAs(a, na); !r) return fail(std::move(r.error()));
  return {};
}

// Returns the identity the photo ends up with, or 0 when the photo was deleted. The lock is held
// throughout, so each step uses the Locked forms.
Result<int64_t> People::AnswerAsk(int64_t sid, const std::string& answer, int64_t chosen, const std::string& name) {
  load();
  auto held = lock();
  auto found = readSighting(sid);
  if (!found) return fail("that photo is gone (it may have been merged or forgotten)");
  const Sighting s = std::move(*found);
  auto own = ids_.find(s.Identity);
  if (own == ids_.end()) return fail("not found");
  const std::string typed(trimUnicodeSpace(name));
  // The cached identity of the kind that bears the typed name, leaving out `skip`.
  auto byName = [&](int64_t skip) -> int64_t {
    for (const auto& [id, e] : ids_)
      if (id != skip && e.kind == s.Kind && sameName(e.name, typed)) return id;
    return 0;
  };

  if (answer == "yes") {
    confirmLocked(s, s.Identity);
    (void)a_.db->exec("UPDATE sightings SET score=1 WHERE id=?", sid);
    return s.Identity;
  }
  if (answer == "name") {
    if (typed.empty()) return fail("type their name");
    // Here the typed name applies to the whole identity: all its photos move to the one that has
    // the name, or all are renamed with it below.
    if (int64_t other = byName(s.Identity); other != 0) {
      if (auto st = mergeLocked(s.Identity, other, "merge"); !st) return fail(std::move(st.error()));
      return other;
    }
    if (auto st = renameLocked(s.Identity, typed); !st) return fail(std::move(st.error()));
    confirmLocked(s, s.Identity);
    return s.Identity;
  }
  if (answer == "other") {
    int64_t pick = chosen;
    // A picked identity goes before a typed name. The search doesn't skip the photo's own
    // identity, so typing its present name counts as a confirmation below.
    if (pick == 0 && !typed.empty()) pick = byName(0);
    if (pick == s.Identity) {
      confirmLocked(s, pick);
      return pick;
    }
    if (pick != 0) {
      auto it = ids_.find(pick);
      if (it == ids_.end()) return fail("that one no longer exists. Pick again");
      if (it->second.kind != s.Kind)
        return fail(fmt::format("a {} can't be a {}", kindWord(s.Kind), kindWord(it->second.kind)));
      // With a single photo, moving it would leave an empty identity behind, so the whole identity
      // is merged and its name and flags can carry over.
      if (own->second.count < 2) {
        if (auto st = mergeLocked(s.Identity, pick, "merge"); !st) return fail(std::move(st.error()));
        return pick;
      }
      // One answer teaches two things: the photo differs from its old identity and matches the
      // picked one. Both pairs are recorded before the move, while the photo is still outside the
      // picked group.
      pairLocked(s.Kind, pick, s.Identity, s.ID, "different", "split", {exemplarOf(s)},
                 othersLocked(s.Identity, s.ID));
      confirmLocked(s, pick);
      moveSightingLocked(s, pick, "owner", 1);
      return pick;
    }
    if (typed.empty()) return fail("pick who it was, or type their name");
    // The name is checked before the sighting is split off, so that a refused name changes nothing.
    if (auto n = checkName(typed); !n) return fail(std::move(n.error()));
    // Other photos or an existing name must not be affected by the typed name, so this photo gets
    // an identity of its own. An unnamed identity with just this photo is simply renamed.
    if (own->second.count > 1 || own->second.named) {
      auto id = splitOffLocked(s, false);
      if (!id) return id;
      if (auto st = renameLocked(*id, typed); !st) return fail(std::move(st.error()));
      return id;
    }
    if (auto st = renameLocked(s.Identity, typed); !st) return fail(std::move(st.error()));
    return s.Identity;
  }
  if (answer == "notperson") {
    // Copied now because afterChangeLocked may remove the identity that own points to.
    const std::string who = own->second.name.empty() ? "someone" : own->second.name;
    removeFiles(s);
    (void)a_.db->exec("DELETE FROM sightings WHERE id=?", sid);
    afterChangeLocked(s.Identity);
    ownerLog(s.Camera, "You said a photo filed under " + who + " isn\u2019t a " + kindWord(s.Kind, "person"),
             "event:" + std::to_string(s.EventID));
    return int64_t{0};
  }
  return fail("that isn\u2019t an answer this question knows");
}

// ---- Reading ----

Result<Identity> scanIdentity(const Rows& rows) {
  // The targets below follow the column order of the SELECT in Get; the two have to change
  // together.
  Identity i;
  int64_t named = 0, family = 0;
  std::string data;
  if (auto st = rows.scan(i.ID, i.Kind, i.Sub, i.Name, named, i.Descriptor, i.Alert, family, i.FirstSeen, i.LastSeen,
                          i.Sightings, i.Days, i.Best, i.Plate, data, i.Created);
      !st)
    return fail(std::move(st.error()));
  i.Named = named == 1;
  i.Family = family == 1;
  i.Data = jsonOf(data);
  // The presence of the key decides, whatever its value.
  i.Group = i.Data.contains("group");
  return i;
}

Result<Identity> People::Get(int64_t id) {
  if (!a_.db) return fail("not found");
  auto rows = a_.db->rows(
      "SELECT id,kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,best,plate,data,"
      "created FROM identities WHERE id=?",
      id);
  if (!rows) return fail(std::move(rows.error()));
  // next() is false both for an error and for no row; err() tells them apart.
  if (!rows->next()) return fail(rows->err() ? *rows->err() : Error("not found"));
  return scanIdentity(*rows);
}

Result<Sighting> People::GetSighting(int64_t sid) { return readSighting(sid); }

}  // namespace wv
