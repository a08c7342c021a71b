// The deep look: a background second look at the person, vehicle and animal events of the last week in
// which nobody was named. Three full-quality frames of each event (600 ms apart, at most 3840 pixels
// wide) come from the recording, or from the event's own video when the recording is gone, as raw PPM
// on ffmpeg's standard output; the recogniser runs over each of them tile by tile (a few wide parts and
// a grid of 600-pixel squares, so that small and distant subjects are seen at full resolution); the
// objects followed over the frames must pass stricter checks than the quick look's (deepSubjects,
// withChange) and those that do are handed to people recognition. The result is kept in the event's
// data under "deep", which takes the event out of the candidates: each event is looked at once. When
// the look finds the very kind the event is labelled with, an event that the junk check had hidden is
// shown again and learned as real.
//
// The same area answers two questions for others: how well the last day's events are covered
// (peopleCoverage) and whether a camera has seen animals lately (recentAnimals, the judge's question).
// It also holds the decisions the refinement of sightings makes about a close-up cut from the
// recording (cutBox, frameDims, closeupDets, checkCloseup, animalHintOf).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "media/boxes.h"
#include "people/identity.h"
#include "recognition/detect.h"
#include "recognition/objdet.h"

namespace date {
class time_zone;
}

namespace wv {

class DB;
class LocalDetector;
struct Camera;
struct Event;

// The three kinds of subject, in the order of the summary line and the coverage record.
inline constexpr std::array<std::string_view, 3> subjectKinds{"person", "vehicle", "animal"};

// ---- Subjects in full-quality frames ----

// Squares of `side` (cut to the picture's shorter side) covering the picture, overlapping by at least
// 15 per cent and spread evenly; rows outer, columns inner. None for an empty picture.
std::vector<pixelRect> gridTiles(int width, int height, int side);
// The tiles the deep look runs the recogniser on: the wide parts (3 above 4.2:1, 2 above 2.3:1, else
// 1), then the 600-pixel grid.
std::vector<pixelRect> deepParts(int width, int height);
// The lowest minimum score of the class table's entries of the label (and, when given, the sub, case
// ignored); 0.5 when none matches.
double minScoreFor(std::string_view label, std::string_view sub);

// The confirmed subjects among the objects followed over the frames, best first: animals over their
// class's bar (a bird seen twice a little lower), people over a bar that is higher when they hardly
// moved or were seen once, vehicles that moved, are not bicycles, do not stand on a still box (a
// vehicle that stood still in the frames, or a parked car) and, for a motorbike, have a rider; then
// one subject per spot and label.
std::vector<seenObj> deepSubjects(const std::vector<seenObj>& objects, const std::vector<normBox>& parked);
// The subjects without the vehicles whose picture did not change between the frames (parked).
std::vector<seenObj> withChange(const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames);
// The largest change over the object's box between its own frame and each other frame; 255 with
// fewer than 2 frames.
double framesChange(const std::vector<bgrImg>& frames, const seenObj& object);
// The mean brightness difference of the two pictures over the box, 0 to 255, sampled on at most about
// 40 × 40 points; 255 when they cannot be compared (missing, different sizes, a box under 2 pixels).
double boxChange(const bgrImg* a, const bgrImg* b, const normBox& box);

// The animal subs that count in a close-up.
bool closeupAnimal(std::string_view sub);
// What a close-up shows: the detection matching the expected kind near where the subject is expected,
// or a supposed person that is really an animal (switched).
struct closeupMatch {
  std::string label;
  std::string sub;
  normBox box;
  bool found = false;
  bool switched = false;
};
closeupMatch checkCloseup(const std::vector<objDet>& dets, std::string_view kind, std::string_view sub, bool hasBox,
                          bool animalHint, const normBox& box);
// The recogniser's detections on a close-up (one tile, thresholds relaxed by 0.6), best first; none,
// with a line in the server log, when it fails.
std::vector<objDet> closeupDets(const Ctx& ctx, LocalDetector& local, const bgrImg& picture);
// Whether the event points to an animal: its label, the judge's "what" or anything it saw.
bool animalHintOf(const Event* ev);
// The crop to cut around the box in a width × height frame: at least minHeight pixels high (the width
// growing alike), even sides within the frame, centred on the box where the frame allows. The box
// unchanged when the frame size is unknown or the box has no height.
normBox cutBox(int width, int height, int minHeight, const normBox& box);
// The first line of ffprobe's "width,height" answer; (0, 0) when it has fewer than 2 fields.
std::pair<int, int> parseDims(std::string_view out);

// ---- Frames ----

// One raw PPM picture ("P6", largest value 255, at most 40 000 000 pixels) as a BGR picture. A header
// that is not such a picture is "unexpected picture (P6 0x0)"; a read that ends early is "unexpected
// end of picture".
Result<bgrImg> readPPM(std::istream& in);

// A PPM reader fed with bytes as they come (a pipe's pieces): it takes what each picture needs and
// keeps the pictures, up to `max`; the first picture that cannot be read ends the reading.
class ppmStream {
 public:
  explicit ppmStream(std::size_t max) : max_(max) {}
  // Takes the bytes it needs; the rest is dropped once the reading has ended.
  void feed(std::string_view bytes);
  // The bytes still wanted now: 1 while in a header, the rest of the samples in a picture; 0 once
  // the reading has ended.
  std::size_t want() const;
  // The pictures read so far, and the error that ended the reading (none when it ended by count or
  // has not ended).
  std::vector<bgrImg>& pictures() { return pictures_; }
  const std::optional<Error>& error() const { return err_; }
  // Ends the reading at the end of the input: a picture begun but not finished is the error.
  void finish();

 private:
  void headerByte(char c);
  void copySamples(const uint8_t* src, std::size_t n);
  std::size_t max_;
  std::vector<bgrImg> pictures_;
  std::optional<Error> err_;
  bool ended_ = false;
  std::vector<std::string> fields_;
  std::string token_;
  bgrImg cur_;
  std::size_t filled_ = 0;  // sample bytes of cur_ read
  bool inPixels_ = false;
  bool begun_ = false;  // a byte of the current picture was read
};

// The ffmpeg arguments that cut three frames (600 ms apart) at the offset (seconds into the file) as
// raw PPM on standard output.
std::vector<std::string> deepFrameArgs(const std::string& file, double offset);

// ---- The result and the tally ----

// The record under the event data key "deep".
struct deepResult {
  int64_t At = 0;                    // Unix ms when the look started
  std::string By;                    // "recording" or "video"; "" when no frame source was found
  int Frames = 0;                    // frames decoded
  int64_t Ms = 0;                    // how long the look took; 0 when it ended with an error
  std::map<std::string, int> Found;  // confirmed subjects per label
  std::map<std::string, int> Named;  // subjects people recognition recorded, per kind
  std::vector<seenObj> Objects;      // every object followed over the frames, at most 12
  std::string Err;  // "not wanted", "no camera", "no footage" or the frame reader's or recogniser's error
};
std::string deepJSON(const deepResult& r);
// The "found" counts of a stored deep result: numbers truncated toward zero, anything else skipped;
// none when the value is not a JSON object.
std::optional<std::map<std::string, int>> deepFound(const json::Raw& deep);

// The noun of a kind: "person"/"people", "vehicle"/"vehicles", else "animal"/"animals".
std::string kindNoun(std::string_view kind, int count);

// One line of the training log, as the deep look writes it.
struct deepLogLine {
  std::string Source;
  std::string Area;
  std::string Kind;
  std::string Camera;
  std::string Ref;
  std::string Msg;
  std::string Reason;
};

// The loop's count of looks since its last summary line.
struct deepTally {
  int n = 0;
  int old = 0;   // events that started more than 15 minutes before they were looked at
  int none = 0;  // looks without error that confirmed nothing
  int errs = 0;
  std::optional<std::map<std::string, int>> found;
  std::optional<std::map<std::string, int>> named;
  int64_t oldest = 0;  // earliest start among the old events; 0 when none

  void add(const Event& ev, const deepResult& r, int64_t nowMs);
  // The summary line (message and reason) and a reset; none when nothing was counted.
  std::optional<deepLogLine> flush(const date::time_zone* zone, bool caughtUp);
};

// ---- Coverage ----

// Counts of one kind of subject over the last day.
struct coverageKind {
  int Seen = 0;     // events in which the kind was seen
  int Named = 0;    // of those, events in which one was named
  int Alarms = 0;   // events of the kind in which the deep look found nobody
  int Waiting = 0;  // events of the kind still to be looked at

  bool operator==(const coverageKind&) const = default;
  static constexpr auto jsonFields() {
    using R = coverageKind;
    return json::fields(json::field("seen", &R::Seen), json::field("named", &R::Named),
                        json::field("alarms", &R::Alarms), json::field("waiting", &R::Waiting));
  }
};
// Adds one event to the counts (events of visits and sounds are left out).
void coverageOf(const Event& ev, std::map<std::string, coverageKind>& counts);

// Whether the event still deserves a deep look: ended, not of visits or sounds, labelled with a
// subject kind (case ignored), without a deep result and nobody named in it.
bool deepWanted(const Event* ev);

// Whether the camera has at least 3 animal sightings in the last 14 days; each camera's answer is kept
// for 10 minutes.
class animalsCache {
 public:
  bool recentAnimals(DB& db, std::string_view camera, int64_t nowMs);

 private:
  struct animalsSeen {
    bool yes = false;
    int64_t at = 0;
  };
  std::mutex mu_;  // held for the whole answer, database query included
  std::map<std::string, animalsSeen, std::less<>> cache_;
};

// ---- The loop ----

class DeepLook {
 public:
  struct Services {
    TimeSource& time;
    DB& db;
    // The recogniser client; nullptr when there is none.
    std::function<LocalDetector*()> local;
    std::function<std::shared_ptr<const Camera>(const std::string& id)> camera;
    std::function<Result<Event>(int64_t id)> getEvent;
    // Merges the keys into the event's data.
    std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
    // Whether people recognition is there and on.
    std::function<bool()> peopleOn;
    // People recognition of the confirmed subjects (recordSubjects): the who list of those recorded.
    std::function<std::vector<whoRef>(
        const Ctx& ctx, const Camera& cam, const Event& ev, const std::vector<seenObj>& seen, bool trust,
        const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames, const std::vector<int64_t>& timesMs)>
        recordSubjects;
    // The cars parked in the camera's visit area; unset: none.
    std::function<std::vector<normBox>(std::string_view camera)> parkedBoxes;
    // Learns the event as an example of its label; unset: there is no learner.
    std::function<Status(const Event& ev, std::string_view label, std::string_view source)> addSample;
    std::function<void(const deepLogLine& line)> trainLog;
    std::function<const date::time_zone*()> zone;  // the site's zone (UTC when null)
    // An encoder job with these arguments, not started (niceFFmpeg).
    std::function<ChildSpec(std::vector<std::string> args)> ffmpeg;
    std::function<std::string()> ffprobe;  // the ffprobe program
    // One of the encoder slots, held until the permit goes.
    std::function<Result<Semaphore::Permit>(const Ctx& ctx)> slot;
    std::function<bool()> busy;  // the machine is too busy for background work
    // The event's fast video (a path, "" when it has none) and the start of its window (Unix ms).
    std::function<std::string(const Event& ev)> videoPath;
    std::function<int64_t(const Event& ev)> windowStart;
    // The loop's waits: false when ctx ended first. Unset: sleepCtx.
    std::function<bool(const Ctx& ctx, Duration d)> sleep;
    Duration lookLimit = std::chrono::seconds(120);  // the time one look may take
  };
  explicit DeepLook(Services s) : s_(std::move(s)) {}

  // The background loop; returns when ctx ends.
  void deepLoop(const Ctx& ctx);
  // The newest candidate that started before `before` (Unix ms) and is not in `skip`; 0 when none.
  int64_t nextDeepEvent(int64_t before, const std::set<int64_t>& skip = {});
  // Looks at one event and writes the result into its data (nothing when ctx ended during the look).
  deepResult deepLook(const Ctx& ctx, const Event& ev);

  struct frames {
    std::vector<bgrImg> pictures;
    std::vector<int64_t> times;  // Unix ms
    std::string by;              // "recording", "video" or ""
    std::optional<Error> err;    // why there are none
  };
  // Three frames of the camera's footage from `from` (Unix ms), privacy areas blacked out; the source
  // word is kept when the frames then fail.
  frames deepFrames(const Ctx& ctx, const Camera& cam, const Event& ev, int64_t from);
  // Shows a hidden event again when the look confirmed its label, and learns it as real.
  void unhideConfirmed(Event& ev, const std::map<std::string, int>& found);
  // The start pass: every hidden event of the last week whose stored look confirmed its label.
  void unhideStored();

  // The coverage of the last 24 hours for the cameras (all when empty), kept for 60 seconds per list.
  std::map<std::string, coverageKind> peopleCoverage(const std::vector<std::string>& cameras);

  // A video's width and height (0, 0 when unknown), kept for 60 seconds per key.
  std::pair<int, int> frameDims(const Ctx& ctx, const std::string& key, const std::string& file);

 private:
  bool wait(const Ctx& ctx, Duration d);
  bool canRun();
  void flush(deepTally& tally, bool caughtUp);
  void writeDeep(int64_t id, const deepResult& r, const std::vector<whoRef>* who);

  Services s_;

  std::mutex coverMu_;  // held for the whole coverage answer, database query included
  struct coverAnswer {
    std::string key;
    int64_t at = 0;
    std::map<std::string, coverageKind> counts;
  };
  std::optional<coverAnswer> cover_;

  std::mutex dimsMu_;  // guards dims_; never held while ffprobe runs
  struct dimsEntry {
    int w = 0;
    int h = 0;
    int64_t at = 0;  // Unix seconds
  };
  std::unordered_map<std::string, dimsEntry> dims_;
};

}  // namespace wv
