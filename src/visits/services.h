// VisitServices: what the visit watcher, its records and its pictures use of the rest of the server. The
// composition root builds it; tests put recorders in place of the hooks. A hook left unset skips the step
// it serves (no people hand-over, no alert, no collection item...).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/registry.h"
#include "events/event.h"
#include "media/boxes.h"
#include "recognition/detect.h"
#include "recognition/localdet.h"

namespace wv {

class DB;
class Hub;
class MediaStore;
class TimeSource;
struct Collection;
struct Visit;

// A picture cut from a recording: the JPEG of the box, its size and where it came from.
struct visitCut {
  std::string jpeg;
  int w = 0;
  int h = 0;
  std::string source;
};

// One segment of a camera's pre-event buffer: its file and its wall-clock span (Unix ms).
struct visitSeg {
  std::string path;
  int64_t start = 0;
  int64_t end = 0;
};

struct VisitServices {
  Registry& reg;
  DB& db;
  TimeSource& clock;
  std::function<MediaStore*()> media;
  std::function<Hub*()> hub;

  // ---- Events ----
  std::function<Result<std::vector<Event>>(const EventQuery& q)> listEvents;
  std::function<Result<Event>(int64_t id)> getEvent;
  // Deletes the event with its pictures, videos and learning samples.
  std::function<void(int64_t id)> deleteEvent;
  // The stay's arrival event and its alert (nothing for a stay that has one); closing the event and the
  // departure alert.
  std::function<void(const Visit& v)> visitArrivalAlert;
  std::function<void(const Visit& v)> visitDeparted;

  // ---- Frames and recognition ----
  // Whether the local recogniser is there.
  std::function<bool()> available;
  // Finds vehicles and persons in the frame, blacking the privacy areas out in it.
  std::function<Result<timedDetections>(const Ctx&, bgrImg* img, const std::vector<Zone>& privacy, int tiles)> detect;
  // The segments of the camera's pre-event buffer, oldest first; none when the camera has no buffer.
  std::function<std::optional<std::vector<visitSeg>>(std::string_view camera)> bufferSegments;
  // An ffmpeg job with the arguments at lowered priority, not started.
  std::function<ChildSpec(std::vector<std::string> args)> ffmpeg;

  // ---- People ----
  // Observes the person or car of a stay in the box of the frame (waits up to 8 s).
  std::function<void(const Camera& cam, const Visit& v, int64_t momentID, const std::string& kind,
                     const std::string& what, const bgrImg& frame, normBox box, int64_t tsMs)>
      peopleFromVisit;
  // Lets the people store refine the stay's first sighting of the moment from the close-up.
  std::function<void(int64_t visitID, int64_t momentID, const std::string& jpeg)> peopleCloseup;
  // Carries the plate read on the stay's car into its vehicle sighting and identity.
  std::function<void(int64_t visitID, const std::string& plate)> setVisitPlate;

  // ---- Close-ups and the collection ----
  // Cuts the box out of the recording at offset seconds (one encoder slot, 90 s at most).
  std::function<Result<visitCut>(const Ctx&, const Camera& cam, const std::string& path, double offset, normBox box)>
      pictureFromRecording;
  // Checks a collection and fills its defaults.
  std::function<Status(Collection& c)> normalizeCollection;
  // Stores the picture as the collection's item of the label for the event.
  std::function<bool(const Collection& c, std::string_view label, const Event& ev, const visitCut& pic)>
      storeCollectionItem;
  // Reads the plate in the picture with the configured reader; "" when none was read.
  std::function<Result<std::string>(const Ctx&, const std::string& jpeg)> readPlate;
  // The wait between looks for a close-up's recording segment (30 s); injectable for tests.
  Duration closeupWait = std::chrono::seconds(30);
  // The wait between ticks of a camera (3 s).
  Duration tickEvery = std::chrono::seconds(3);
};

}  // namespace wv
