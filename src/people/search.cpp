/*
 * Turns the typed search into a peopleQuery, fetches what that query reads, and tests identities
 * against it one at a time. parsePeopleQuery sorts each word into plate, garment colour, thing
 * worn, dropped word or free word; needsPlates and needsLooks then decide which of the two maps
 * searchData fills. match needs maps loaded for the same query, because an identity absent from a
 * map counts as having no plates or no looks. A plate typed after a keyword settles the answer
 * alone; otherwise clothing is tried before plain text.
 */
#include "people/search.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "people/plates.h"
#include "recognition/platetext.h"
#include "store/db.h"

namespace wv {

namespace {

// How many person sightings the looks are read from, and how many looks an identity keeps.
constexpr int kLookRows = 20'000;
constexpr std::size_t kLooksPerIdentity = 60;

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The search's words: split at blanks, commas and semicolons only, empty words left out.
std::vector<std::string_view> searchWords(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last word is closed as if a separator followed it. In
  // "red, hat" the blank after the comma finds i equal to start and adds nothing.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != ';') continue;
    if (i > start) out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Whether the look has every colour and every thing the query asks for.
bool lookFits(const peopleQuery& q, const look& l) {
  for (const queryPair& p : q.pairs) {
    const std::string& have = p.part == "lower" ? l.Lower : l.Upper;
    // Grey is asked for as often as the classifier says silver for it.
    if (!equalFoldASCII(have, p.colour) && !(p.colour == "grey" && equalFoldASCII(have, "silver"))) return false;
  }
  for (const std::string& thing : q.wearing) {
    if (std::none_of(l.Wear.begin(), l.Wear.end(), [&](const std::string& w) { return equalFoldASCII(w, thing); }))
      return false;
  }
  return true;
}

// A plain substring test, so "van" also finds "caravan". An empty word list gives true, which
// callers have to allow for.
bool allIn(const std::vector<std::string>& words, std::string_view haystack) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string_view::npos; });
}

}  // namespace

peopleQuery parsePeopleQuery(std::string_view text) {
  peopleQuery q;
  q.raw = lowerASCII(trimSpaceASCII(text));
  // The words are views into q.raw, so raw must stay unchanged for as long as they are used.
  const std::vector<std::string_view> words = searchWords(q.raw);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // The rest is joined without blanks, so "rego abc 123" is cleaned as "abc123". A keyword typed
    // last has no plate after it and goes on through the tests below.
    if (oneOf(kPlateKeywords, w) && i + 1 < words.size()) {
      std::string rest;
      for (std::size_t j = i + 1; j < words.size(); ++j) rest += words[j];
      q.plateAsked = cleanPlate(rest);
      break;
    }
    const std::string_view colour = searchMeaning(queryColours, w);
    // A colour counts when a garment follows directly; the extra ++i then skips that garment.
    // Otherwise the word falls through and may end up as a free word.
    if (!colour.empty() && i + 1 < words.size()) {
      if (const std::string_view part = searchMeaning(queryGarments, words[i + 1]); !part.empty()) {
        q.pairs.push_back({std::string(part), std::string(colour)});
        ++i;
        continue;
      }
    }
    if (const std::string_view thing = searchMeaning(queryWear, w); !thing.empty()) {
      q.wearing.emplace_back(thing);
      continue;
    }
    if (!searchMeaning(queryGarments, w).empty() || oneOf(kQueryFillers, w)) continue;
    // The guess stays a free word as well, so the same text can still be found in a name or
    // descriptor.
    if (q.plateGuess.empty() && looksLikePlate(w)) q.plateGuess = cleanPlate(w);
    q.words.emplace_back(w);
  }
  return q;
}

bool looksLikePlate(std::string_view word) {
  const std::string c = cleanPlate(word);
  // A changed length means cleanPlate dropped something, so the word was not made of plate
  // characters alone.
  if (c.size() < 4 || c.size() > 8 || c.size() != word.size()) return false;
  return std::any_of(c.begin(), c.end(), isDigitASCII) &&
         std::any_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool plateHit(std::string_view query, const std::vector<std::string>& plates) {
  const std::string k = plateKey(query);
  if (k.empty()) return false;
  for (const std::string& p : plates) {
    const std::string pk = plateKey(p);
    if (pk.empty()) continue;
    // A key of one or two characters would sit inside too many plates, so it has to pass
    // plateSimilar.
    if (plateSimilar(query, p) || (k.size() > 2 && pk.find(k) != std::string::npos)) return true;
  }
  return false;
}

bool peopleQuery::match(const Identity& x, const std::vector<std::string>& plates,
                        const std::vector<look>& looks) const {
  if (raw.empty()) return true;
  const std::string haystack = lowerASCII(x.Name + " " + x.Descriptor + " " + x.Plate + " " + normPlate(x.Plate));
  std::vector<std::string> plateList;
  plateList.reserve(plates.size() + 1);
  plateList.push_back(x.Plate);
  plateList.insert(plateList.end(), plates.begin(), plates.end());

  if (!plateAsked.empty()) return plateHit(plateAsked, plateList);
  // One single look must satisfy all colours and things together; a red top on one day and a hat
  // on another do not add up.
  if (!pairs.empty() || !wearing.empty()) {
    if (!allIn(words, haystack)) return false;
    return std::any_of(looks.begin(), looks.end(), [&](const look& l) { return lookFits(*this, l); });
  }
  if (haystack.find(raw) != std::string::npos) return true;
  if (!plateGuess.empty() && plateHit(plateGuess, plateList)) return true;
  // The emptiness check matters: a search of dropped words alone, such as "with", would otherwise
  // match everyone through allIn.
  return !words.empty() && allIn(words, haystack);
}

bool peopleQuery::match(const Identity& x, const searchMaps& data) const {
  static const std::vector<std::string> noPlates;
  static const std::vector<look> noLooks;
  const auto p = data.plates.find(x.ID);
  const auto l = data.looks.find(x.ID);
  return match(x, p == data.plates.end() ? noPlates : p->second, l == data.looks.end() ? noLooks : l->second);
}

searchMaps searchData(DB& db, const std::optional<std::vector<std::string>>& cameras, const peopleQuery& q) {
  searchMaps out;
  if (q.needsPlates()) {
    PlateServices s;
    s.db = &db;
    out.plates = platesOfIdentities(s);
  }
  // A missing camera list means no restriction, while an empty one ends here, before an IN list
  // without entries could be built.
  if (!q.needsLooks() || (cameras && cameras->empty())) return out;

  std::string sql = "SELECT identity, attrs FROM sightings WHERE kind='person' AND identity>0";
  SqlArgs args;
  if (cameras) {
    sql += " AND camera IN (";
    for (std::size_t i = 0; i < cameras->size(); ++i) {
      sql += i ? ",?" : "?";
      args.add((*cameras)[i]);
    }
    sql += ")";
  }
  sql += fmt::format(" ORDER BY ts DESC, id DESC LIMIT {}", kLookRows);
  auto rows = db.rows(sql, args);
  if (!rows) {
    logf("people: search looks: {}", rows.error().message());
    return out;
  }
  while (rows->next()) {
    int64_t identity = 0;
    std::string attrs;
    if (!rows->scan(identity, attrs)) continue;
    std::vector<look>& list = out.looks[identity];
    // Rows come newest first, so skipping once the list is full keeps the newest looks. The row
    // limit in the query is shared by all identities.
    if (list.size() >= kLooksPerIdentity) continue;
    look l;
    if (!json::decode(attrs, l)) continue;
    list.push_back(std::move(l));
  }
  // An error midway leaves an incomplete set, so the looks read so far are dropped too.
  if (rows->err()) {
    logf("people: search looks: {}", rows->err()->message());
    out.looks.clear();
  }
  return out;
}

}  // namespace wv
