// Playback copies: smaller H.264 MP4 copies of recorded segments for browsers that cannot play the
// original (H.265, or pictures larger than a box), made one at a time on the graphics chip.
//
// On disk: "views/<camera>/<day>/<id>-fast.mp4" and "<id>-hd.mp4" below the media folder, the day
// being the local date of the segment's start. A copy is written through the media store (a temporary
// in "views/.partial", renamed into place once it has content), so only final names with a size above 0
// count as copies: an encoder killed half-way leaves nothing that is served, a crash leaves a temporary
// the next start sweeps away, and the copy is made again when it is next wanted. Every deletion goes
// through retention's removeWithin. The queue and worker that make the copies are in media/recviewq.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct MediaServices;  // media/services.h
struct Route;
struct Camera;
struct recSeg;  // streams/segments.h

// The box a copy of a quality fits in ("hd"; anything else is "fast").
struct ViewBox {
  int width = 0;
  int height = 0;
};
ViewBox viewBox(std::string_view quality);

// Whether a hardware kind (hwKind) has a video encoder copies are made with.
bool hwEncoder(std::string_view kind);

// The full ffmpeg argument list of a smooth copy: hardware kind, whether to use the hardware, the box,
// the input arguments, the measured frame rate (0: the stream's own timing), the output path.
std::vector<std::string> smoothCopyArgs(std::string_view kind, bool useHardware, int boxWidth, int boxHeight,
                                        const std::vector<std::string>& input, double fps, const std::string& out);

// Encodes the input into out (a path below the media folder) through a temporary of the media store,
// put in place once it has content: on the hardware when there is one, then in software when
// allowSoftware; under "nice -n priority" when nice exists. Fails with "no graphics chip for video
// conversion" when no attempt was allowed, else with the last attempt's process error and its output's
// last lines.
Status encodeSmoothCopy(MediaServices& svc, const Ctx& ctx, const std::vector<std::string>& input, int boxWidth,
                        int boxHeight, bool allowSoftware, double fps, const std::string& out, int priority);
// The same attempts writing the file at `work` (a temporary the caller owns), left there on success.
Status encodeSmoothTo(MediaServices& svc, const Ctx& ctx, const std::vector<std::string>& input, int boxWidth,
                      int boxHeight, bool allowSoftware, double fps, const std::string& work, int priority);

// The segment of a recordings row; none when there is no such row.
Result<std::optional<recSeg>> recSegByID(MediaServices& svc, int64_t id);

// The absolute path of a segment's copy of a quality; empty when the camera id is no file name.
std::string recViewPath(MediaServices& svc, std::string_view cameraID, int64_t startMs, int64_t segID,
                        std::string_view quality);

// What a camera's stream sends: codec in capitals, width and height (0 when unknown).
struct SourceShape {
  std::string codec;
  int width = 0;
  int height = 0;
};
SourceShape recSourceShape(MediaServices& svc, std::string_view cameraID, std::string_view stream);
SourceShape recSourceShape(const Camera& cam, std::string_view stream);

// Whether the segment is played through a copy of the quality (never without a hardware encoder).
bool recNeedsView(MediaServices& svc, const recSeg& seg, std::string_view quality);

// The path of the segment's ready copy, waiting while it is made; empty when none is needed.
Result<std::string> recordingView(MediaServices& svc, const Ctx& ctx, const recSeg& seg, std::string_view quality);

// GET /api/recordings/{id}/view.mp4 (user): the copy, or the segment itself when none is needed or
// making it failed.
void hRecordingView(MediaServices& svc, Route& r);

// Queues the copy of the segment after this one (same camera and stream) without waiting.
void lookAhead(MediaServices& svc, const recSeg& seg, std::string_view quality);

// Deletes the two copies of a recording (call before its row goes).
void removeRecordingViews(MediaServices& svc, int64_t recordingID);

// Deletes working files over an hour old and copies past viewDays (and 3 days), then empty folders;
// at most once every 6 hours.
void pruneRecordingViews(MediaServices& svc);

// The camera's frame rate measured on a segment, cached per camera for 6 hours; 0 when unusable.
double cameraFrameRate(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, const std::string& segPath);

// The frame rate from ffprobe's packet count and duration ("nb_read_packets=", "duration=" lines):
// snapped to a whole number within 0.15; 0 for 10 packets or fewer, 1 second or less, or a rate
// outside 2..60.
double frameRateFromProbe(std::string_view probeOutput);

// ---- Made ahead of time (media/recviewq.cpp) ----

// Whether a new segment's fast copy is made ahead of time (H.265 or wider than 3840, copies kept,
// a hardware encoder).
bool wantsViewAhead(MediaServices& svc, const recSeg& seg);
// Queues an ordinary fast copy of a new segment when wantsViewAhead.
void queueNewView(MediaServices& svc, const recSeg& seg);
// Whether the media disk has room for ordinary copies (minFreePercent + 1 free).
bool viewSpaceOK(MediaServices& svc);
// Makes the missing fast copies of the last 24 hours, one at a time while the queue is idle; one run
// at a time.
void backfillViews(MediaServices& svc, const Ctx& ctx);

// For one request: which segments of a camera have a fast copy, reading each day folder at most once.
class viewReadyIn {
 public:
  viewReadyIn(MediaServices& svc, std::string cameraID);
  bool ready(int64_t segID, int64_t startMs);

 private:
  MediaServices& svc_;
  std::string camera_;
  bool none_ = false;  // the camera has no copy folder at all
  // Per day folder: the ids of its fast copies with content.
  std::map<std::string, std::unordered_set<int64_t>, std::less<>> days_;
  // The local day of the last question ([from, to) in Unix ms): a timeline asks day by day.
  int64_t from_ = 0, to_ = 0;
  const std::unordered_set<int64_t>* day_ = nullptr;
};
viewReadyIn viewReadyLookup(MediaServices& svc, std::string_view cameraID);

// Every copy day folder ("views/<camera>/<day>"), oldest day first.
std::vector<std::string> viewDayDirs(MediaServices& svc);
// Deletes whole days of copies, oldest first, until the disk has freePercent free; gives how many went.
int dropViewsForSpace(MediaServices& svc, double freePercent);
// The bytes a day of the camera's copies takes (0 when it gets none ahead of time).
int64_t viewBytesPerDay(MediaServices& svc, const Camera& cam);

}  // namespace wv
