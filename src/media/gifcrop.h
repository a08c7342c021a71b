// Event pictures and animations cropped to their subject.
//
// Until they are built, the cropped cuts are seams that fail, so the plain animation is made instead.
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class App;
class Request;
class Response;
struct Camera;
struct Settings;

// GET /api/events/{id}/snapshot-crop.jpg: the event's cropped picture.
// Not available yet: answers 501 with "cropped pictures are not available yet".
void hEventSnapshotCrop(App& app, Request& req, Response& res);

// Whether animations are cut to their subject: on unless the performance setting "gifCrop" is "off"
// in any letter case.
bool gifCropOn(const Settings& s);

// The event animation cut to its subject from the live source (an RTSP link), secs long, written to
// out. Runs in the caller's encoder slot. Not available yet: an error.
inline Status makeLiveGIFCropped(App& app, const Ctx& ctx, const Camera& cam, const std::string& source, int secs,
                                 const std::string& out) {
  (void)app, (void)ctx, (void)cam, (void)source, (void)secs, (void)out;
  return fail("cropped animations are not available yet");
}

// The same from a stored clip: length seconds from seek seconds into it, the span starting at startMs
// (Unix ms). Runs in the caller's encoder slot. Not available yet: an error.
inline Status gifFromClipCropped(App& app, const Ctx& ctx, const Camera& cam, const std::string& clip,
                                 const std::string& out, int64_t startMs, double seek, double length) {
  (void)app, (void)ctx, (void)cam, (void)clip, (void)out, (void)startMs, (void)seek, (void)length;
  return fail("cropped animations are not available yet");
}

// Records when an event's animation starts (data "gifAt", Unix ms) and how long it runs ("gifLen", ms
// rounded to the nearest), in its row and its open copy. Nothing for an id or start of 0 or less.
void setGifTime(App& app, int64_t id, int64_t startMs, double seconds);

}  // namespace wv
