// Object detection on event clips and pictures: the object check of an event's clip that the cropped
// animation runs (what was seen, the record of it on the event, the zones its subject stood in), and
// the recogniser's look at a new event's picture when animations are not cropped. The other detectors
// of event pictures are in recognition/detectors.h.
//
// The clip operations and the judge's questions are virtual so a stand-in can take their place: this
// base sees nothing and changes nothing; the application's objects are LocalEvents
// (recognition/localevents.h).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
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
namespace json {
class Writer;
}

// One object followed over the frames of an event.
struct seenObj {
  std::string Label;
  std::string Sub;                 // the finer kind of the best-scored detection that had one
  double Score = 0;                // best detection score over the frames
  std::array<double, 4> Box{};     // the best-scored box, 4 decimals (the stored form)
  int Frames = 0;                  // in how many of the frames it was found
  double Moved = 0;                // farthest a later box's centre got from the first's, in first-box sides
  normBox box;                     // the best-scored box, unrounded (not stored)
  int frame = 0;                   // index of the frame that gave the best score (not stored)
};

// What the recogniser saw in an event (its data key "seen").
struct eventSeen {
  std::string By;
  int Frames = 0;
  int64_t Ms = 0;
  std::vector<seenObj> Objects;
};

// The event's main subject: the highest label rank wins; at equal rank a moving (or single-frame)
// object beats a parked one, then the higher score. None for an empty list.
std::optional<seenObj> mainSubject(const std::vector<seenObj>& objects);

// Intersection over union, and intersection over the smaller area; 0 when the boxes do not overlap.
double iou(const normBox& a, const normBox& b);
double coverage(const normBox& a, const normBox& b);

// The record of what was seen in the event's data "seen"; none when the key is missing, is not an
// object or names nobody who looked. Mistyped values read as zero or empty; "ms" is not read back.
std::optional<eventSeen> seenOf(const Event& ev);
// The stored form of a record: {"by", "frames", "ms", "objects": [{"label", "sub" (when not empty),
// "score", "box", "frames", "moved"}]}.
std::string seenJSON(const eventSeen& seen);
// One object of that list, in its stored form.
void writeSeenObj(json::Writer& w, const seenObj& o);

// A rules verdict from the seen objects: whether the motion is junk, the junk reason key and how sure.
struct seenJunk {
  bool junk = false;
  std::string reason;
  double sure = 0;
};

// The bytes of a picture: its own, or a stretch of a buffer that several pictures share (the frames of
// one ffmpeg run are read in place from its output). Copies of a shared stretch share the bytes; a
// resize gives the picture bytes of its own.
class pixBuf {
 public:
  pixBuf() = default;
  pixBuf(std::vector<uint8_t> own) : own_(std::move(own)) {}  // NOLINT: a picture's bytes are its pixels
  static pixBuf shared(std::shared_ptr<std::string> buf, std::size_t offset, std::size_t size) {
    pixBuf p;
    if (!buf || offset > buf->size()) return p;
    p.size_ = std::min(size, buf->size() - offset);
    p.offset_ = offset;
    p.buf_ = std::move(buf);
    return p;
  }

  uint8_t* data() { return buf_ ? reinterpret_cast<uint8_t*>(buf_->data()) + offset_ : own_.data(); }
  const uint8_t* data() const {
    return buf_ ? reinterpret_cast<const uint8_t*>(buf_->data()) + offset_ : own_.data();
  }
  std::size_t size() const { return buf_ ? size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  uint8_t& operator[](std::size_t i) { return data()[i]; }
  uint8_t operator[](std::size_t i) const { return data()[i]; }
  bool isShared() const { return buf_ != nullptr; }

  void resize(std::size_t n) {
    unshare();
    own_.resize(n);
  }
  void assign(std::size_t n, uint8_t v) {
    buf_.reset();
    own_.assign(n, v);
  }

 private:
  void unshare() {
    if (!buf_) return;
    own_.assign(data(), data() + size_);
    buf_.reset();
  }
  std::vector<uint8_t> own_;
  std::shared_ptr<std::string> buf_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// A packed 8-bit BGR picture: width × height × 3 bytes, row by row.
struct bgrImg {
  int width = 0;
  int height = 0;
  pixBuf pix;

  // Whether the buffer holds all the pixels the size says; code that reads pixels sees nothing in a
  // picture that does not.
  bool whole() const {
    return width > 0 && height > 0 && pix.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  }
  // The part of the rectangle that lies in the picture (empty when none does).
  pixelRect clip(pixelRect r) const {
    return {std::max(r.X0, 0), std::max(r.Y0, 0), std::min(r.X1, width), std::min(r.Y1, height)};
  }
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
  // recogniser on each picture. Ends with ctx. The base: nothing seen.
  virtual Result<clipObjects> eventObjects(const Ctx& ctx, const Camera& cam, const std::string& clip,
                                           const std::array<double, 3>& positions, double seek, double duration) {
    (void)ctx, (void)cam, (void)clip, (void)positions, (void)seek, (void)duration;
    return clipObjects{};
  }

  // Records what was seen on the event and applies its main subject to it; gives that subject's box
  // only when a reference box was given and the subject was confirmed. The base: none.
  virtual std::optional<normBox> applySeen(const Camera& cam, int64_t id, const eventSeen& seen,
                                           std::optional<normBox> reference) {
    (void)cam, (void)id, (void)seen, (void)reference;
    return std::nullopt;
  }

  // Adds to the event (open and stored) the camera's zones that hold any of the points (x, y as
  // picture fractions). The base does nothing.
  virtual void tagEventZones(const Camera& cam, int64_t id, const std::vector<std::pair<double, double>>& points) {
    (void)cam, (void)id, (void)points;
  }

  // The local recogniser on the event's picture (a JPEG) when it is the event's only look: what it
  // sees is recorded on the event and may fill a missing sub-label, never raise the label. The base
  // does nothing.
  virtual void detectLocalSnapshot(const Ctx& ctx, int64_t id, const Camera& cam, std::string_view jpeg) {
    (void)ctx, (void)id, (void)cam, (void)jpeg;
  }

  // Whether the motion of an event is junk by what was seen in it: its motion features (or none), its
  // motion box (or none), the camera's parked-car boxes, and whether the event has a label of its own.
  // The base: never junk.
  virtual seenJunk localJunk(const eventSeen& seen, const MotionFeat* features, std::optional<normBox> motionBox,
                             const std::vector<normBox>& parked, bool labelled) {
    (void)seen, (void)features, (void)motionBox, (void)parked, (void)labelled;
    return {};
  }

  // Whether more than two animal sightings were made at the camera in the last 14 days. The base: none
  // were.
  virtual bool recentAnimals(std::string_view camera) {
    (void)camera;
    return false;
  }
};

}  // namespace wv
