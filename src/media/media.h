// Pictures and clips: live snapshots, frames and clips cut from the recordings, time-lapses, and
// browser-compatible re-encodes of recorded files.
//
// Until they are built, these are their seams: each fails with "... is not available yet".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class App;
class Request;
class Response;
struct Camera;

// One JPEG of the camera (its sub stream for widths 1 to 800), privacy zones covered, scaled down to
// width (0 or below: full size). Not available yet: an error.
inline Result<std::string> Snapshot(App& app, const Ctx& ctx, const Camera& cam, int width) {
  (void)app, (void)ctx, (void)cam, (void)width;
  return fail("snapshots are not available yet");
}

// Writes the event animation of the camera from the moment atMs (Unix ms) to the absolute path.
// Not available yet: an error.
inline Status MakeLiveGIF(App& app, const Ctx& ctx, const Camera& cam, const std::string& path, int64_t atMs) {
  (void)app, (void)ctx, (void)cam, (void)path, (void)atMs;
  return fail("animations are not available yet");
}

// One JPEG frame at the moment atMs, cut from the recording that covers it, scaled to width.
// Not available yet: an error.
inline Result<std::string> FrameFromRecording(App& app, const Ctx& ctx, std::string_view cameraID, int64_t atMs,
                                              int width) {
  (void)app, (void)ctx, (void)cameraID, (void)atMs, (void)width;
  return fail("frames from recordings are not available yet");
}

// Joins the recordings of a stream (empty: "main") over the span into one MP4 in the media folder
// "exports"; gives the file name. Not available yet: an error.
inline Result<std::string> ExportClip(App& app, const Ctx& ctx, std::string_view cameraID, std::string_view stream,
                                      int64_t startMs, int64_t endMs) {
  (void)app, (void)ctx, (void)cameraID, (void)stream, (void)startMs, (void)endMs;
  return fail("clip export is not available yet");
}

// A sped-up MP4 of the span in the media folder "exports"; gives the file name.
// Not available yet: an error.
inline Result<std::string> Timelapse(App& app, const Ctx& ctx, std::string_view cameraID, int64_t startMs,
                                     int64_t endMs, int factor) {
  (void)app, (void)ctx, (void)cameraID, (void)startMs, (void)endMs, (void)factor;
  return fail("time-lapses are not available yet");
}

// Streams a browser-compatible H.264 re-encode of a media file from ss seconds on, as fragmented MP4.
// Not available yet: answers 501 with "compatible playback is not available yet".
void CompatStream(App& app, Response& res, Request& req, const std::string& path, double ss);

// The hardware encoder kind: the hwaccel setting with "auto" replaced by the detected acceleration.
// Not available yet: empty (no hardware encoder known).
inline std::string hwKind(App& app) {
  (void)app;
  return {};
}

}  // namespace wv
