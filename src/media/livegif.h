// Animations and frames cut from video, and the shared tools of every encoder job in this area.
//
// Everything here runs Debian's ffmpeg as a child of the one runner (never through a shell), bound to
// the caller's context, with the tail of its error output kept for the error text. Each job holds one of
// the application's encoder slots while ffmpeg runs (MakeLiveGIF's live path, gifFromClip,
// FrameFromRecording); MakeLiveGIF's pre-event path takes none of its own before gifFromClip does, so
// one animation never holds two.
//
// An animation is written by ffmpeg into a temporary of the media store and renamed into place only
// when ffmpeg succeeded and wrote something: a failed or killed run never leaves half a GIF under the
// final name, nor anything for good. MakeLiveGIF and FrameFromRecording are declared in
// media/media.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct MediaServices;  // media/services.h
struct Camera;

// The animation's length rules: seconds after the moment ("gifSeconds": 0 gives 5, below 0 gives 1,
// at most 10) and before it ("gifPreSec": 0 gives 3, below 0 gives 0, at most 10).
int gifSecondsAfter(int setting);
int gifSecondsBefore(int setting);

// The privacy areas blacked out as ffmpeg drawbox filters over each area's bounding box, each
// beginning with a comma; empty without privacy areas.
std::string privacyBoxes(const Camera& cam);

// The ffmpeg filter graph of an animation: frame rate and width ("gifFps", "gifWidth"; 6 and 480 when
// 0 or below), a black box over each privacy area's bounding box, and a 96-colour palette built from
// the differences between frames.
std::string gifFilter(int width, int fps, const Camera& cam);
std::string gifFilter(MediaServices& svc, const Camera& cam);  // with the current settings

// The hardware-decoding arguments for a "hwaccel" value ("auto" stands for `detected`).
std::vector<std::string> hwDecodeArgs(std::string_view hwaccel, std::string_view detected);
std::vector<std::string> hwDecodeArgs(MediaServices& svc);  // the current setting and the machine's hardware

// Runs the configured ffmpeg once with the arguments, killed when ctx ends. The error text is the last
// two lines of its error output (links' passwords masked), else how the process ended.
Status runFFmpeg(MediaServices& svc, const Ctx& ctx, std::vector<std::string> args);

// Runs make with a temporary of the media store for out (an absolute path below the media folder;
// the temporary keeps out's extension, so ffmpeg picks the same format) and puts it in place when make
// succeeded and wrote something; the temporary goes otherwise.
Status writeVia(MediaServices& svc, const std::string& out, const std::function<Status(const std::string&)>& make);

// Writes an animation of length seconds from seek seconds into the clip, the span starting at startMs
// (Unix ms), to out; on success records the timing on the event named by out's file name.
Status gifFromClip(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& clip,
                   const std::string& out, int64_t startMs, double seek, double length);

// Writes an animation around the moment atMs from the recorded segment that covers it (a sub-stream
// segment when there is one), never reaching into a neighbouring segment. "no footage for that moment"
// when no segment covers it.
Status GIFFromRecording(MediaServices& svc, const Ctx& ctx, const Camera& cam, int64_t atMs, const std::string& out);

}  // namespace wv
