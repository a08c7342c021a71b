// The people search: the free text of the people page's search box (a name, colours with garments,
// things carried, a plate keyword with a plate, or a bare plate) parsed once per request into a
// peopleQuery, the little it needs loaded from the database (searchData), and each identity matched.
// Parsing and matching are pure; the search data lives for one request and is read without locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "people/store.h"
#include "recognition/wear.h"

namespace wv {

class DB;

// The three vocabularies, typed word onto what it means: colours onto the colour words of the clothing
// attributes, garments onto the part ("upper" or "lower"), things worn or carried onto their word.
inline constexpr const auto& queryColours = kSearchColours;
inline constexpr const auto& queryGarments = kSearchGarments;
inline constexpr const auto& queryWear = kSearchAccessories;

// The words after which the rest of the search is a plate, and the words the search drops.
inline constexpr std::array<std::string_view, 4> kPlateKeywords{"plate", "rego", "numberplate", "registration"};
inline constexpr std::array<std::string_view, 5> kQueryFillers{"in", "a", "with", "wearing", "and"};

// The clothing of one person sighting, as its attrs hold it.
struct look {
  std::string Upper;              // colour of the upper body
  std::string Lower;              // colour of the lower body
  std::vector<std::string> Wear;  // things worn or carried: "backpack", "bag", "hat"
  std::string Clothes;            // the clothing in words

  static constexpr auto jsonFields() {
    using R = look;
    return json::fields(json::field("upper", &R::Upper), json::field("lower", &R::Lower), json::field("wear", &R::Wear),
                        json::field("clothes", &R::Clothes));
  }
};

// A garment colour asked for.
struct queryPair {
  std::string part;    // "upper" or "lower"
  std::string colour;  // a colour of the vocabulary
  bool operator==(const queryPair&) const = default;
};

// What the search data holds for the identities: the plates read on their vehicle sightings, and the
// looks of their person sightings (newest first).
struct searchMaps {
  std::map<int64_t, std::vector<std::string>> plates;
  std::map<int64_t, std::vector<look>> looks;
};

struct peopleQuery {
  std::string raw;         // the whole search, trimmed and lower-cased
  std::string plateAsked;  // the plate after a plate keyword, cleaned
  std::string plateGuess;  // the first free word that looks like a plate, cleaned
  std::vector<queryPair> pairs;
  std::vector<std::string> wearing;  // things worn or carried, as the vocabulary words them
  std::vector<std::string> words;    // the free words, as typed (lower-cased)

  // Whether matching reads the plates, and the looks, of the search data.
  bool needsPlates() const { return !raw.empty() && (!plateAsked.empty() || !plateGuess.empty()); }
  bool needsLooks() const { return !raw.empty() && (!pairs.empty() || !wearing.empty()); }

  // Whether the identity matches, given its plates and looks from the search data.
  bool match(const Identity& x, const std::vector<std::string>& plates, const std::vector<look>& looks) const;
  // The same, finding them in the search data.
  bool match(const Identity& x, const searchMaps& data) const;
};

peopleQuery parsePeopleQuery(std::string_view text);

// Whether a word looks like a number plate: 4 to 8 characters, only letters and digits, at least one of
// each.
bool looksLikePlate(std::string_view word);

// Whether any of the plates matches the plate query: similar plates (platetext.h), or the query's key
// (of more than 2 characters) inside the plate's key. An empty key matches nothing.
bool plateHit(std::string_view query, const std::vector<std::string>& plates);

// What matching the query needs from the database, and only that: the plates of each identity (on any
// camera) when a plate is asked for or guessed; the looks of each identity's person sightings on the
// cameras (no list: every camera; an empty list: none), newest first, from the 20,000 newest such
// sightings and at most 60 per identity, when a colour or a thing worn is asked for. A query that fails
// leaves its map empty.
searchMaps searchData(DB& db, const std::optional<std::vector<std::string>>& cameras, const peopleQuery& q);

}  // namespace wv
