// Motion features: how the movement of an event looked (its size, where it was, how bright, how it
// travelled, how it flickered), measured from small grey frames of the event's clip or its stored
// animation; the junk score that the judge draws from them; the ten junk reasons and the reading of
// free-text reasons onto them; and a camera's learn settings read as the judge's bars.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "media/boxes.h"
#include "media/picture.h"

namespace wv {

struct Event;
struct LearnCfg;
struct MotionPictures;
struct sharedModel;

// One event's motion features, stored in its data under "mfeat". The reals carry 3 decimals.
struct MotionFeat {
  double Area = 0;      // without a box: share of the analysed area that ever changed; with one: its w × h
  double Edge = 0;      // distance of the box from the nearest picture edge; 0.5 without a box
  double Bright = 0;    // how much brighter than the background the changed pixels are, 0..1
  double Blown = 0;     // share of changed pixels that are nearly white
  double Travel = 0;    // first to last centroid, as a share of the frame diagonal
  double Straight = 0;  // that distance over the length of the centroid path
  double Active = 0;    // share of frame pairs with enough changed pixels in the region
  double Flicker = 0;   // share of frame pairs at which the active state switched
  double Flash = 0;     // share of frame pairs where most of the picture changed at once
  double Dark = 0;      // 1 − mean background brightness ÷ 255
  bool Night = false;   // the event's picture was colourless (set by the callers)
  int Frames = 0;       // grey frames analysed

  static constexpr auto jsonFields() {
    using R = MotionFeat;
    return json::fields(json::field("area", &R::Area),         json::field("edge", &R::Edge),
                        json::field("bright", &R::Bright),     json::field("blown", &R::Blown),
                        json::field("travel", &R::Travel),     json::field("straight", &R::Straight),
                        json::field("active", &R::Active),     json::field("flicker", &R::Flicker),
                        json::field("flash", &R::Flash),       json::field("dark", &R::Dark),
                        json::field("night", &R::Night),       json::field("frames", &R::Frames));
  }

  // The 11 numbers the learner stores and the shared model scores, each clamped to 0..1: √area,
  // 2 × edge, 2 × bright, blown, 4 × travel, straight, active, flicker, flash, dark, night.
  std::array<float, 11> vec() const;
};

// A junk reason: its key and the name shown for it.
struct JunkReason {
  std::string_view Key;
  std::string_view Name;
};

// The ten junk reasons, in the order they are offered.
inline constexpr std::array<JunkReason, 10> junkReasons{{
    {"web", "Spider web"},
    {"insect", "Insect or moth"},
    {"rain", "Rain or snow"},
    {"shadow", "Shadow or light change"},
    {"plants", "Tree or plants"},
    {"headlights", "Headlights"},
    {"pet", "Our own pet"},
    {"parked", "Parked car"},
    {"road", "Car on the road"},
    {"other", "Something else"},
}};

// The features of W × H grey frames, within the box when one is given (x, y, w, h as picture
// fractions); none with fewer than 2 frames, a side below 8 or a first frame too short.
std::optional<MotionFeat> motionFeatures(std::span<const greyFrame> frames, int W, int H,
                                         std::optional<normBox> box);

// A grey picture made from a colour one.
struct greyPicture {
  greyFrame pix;
  int width = 0;
  int height = 0;
};

// The picture in grey, sampled down to maxWidth when it is wider (height at least 8).
greyPicture greyOf(const rgbaPicture& p, int maxWidth);

// The features of a stored animation (12 frames at most, 160 wide) and the box of its motion mapped onto
// the whole picture through the event's "crop" data value; each none when it cannot be had.
std::pair<std::optional<MotionFeat>, std::optional<normBox>> gifMotionFeatures(const MotionPictures& pics,
                                                                              std::string_view gif,
                                                                              const json::Raw& crop);

// Whether a picture is colourless (a camera in night mode): mean colourfulness of a sample grid below 0.03.
bool isGreyPicture(const rgbaPicture& p);

// The event's "mfeat" data value; none when absent, not an object, or its "frames" is 0 or missing.
std::optional<MotionFeat> motionFeatOf(const Event& ev);

// What the junk score says: the likely reason, whether a fixed rule decided (firm), and the score 0..1.
struct JunkVerdict {
  std::string reason;
  bool firm = false;
  double score = 0;
};

// The junk score of the features: two fixed rules (headlights, insect), else a logistic formula,
// blended with the shared model when one is given; spot is the junk-spot level 0..1 under the event.
JunkVerdict junkScore(const std::optional<MotionFeat>& f, const sharedModel* model, double spot);

// A camera's learn settings read as the judge's bars.
struct AlertBar {
  bool act = false;    // whether the junk rules may hide events
  bool fewer = false;  // the owner asked for fewer alerts
  double sure = 0;     // what the learner's guess must reach
  double junk = 0;     // the junk score at or above which a motion event counts as junk
};
AlertBar alertBarOf(const LearnCfg& cfg);

// A free-text reason read as a junk reason key ("Spider Web" → "web", "snow" → "rain", anything else
// → "other"); empty for an empty text.
std::string normalizeReason(std::string_view text);

// Grid cell numbers 0..143 (the 16 × 9 grid of ignore areas, learned cells and junk spots), each once,
// ascending; anything else is dropped.
std::vector<int> cleanCells(const std::vector<int>& cells);

}  // namespace wv
