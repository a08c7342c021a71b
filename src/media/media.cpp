// Exports, time-lapses and compatible streams: footage taken out of the recordings.
//
// An export and a time-lapse each hand ffmpeg a concatenation list of segment files, written beside the
// output in the exports folder under a dotted name (".list-<ns>.txt", ".tl-<ns>.txt") that listings leave
// out, and deleted when the job ends. ffmpeg writes into a dotted temporary file ("."+stem+".tmp-XXXXXX.mp4")
// that is renamed over the final name only when it succeeded and wrote something: two exports of the same
// name each finish their own file, and the last rename wins whole.
#include "media/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/root.h"
#include "core/app.h"
#include "core/camera.h"
#include "core/db.h"
#include "core/http.h"
#include "media/livegif.h"
#include "streams/segments.h"

namespace wv {

namespace {

constexpr int64_t kMaxExportMs = 21'600'000;  // 6 hours
constexpr int64_t kLastMs = 253'402'300'799'000;  // 9999-12-31 23:59:59 UTC
constexpr int kDefaultSpeed = 60;
constexpr std::size_t kCompatErrTail = 2048;

std::vector<std::string> encoderArgs() { return {"-hide_banner", "-loglevel", "error", "-nostdin"}; }

std::string seconds2(double s) { return fmt::format("{:.2f}", s); }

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

// A file in the exports folder removed when this goes out of scope (unless taken back).
struct RemoveAt {
  int dir = -1;
  std::string name;
  ~RemoveAt() {
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

// The exports folder, made on first use (0755), opened without following links.
struct ExportsDir {
  Fd fd;
  std::string path;
};
Result<ExportsDir> openExports(App& app) {
  const Root media = app.media();
  auto fd = media.makeDirs({"exports"}, 0755);
  if (!fd) return fail(fd.error());
  return ExportsDir{std::move(*fd), media.path({"exports"})};
}

// Writes the concatenation list of the paths as ".<kind>-<Unix ns>.txt" (0644) in the folder; gives its
// name. A name taken by a list of the same moment moves on to the next nanosecond.
Result<std::string> writeList(int dir, std::string_view kind, const std::vector<std::string>& paths) {
  auto text = concatList(paths);
  if (!text) return fail(text.error());
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  for (int tries = 0; tries < 64; ++tries, ++ns) {
    std::string name = fmt::format(".{}-{}.txt", kind, ns);
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail(pathError("create", name, errno));
    }
    if (const int e = writeAll(fd.get(), *text)) {
      ::unlinkat(dir, name.c_str(), 0);
      return fail(pathError("write", name, e));
    }
    return name;
  }
  return fail("no free name for the list file");
}

// Runs ffmpeg with args followed by a dotted temporary file in the exports folder, then renames that
// over `name` when ffmpeg succeeded and wrote something. The temporary file never outlives the call.
Status encodeInto(App& app, const Ctx& ctx, const ExportsDir& dir, const std::string& name,
                  std::vector<std::string> args) {
  const std::string stem = name.substr(0, name.size() - 4);  // without ".mp4"
  std::string tmp;
  for (int tries = 0; tries < 16 && tmp.empty(); ++tries) {
    std::string candidate = "." + stem + ".tmp-" + randID(4) + ".mp4";
    Fd fd(::openat(dir.fd.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd) {
      tmp = std::move(candidate);
    } else if (errno != EEXIST) {
      return fail(pathError("create", dir.path + "/" + candidate, errno));
    }
  }
  if (tmp.empty()) return fail("no free temporary name for " + name);
  RemoveAt gone{dir.fd.get(), tmp};
  args.push_back(dir.path + "/" + tmp);
  if (auto st = runFFmpeg(app, ctx, std::move(args)); !st) return st;
  struct stat sb{};
  if (::fstatat(dir.fd.get(), tmp.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0)
    return fail("ffmpeg wrote nothing");
  if (::renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), name.c_str()) != 0)
    return fail(pathError("rename", dir.path + "/" + name, errno));
  gone.name.clear();
  return {};
}

// The registry's id of a known camera: the only text an export's file name is made from.
Result<std::string> knownCamera(App& app, std::string_view id) {
  auto cam = app.Camera(id);
  if (!cam) return fail("camera not found");
  return cam->ID;
}

}  // namespace

Result<std::string> ExportClip(App& app, const Ctx& ctx, std::string_view cameraID, std::string_view stream,
                               int64_t startMs, int64_t endMs) {
  // Told apart without overflow: any two times may come from outside.
  if (!(startMs < endMs) || static_cast<uint64_t>(endMs) - static_cast<uint64_t>(startMs) > kMaxExportMs)
    return fail("pick a clip between 1 second and 6 hours long");
  auto camera = knownCamera(app, cameraID);
  if (!camera) return fail(camera.error());
  const std::string which = stream.empty() ? "main" : std::string(stream);

  auto segs = app.db().query<std::string, int64_t, int64_t>(
      "SELECT path,start,end FROM recordings WHERE camera=? AND stream=? AND end > ? AND start < ? ORDER BY start",
      *camera, which, startMs, endMs);
  if (!segs) return fail(segs.error());
  if (segs->empty()) {
    if (which == "main") return ExportClip(app, ctx, *camera, "sub", startMs, endMs);
    return fail("no footage in that time range");
  }
  std::vector<std::string> paths;
  paths.reserve(segs->size());
  for (const auto& [path, start, end] : *segs) paths.push_back(path);

  auto dir = openExports(app);
  if (!dir) return fail(dir.error());
  auto list = writeList(dir->fd.get(), "list", paths);
  if (!list) return fail(list.error());
  RemoveAt listGone{dir->fd.get(), *list};
  const std::string name = fmt::format("{}-{}.mp4", *camera, localStamp(startMs, true));

  auto permit = app.slot(ctx);
  if (!permit) return fail(permit.error());
  const double seek = std::max<double>(0, static_cast<double>(startMs - std::get<1>(segs->front())) / 1000);
  const double length = static_cast<double>(endMs - startMs) / 1000;
  std::vector<std::string> args = encoderArgs();
  args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", dir->path + "/" + *list, "-ss", seconds2(seek), "-t",
                           seconds2(length), "-map", "0", "-c", "copy", "-movflags", "+faststart", "-y"});
  if (auto st = encodeInto(app, ctx, *dir, name, std::move(args)); !st) return fail(st.error());
  return name;
}

Result<std::string> Timelapse(App& app, const Ctx& ctx, std::string_view cameraID, int64_t startMs, int64_t endMs,
                              int factor) {
  auto camera = knownCamera(app, cameraID);
  if (!camera) return fail(camera.error());
  // The sub stream's segments (the cheaper to decode) when they cover the span at least as well as the
  // other stream's, else the other stream's: joining both would show the span twice.
  auto found = app.db().query<std::string, int64_t, int64_t, int64_t>(
      "SELECT path,stream='sub',start,end FROM recordings WHERE camera=? AND end > ? AND start < ? "
      "ORDER BY stream='sub' DESC, start",
      *camera, startMs, endMs);
  if (!found) return fail(found.error());
  int64_t covered[2] = {0, 0};  // other stream, sub stream
  for (const auto& [path, sub, start, end] : *found)
    covered[sub != 0] += std::min(end, endMs) - std::max(start, startMs);
  const int64_t use = covered[1] >= covered[0] ? 1 : 0;
  std::vector<std::string> paths;
  std::set<std::string, std::less<>> seen;
  for (auto& [path, sub, start, end] : *found)
    if ((sub != 0) == (use != 0) && seen.insert(path).second) paths.push_back(std::move(path));
  if (paths.empty()) return fail("no footage in that time range");

  auto dir = openExports(app);
  if (!dir) return fail(dir.error());
  auto list = writeList(dir->fd.get(), "tl", paths);
  if (!list) return fail(list.error());
  RemoveAt listGone{dir->fd.get(), *list};
  const std::string name = fmt::format("{}-timelapse-{}.mp4", *camera, localStamp(startMs, false));

  auto permit = app.slot(ctx);
  if (!permit) return fail(permit.error());
  const int speed = factor < 2 ? kDefaultSpeed : factor;
  std::vector<std::string> args = encoderArgs();
  args.insert(args.end(), {"-f", "concat", "-safe", "0", "-skip_frame", "nokey", "-i", dir->path + "/" + *list,
                           "-an", "-vf", fmt::format("setpts=PTS/{},scale=-2:720", speed), "-c:v", "libx264",
                           "-preset", "veryfast", "-crf", "28", "-movflags", "+faststart", "-y"});
  if (auto st = encodeInto(app, ctx, *dir, name, std::move(args)); !st) return fail(st.error());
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
  std::vector<std::string> a = encoderArgs();
  if (ss > 0) a.insert(a.end(), {"-ss", seconds2(ss)});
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

void CompatStream(App& app, Response& res, Request& req, const std::string& path, double ss) {
  std::string kind = hwKind(app);
  if (kind != "vaapi" && kind != "nvidia") kind.clear();
  const Ctx& ctx = req.ctx();
  auto permit = app.slot(ctx);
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
    spec.program = app.cfg().FFmpeg;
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

}  // namespace wv
