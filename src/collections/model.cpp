/*
 * Cleans a collection's settings before they are stored and decides whether an event belongs in a
 * collection. SaveCollection runs normalizeCollection first, so a refused collection never reaches
 * the database. Matching starts in collectionMatch: camera, zone, junk and score rules can each
 * turn an event away, and only then are its names gathered by eventNames and tried against the
 * wanted labels by ruleLabelMatch. The judge's and the AI's records count twice, as a source of
 * names and as a sign of junk. Nothing is kept between calls except the constant word tables.
 */
#include "collections/model.h"

#include <algorithm>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "events/alerttext.h"
#include "events/event.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr std::size_t kNameMaxChars = 60;
constexpr int kKeepDaysMax = 36500;
// Also bound into the query of taughtNames, so that a name offered there is not dropped by
// cleanList for its length.
constexpr std::size_t kEntryMaxBytes = 40;
constexpr std::size_t kIconMaxBytes = 24;

constexpr std::string_view kPersonNames[] = {"person", "people", "human", "pedestrian", "face"};
constexpr std::string_view kVehicleNames[] = {"vehicle", "car",        "truck",     "bus",
                                              "van",     "motorcycle", "motorbike", "bicycle"};
constexpr std::string_view kAnimalNames[] = {"animal", "dog", "cat", "bird", "pet", "dog_cat", "fox", "deer"};
constexpr std::string_view kPackageNames[] = {"package", "parcel"};
constexpr std::string_view kDoorbellNames[] = {"doorbell", "visitor"};

// Only the group word expands: "vehicle" covers "truck", but "truck" as a rule has no entry here
// and stands for itself alone.
struct Synonyms {
  std::string_view word;
  std::span<const std::string_view> names;
};
constexpr Synonyms kSynonyms[] = {{"person", kPersonNames},
                                  {"vehicle", kVehicleNames},
                                  {"animal", kAnimalNames},
                                  {"package", kPackageNames},
                                  {"doorbell", kDoorbellNames}};

// Characters, not bytes: an accented name is as long as it looks. A byte that is not UTF-8 counts as one.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // Steps over a byte that does not decode; the loop header advances only the count.
    if (!nextCodePoint(s, i)) ++i;
  }
  return n;
}

// Trimmed entries, none empty or over kEntryMaxBytes, the first of those equal without regard to case.
std::vector<std::string> cleanList(const std::vector<std::string>& in, bool lower) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& raw : in) {
    std::string e(trimUnicodeSpace(raw));
    if (lower) e = lowerASCII(e);
    // Measured in bytes after trimming; a longer entry is dropped whole, not cut.
    if (e.empty() || e.size() > kEntryMaxBytes) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return equalFoldASCII(o, e); });
    if (!seen) out.push_back(std::move(e));
  }
  return out;
}

std::string lowerTrim(std::string_view s) { return lowerASCII(trimUnicodeSpace(s)); }

// The judge's record as far as collections read it. The judge stores its whole record; anything that wrote a
// plain map with these keys reads the same. A key of the wrong type keeps its default.
struct JudgeSeen {
  std::string Guess;
  std::string What;
  bool Hidden = false;
  static constexpr auto jsonFields() {
    return json::fields(json::field("guess", &JudgeSeen::Guess), json::field("what", &JudgeSeen::What),
                        json::field("hidden", &JudgeSeen::Hidden));
  }
};

// Nothing when there is no record. The decode result is ignored, so an unreadable record can leave
// the defaults, which count neither as real nor as junk.
std::optional<JudgeSeen> judgeOf(const Event& ev) {
  auto it = ev.Data.find("judge");
  if (it == ev.Data.end() || it->second.text.empty()) return std::nullopt;
  JudgeSeen j;
  (void)json::decode(it->second.text, j);
  return j;
}

// Whether the AI verdict holds "real": false (not merely a missing or unreadable value).
bool aiSaidNotReal(const Event& ev) {
  struct AISeen {
    json::Raw Real;  // kept as text: a value of another type must not read as false
    static constexpr auto jsonFields() { return json::fields(json::field("real", &AISeen::Real)); }
  };
  auto it = ev.Data.find("ai");
  if (it == ev.Data.end() || it->second.text.empty()) return false;
  AISeen a;
  (void)json::decode(it->second.text, a);
  // The raw JSON text is compared, so the string "false", which keeps its quotes, does not match.
  return a.Real.text == "false";
}

bool anyFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return equalFoldASCII(e, s); });
}

}  // namespace

// Works in place. A bad name or number of days is refused, while the other fields are quietly
// repaired. On an error the name may already be trimmed, but the rest is untouched.
Status normalizeCollection(Collection& c) {
  c.Name = std::string(trimUnicodeSpace(c.Name));
  if (c.Name.empty()) return fail("give the collection a name");
  if (charCount(c.Name) > kNameMaxChars) return fail("that name is too long");
  if (c.KeepDays < 0 || c.KeepDays > kKeepDaysMax) return fail("keep pictures for 0 (forever) to 36500 days");
  if (c.Picture.empty()) c.Picture = "best";
  // Written so that NaN, which no JSON carries but a caller might, counts as out of range too.
  if (!(c.Rules.MinScore >= 0 && c.Rules.MinScore <= 1)) c.Rules.MinScore = 0;
  c.Rules.Cameras = cleanList(c.Rules.Cameras, false);
  c.Rules.Labels = cleanList(c.Rules.Labels, true);
  c.Rules.Zones = cleanList(c.Rules.Zones, false);
  if (c.Icon.size() > kIconMaxBytes) c.Icon.clear();
  return {};
}

Status SaveCollection(DB& db, TimeSource& time, Collection& c) {
  if (auto st = normalizeCollection(c); !st) return st;
  // An empty id marks a new collection; an existing one keeps its id and creation time. The id
  // must keep the form collectionIDOK accepts, or the collection's files could not be removed
  // later. Both fields stay set in c even if the write fails.
  if (c.ID.empty()) {
    c.ID = "c" + randID(5);
    c.Created = time.wallMs();
  }
  return db.PutDoc("collection", c.ID, c);
}

std::vector<Collection> Collections(DB& db) { return db.ListDocs<Collection>("collection").docs; }

// The comparison is exact, so the caller passes a trimmed, lower-case word. The span points into
// constant tables and stays valid.
std::span<const std::string_view> labelSynonyms(std::string_view word) {
  for (const Synonyms& s : kSynonyms)
    if (s.word == word) return s.names;
  return {};
}

NameSet eventNames(const Event& ev, const std::vector<std::string>& extra) {
  NameSet names;
  auto add = [&](std::string_view raw) {
    std::string n = lowerTrim(raw);
    // Verdict words say nothing about what was seen, so they never become names.
    if (n.empty() || n == "false alarm" || n == "real" || n.starts_with("junk:")) return;
    names.insert(std::move(n));
  };
  add(ev.Label);
  // A number plate identifies one vehicle, not a kind of thing, and is left out.
  if (std::string_view sub = trimUnicodeSpace(ev.SubLabel); !sub.empty() && !isPlate(ev, sub)) add(sub);
  if (auto it = ev.Data.find("ai"); it != ev.Data.end()) add(aiLabel(it->second));
  if (auto j = judgeOf(ev); j && j->Guess == "real") add(j->What);
  for (const std::string& e : extra) add(e);
  return names;
}

bool eventIsJunk(const Event& ev) {
  // Comes first so that a "real" verdict overrules both the judge and the AI. Any value not
  // handled here or on the next line leaves the decision to those two.
  if (ev.Verdict == "real") return false;
  if (ev.Verdict == "false" || ev.Verdict == "auto-false") return true;
  if (auto j = judgeOf(ev); j && (j->Hidden || j->Guess == "not real")) return true;
  return aiSaidNotReal(ev);
}

bool ruleLabelMatch(std::string_view rule, const Event& ev, const NameSet& names) {
  const std::string r = lowerTrim(rule);
  if (r.empty()) return false;
  // The event's kind is enough here, whatever its names. Events of another kind go on to the name
  // check, so a "doorbell" rule also matches one named "visitor".
  if (r == "motion" && ev.Kind == "motion") return true;
  if (r == "doorbell" && ev.Kind == "doorbell") return true;
  auto words = labelSynonyms(r);
  if (words.empty()) return names.contains(r);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return names.contains(w); });
}

// Every rule must pass, and an empty list sets no limit. The hit carries the rule's word, not the
// event's: a "truck" under the rule "vehicle" gives "vehicle". With several matching labels, the
// first in the list wins.
CollectionHit collectionMatch(const Collection& c, const Event& ev, const std::vector<std::string>& extra) {
  const CollectionRules& r = c.Rules;
  if (!r.Cameras.empty() && !anyFold(r.Cameras, ev.Camera)) return {};
  // An event without zones fails as soon as the rule names one.
  if (!r.Zones.empty() &&
      std::none_of(ev.Zones.begin(), ev.Zones.end(), [&](const std::string& z) { return anyFold(r.Zones, z); }))
    return {};
  if (r.OnlyReal && eventIsJunk(ev)) return {};
  // A score of 0 counts as no score. With a minimum of 0.6, an object at 0.55 is turned away, but
  // one at 0 passes, as does an event of any other kind.
  if (r.MinScore > 0 && ev.Kind == "object" && ev.Score > 0 && ev.Score < r.MinScore) return {};
  if (r.Labels.empty()) {
    if (trimUnicodeSpace(ev.Label).empty()) return {"motion", true};
    return {ev.Label, true};
  }
  const NameSet names = eventNames(ev, extra);
  for (const std::string& label : r.Labels)
    if (ruleLabelMatch(label, ev, names)) return {lowerTrim(label), true};
  return {};
}

// The owner's own sample labels, most used first and at most 30, without verdict words and the
// common built-in names. The cast to BLOB makes length count bytes, as cleanList does: 21 two-byte
// letters are 42 and too long. A failed query looks the same as no labels.
std::vector<std::string> taughtNames(DB& db) {
  // Over-long labels are left out before the limit, so that they don't take places in it.
  auto rows = db.query<std::string>(
      "SELECT label FROM samples WHERE source='owner' AND trim(label)<>'' AND "
      "length(CAST(label AS BLOB))<=? "
      "AND lower(label) NOT IN ('false "
      "alarm','real','person','vehicle','animal','package','doorbell','motion',"
      "'face','car','visitor') AND lower(label) NOT LIKE 'junk:%' "
      "GROUP BY label ORDER BY COUNT(*) DESC, label LIMIT 30",
      static_cast<int64_t>(kEntryMaxBytes));
  if (!rows) return {};
  return std::move(*rows);
}

}  // namespace wv
