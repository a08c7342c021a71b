/*
 * Cuts short GIFs and single JPEG frames out of video by running ffmpeg as a child process. A GIF
 * job settles its time span from the settings, builds a filter graph that blacks out the privacy
 * areas, and lets ffmpeg write a temporary that is committed only on success. MakeLiveGIF tries
 * the pre-event buffer first and falls back to the live stream; GIFFromRecording clamps its span
 * to one recorded segment, and both clip routes meet in gifFromClip. A single frame comes back
 * through the child's output instead of a file. Encoder slots are scoped permits, so a function
 * holding one must not call another that takes one.
 */
#include "media/livegif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/process.h"
#include "base/sync.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings.h"
#include "media/boxes.h"
#include "media/gifcrop.h"
#include "media/media.h"
#include "media/services.h"
#include "media/snapshot.h"
#include "store/db.h"
#include "streams/ffmpeg.h"
#include "streams/names.h"
#include "streams/preroll.h"

namespace wv {

namespace {

constexpr std::size_t kGifErrTail = 4096;                    // the bounded tail of ffmpeg's error output
constexpr std::size_t kMaxFrameBytes = 32 * 1024 * 1024;  // a frame larger than this is refused
constexpr int kDefaultGifWidth = 480;
constexpr int kDefaultGifFps = 6;

// The start of every short encoder command.
// The base name of a path without its folder and extension ("/a/12.gif" gives "12").
std::string stemOf(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // A dot in first place is kept, so ".gif" stays ".gif" instead of becoming an empty name.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return std::string(path);
}

// The error of a finished run: the last two lines of its error output, else how it ended.
Error runError(const ChildExit& run, const Error& how) {
  std::string tail = lastLines(run.errTail, 2);
  return tail.empty() ? how : Error(std::move(tail));
}

// Two failures come out as one error: a run that gave no result at all, and one that ended badly,
// for which ffmpeg's own last lines are preferred. With captureOutput the child's output is
// returned in the result.
Result<ChildExit> runEncoder(MediaServices& svc, const Ctx& ctx, std::vector<std::string> args, bool captureOutput) {
  ChildSpec spec;
  spec.program = svc.cfg.FFmpeg;
  spec.args = std::move(args);
  spec.errLimit = kGifErrTail;
  spec.captureOutput = captureOutput;
  // One byte above the limit, so that FrameFromRecording can tell a frame of exactly 32 MiB, which
  // passes, from a larger one.
  if (captureOutput) spec.outputLimit = kMaxFrameBytes + 1;
  spec.grace = Duration::zero();  // a job whose context ended is killed, not asked
  auto run = runChild(ctx, spec);
  if (!run) return fail(run.error());
  if (auto how = run->err()) return fail(runError(*run, *how));
  return std::move(*run);
}

// Removes a file when it goes out of scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The order matters: make has to finish before the size is read, and each early return leaves the
// name out untouched because commit comes last.
Status writeVia(MediaServices& svc, const std::string& out, const std::function<Status(const std::string&)>& make) {
  auto w = svc.mediaStore.create(out, 0644);  // 0644 as the event's picture
  if (!w) return fail(w.error());
  if (auto st = make(w->path()); !st) return st;
  if (w->size() == 0) return fail("ffmpeg wrote nothing");
  return w->commit();
}

int gifSecondsAfter(int setting) {
  if (setting == 0) return 5;
  return std::clamp(setting, 1, 10);
}

// Because 0 stands for the default of 3, a negative setting is the way to have no seconds before
// the moment; MakeLiveGIF then skips the pre-event buffer.
int gifSecondsBefore(int setting) {
  if (setting == 0) return 3;
  return std::clamp(setting, 0, 10);
}

std::string privacyBoxes(const Camera& cam) {
  std::string g;
  for (const Zone* z : privacyAreas(cam)) {
    // The minimum starts at 1 and the maximum at 0, the far ends of the 0 to 1 range, so the first
    // point replaces both. Points (0.2, 0.1) and (0.5, 0.4) give x=iw*0.2000, y=ih*0.1000,
    // w=iw*0.3000, h=ih*0.3000. A missing coordinate counts as 0.
    double minX = 1, minY = 1, maxX = 0, maxY = 0;
    for (const auto& p : z->Points) {
      const double x = p.size() > 0 ? p[0] : 0, y = p.size() > 1 ? p[1] : 0;
      minX = std::min(minX, x), minY = std::min(minY, y);
      maxX = std::max(maxX, x), maxY = std::max(maxY, y);
    }
    g += fmt::format(",drawbox=x=iw*{:.4f}:y=ih*{:.4f}:w=iw*{:.4f}:h=ih*{:.4f}:color=black:t=fill", minX, minY,
                     maxX - minX, maxY - minY);
  }
  return g;
}

std::string gifFilter(int width, int fps, const Camera& cam) {
  // The height of -2 keeps the aspect ratio and rounds to an even number.
  std::string g = fmt::format("fps={},scale={}:-2:flags=bilinear", fps > 0 ? fps : kDefaultGifFps,
                              width > 0 ? width : kDefaultGifWidth);
  // The boxes are fractions of the frame, so they fit after scaling too. They must come before the
  // split: both the palette and the picture are then made from blacked-out frames.
  g += privacyBoxes(cam);
  g += ",split[s0][s1];[s0]palettegen=max_colors=96:stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=4:"
       "diff_mode=rectangle";
  return g;
}

std::string gifFilter(MediaServices& svc, const Camera& cam) {
  auto s = svc.reg.Settings();
  return gifFilter(s->Performance.GifWidth, s->Performance.GifFPS, cam);
}

// An unknown or empty kind gives no arguments, which means decoding in software. These are input
// options and have to stand before the -i they apply to.
std::vector<std::string> hwDecodeArgs(std::string_view hwaccel, std::string_view detected) {
  const std::string_view kind = hwaccel == "auto" ? detected : hwaccel;
  if (kind == "vaapi" || kind == "qsv") return {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"};
  if (kind == "nvidia") return {"-hwaccel", "cuda"};
  if (kind == "videotoolbox") return {"-hwaccel", "videotoolbox"};
  return {};
}

std::vector<std::string> hwDecodeArgs(MediaServices& svc) {
  const std::string hw = svc.reg.Settings()->Performance.HWAccel;
  return hwDecodeArgs(hw, hw == "auto" ? detectHWAccel() : std::string());
}

Status runFFmpeg(MediaServices& svc, const Ctx& ctx, std::vector<std::string> args) {
  auto run = runEncoder(svc, ctx, std::move(args), false);
  if (!run) return fail(run.error());
  return {};
}

Status gifFromClip(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& clip,
                   const std::string& out, int64_t startMs, double seek, double length) {
  // Held until the return, so it covers the cropped attempt and the plain one after it.
  auto permit = svc.slots.take(ctx);
  if (!permit) return fail(permit.error());
  if (gifCropOn(*svc.reg.Settings())) {
    // Cut to the subject where that works; the plain animation otherwise.
    auto st = gifFromClipCropped(svc, ctx, cam, clip, out, startMs, seek, length);
    if (st || ctx.err()) return st;
  }
  const std::string graph = gifFilter(svc, cam);
  Status st = writeVia(svc, out, [&](const std::string& tmp) {
    std::vector<std::string> args = ffmpegBaseArgs();
    // With -ss and -t before -i, ffmpeg seeks in the input and reads only length seconds of it.
    args.insert(args.end(), {"-ss", ffSeconds(seek), "-t", ffSeconds(length), "-i", inputFile(clip), "-an",
                             "-filter_complex", graph, "-loop", "0", "-y", tmp});
    return runFFmpeg(svc, ctx, std::move(args));
  });
  // The timing is recorded only once the file is in place, so a failed run leaves the event's
  // timing alone.
  if (st) setGifTime(svc, eventIDFromMediaPath(out), startMs, length);
  return st;
}

Status MakeLiveGIF(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& path, int64_t atMs) {
  const auto s = svc.reg.Settings();
  const int pre = gifSecondsBefore(s->Performance.GifPreSec), secs = gifSecondsAfter(s->Performance.GifSeconds);

  if (pre > 0 && svc.peers.prerollClip && atMs > 0) {
    // The seconds before the moment, from the pre-event buffer; no slot is held while it waits.
    if (auto clip = svc.peers.prerollClip(ctx, cam, atMs, pre, secs, stemOf(path))) {
      Status st;
      {
        // The inner scope deletes the buffer's clip as soon as gifFromClip is done, whether it
        // worked or not, and before a live recording starts.
        RemoveOnExit gone{clip->path};
        st = gifFromClip(svc, ctx, cam, clip->path, path, clip->start, clip->offset, clip->length);
      }
      if (st || ctx.err()) return st;
      logf("gif {} from the pre-event buffer: {} (making it live)", cam.ID, st.error());
    }
  }

  // gifFromClip has given its slot back by now, so waiting here cannot block on a slot of our own.
  // The live animation starts when the stream is read and holds secs seconds, with nothing from
  // before.
  auto permit = svc.slots.take(ctx);
  if (!permit) return fail(permit.error());
  const std::string source = restreamURL(svc.cfg.RTSPPort, StreamName(cam, "sub"), "video");
  if (gifCropOn(*s)) {
    auto st = makeLiveGIFCropped(svc, ctx, cam, source, secs, path);
    if (st || ctx.err()) return st;
  }

  const std::vector<std::string> hw = hwDecodeArgs(svc);
  const std::string graph = gifFilter(s->Performance.GifWidth, s->Performance.GifFPS, cam);
  return writeVia(svc, path, [&](const std::string& tmp) {
    auto args = [&](bool withHW) {
      std::vector<std::string> a = ffmpegBaseArgs();
      if (withHW) a.insert(a.end(), hw.begin(), hw.end());
      // The timeout is in microseconds, so 8 seconds. The -y lets the software attempt write over
      // whatever the hardware attempt left in tmp.
      a.insert(a.end(), {"-rtsp_transport", "tcp", "-timeout", "8000000", "-t", std::to_string(secs), "-i", source,
                         "-filter_complex", graph, "-loop", "0", "-y", tmp});
      return a;
    };
    Status st = runFFmpeg(svc, ctx, args(true));
    // Hardware decoding that fails is tried once more in software.
    if (!st && !hw.empty()) st = runFFmpeg(svc, ctx, args(false));
    return st;
  });
}

Status GIFFromRecording(MediaServices& svc, const Ctx& ctx, const Camera& cam, int64_t atMs, const std::string& out) {
  // The comparison stream='sub' is 1 or 0, so descending order puts a sub-stream segment first.
  // The end is exclusive: a moment on the border of two segments belongs to the later one.
  auto seg = svc.db.queryOne<std::string, int64_t, int64_t>(
      "SELECT path,start,end FROM recordings WHERE camera=? AND start <= ? AND end > ? ORDER BY stream='sub' DESC "
      "LIMIT 1",
      cam.ID, atMs, atMs);
  if (!seg) return fail(seg.error());
  if (!*seg) return fail("no footage for that moment");
  const auto& [path, start, end] = **seg;
  const auto s = svc.reg.Settings();
  const int pre = gifSecondsBefore(s->Performance.GifPreSec), secs = gifSecondsAfter(s->Performance.GifSeconds);
  // For a segment from 100000 to 160000, a moment at 102000, 3 seconds before and 5 after: from is
  // 100000 (not 99000), to is 107000, the seek is 0 and the length 7 seconds.
  const int64_t from = std::max(start, atMs - int64_t{pre} * 1000);
  const int64_t to = std::min(end, atMs + int64_t{secs} * 1000);
  return gifFromClip(svc, ctx, cam, path, out, from, static_cast<double>(from - start) / 1000,
                     static_cast<double>(to - from) / 1000);
}

Result<std::string> FrameFromRecording(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, int64_t atMs,
                                       int width) {
  auto seg = svc.db.queryOne<std::string, int64_t>(
      "SELECT path,start FROM recordings WHERE camera=? AND start <= ? AND end > ? ORDER BY stream='sub' DESC LIMIT 1",
      cameraID, atMs, atMs);
  if (!seg) return fail(seg.error());
  if (!*seg) return fail("no footage for that moment");
  const auto& [path, start] = **seg;

  // Taken after the lookup, so a request without footage never waits for a slot.
  auto permit = svc.slots.take(ctx);
  if (!permit) return fail(permit.error());
  std::vector<std::string> args = ffmpegBaseArgs();
  args.insert(args.end(), {"-ss", ffSeconds(static_cast<double>(atMs - start) / 1000), "-i", inputFile(path),
                           "-frames:v", "1"});
  if (width > 0) args.insert(args.end(), {"-vf", fmt::format("scale={}:-2", width)});
  args.insert(args.end(), {"-q:v", "5", "-f", "image2", "-c:v", "mjpeg", "pipe:1"});
  auto run = runEncoder(svc, ctx, std::move(args), true);
  if (!run) {
    // The end of the request is answered as such, before the failure is logged as one of ffmpeg's.
    if (auto end = ctx.err()) return fail(*end);
    // ffmpeg's words name the recording's path: the log keeps them, the viewer reads a sentence.
    logf("frame {} at {}: {}", cameraID, atMs, run.error());
    return fail("couldn't cut a frame from the recording");
  }
  // ffmpeg can succeed without writing a picture, for example when the seek lands behind the last
  // frame.
  if (run->out.empty()) return fail("no frame at that moment");
  if (run->out.size() > kMaxFrameBytes) return fail("the frame is larger than 32 MiB");
  return std::move(run->out);
}

}  // namespace wv
