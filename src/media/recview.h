// Playback copies: smooth copies of recorded segments for browsers that cannot play the original,
// made ahead of time with a hardware encoder, kept for viewDays and given up first when space runs out.
//
// Until they are built, these are their seams: no copy exists and none is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace wv {

class App;
class Request;
class Response;
struct Camera;
struct recSeg;  // a newly listed recording (the recordings code)

// The path of a segment's playback copy of a quality ("fast", "hd"). Not available yet: empty.
inline std::string recViewPath(App& app, std::string_view cameraID, int64_t startMs, int64_t segID,
                               std::string_view quality) {
  (void)app, (void)cameraID, (void)startMs, (void)segID, (void)quality;
  return {};
}

// For one request: whether a segment's "fast" playback copy exists, reading each day folder of the
// camera at most once. Not available yet: no copy is ready.
class viewReadyLookup {
 public:
  viewReadyLookup(App& app, std::string_view cameraID) { (void)app, (void)cameraID; }
  bool ready(int64_t segID, int64_t startMs) {
    (void)segID, (void)startMs;
    return false;
  }
};

// Queues a "fast" playback copy of a new recording when copies are made ahead of time.
// Not available yet: does nothing.
inline void queueNewView(App& app, const recSeg& seg) { (void)app, (void)seg; }

// Deletes the two playback copies of a recording (call before its row goes). Not available yet:
// does nothing.
inline void removeRecordingViews(App& app, int64_t recordingID) { (void)app, (void)recordingID; }

// Deletes the oldest day folders of playback copies while the disk's free share is below
// freePercent; gives how many it deleted. Not available yet: deletes none.
inline int dropViewsForSpace(App& app, double freePercent) {
  (void)app, (void)freePercent;
  return 0;
}

// Deletes unfinished and expired playback copies, at most once every 6 hours. Not available yet:
// does nothing.
inline void pruneRecordingViews(App& app) { (void)app; }

// The bytes a day of the camera's playback copies takes. Not available yet: 0 (no copies).
inline int64_t viewBytesPerDay(App& app, const Camera& cam) {
  (void)app, (void)cam;
  return 0;
}

// Queues the missing playback copies once (one run at a time). Not available yet: returns at once.
inline void backfillViews(App& app, const Ctx& ctx) { (void)app, (void)ctx; }

// GET /api/recordings/{id}/view.mp4: a recording's playback copy.
// Not available yet: answers 501 with "playback copies are not available yet".
void hRecordingView(App& app, Request& req, Response& res);

}  // namespace wv
