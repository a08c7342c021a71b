// Pictures and clips: live snapshots, frames and clips cut from the recordings, time-lapses, and
// browser-compatible re-encodes of recorded files.
//
// Snapshots, live animations and frames are built (media/snapshot.h, media/livegif.h); the others are
// still seams, each failing with "... is not available yet".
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

// One JPEG of the camera from the stream engine: its sub stream for widths 1 to 800 when it has one
// (the main stream when that fails), else its main stream; privacy areas covered, scaled down to width
// (0 or below: the stream's own size). Defined in media/snapshot.cpp.
Result<std::string> Snapshot(App& app, const Ctx& ctx, const Camera& cam, int width);

// Writes the event animation of the camera around the moment atMs (Unix ms) to the absolute path: from
// the pre-event buffer when it holds the moment, else from the live sub stream. Defined in
// media/livegif.cpp.
Status MakeLiveGIF(App& app, const Ctx& ctx, const Camera& cam, const std::string& path, int64_t atMs);

// One JPEG frame at the moment atMs, cut from the recording that covers it, scaled to width (0 or
// below: the recording's size); "no footage for that moment" when none does. Defined in
// media/livegif.cpp.
Result<std::string> FrameFromRecording(App& app, const Ctx& ctx, std::string_view cameraID, int64_t atMs, int width);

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

// The hardware kind in force: the "hwaccel" setting with "auto" replaced by the detected kind ("vaapi",
// "qsv", "nvidia", "videotoolbox", "none", or the setting's own text). Defined in media/recview.cpp.
std::string hwKind(App& app);

}  // namespace wv
