// Pictures and clips: live snapshots, frames and clips cut from the recordings, time-lapses, and
// browser-compatible re-encodes of recorded files.
//
// Snapshots, live animations and frames: media/snapshot.h, media/livegif.h. Exports, time-lapses and
// compatible streams: media.cpp. Each ffmpeg job holds one of the application's encoder slots while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct MediaServices;  // media/services.h
class Request;
class Response;
struct Camera;

// One JPEG of the camera from the stream engine: its sub stream for widths 1 to 800 when it has one
// (the main stream when that fails), else its main stream; privacy areas covered, scaled down to width
// (0 or below: the stream's own size). Defined in media/snapshot.cpp.
Result<std::string> Snapshot(MediaServices& svc, const Ctx& ctx, const Camera& cam, int width);

// Writes the event animation of the camera around the moment atMs (Unix ms) to the absolute path: from
// the pre-event buffer when it holds the moment, else from the live sub stream. Defined in
// media/livegif.cpp.
Status MakeLiveGIF(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& path, int64_t atMs);

// One JPEG frame at the moment atMs, cut from the recording that covers it, scaled to width (0 or
// below: the recording's size); "no footage for that moment" when none does. Defined in
// media/livegif.cpp.
Result<std::string> FrameFromRecording(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, int64_t atMs,
                                       int width);

// Joins the recorded segments of a stream (empty: "main") over [startMs, endMs) into one MP4 in the
// media folder's "exports" without re-encoding; gives the file name, "<camera>-YYYY-MM-DD_HH-MM-SS.mp4"
// with the local start time. A span of up to 6 hours; with no "main" footage there, the "sub" stream's.
// The file is written under a temporary name beginning with a dot and renamed into place only when
// ffmpeg succeeded, so a listing, a download or a second export of the same name never sees half a file.
Result<std::string> ExportClip(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, std::string_view stream,
                               int64_t startMs, int64_t endMs);

// A 720-line H.264 time-lapse of the whole segments overlapping the span, made from their key frames
// sped up `factor` times (60 below 2), in "exports" as "<camera>-timelapse-YYYY-MM-DD_HH-MM.mp4";
// gives the file name. Written like an export: under a dotted temporary name, then renamed.
Result<std::string> Timelapse(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, int64_t startMs,
                              int64_t endMs, int factor);

// Streams a browser-compatible H.264 re-encode of a media file from ss seconds on as fragmented MP4,
// sending what ffmpeg writes as it comes. Tries the hardware encoder first where there is one ("vaapi",
// "nvidia"), then software while nothing has been sent. Holds an encoder slot until ffmpeg ends or the
// client goes away, which stops ffmpeg at once. Writes no error body: the headers are out too early.
void CompatStream(MediaServices& svc, Response& res, Request& req, const std::string& path, double ss);

// A writer over a response that flushes after every write, so each piece reaches the client at once.
class flushWriter {
 public:
  explicit flushWriter(Response& res) : res_(res) {}
  // The count of bytes passed on (all of them), or why none could be.
  Result<std::size_t> Write(std::string_view bytes);

 private:
  Response& res_;
};

// ffmpeg's concatenation list of the files: one "file '<path>'" line each, a quote in a path written
// '\''. An error for a path with a line break, which would end the line and start a directive of its own.
Result<std::string> concatList(const std::vector<std::string>& paths);

// The hardware kind in force: the "hwaccel" setting with "auto" replaced by the detected kind ("vaapi",
// "qsv", "nvidia", "videotoolbox", "none", or the setting's own text). Defined in media/recview.cpp.
std::string hwKind(MediaServices& svc);

// What every ffmpeg run for pictures, clips and animations starts with: no banner, errors only, no
// keyboard input.
std::vector<std::string> ffmpegBaseArgs();
// Seconds as this folder's ffmpeg runs take them for -ss and -t: two decimals.
std::string ffSeconds(double s);

}  // namespace wv
