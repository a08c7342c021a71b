/*
 * Serves recorded segments for playback, replacing those in another codec than H.264 or too large
 * for the chosen quality with a re-encoded copy. A request finds the segment's row, checks the
 * user's access, waits for a queued job to make the copy if it is missing, and falls back to the
 * segment itself when there is no copy to send. Encoding writes a working file that gets its final
 * name only after ffmpeg succeeded. The view queue is the shared state: it knows recent failures,
 * measured frame rates and the folder being written to. Copies lie under "views" by camera and
 * day, and are removed with their recording or by pruning.
 */
#include "media/recview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/process.h"
#include "base/root.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings.h"
#include "media/media.h"
#include "media/recviewq.h"
#include "media/services.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "net/webui.h"
#include "store/db.h"
#include "streams/ffmpeg.h"
#include "streams/segment.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// What encodeSmoothTo returns when neither the hardware nor the software attempt was allowed to
// run.
constexpr std::string_view kNoChip = "no graphics chip for video conversion";
constexpr std::size_t kOutputTail = 4096;
constexpr auto kProbeLimit = 20s;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A copy counts only under its final name and with content.
bool present(const std::string& path) { return regularFileSize(path) > 0; }

// Any text other than "hd" becomes "fast", so a request's parameter can only lead to these two
// file names and queue keys.
std::string qualityOf(std::string_view q) { return q == "hd" ? "hd" : "fast"; }

// Segment 42 in "hd" gives "42-hd", which is both the key for recent failures and the copy's file
// name without ".mp4".
std::string viewKey(int64_t id, std::string_view quality) { return fmt::format("{}-{}", id, quality); }

// A number of key=value text; 0 when it is not one.
double numberOr0(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a finite number: "N/A", "12x" and "inf" all give 0.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Opens a file to serve, by the media store's one rule; why it could not be is logged.
Fd openServed(MediaServices& svc, const std::string& path) {
  auto fd = svc.mediaStore.openRead(path);
  if (fd) return std::move(*fd);
  // A missing file is left out of the log; the caller sees only an empty Fd and takes its
  // fallback.
  if (!fd.error().is(Errc::notFound)) logf("media: {}", fd.error());
  return Fd();
}

}  // namespace

// ---- The encoder command ----

std::string hwKind(MediaServices& svc) {
  const std::string hw = svc.reg.Settings()->Performance.HWAccel;
  return hw == "auto" ? detectHWAccel() : hw;
}

// Kinds outside these three, such as "videotoolbox" or "none", make recNeedsView answer no, so
// their segments are served as recorded.
bool hwEncoder(std::string_view kind) { return kind == "vaapi" || kind == "qsv" || kind == "nvidia"; }

// The box is both the limit that calls for a copy and the size it is scaled into. A 2560 × 1440
// H.264 segment passes as "hd", but for "fast" its height is over 1080.
ViewBox viewBox(std::string_view quality) { return quality == "hd" ? ViewBox{3840, 1440} : ViewBox{2560, 1080}; }

// Option order matters: ffmpeg applies options to the next file named, so the -hwaccel ones come
// before the input and the encoder's before the output. An fps of 0 or below keeps the input's
// timestamps; at 12.5, frame 25 is placed at 2 seconds.
std::vector<std::string> smoothCopyArgs(std::string_view kind, bool useHardware, int boxWidth, int boxHeight,
                                        const std::vector<std::string>& input, double fps, const std::string& out) {
  // QSV machines are driven through the VAAPI device and encoder.
  const bool vaapi = useHardware && (kind == "vaapi" || kind == "qsv");
  const bool nvenc = useHardware && kind == "nvidia";
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin"};
  if (vaapi) {
    // Decoded frames stay in the graphics chip's memory, where scale_vaapi and h264_vaapi work on
    // them directly.
    a.insert(a.end(), {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128", "-hwaccel_output_format",
                       "vaapi"});
  } else if (nvenc) {
    // Without an output format the decoded frames come back to main memory, so this path shares
    // the ordinary scale filter with the software one.
    a.insert(a.end(), {"-hwaccel", "cuda"});
  }
  a.insert(a.end(), input.begin(), input.end());
  // The question mark makes sound optional; without it a segment with no audio track would fail.
  a.insert(a.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
  // Frame n at n / rate seconds: a camera's uneven timestamps become an even pace.
  std::string filter = fps > 0 ? fmt::format("setpts=N/({:.4f}*TB),", fps) : std::string();
  // The min() terms prevent enlarging, and the sides are kept even for 4:2:0 video. 3840 × 2160 in
  // the 2560 × 1080 box becomes 1920 × 1080. The commas inside min() are escaped or quoted because
  // a bare comma starts the next filter.
  if (vaapi) {
    filter += fmt::format(
        "scale_vaapi=w=min({}\\,iw):h=min({}\\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2",
        boxWidth, boxHeight);
  } else {
    filter += fmt::format("scale=w='min({},iw)':h='min({},ih)':force_original_aspect_ratio=decrease:force_divisible_by=2",
                          boxWidth, boxHeight);
  }
  a.insert(a.end(), {"-vf", filter});
  // The copy's own rate is that same rate: an mp4 otherwise gets the rate guessed from the input (a burst at
  // a stream's start can make it twice the camera's) and frames are duplicated or dropped to fill it.
  if (fps > 0) a.insert(a.end(), {"-r", fmt::format("{:.4f}", fps)});
  if (vaapi) {
    a.insert(a.end(), {"-c:v", "h264_vaapi", "-qp", "24"});
  } else if (nvenc) {
    a.insert(a.end(), {"-c:v", "h264_nvenc", "-preset", "p3", "-cq", "25"});
  } else {
    a.insert(a.end(),
             {"-c:v", "libx264", "-preset", "veryfast", "-crf", "24", "-threads", "2", "-pix_fmt", "yuv420p"});
  }
  // A key frame at least every 40 frames (2 seconds at 20 a second) keeps seeking quick. The
  // faststart flag puts the index first, so a player can begin before it has the whole file. Since
  // -nostdin rules out a prompt, -y is needed to write over an existing file, as a second attempt
  // does.
  a.insert(a.end(), {"-g", "40", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", "-f", "mp4", "-y", out});
  return a;
}

// Tries hardware, then software if allowed, both into the same working file. The first success
// ends it; otherwise the error of the last attempt made is returned.
Status encodeSmoothTo(MediaServices& svc, const Ctx& ctx, const std::vector<std::string>& input, int boxWidth,
                      int boxHeight, bool allowSoftware, double fps, const std::string& work, int priority) {
  // Looked up once and kept for the life of the process.
  static const bool haveNice = onSearchPath("nice");
  const std::string kind = hwKind(svc);
  Error result{std::string(kNoChip)};
  for (bool hardware : {true, false}) {
    // The hardware round needs a supported chip, the software round the caller's permission.
    if (hardware ? !hwEncoder(kind) : !allowSoftware) continue;
    ChildSpec spec;
    std::vector<std::string> args = smoothCopyArgs(kind, hardware, boxWidth, boxHeight, input, fps, work);
    if (haveNice) {
      spec.program = "nice";
      spec.args = {"-n", std::to_string(priority), svc.cfg.FFmpeg};
      spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    } else {
      spec.program = svc.cfg.FFmpeg;
      spec.args = std::move(args);
    }
    // Output and errors together, in order, keeping the tail.
    auto tail = std::make_shared<LimitedWriter>(kOutputTail);
    spec.stderrToStdout = true;
    spec.onOutput = [tail](std::string_view bytes) { tail->write(bytes); };
    spec.grace = Duration::zero();  // a job whose context ended is killed, not asked
    auto run = runChild(ctx, spec);
    // Exit status 0 alone is not enough: an empty output also counts as a failed attempt, reported
    // as "exit status 0".
    if (run && run->ok() && present(work)) return {};
    std::string how = !run ? run.error().message() : run->err() ? run->err()->message() : "exit status 0";
    std::string said = lastLines(tail->str(), 2);
    // The error joins how the run ended with ffmpeg's last two lines, when it wrote any.
    result = Error(said.empty() ? how : how + " " + said);
  }
  return fail(std::move(result));
}

Status encodeSmoothCopy(MediaServices& svc, const Ctx& ctx, const std::vector<std::string>& input, int boxWidth,
                        int boxHeight, bool allowSoftware, double fps, const std::string& out, int priority) {
  // The working file goes on every way out; a crash leaves it to the store's sweep.
  auto work = svc.mediaStore.create(out, 0644);
  if (!work) return fail(work.error());
  // Returning before commit() keeps a failed encode from appearing under the final name.
  if (auto st = encodeSmoothTo(svc, ctx, input, boxWidth, boxHeight, allowSoftware, fps, work->path(), priority); !st)
    return st;
  return work->commit();
}

// ---- Segments and their copies ----

Result<std::optional<recSeg>> recSegByID(MediaServices& svc, int64_t id) {
  // The two layers differ: an error means the query failed, an empty optional that no such
  // recording exists. hRecordingView answers 500 and 404 accordingly.
  auto row = svc.db.queryOne<int64_t, std::string, std::string, int64_t, int64_t, std::string>(
      "SELECT id,camera,stream,start,end,path FROM recordings WHERE id=?", id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<recSeg>();
  auto& [rid, camera, stream, start, end, path] = **row;
  return std::optional<recSeg>(recSeg{rid, std::move(camera), std::move(stream), start, end, std::move(path)});
}

// The day is the local day of the segment's start, so every caller must pass the recorded start to
// reach the same file. Empty when the camera's ID cannot be a path part.
std::string recViewPath(MediaServices& svc, std::string_view cameraID, int64_t startMs, int64_t segID,
                        std::string_view quality) {
  auto cam = PathPart::of(cameraID);
  if (!cam) return {};
  const std::string day = dayFolder(localTime(startMs));
  const std::string name = viewKey(segID, qualityOf(quality)) + ".mp4";
  return svc.reg.mediaPath({"views", *cam, *PathPart::of(day), *PathPart::of(name)});
}

SourceShape recSourceShape(const Camera& cam, std::string_view stream) {
  const auto& t = cam.Record.Transcode;
  // A transcoded recording has the transcoder's shape, not the camera's: H264 and 720 lines unless
  // set otherwise. The width of 0 stands for unknown and never exceeds a box.
  if (t.Enabled) return {upperASCII(t.Codec.empty() ? "h264" : t.Codec), 0, t.Height > 0 ? t.Height : 720};
  const auto& f = cam.Features;
  if (stream == "sub" && !cam.SubURL.empty()) return {upperASCII(f.SubCodec), f.SubWidth, f.SubHeight};
  return {upperASCII(f.Codec), f.Width, f.Height};
}

SourceShape recSourceShape(MediaServices& svc, std::string_view cameraID, std::string_view stream) {
  auto cam = svc.reg.Camera(cameraID);
  if (!cam) return {};
  return recSourceShape(*cam, stream);
}

bool recNeedsView(MediaServices& svc, const recSeg& seg, std::string_view quality) {
  if (!hwEncoder(hwKind(svc))) return false;
  const SourceShape s = recSourceShape(svc, seg.Camera, seg.Stream);
  const ViewBox box = viewBox(quality);
  // Codec names arrive in upper case, which this case-sensitive search relies on. An empty codec
  // matches neither name, so such a segment counts as needing a copy.
  return (!contains(s.codec, "264") && !contains(s.codec, "AVC")) || s.width > box.width || s.height > box.height;
}

// Three outcomes: an empty string when the segment can be played as it is, the path of the
// finished copy, or an error when making one failed or the wait was cut short.
Result<std::string> recordingView(MediaServices& svc, const Ctx& ctx, const recSeg& seg, std::string_view q) {
  const std::string quality = qualityOf(q);
  if (!recNeedsView(svc, seg, quality)) return std::string();
  std::string path = recViewPath(svc, seg.Camera, seg.Start, seg.ID, quality);
  if (present(path)) return path;
  // Keeps repeated requests for a segment that just failed from starting the same conversion
  // again.
  if (svc.peers.views().failedRecently(viewKey(seg.ID, quality))) return fail("conversion failed a moment ago");
  auto job = queueView(svc, seg, quality, true);
  if (!job->wait(ctx)) return fail(*ctx.err());
  if (std::string err = job->err(); !err.empty()) return fail(std::move(err));
  // The file is looked for again because a job without an error does not by itself prove that the
  // copy exists.
  if (present(path)) return path;
  return fail("copy not made");
}

void hRecordingView(MediaServices& svc, Route& r) {
  auto seg = recSegByID(svc, intOrZero<int64_t>(r.param("id")));
  if (!seg) return writeErr(r.res, 500, seg.error());
  if (!*seg) return writeErr(r.res, 404, "not found");
  // The access check has to follow the lookup, since the camera is known only from the row.
  if (!userCanSee(r.user, (*seg)->Camera)) return writeErr(r.res, 403, "no access");
  const std::string quality = qualityOf(r.req.queryValue("q"));

  auto view = recordingView(svc, r.req.ctx(), **seg, quality);
  // The wait above can be long; once the request has ended there is nobody to answer.
  if (r.req.ctx().done()) return;  // the viewer left
  r.res.headers().set("Content-Type", "video/mp4");
  if (view && !view->empty()) {
    if (Fd fd = openServed(svc, *view)) {
      r.res.headers().set("Cache-Control", "private, max-age=86400");
      if (serveFile(r.req, r.res, fd.get(), {.contentType = "video/mp4"})) {
        // Only a copy that was served leads to the next one being prepared, so playback in
        // sequence finds it ready or already under way.
        lookAhead(svc, **seg, quality);
        return;
      }
    }
  }
  // No copy: the segment itself, asked for again soon when making its copy failed.
  r.res.headers().set("Cache-Control", view ? "private, max-age=86400" : "private, max-age=300");
  Fd fd = openServed(svc, (*seg)->Path);
  if (!fd || !serveFile(r.req, r.res, fd.get(), {.contentType = "video/mp4"})) {
    // Otherwise the 404 would be kept by the browser as if it were the video.
    r.res.headers().del("Cache-Control");
    writeErr(r.res, 404, "not found");
  }
}

// Queues the copy of the next segment of the same camera and stream without waiting for it. Runs
// the same checks as recordingView; a failed query just ends it, as the current viewer already has
// an answer.
void lookAhead(MediaServices& svc, const recSeg& seg, std::string_view q) {
  const std::string quality = qualityOf(q);
  auto row = svc.db.queryOne<int64_t, std::string, std::string, int64_t, int64_t, std::string>(
      "SELECT id,camera,stream,start,end,path FROM recordings WHERE camera=? AND stream=? AND start > ? "
      "ORDER BY start LIMIT 1",
      seg.Camera, seg.Stream, seg.Start);
  if (!row || !*row) return;
  auto& [id, camera, stream, start, end, path] = **row;
  recSeg next{id, std::move(camera), std::move(stream), start, end, std::move(path)};
  if (!recNeedsView(svc, next, quality)) return;
  if (present(recViewPath(svc, next.Camera, next.Start, next.ID, quality))) return;
  if (svc.peers.views().failedRecently(viewKey(next.ID, quality))) return;
  queueView(svc, next, quality, true);
}

// ---- Deleting copies ----

void removeRecordingViews(MediaServices& svc, int64_t recordingID) {
  // Without a "views" folder there is nothing to delete, which saves the query.
  struct stat st;
  if (::stat(svc.reg.mediaPath({"views"}).c_str(), &st) != 0) return;
  // Camera and start time, which make up the path, come from the row, so this must run before the
  // recording's row is deleted.
  auto row = svc.db.queryOne<std::string, int64_t>("SELECT camera,start FROM recordings WHERE id=?", recordingID);
  if (!row || !*row) return;
  const auto& [camera, start] = **row;
  for (std::string_view q : {"fast", "hd"}) {
    const std::string path = recViewPath(svc, camera, start, recordingID, q);
    if (path.empty()) continue;
    if (auto res = removeMedia(svc.streams, path); !res) logf("playback copy {}: {}", path, res.error());
  }
}

namespace {

// Walks the folder below the media folder, calling file(path, folder name, entry) for each file and
// noting every folder below the walk's root in walk order. Unreadable entries are passed over.
void walkViews(MediaServices& svc, const std::string& below, std::string_view folderName,
               const std::function<void(const std::string&, std::string_view, const ViewEntry&)>& file,
               std::vector<std::string>& folders, int depth) {
  auto entries = listViewDir(svc, below);
  if (!entries) return;
  for (const ViewEntry& e : *entries) {
    if (e.name == kStagingFolder) continue;  // the store's files in the making, and its to tidy
    const std::string rel = below + "/" + e.name;
    if (e.dir) {
      // A folder is noted before those inside it; pruneRecordingViews relies on this order when it
      // goes through the list backwards.
      folders.push_back(rel);
      // Folders nested deeper than this are noted but not entered, which bounds the recursion.
      if (depth < 8) walkViews(svc, rel, e.name, file, folders, depth + 1);
    } else if (e.file) {
      file(rel, folderName, e);
    }
  }
}

}  // namespace

// Deletes old files first, then the folders they leave empty. pruneDue() decides whether a call
// does any work.
void pruneRecordingViews(MediaServices& svc) {
  viewQueue& q = svc.peers.views();
  if (!q.pruneDue()) return;
  const int64_t now = q.env.time->wallMs();
  const int viewDays = svc.reg.Settings()->Storage.ViewDays;
  // Compared with folder names as text below, so day folder names must sort by date.
  const std::string cutoff = dayFolder(localTime(now - static_cast<int64_t>(viewDays) * kDayMs));
  const std::string root = svc.reg.mediaPath();

  std::vector<std::string> folders;
  walkViews(
      svc, "views", "views",
      [&](const std::string& rel, std::string_view folder, const ViewEntry& e) {
        const int64_t age = now - e.mtimeMs;
        bool drop = false;
        if (e.name.ends_with(".part.mp4")) {
          drop = age > kHourMs;  // a working file of an older version of the server, killed half-way
        } else {
          // Age counts from when the copy was written, the folder from when the recording was
          // made. With 30 days set, a copy made yesterday of a 40-day-old recording stays until it
          // is over 3 days old. At 0 days or below, age alone decides.
          drop = age > 3 * kDayMs && (viewDays <= 0 || folder < std::string_view(cutoff));
        }
        if (drop) {
          if (auto res = removeMedia(svc.streams, root + "/" + rel); !res) logf("playback copies: {}", res.error());
        }
      },
      folders, 0);
  // Empty folders go, but never the one a copy is being made in (nor its camera folder).
  std::lock_guard lock(q.folderMu);
  // Backwards means inner folders first, so a camera folder left empty by its last day folder can
  // go in the same pass.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // `making` is read under folderMu, held through the loop. The added slash keeps "views/cam1"
    // from matching a copy being made in "views/cam10".
    if (!q.making.empty() && (q.making == *it || q.making.starts_with(*it + "/"))) continue;
    (void)removeMedia(svc.streams, root + "/" + *it, true);
  }
}

// ---- Frame rate ----

double frameRateFromProbe(std::string_view out) {
  // Reads the key=value lines ffprobe prints, in any order. Lines without "=" and unknown keys are
  // skipped, and a missing value stays 0, which ends in a rate of 0.
  double duration = 0, count = 0;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = trimSpaceASCII(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpaceASCII(line.substr(0, eq)), value = trimSpaceASCII(line.substr(eq + 1));
    if (key == "duration") duration = numberOr0(value);
    if (key == "nb_read_packets") count = numberOr0(value);
  }
  // Too few frames or too short a clip would give an unreliable rate.
  if (count <= 10 || duration <= 1) return 0;
  double rate = count / duration;
  // 1201 packets in 60 seconds are 20.02 and become 20, while 12.5 is too far from a whole number
  // and stays. Rates outside 2 to 60 give 0, which smoothCopyArgs takes as no fixed rate.
  if (std::fabs(rate - std::round(rate)) <= 0.15) rate = std::round(rate);
  return rate >= 2 && rate <= 60 ? rate : 0;
}

// Measured from one segment and then kept under the camera's ID, so later copies skip the probe.
double cameraFrameRate(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, const std::string& segPath) {
  viewQueue& q = svc.peers.views();
  const std::string camera(cameraID);
  if (auto rate = q.cachedRate(camera)) return *rate;
  ChildSpec spec;
  spec.program = ffprobePath(svc.streams);
  // Counts the video packets without decoding them, which is much cheaper than counting frames.
  spec.args = {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
               "stream=nb_read_packets:format=duration", "-of", "default=nw=1", segPath};
  spec.captureOutput = true;
  spec.outputLimit = 64 << 10;
  spec.grace = Duration::zero();
  auto run = runChild(withTimeout(ctx, kProbeLimit), spec);
  if (!run || !run->ok()) return 0;  // not cached: the next copy measures again
  const double rate = frameRateFromProbe(run->out);
  q.cacheRate(camera, rate);
  return rate;
}

}  // namespace wv
