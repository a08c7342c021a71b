// What a person wears, in one small vocabulary: the recogniser's person-attributes model gives six
// clothing probabilities and the points where the upper and lower garments are, whose colours are named
// by the pixel classifier (`personWear`); a sighting's description is worded from them (`clothesText`);
// matching nudges two same-day sightings by whether confident attributes agree (`wearAdj`). The three
// search word tables map what a user types onto the same words.
//
// The clothing attributes (`Wear`) are six probabilities, in slot order: bag, backpack, hat, long
// sleeves, long trousers, coat or jacket (indices 1, 2, 3, 4, 5 and 7 of the model's eight).
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "media/boxes.h"
#include "recognition/detect.h"

namespace wv {

class LocalDetector;

// The person-attributes model.
inline constexpr std::string_view kWearModel = "person-attributes-recognition-crossroad-0230";

// Slots of the clothing attributes.
inline constexpr int kWearBag = 0, kWearBackpack = 1, kWearHat = 2, kWearSleeves = 3, kWearTrousers = 4,
                     kWearJacket = 5;
inline constexpr std::size_t kWearSlots = 6;

// What the clothing step found: the six attributes (empty when none) and the garments' colour words.
struct personWearing {
  std::vector<float> Wear;
  std::string Upper;
  std::string Lower;
};

// The clothing of the person in the rectangle of the picture. Any failure (a rectangle under 12 pixels
// wide or 24 high, no model, an input shape that is neither 1×3×H×W nor 1×H×W×3, a failed call) gives
// no attributes and the colour words it was given; an empty colour at a garment point keeps the given
// word too.
personWearing personWear(LocalDetector& det, const Ctx& ctx, const bgrImg& img, pixelRect rect,
                         std::string_view upper, std::string_view lower);

// The reading of the model's outputs (by name): the first output of 8 or more values is the attribute
// vector; 2-value outputs whose lower-cased names hold "top" and "bottom" are the upper and lower
// garment points. When either point is not named so and there are exactly two 2-value outputs, they
// are the points in name order (shorter first, then byte order), the first the upper one.
personWearing wearFromOutputs(const bgrImg& img, pixelRect rect, const std::map<std::string, std::vector<float>>& outputs,
                              std::string_view upper, std::string_view lower);

// The six attributes from the model's vector (values at indices 1, 2, 3, 4, 5, 7): a value outside
// 0..1 is a raw score and goes through the logistic function; each to 3 decimals, halves away from
// zero. Empty for fewer than 8 values or a kept value that is not a number.
std::vector<float> keepWear(std::span<const float> attrs);

// The colour word at a point (x, y as fractions of the rectangle): the pixels of the square of half
// side max(2, width / 12) around it, clipped to the picture, chosen as dominantColour (visits/visitpics.h)
// does. "" unless the point is exactly two numbers within 0..1.
std::string pointColour(const bgrImg& img, pixelRect rect, std::span<const float> point);

// The description of the clothes, "Blue t-shirt, black pants, backpack"; "" unless there are six
// attributes.
std::string clothesText(std::string_view upper, std::string_view lower, std::span<const float> wear);

// The matching nudge of two same-day sightings' attributes: each of backpack, hat, jacket and long
// trousers on which both are confident (at least 0.75 or at most 0.25) adds 0.008 when they agree and
// takes 0.015 when they differ; the sum is held within -0.04..+0.03. 0 unless both have six.
double wearAdj(std::span<const float> a, std::span<const float> b);

// The search word tables: a typed word and the word of the vocabulary it means.
struct searchWord {
  std::string_view typed;
  std::string_view means;
};
// Colour words onto the pixel classifier's words.
inline constexpr std::array<searchWord, 14> kSearchColours{{{"red", "red"},
                                                            {"maroon", "red"},
                                                            {"orange", "orange"},
                                                            {"yellow", "yellow"},
                                                            {"green", "green"},
                                                            {"blue", "blue"},
                                                            {"navy", "blue"},
                                                            {"purple", "purple"},
                                                            {"pink", "red"},
                                                            {"black", "black"},
                                                            {"white", "white"},
                                                            {"grey", "grey"},
                                                            {"gray", "grey"},
                                                            {"silver", "silver"}}};
// Garment words onto the garment part: "upper" (the `Upper` colour) or "lower".
inline constexpr std::array<searchWord, 19> kSearchGarments{{{"shirt", "upper"},   {"tshirt", "upper"},
                                                             {"t-shirt", "upper"}, {"tee", "upper"},
                                                             {"top", "upper"},     {"hoodie", "upper"},
                                                             {"jumper", "upper"},  {"sweater", "upper"},
                                                             {"jacket", "upper"},  {"coat", "upper"},
                                                             {"dress", "upper"},   {"jersey", "upper"},
                                                             {"pants", "lower"},   {"trousers", "lower"},
                                                             {"jeans", "lower"},   {"shorts", "lower"},
                                                             {"skirt", "lower"},   {"leggings", "lower"},
                                                             {"trackies", "lower"}}};
// Accessory words onto the description's accessory words.
inline constexpr std::array<searchWord, 7> kSearchAccessories{{{"backpack", "backpack"},
                                                               {"rucksack", "backpack"},
                                                               {"bag", "bag"},
                                                               {"handbag", "bag"},
                                                               {"hat", "hat"},
                                                               {"cap", "hat"},
                                                               {"beanie", "hat"}}};

// What a typed word means in one of the tables (ASCII letter case ignored); "" when it is not there.
std::string_view searchMeaning(std::span<const searchWord> table, std::string_view typed);

}  // namespace wv
