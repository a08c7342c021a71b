// What the local recogniser sees in an event, kept with the event under its data key "seen".
//
// The clip road (eventObjects): at most three frames of the event's clip are decoded by one ffmpeg run
// at five frames a second, scaled to 832 pixels across (1536 for very wide cameras), and read straight
// from ffmpeg's output as pictures; privacy areas are painted black in them before the recogniser sees
// them. Detections of the same thing in different frames are joined into one followed object
// (groupFrames), the best first. The snapshot road (detectLocalSnapshot) looks at the event's picture
// alone. applySeen stores the record and lets its main subject name the event: the label is raised only
// by a subject near the motion on the clip road; otherwise only a missing sub-label of the same label is
// filled. localJunk is the rule-based false-alarm verdict the judge asks for (a parked car, or nothing
// seen).
//
// A parked object is one found in at least two frames that moved less than 0.15 of its size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "recognition/deeplook.h"
#include "recognition/detect.h"
#include "recognition/objdet.h"

namespace wv {

class DB;
class LocalDetector;

// Frames joined into followed objects, best first (higher label rank, then higher score).
std::vector<seenObj> groupFrames(const std::vector<std::vector<objDet>>& frames);

// The objects whose box overlaps the area grown by a quarter of its size on every side; all without
// an area.
std::vector<seenObj> movers(const std::vector<seenObj>& objects, std::optional<normBox> area);

// The rule-based verdict on an event's motion from what was seen (sureness 0.9 when junk): a parked
// vehicle under still motion ("parked"), or nothing seen behind small, still motion (the reason of the
// junk score). Never junk without a record of two frames or more, or without motion features.
seenJunk localJunk(const eventSeen* seen, const MotionFeat* features, std::optional<normBox> area,
                   const std::vector<normBox>& parked, bool labelled);

// The frames the clip road decodes: frame numbers at five a second for the positions (duplicates
// once), their select terms for ffmpeg and their times in seconds from the start.
struct eventFramePick {
  std::vector<int> frames;
  std::vector<std::string> terms;
  std::vector<double> times;
};
eventFramePick pickEventFrames(double length, const std::array<double, 3>& positions);

// The width the clip road decodes at: 1536 for a camera wider than 2.3:1, else 832 (16:9 when its
// size is not known).
int eventFrameWidth(const Camera& cam);

// The frames in ffmpeg's output of `length` bytes when `wanted` frames of `width` were asked for:
// (count, height), the largest count whose frames fit the length exactly, but one giving the expected
// height (0: not known) first; (0, 0) when none fits.
std::pair<std::size_t, std::size_t> frameCount(std::size_t length, std::size_t wanted, int width,
                                               std::size_t expected);

// The ffmpeg arguments of the clip road.
std::vector<std::string> eventFrameArgs(const std::string& clip, double start, double length,
                                        const std::vector<std::string>& terms, int width);

class LocalEvents : public EventObjects {
 public:
  struct Services {
    TimeSource& time;
    DB& db;
    // The recogniser client; nullptr when there is none.
    std::function<LocalDetector*()> local;
    // A short ffmpeg job with these arguments, not started (niceFFmpeg).
    std::function<ChildSpec(std::vector<std::string>)> ffmpeg;
    // The event's data keys, its naming and the zones of the open event (the event manager's).
    std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
    std::function<void(int64_t id, const std::string& label, const std::string& sub, bool mayRaise, double score)>
        nameEvent;
    std::function<void(int64_t id, const std::vector<std::string>& zones)> addZones;
  };
  explicit LocalEvents(Services s) : s_(std::move(s)) {}

  Result<clipObjects> eventObjects(const Ctx& ctx, const Camera& cam, const std::string& clip,
                                   const std::array<double, 3>& positions, double seek, double duration) override;
  std::optional<normBox> applySeen(const Camera& cam, int64_t id, const eventSeen& seen,
                                   std::optional<normBox> reference) override;
  void tagEventZones(const Camera& cam, int64_t id, const std::vector<std::pair<double, double>>& points) override;
  void detectLocalSnapshot(const Ctx& ctx, int64_t id, const Camera& cam, std::string_view jpeg) override;
  seenJunk localJunk(const eventSeen& seen, const MotionFeat* features, std::optional<normBox> motionBox,
                     const std::vector<normBox>& parked, bool labelled) override;
  bool recentAnimals(std::string_view camera) override;

 private:
  Services s_;
  animalsCache animals_;
};

}  // namespace wv
