// The people store's small shared pieces: the matching thresholds and their learned replacements, the
// stored form of a measurement (lists of floats as base64 text), free-form JSON maps, and the summary
// text of an identity made from its sightings' attributes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

struct subjectFeat;  // recognition/measure.h

// A free-form JSON object: an identity's data, a sighting's attributes.
using jsonMap = std::map<std::string, json::Raw>;

// The thresholds of matching in force.
struct matchParams {
  double FaceSure = 0.40;
  double FaceMaybe = 0.30;
  double FaceVeto = 0;
  double ReidSure = 0.52;
  double ReidMaybe = 0.42;
  double SameDay = 0.04;
  double CarSure = 0.88;
  double CarMaybe = 0.80;
  double PetSure = 0.75;
  double PetMaybe = 0.62;
  int MaxExemplars = 20;

  bool operator==(const matchParams&) const = default;
};

// The bounds within which learning may move the thresholds of one signal.
struct tuneLimit {
  double SureFloor = 0;   // the lowest sure threshold learning may set
  double MaybeFloor = 0;  // the lowest maybe threshold
  double Ceil = 0;        // the highest sure threshold
};

// The bounds of each learned signal: "face", "look", "car" and "pet".
inline const std::map<std::string, tuneLimit, std::less<>> tuneLimits = {
    {"face", {.SureFloor = 0.32, .MaybeFloor = 0.24, .Ceil = 0.70}},
    {"look", {.SureFloor = 0.46, .MaybeFloor = 0.36, .Ceil = 0.80}},
    {"car", {.SureFloor = 0.82, .MaybeFloor = 0.72, .Ceil = 0.97}},
    {"pet", {.SureFloor = 0.68, .MaybeFloor = 0.55, .Ceil = 0.92}},
};

// One learned signal of the document people/tuned.
struct TunedSignal {
  double Sure = 0;
  double Maybe = 0;
  double DefSure = 0;
  double DefMaybe = 0;
  double Same = 0;
  double Diff = 0;
  std::string Mode;

  static constexpr auto jsonFields() {
    using R = TunedSignal;
    return json::fields(json::field("sure", &R::Sure), json::field("maybe", &R::Maybe),
                        json::field("defSure", &R::DefSure), json::field("defMaybe", &R::DefMaybe),
                        json::field("same", &R::Same), json::field("diff", &R::Diff), json::field("mode", &R::Mode));
  }
};

// The document people/tuned, written by the learning from answers.
struct TunedParams {
  bool Off = false;
  std::map<std::string, TunedSignal> Signals;  // "face", "look", "car", "pet"
  int Owner = 0;
  int Merges = 0;
  int NotThem = 0;
  int AI = 0;
  int Auto = 0;
  int64_t At = 0;

  static constexpr auto jsonFields() {
    using R = TunedParams;
    return json::fields(json::field("off", &R::Off), json::field("signals", &R::Signals),
                        json::field("owner", &R::Owner), json::field("merges", &R::Merges),
                        json::field("notThem", &R::NotThem), json::field("ai", &R::AI), json::field("auto", &R::Auto),
                        json::field("at", &R::At));
  }
};

// The thresholds in force: p, with each sound learned signal (sure and maybe above 0, sure above
// maybe) replacing its pair, unless learning is off.
matchParams applyTuned(matchParams p, const TunedParams& t);

// The JSON object in the text as a map; empty when the text is blank or not an object.
jsonMap jsonOf(std::string_view text);

// The string held by a JSON value, or none for any other value.
std::optional<std::string> rawString(const json::Raw& v);

// A list of floats as stored: standard base64 with padding of the floats' little-endian bytes.
std::string vecBase64(std::span<const float> v);
// A stored list read back from one JSON value: a base64 string ("bad vector" when it does not decode or
// its length is not a multiple of 4), else a plain array of numbers; else the first failure (the value
// is not a string). null is an empty list.
Result<std::vector<float>> vecFromJSON(std::string_view jsonValue);

// The measurement in its stored form (the feat column): face, reid, hist, attr, shape, aspect, size,
// px, facePx, faceBox, wear, each left out when empty or zero.
std::string storedFeatJSON(const subjectFeat& f);
// The stored form read back: only those fields. A value that does not read leaves its field empty, and
// text that is not one JSON object leaves them all empty; nothing fails.
subjectFeat storedFeatFrom(std::string_view text);

// An identity's summary text and plate from the attribute maps of its newest sightings (newest first).
std::pair<std::string, std::string> describe(std::string_view kind, std::string_view sub,
                                             std::span<const jsonMap> attrs);

}  // namespace wv
