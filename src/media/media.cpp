// Exports, time-lapses and compatible streams: footage taken out of the recordings.
//
// An export and a time-lapse are written through the media store: ffmpeg reads a concatenation list of
// the segment files (a temporary of the store that is never put in place) and writes a temporary of the
// final "exports/<name>", renamed over that name only when ffmpeg succeeded and wrote something. Two
// exports of one name each finish their own file and the last rename wins whole; a crash leaves
// neither file for good (the store's sweep at the next start).
//
// Exports share one budget (the media store's exports budget): an export is refused before it starts
// when its estimated size does not fit the room left, and again before it is put in place when the file
// turned out larger than that room. A failure the viewer can act on (a span too long, no footage, no
// room, the request's end) is answered as it stands; any other names server paths or repeats ffmpeg, so
// it is logged and the viewer reads a plain sentence.
#include "media/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/registry.h"
#include "media/services.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "core/config.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/process.h"
#include "base/root.h"
#include "core/camera.h"
#include "media/livegif.h"
#include "net/http.h"
#include "store/db.h"
#include "streams/ffmpeg.h"
#include "streams/segment.h"

namespace wv {

namespace {

constexpr int64_t kMaxExportMs = 21'600'000;  // 6 hours
constexpr int64_t kLastMs = 253'402'300'799'000;  // 9999-12-31 23:59:59 UTC
constexpr int kDefaultSpeed = 60;
constexpr std::size_t kCompatErrTail = 2048;
constexpr std::string_view kExportFailed = "the export failed; the server log says why";

// "YYYY-MM-DD_HH-MM-SS" (or down to the minute) of a moment in the server's local time, as the dated
// recordings folders use it.
std::string localStamp(int64_t ms, bool withSeconds) {
  // A range asked for from outside may start anywhere: kept within years 1970 to 9999.
  const std::tm t = localTime(std::clamp<int64_t>(ms, 0, kLastMs));
  std::string s = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                              t.tm_min);
  if (withSeconds) s += fmt::format("-{:02}", t.tm_sec);
  return s;
}

}  // namespace

// ffmpeg's concatenation list of the files: one "file '<path>'" line each, every single quote of a path
// written '\'' (end the quote, an escaped quote, quote again). A line break would end the line inside a
// path and let the rest of it read as a directive of its own, so such a path is refused.
Result<std::string> concatList(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (p.find_first_of("\r\n") != std::string::npos) return fail("a recording's path holds a line break");
    out += "file '";
    for (char c : p) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += "'\n";
  }
  return out;
}

namespace {

// A failure of ours while making an export: logged with what it names, answered plainly. The end of the
// request (cancelled, out of time) says nothing of the server and is answered as it is.
Error exportFailed(std::string_view name, const Error& cause) {
  if (cause.is(Errc::canceled) || cause.is(Errc::deadlineExceeded)) return cause;
  logf("export {}: {}", name, cause);
  return Error(std::string(kExportFailed));
}

// One recorded segment of a span.
struct SpanSeg {
  std::string path;
  int64_t start = 0, end = 0, size = 0;
};

// The part of the segments' sizes that lies in [from, to): what a copy of the span takes.
int64_t spanBytes(const std::vector<SpanSeg>& segs, int64_t from, int64_t to) {
  double bytes = 0;
  for (const SpanSeg& s : segs) {
    const int64_t length = s.end - s.start;
    const int64_t inside = std::min(s.end, to) - std::max(s.start, from);
    if (length <= 0 || inside <= 0) continue;
    bytes += static_cast<double>(s.size) * std::min(1.0, static_cast<double>(inside) / static_cast<double>(length));
  }
  return static_cast<int64_t>(bytes);
}

// Room for an export of about `estimate` bytes in the exports' budget.
Result<MediaReservation> exportRoom(MediaServices& svc, int64_t estimate) {
  MediaStore& store = svc.mediaStore;
  return store.reserve("exports", estimate, store.exportsLimit(), "exports");
}

// Runs ffmpeg on the segment list, writing the temporary of "exports/<name>", and puts the file in place
// when ffmpeg succeeded, wrote something and the file fits its room (grown to its size when it can).
// Errors come out ready for the viewer.
Status encodeInto(MediaServices& svc, const Ctx& ctx, const std::string& name, const std::vector<std::string>& segments,
                  MediaReservation& room, const std::function<std::vector<std::string>(const std::string&)>& argsFor) {
  MediaStore& store = svc.mediaStore;
  auto part = PathPart::of(name);
  if (!part) return fail(exportFailed(name, part.error()));
  const std::string listName = name + ".txt";
  auto listPart = PathPart::of(listName);
  if (!listPart) return fail(exportFailed(name, listPart.error()));
  auto text = concatList(segments);
  if (!text) return fail(exportFailed(name, text.error()));
  auto list = store.create({"exports", *listPart});
  if (!list) return fail(exportFailed(name, list.error()));
  if (const int e = writeAll(list->fd(), *text)) return fail(exportFailed(name, pathError("write", list->path(), e)));

  auto out = store.create({"exports", *part});
  if (!out) return fail(exportFailed(name, out.error()));
  auto permit = svc.slots.take(ctx);
  if (!permit) return fail(exportFailed(name, permit.error()));
  std::vector<std::string> args = argsFor(list->path());
  args.push_back(out->path());
  if (auto st = runFFmpeg(svc, ctx, std::move(args)); !st)
    return fail(exportFailed(name, ctx.err().value_or(st.error())));
  if (out->size() == 0) return fail(exportFailed(name, Error("ffmpeg wrote nothing")));
  if (auto st = room.grow(out->size()); !st) return st;
  if (auto st = out->commit(); !st) return fail(exportFailed(name, st.error()));
  return {};
}

// The registry's id of a known camera: the only text an export's file name is made from.
Result<std::string> knownCamera(MediaServices& svc, std::string_view id) {
  auto cam = svc.reg.Camera(id);
  if (!cam) return fail("camera not found");
  return cam->ID;
}

}  // namespace

Result<std::string> ExportClip(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, std::string_view stream,
                               int64_t startMs, int64_t endMs) {
  // Told apart without overflow: any two times may come from outside.
  if (!(startMs < endMs) || static_cast<uint64_t>(endMs) - static_cast<uint64_t>(startMs) > kMaxExportMs)
    return fail("pick a clip between 1 second and 6 hours long");
  auto camera = knownCamera(svc, cameraID);
  if (!camera) return fail(camera.error());
  const std::string which = stream.empty() ? "main" : std::string(stream);

  auto rows = svc.db.query<std::string, int64_t, int64_t, int64_t>(
      "SELECT path,start,end,size FROM recordings WHERE camera=? AND stream=? AND end > ? AND start < ? ORDER BY start",
      *camera, which, startMs, endMs);
  if (!rows) return fail(exportFailed(*camera, rows.error()));
  if (rows->empty()) {
    if (which == "main") return ExportClip(svc, ctx, *camera, "sub", startMs, endMs);
    return fail("no footage in that time range");
  }
  std::vector<SpanSeg> segs;
  std::vector<std::string> paths;
  for (auto& [path, start, end, size] : *rows) {
    paths.push_back(path);
    segs.push_back({std::move(path), start, end, size});
  }
  const std::string name = fmt::format("{}-{}.mp4", *camera, localStamp(startMs, true));
  // A copy without re-encoding takes about what the span's footage takes.
  auto room = exportRoom(svc, spanBytes(segs, startMs, endMs));
  if (!room) return fail(room.error());

  const double seek = std::max<double>(0, static_cast<double>(startMs - segs.front().start) / 1000);
  const double length = static_cast<double>(endMs - startMs) / 1000;
  auto st = encodeInto(svc, ctx, name, paths, *room, [&](const std::string& list) {
    std::vector<std::string> args = ffmpegBaseArgs();
    args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", list, "-ss", ffSeconds(seek), "-t", ffSeconds(length),
                             "-map", "0", "-c", "copy", "-movflags", "+faststart", "-y"});
    return args;
  });
  if (!st) return fail(st.error());
  return name;
}

Result<std::string> Timelapse(MediaServices& svc, const Ctx& ctx, std::string_view cameraID, int64_t startMs,
                              int64_t endMs, int factor) {
  auto camera = knownCamera(svc, cameraID);
  if (!camera) return fail(camera.error());
  // The sub stream's segments (the cheaper to decode) when they cover the span at least as well as the
  // other stream's, else the other stream's: joining both would show the span twice.
  auto found = svc.db.query<std::string, int64_t, int64_t, int64_t, int64_t>(
      "SELECT path,stream='sub',start,end,size FROM recordings WHERE camera=? AND end > ? AND start < ? "
      "ORDER BY stream='sub' DESC, start",
      *camera, startMs, endMs);
  if (!found) return fail(exportFailed(*camera, found.error()));
  int64_t covered[2] = {0, 0};  // other stream, sub stream
  for (const auto& [path, sub, start, end, size] : *found)
    covered[sub != 0] += std::min(end, endMs) - std::max(start, startMs);
  const int64_t use = covered[1] >= covered[0] ? 1 : 0;
  std::vector<std::string> paths;
  std::vector<SpanSeg> segs;
  std::set<std::string, std::less<>> seen;
  for (auto& [path, sub, start, end, size] : *found) {
    if ((sub != 0) != (use != 0) || !seen.insert(path).second) continue;
    paths.push_back(path);
    segs.push_back({std::move(path), start, end, size});
  }
  if (paths.empty()) return fail("no footage in that time range");
  const std::string name = fmt::format("{}-timelapse-{}.mp4", *camera, localStamp(startMs, false));
  const int speed = factor < 2 ? kDefaultSpeed : factor;
  // Key frames only, sped up: a small part of the footage. The file's own size is checked before it
  // is put in place.
  auto room = exportRoom(svc, spanBytes(segs, startMs, endMs) / speed);
  if (!room) return fail(room.error());

  auto st = encodeInto(svc, ctx, name, paths, *room, [&](const std::string& list) {
    std::vector<std::string> args = ffmpegBaseArgs();
    args.insert(args.end(), {"-f", "concat", "-safe", "0", "-skip_frame", "nokey", "-i", list, "-an", "-vf",
                             fmt::format("setpts=PTS/{},scale=-2:720", speed), "-c:v", "libx264", "-preset",
                             "veryfast", "-crf", "28", "-movflags", "+faststart", "-y"});
    return args;
  });
  if (!st) return fail(st.error());
  return name;
}

Result<std::size_t> flushWriter::Write(std::string_view bytes) {
  if (!res_.write(bytes) || !res_.flush()) return fail("the client went away");
  return bytes.size();
}

namespace {

// One attempt's ffmpeg arguments: the hardware encoder of `kind` ("vaapi", "nvidia"), or software when
// it is empty. A key frame every 40 frames ends each fragment early, so the browser can start at once
// (x264 alone would close the first fragment only after 250 frames).
std::vector<std::string> compatArgs(std::string_view kind, const std::string& path, double ss) {
  std::vector<std::string> a = ffmpegBaseArgs();
  if (ss > 0) a.insert(a.end(), {"-ss", ffSeconds(ss)});
  const std::string input = inputFile(path);
  if (kind == "vaapi") {
    a.insert(a.end(), {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128", "-hwaccel_output_format",
                       "vaapi", "-i", input, "-vf", "scale_vaapi=w=-2:h='min(1080,ih)'", "-c:v", "h264_vaapi", "-qp",
                       "26"});
  } else if (kind == "nvidia") {
    a.insert(a.end(), {"-i", input, "-vf", "scale=-2:'min(1080,ih)'", "-c:v", "h264_nvenc", "-preset", "p2", "-cq",
                       "28"});
  } else {
    a.insert(a.end(), {"-i", input, "-vf", "scale=-2:'min(1080,ih)'", "-c:v", "libx264", "-preset", "veryfast",
                       "-crf", "26"});
  }
  a.insert(a.end(), {"-g", "40", "-c:a", "aac", "-b:a", "64k", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                     "-f", "mp4", "pipe:1"});
  return a;
}

}  // namespace

void CompatStream(MediaServices& svc, Response& res, Request& req, const std::string& path, double ss) {
  std::string kind = hwKind(svc);
  if (kind != "vaapi" && kind != "nvidia") kind.clear();
  const Ctx& ctx = req.ctx();
  auto permit = svc.slots.take(ctx);
  if (!permit) return;
  res.headers().set("Content-Type", "video/mp4");
  res.headers().set("Cache-Control", "no-store");

  std::vector<std::string> attempts;
  if (!kind.empty()) attempts.push_back(kind);
  attempts.emplace_back();  // software
  for (const std::string& attempt : attempts) {
    // The job ends with the request (the client went away) or when a write to it fails.
    const Ctx job = withCancel(ctx);
    bool sent = false, broken = false;
    flushWriter out(res);
    ChildSpec spec;
    spec.program = svc.cfg.FFmpeg;
    spec.args = compatArgs(attempt, path, ss);
    spec.errLimit = kCompatErrTail;
    spec.grace = Duration::zero();  // killed at once: its slot is wanted
    spec.onOutput = [&](std::string_view bytes) {
      if (broken) return;
      sent = true;
      if (!out.Write(bytes)) {
        broken = true;
        job.cancel();
      }
    };
    auto child = Child::start(spec);
    if (!child) continue;  // could not start: the next attempt
    (void)child->wait(job);
    // Software is tried only after a hardware encoder that failed before sending anything, for a
    // client that is still there.
    if (sent || ctx.done() || attempt.empty()) return;
  }
}

std::vector<std::string> ffmpegBaseArgs() { return {"-hide_banner", "-loglevel", "error", "-nostdin"}; }

std::string ffSeconds(double s) { return fmt::format("{:.2f}", s); }

}  // namespace wv
