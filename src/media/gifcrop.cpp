/*
 * Turns a live stream or a stored clip into an animation cropped to its subject, and serves the
 * matching cropped picture over HTTP. The live path copies the stream to a temporary clip and then
 * joins the stored-clip path, where grey-frame analysis, the object check, zone tagging and people
 * recognition run before ffmpeg makes the cut. The event's box carries state through these steps:
 * the recogniser may replace it, and the final crop is chosen from the result. What is learned
 * goes into the event's data by its id, and the snapshot handler later reads the crop and still
 * position back from there.
 */
#include "media/gifcrop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/root.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/event.h"
#include "media/cropchoice.h"
#include "media/gifframes.h"
#include "media/livegif.h"
#include "media/media.h"
#include "media/services.h"
#include "media/snapshot.h"
#include "media/subject.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "net/webui.h"
#include "recognition/detect.h"
#include "recognition/localdet.h"
#include "streams/ffmpeg.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckLimit = 6s;                          // each of the object and people checks
constexpr std::size_t kGreyErrTail = 2048;                // the error tail of the grey-frame run
constexpr std::size_t kCutErrTail = 4096;                 // the error tail of the cut
constexpr std::size_t kMaxGreyBytes = 64 * 1024 * 1024;   // grey frames beyond this are not kept
constexpr int64_t kMaxMediaRead = 32 * 1024 * 1024;       // a picture or animation read to crop
// Stands in when the camera's width or height is not positive, so the aspect never comes from a
// division by zero.
constexpr double kDefaultAspect = 16.0 / 9.0;

// A stream address is given as it is; a file as inputFile marks it.
std::string inputOf(const std::string& in) {
  return in.find("://") != std::string::npos ? in : inputFile(in);
}

json::Raw rawOf(const std::array<double, 4>& a) { return json::Raw{json::encode(std::vector<double>(a.begin(), a.end()))}; }
json::Raw rawOf(double v) { return json::Raw{json::encode(v)}; }
// Whole numbers have their own overload so that millisecond times print exactly. Callers cast the
// result of llround, because a long long would be ambiguous between this and the double overload
// where int64_t is a long.
json::Raw rawOf(int64_t v) { return json::Raw{std::to_string(v)}; }

// Boxes are fractions of the picture with Y growing downwards, so Y + H is the lower edge. A box
// at X 0.2, Y 0.1 with W 0.4, H 0.5 gives (0.4, 0.6).
std::pair<double, double> bottomCentre(const normBox& b) { return {b.X + b.W / 2, b.Y + b.H}; }

// The file an event row names, opened by the media store's one rule; none for anything else.
Fd openEventFile(MediaServices& svc, const std::string& path) {
  if (path.empty()) return Fd();
  auto fd = svc.mediaStore.openRead(path);
  // A failed open becomes an empty Fd, which readOpen and the snapshot handler both test for, so
  // callers have one case to handle.
  return fd ? std::move(*fd) : Fd();
}

// The whole of a regular file of at most kMaxMediaRead bytes.
Result<std::string> readOpen(const Fd& fd) {
  struct stat st;
  // The checks use the open descriptor, not the path, so they describe the same file that is read
  // below. The size is only relied on for a regular file.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file");
  if (st.st_size > kMaxMediaRead) return fail("file too large");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so the loop goes on from what it has and retries
  // after a signal. If the file shrinks meanwhile, the read of 0 ends the loop and the final
  // resize drops the unfilled tail.
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool gifCropOn(const Settings& s) { return !equalFoldASCII(s.Performance.GifCrop, "off"); }
bool gifCropOn(MediaServices& svc) { return gifCropOn(*svc.reg.Settings()); }

ChildSpec niceFFmpeg(MediaServices& svc, std::vector<std::string> args) {
  // The search path is looked at once, on the first call, and the answer holds for the life of the
  // process.
  static const bool haveNice = onSearchPath("nice");
  ChildSpec spec;
  if (haveNice) {
    spec.program = "nice";
    spec.args = {"-n", "10", svc.cfg.FFmpeg};
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  } else {
    spec.program = svc.cfg.FFmpeg;
    spec.args = std::move(args);
  }
  spec.grace = Duration::zero();  // a job whose context ended is killed, not asked
  return spec;
}

Result<std::vector<greyFrame>> greyFrames(MediaServices& svc, const Ctx& ctx, const std::string& input, int width,
                                          int height, double seek, double duration) {
  std::vector<std::string> args = ffmpegBaseArgs();
  args.insert(args.end(), {"-threads", "2"});
  // Placed before -i, -ss and -t apply to the input, so ffmpeg seeks to the span and stops reading
  // after it.
  if (seek > 0) args.insert(args.end(), {"-ss", ffSeconds(seek)});
  args.insert(args.end(), {"-t", ffSeconds(duration), "-i", inputOf(input), "-an", "-vf",
                           fmt::format("fps=5,scale={}:{}:flags=area,format=gray", width, height), "-f", "rawvideo",
                           "pipe:1"});
  ChildSpec spec = niceFFmpeg(svc, std::move(args));
  spec.errLimit = kGreyErrTail;
  spec.captureOutput = true;
  spec.outputLimit = kMaxGreyBytes;
  auto run = runChild(ctx, spec);
  if (!run) return fail(wrap(run.error(), "motion frames"));
  // Clamping before the cast keeps a negative side from becoming a huge unsigned number. A zero
  // size must be refused before it is used as a divisor and as the loop's step below.
  const std::size_t size = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  if (size == 0) return fail("motion frames: no picture size");
  // Two frames are the least that can show a change, so a failed run with that much output still
  // counts. At 160 by 90 a frame is 14400 bytes: a failed run with 30000 bytes passes the 28800
  // needed and gives two frames, and the last 1200 bytes are dropped.
  if (auto how = run->err(); how && run->out.size() < 2 * size)
    return fail(fmt::format("motion frames: {} {}", how->message(), lastLines(run->errTail, 2)));
  std::vector<greyFrame> frames;
  frames.reserve(run->out.size() / size);
  for (std::size_t at = 0; at + size <= run->out.size(); at += size)
    frames.emplace_back(run->out.begin() + static_cast<std::ptrdiff_t>(at),
                        run->out.begin() + static_cast<std::ptrdiff_t>(at + size));
  return frames;
}

std::string gifCropFilter(int width, int fps, const Camera& cam, normBox crop) {
  // A setting of 0 means the default, and the limits apply after it: 0 becomes 6 and then 8, while
  // 12 stays 12. Likewise a width of 0 becomes 480 and then 640, and 1200 becomes 960.
  fps = std::max(fps == 0 ? 6 : fps, 8);
  width = std::clamp(width == 0 ? 480 : width, 640, 960);
  // The privacy areas come before the crop and the scaling, while the picture still has its full
  // size. Their text is joined without a separator, so it has to bring its own leading comma.
  std::string g = fmt::format("fps={}", fps) + privacyBoxes(cam);
  // Halving, truncating and doubling makes the sides even: a 1920 wide picture with W 0.3333 gives
  // 639.936, then 319, then 638 pixels.
  g += fmt::format(",crop=w=trunc(iw*{:.4f}/2)*2:h=trunc(ih*{:.4f}/2)*2:x=trunc(iw*{:.4f}):y=trunc(ih*{:.4f})", crop.W,
                   crop.H, crop.X, crop.Y);
  // Here iw is already the cropped width. With a limit of 640, a crop 200 wide is scaled to 600
  // and one 638 wide to 640. The quotes keep the comma inside min() from ending the filter.
  g += fmt::format(",scale=w='min({},iw*3)':h=-2:flags=bicubic", width);
  // The frames are split because the palette has to be built from one copy before the other can be
  // drawn with it.
  g += ",split[s0][s1];[s0]palettegen=max_colors=128:stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=4:"
       "diff_mode=rectangle";
  return g;
}

std::string gifCropFilter(MediaServices& svc, const Camera& cam, normBox crop) {
  auto s = svc.reg.Settings();
  return gifCropFilter(s->Performance.GifWidth, s->Performance.GifFPS, cam, crop);
}

Status makeLiveGIFCropped(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& source, int secs,
                          const std::string& out) {
  const std::string clip = out + ".clip.mkv";
  // Holds a reference to clip, so it must be declared after it: it is then destroyed first, and
  // the unlink runs on each way out of the function.
  struct Gone {
    const std::string& path;
    ~Gone() { ::unlink(path.c_str()); }
  } gone{clip};
  const int64_t start = nowMs();
  std::vector<std::string> args = ffmpegBaseArgs();
  // The stream is copied without re-encoding into a file because the later steps read the same
  // span several times, which a live source could not repeat.
  args.insert(args.end(), {"-rtsp_transport", "tcp", "-timeout", "8000000", "-t", std::to_string(secs), "-i", source,
                           "-map", "0:v:0", "-c", "copy", "-an", "-f", "matroska", "-y", clip});
  if (auto st = runFFmpeg(svc, ctx, std::move(args)); !st) return st;
  struct stat sb;
  // ffmpeg can end without an error and still have written nothing, so an empty clip is treated as
  // a failure here.
  if (::stat(clip.c_str(), &sb) != 0 || sb.st_size == 0) return fail("no video captured");
  return gifFromClipCropped(svc, ctx, cam, clip, out, start + 500, 0, secs);
}

Status gifFromClipCropped(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& clip,
                          const std::string& out, int64_t startMs, double seek, double length) {
  // 1. The picture's shape, the event and its own box.
  const double aspect = cam.Features.Width > 0 && cam.Features.Height > 0
                            ? static_cast<double>(cam.Features.Width) / cam.Features.Height
                            : kDefaultAspect;
  const int64_t id = eventIDFromMediaPath(out);
  std::optional<normBox> evBox = eventBox(svc, id);

  // 2-3. Grey frames, the two finders and the motion features. Frames that cannot be read leave all
  // three out; the animation is cut all the same.
  const auto [w, h] = analysisSize(aspect);
  // Both stay empty when the grey frames fail, and each later step then falls back to the event's
  // box or to the whole picture.
  std::optional<subjectFinding> subject;
  std::optional<normBox> mbox;
  if (auto frames = greyFrames(svc, ctx, clip, w, h, seek, length)) {
    subject = findSubject(*frames, w, h);
    mbox = motionBox(*frames, w, h);
    // The peer function may be unset, so it is tested before the call. The event's own box takes
    // precedence over the motion box as the region passed along.
    if (auto feat = svc.peers.motionFeatures ? svc.peers.motionFeatures(*frames, w, h, evBox ? evBox : mbox)
                                              : std::nullopt) {
      std::map<std::string, json::Raw> data{{"mfeat", std::move(*feat)}};
      if (mbox && !evBox) data.emplace("mbox", rawOf(mbox->slice()));
      svc.peers.setEventData(id, data);
    }
  }

  // 4. The object check, where the local recogniser is the camera's detector and answers.
  const std::string& detector = cam.Detect.Detector;
  clipObjects seen;
  bool saw = false;
  std::vector<int64_t> timesMs;
  LocalDetector* local = svc.peers.local();
  EventObjects* objects = svc.peers.objects();
  if (id > 0 && (detector.empty() || detector == "none" || detector == "local") && local && local->Available() &&
      objects) {
    // This crop is provisional and only helps to pick the frames worth checking. The recogniser
    // may change evBox below, so the crop and the still moment are worked out again before the
    // cut.
    std::optional<normBox> crop = chooseCrop(evBox, subject, aspect);
    std::optional<double> still;
    if (subject) still = stillFrame(subject->frames, crop.value_or(kWholePicture));
    const auto positions = eventFramePositions(still.has_value(), still.value_or(0));
    auto found = objects->eventObjects(withTimeout(ctx, kCheckLimit), cam, clip, positions, seek, length);
    // A failed or timed-out check is only logged: evBox keeps its earlier value, saw stays false
    // and people recognition is skipped.
    if (!found) {
      logf("object recogniser {}: {}", cam.ID, found.error());
    } else {
      seen = std::move(*found);
      std::optional<normBox> reference;
      if (subject && subject->box.usable()) {
        reference = subject->box;
      } else if (mbox) {
        reference = mbox;
      }
      // Only a confirmed box replaces evBox. An empty answer must not wipe the box the event
      // already had.
      if (auto confirmed = objects->applySeen(cam, id, seen.seen, reference)) evBox = confirmed;
      saw = !seen.seen.Objects.empty();
      timesMs.reserve(seen.times.size());
      // Times in the clip become Unix ms: 1.25 s into a clip starting at 1000000 gives 1001250.
      // With an unknown start each entry is 0, so the list keeps the length of seen.times.
      for (double t : seen.times) timesMs.push_back(startMs < 1 ? 0 : startMs + std::llround(t * 1000));
    }
  }

  // 5. Zones: where the subject stood (the bottom centre of its boxes).
  if (id > 0 && objects) {
    std::vector<std::pair<double, double>> points;
    // One source is used, in the order subject, event box, motion box. A subject gives a point for
    // each frame with a usable box, so its whole path counts. The list may be empty when it is
    // handed on.
    if (subject) {
      for (const normBox& b : subject->frames)
        if (b.usable()) points.push_back(bottomCentre(b));
    } else if (evBox) {
      points.push_back(bottomCentre(*evBox));
    } else if (mbox) {
      points.push_back(bottomCentre(*mbox));
    }
    objects->tagEventZones(cam, id, points);
  }

  // 6. People, among what the recogniser saw.
  if (saw && svc.peers.findPeople) {
    const TimePoint t0 = Clock::now();
    if (svc.peers.findPeople(withTimeout(ctx, kCheckLimit), cam, id, seen, timesMs)) {
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      svc.peers.setEventData(id, {{"whoMs", rawOf(ms)}});
    }
  }

  // 7-8. The crop, now with the event box as the recogniser left it, and the still moment.
  const std::optional<normBox> crop = chooseCrop(evBox, subject, aspect);
  std::optional<double> still;
  // still is set only when subject is, which is why the code after the cut uses subject without
  // testing it again.
  if (crop && subject) still = stillFrame(subject->frames, *crop);
  const std::string graph = crop ? gifCropFilter(svc, cam, *crop) : gifFilter(svc, cam);

  // 9-10. The cut.
  Status st = writeVia(svc, out, [&](const std::string& tmp) -> Status {
    std::vector<std::string> args = ffmpegBaseArgs();
    args.insert(args.end(), {"-threads", "2"});
    // Seek and length must match those given to greyFrames: the still position is a fraction of
    // that span and would otherwise point to another moment of the animation.
    if (seek > 0) args.insert(args.end(), {"-ss", ffSeconds(seek)});
    args.insert(args.end(), {"-t", ffSeconds(length), "-i", inputFile(clip), "-an", "-filter_complex", graph, "-loop",
                             "0", "-y", tmp});
    ChildSpec spec = niceFFmpeg(svc, std::move(args));
    spec.errLimit = kCutErrTail;
    auto run = runChild(ctx, spec);
    if (!run) return fail(run.error());
    if (auto how = run->err()) {
      std::string tail = lastLines(run->errTail, 2);
      // ffmpeg's last error lines say more than its exit status, which is used only when there are
      // none.
      return fail(tail.empty() ? *how : Error(std::move(tail)));
    }
    return {};
  });
  // The crop and times are recorded only after a successful cut, because the snapshot handler
  // takes a stored crop to mean that the animation is cropped too.
  if (!st) return st;

  // 11-12. What the cut learned.
  if (crop) {
    setEventCrop(svc, id, still.has_value(), *crop, still.value_or(0));
    if (still && startMs > 0) {
      if (auto sb = stillBox(subject->frames, *still)) {
        // The fraction is turned into a time with the unrounded position: 0.5 of an 8 s animation
        // is 4000 ms after startMs.
        svc.peers.setEventData(id,
                     {{"sbox", rawOf(sb->slice())}, {"stillAt", rawOf(static_cast<int64_t>(startMs + std::llround(*still * length * 1000)))}});
      }
    }
  }
  setGifTime(svc, id, startMs, length);
  return {};
}

std::optional<normBox> eventBox(MediaServices& svc, int64_t id) {
  if (id < 1) return std::nullopt;
  auto boxOf = [](const Event& ev) -> std::optional<normBox> {
    auto it = ev.Data.find("box");
    return it == ev.Data.end() ? std::nullopt : boxFromAny(it->second);
  };
  // The open copy decides when there is one: if it has no box the answer is none, and the stored
  // row is not asked.
  for (const Event& ev : svc.peers.activeEvents())
    if (ev.ID == id) return boxOf(ev);
  auto ev = svc.peers.getEvent(id);
  if (!ev) return std::nullopt;
  return boxOf(*ev);
}

void setEventCrop(MediaServices& svc, int64_t id, bool stillFound, normBox crop, double position) {
  if (id < 1) return;
  // Rounding to two decimals turns 0.456 into 0.46. The -1 lies outside the range of positions, so
  // the snapshot handler can tell "none" from the first frame at 0.
  const double still = stillFound ? std::round(position * 100) / 100 : -1;
  svc.peers.setEventData(id, {{"crop", rawOf(crop.slice())}, {"still", rawOf(still)}});
}

void setGifTime(MediaServices& svc, int64_t id, int64_t startMs, double seconds) {
  if (id <= 0 || startMs <= 0) return;
  svc.peers.setEventData(
      id, {{"gifAt", rawOf(startMs)}, {"gifLen", rawOf(static_cast<int64_t>(std::llround(seconds * 1000)))}});
}

void hEventSnapshotCrop(MediaServices& svc, Route& r) {
  auto ev = svc.peers.eventForCaller(r);
  if (!ev) return;
  if (ev->Snapshot.empty()) return writeErr(r.res, 404, "no picture yet");
  // Set up front because the serving calls below send the headers. The 404 branches after it
  // remove it again, or a missing picture could stay cached for a day.
  r.res.headers().set("Cache-Control", "private, max-age=86400");

  auto sendJPEG = [&](std::string_view jpeg) { serveContent(r.req, r.res, jpeg, {.contentType = "image/jpeg"}); };
  auto dataOf = [&](const char* key) {
    auto it = ev->Data.find(key);
    return it == ev->Data.end() ? json::Raw{} : it->second;
  };
  Fd picture = openEventFile(svc, ev->Snapshot);
  if (auto crop = boxFromAny(dataOf("crop"))) {
    // The animation is already cropped: its still frame is served as it is.
    double still = -1;
    // A missing or unreadable value, -1 or an event without an animation leads on to the stored
    // picture. For a valid one, gifStillJPEG picks the nearest frame: 0.46 of 49 frames is frame
    // 22, counted from 0.
    if (json::decode(dataOf("still").text, still) && still >= 0 && !ev->Gif.empty()) {
      if (auto gif = readOpen(openEventFile(svc, ev->Gif)))
        if (auto jpeg = gifStillJPEG(*gif, still)) return sendJPEG(*jpeg);
    }
    auto bytes = readOpen(picture);
    if (!bytes) {
      r.res.headers().del("Cache-Control");
      return writeErr(r.res, 404, "no picture");
    }
    // If the picture cannot be cropped, the whole of it is sent, since an uncropped picture is
    // more use to the caller than an error.
    if (auto jpeg = cropJPEG(*bytes, *crop)) return sendJPEG(*jpeg);
    return sendJPEG(*bytes);
  }
  // Without a crop the file is served straight from its descriptor. An empty descriptor and a file
  // that cannot be served end in the same 404.
  if (!picture || !serveFile(r.req, r.res, picture.get(), {.contentType = "image/jpeg"})) {
    r.res.headers().del("Cache-Control");
    writeErr(r.res, 404, "no picture");
  }
}

}  // namespace wv
