// Object detection on event clips and pictures: the object check of an event's clip that the cropped
// animation runs (what was seen, the record of it on the event, the zones its subject stood in), and
// the recogniser's look at a new event's picture when animations are not cropped. The other detectors
// of event pictures are in recognition/detectors.h.
//
// Until it is built, this is its seam: the operations see nothing and change nothing. The clip
// operations and the judge's questions are virtual so a stand-in can take their place (the application's objects).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "media/boxes.h"

namespace wv {

struct Camera;
struct Event;
struct MotionFeat;

// One kind of thing the recogniser found in an event.
struct seenObj {
  std::string Label;
  std::string Sub;
  double Score = 0;
  normBox Box;
  int Frames = 0;  // in how many of the sampled frames
  bool Moved = false;
};

// What the recogniser saw in an event (its data key "seen").
struct eventSeen {
  std::string By;
  int Frames = 0;
  int64_t Ms = 0;
  std::vector<seenObj> Objects;
};

// The record of what was seen in the event's data "seen"; none when the key is missing or is not
// such a record. Each find's box is read from its stored list of four numbers.
std::optional<eventSeen> seenOf(const Event& ev);

// A rules verdict from the seen objects: whether the motion is junk, the junk reason key and how sure.
struct seenJunk {
  bool junk = false;
  std::string reason;
  double sure = 0;
};

// A packed 8-bit BGR picture: width × height × 3 bytes, row by row.
struct bgrImg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;
};

// What the object check of a clip gives: what was seen, the decoded pictures and their times in
// seconds from the seek point.
struct clipObjects {
  eventSeen seen;
  std::vector<bgrImg> pictures;
  std::vector<double> times;
};

// The three positions (0..1) within a clip at which to sample frames: 0.2, 0.5 and 0.8, the one
// nearest the still position replaced by it (clamped to 0..1) when a still is given; ascending.
inline std::array<double, 3> eventFramePositions(bool haveStill, double still) {
  std::array<double, 3> p{0.2, 0.5, 0.8};
  if (!haveStill) return p;
  still = std::clamp(still, 0.0, 1.0);
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (std::abs(p[i] - still) < std::abs(p[nearest] - still)) nearest = i;
  p[nearest] = still;
  std::sort(p.begin(), p.end());
  return p;
}

// The object recognition operations on an event's clip (the application's objects).
class EventObjects {
 public:
  virtual ~EventObjects() = default;

  // Decodes the clip at the positions (from seek seconds, for duration seconds) and runs the local
  // recogniser on each picture. Ends with ctx. Not available yet: nothing seen.
  virtual Result<clipObjects> eventObjects(const Ctx& ctx, const Camera& cam, const std::string& clip,
                                           const std::array<double, 3>& positions, double seek, double duration) {
    (void)ctx, (void)cam, (void)clip, (void)positions, (void)seek, (void)duration;
    return clipObjects{};
  }

  // Records what was seen on the event and applies its main subject to it; gives that subject's box
  // only when a reference box was given and the subject was confirmed. Not available yet: none.
  virtual std::optional<normBox> applySeen(const Camera& cam, int64_t id, const eventSeen& seen,
                                           std::optional<normBox> reference) {
    (void)cam, (void)id, (void)seen, (void)reference;
    return std::nullopt;
  }

  // Adds to the event (open and stored) the camera's zones that hold any of the points (x, y as
  // picture fractions). Not available yet: does nothing.
  virtual void tagEventZones(const Camera& cam, int64_t id, const std::vector<std::pair<double, double>>& points) {
    (void)cam, (void)id, (void)points;
  }

  // Whether the motion of an event is junk by what was seen in it: its motion features (or none), its
  // motion box (or none), the camera's parked-car boxes, and whether the event has a label of its own.
  // Not available yet: never junk.
  virtual seenJunk localJunk(const eventSeen& seen, const MotionFeat* features, std::optional<normBox> motionBox,
                             const std::vector<normBox>& parked, bool labelled) {
    (void)seen, (void)features, (void)motionBox, (void)parked, (void)labelled;
    return {};
  }

  // The recogniser's look at the event's picture (JPEG): what it sees is recorded on the event, and
  // may fill a missing sub-label but never raises the label. Ends with ctx. Not available yet: does
  // nothing.
  virtual void detectLocalSnapshot(const Ctx& ctx, int64_t id, const Camera& cam, const std::string& jpeg) {
    (void)ctx, (void)id, (void)cam, (void)jpeg;
  }

  // Whether more than two animal sightings were made at the camera in the last 14 days. Not available
  // yet: none were.
  virtual bool recentAnimals(std::string_view camera) {
    (void)camera;
    return false;
  }
};

}  // namespace wv
