#include "streams/segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/waithook.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "events/event.h"
#include "store/db.h"
#include "streams/recorder.h"
#include "streams/services.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinSegmentBytes = 1024;  // smaller files hold no playable footage
constexpr double kMaxSegmentSec = 3600;     // a listed duration beyond this is not believed
constexpr double kMaxProbeSec = 21600;      // nor a probed one beyond six hours
constexpr int kBusyAttempts = 12;
constexpr Duration kFirstBusyWait = 1s;
constexpr Duration kSegmentProbeTimeout = 15s;
// A leftover segment written to within kSettling may still be growing: look again kSettled after its
// last change.
constexpr Duration kSettling = 5s;
constexpr Duration kSettled = 6s;
// The footage check leaves files younger than this alone: they may still be on their way to a row.
constexpr int64_t kUnlistedMinAgeMs = 120'000;
// Pre and post margins of a camera that is no longer configured.
constexpr int64_t kDefaultPostMs = 10000;

ReplaceableWait segmentSleep;

// Every wait and child process here ends when the application stops its tasks, which happens before
// the database closes; a recorder's last segment still gets its first attempt after the run has ended.
const Ctx& lifeCtx(StreamsServices& svc) { return svc.tasks.ctx(); }

int64_t wallNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

struct FileInfo {
  bool exists = false;   // a regular file (links and folders do not count)
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

FileInfo look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string_view segBaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isDigitASCII(c); });
}

int num(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// "HHMMSS" into the clock fields of tm; false when it is no valid time of day.
bool parseClock(std::string_view s, std::tm& t) {
  if (s.size() != 6 || !allDigits(s)) return false;
  t.tm_hour = num(s.substr(0, 2));
  t.tm_min = num(s.substr(2, 2));
  t.tm_sec = num(s.substr(4, 2));
  return t.tm_hour < 24 && t.tm_min < 60 && t.tm_sec < 60;
}

std::string hourFolder(const std::tm& t) { return fmt::format("{:02}", t.tm_hour); }

// "-" and the nanoseconds of now modulo 1,000,000 in base 36: set apart a second segment that starts
// in the same second as one already in place.
std::string nameSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  int64_t v = wallNs() % 1'000'000;
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return "-" + out;
}

// Moves from into the folder dirFd (whose path is dir) under stem + ".mp4", or stem + a suffix + ".mp4"
// when that name is taken. An existing file is never replaced: the check and the move are one step
// where the file system allows it. Gives the new path, or nothing when the file could not be moved.
std::optional<std::string> moveAside(const std::string& from, int dirFd, const std::string& dir,
                                     const std::string& stem) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = stem + (attempt == 0 ? "" : nameSuffix()) + ".mp4";
    if (::renameat2(AT_FDCWD, from.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) return dir + "/" + name;
    int err = errno;
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::nullopt;
    // A file system without the no-replace move: check, then move.
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(AT_FDCWD, from.c_str(), dirFd, name.c_str()) == 0) return dir + "/" + name;
    return std::nullopt;
  }
  return std::nullopt;
}

bool busyError(const Error& e) {
  std::string text = lowerASCII(e.message());
  return text.find("locked") != std::string::npos || text.find("busy") != std::string::npos;
}

bool rowExists(StreamsServices& svc, std::string_view cam, std::string_view stream, int64_t start, bool& failed) {
  auto n = svc.db.queryOne<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM recordings WHERE camera=? AND start=? AND stream=?)", cam, start, stream);
  failed = !n || !*n;
  return !failed && **n != 0;
}

}  // namespace

std::tm localTime(int64_t unixMs) {
  std::time_t secs = static_cast<std::time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
  std::tm t{};
  ::localtime_r(&secs, &t);
  return t;
}

std::string dayFolder(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::optional<int64_t> workingNameStart(std::string_view stem) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    std::size_t dash = stem.find('-', from);
    parts.push_back(stem.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  std::string_view date = parts[parts.size() - 2];
  std::string_view clock = parts[parts.size() - 1];
  if (date.size() != 8 || !allDigits(date)) return std::nullopt;
  std::tm t{};
  if (!parseClock(clock, t)) return std::nullopt;
  t.tm_year = num(date.substr(0, 4)) - 1900;
  t.tm_mon = num(date.substr(4, 2)) - 1;
  t.tm_mday = num(date.substr(6, 2));
  const std::tm want = t;
  std::time_t secs = ::timegm(&t);
  // timegm rolls 31 February over into March: a date it had to move is no date.
  if (want.tm_mon < 0 || want.tm_mon > 11 || want.tm_mday < 1 || t.tm_year != want.tm_year ||
      t.tm_mon != want.tm_mon || t.tm_mday != want.tm_mday) {
    return std::nullopt;
  }
  if (secs <= 0) return std::nullopt;
  return static_cast<int64_t>(secs);
}

void setSegmentSleep(std::function<bool(const Ctx&, Duration)> sleep) {
  segmentSleep.set(std::move(sleep));
}

bool indexSegment(StreamsServices& svc, std::string_view cam, std::string_view stream, const std::string& path,
                  double durSec) {
  FileInfo fi = look(path);
  if (!fi.exists) return false;
  if (fi.size < kMinSegmentBytes) {
    ::unlink(path.c_str());
    return false;
  }

  std::string_view stem = segBaseName(path);
  if (stem.ends_with(".mp4")) stem.remove_suffix(4);
  bool durOK = durSec > 0 && durSec <= kMaxSegmentSec;
  int64_t startNs;
  if (auto s = workingNameStart(stem)) {
    startNs = *s * 1'000'000'000;
  } else {
    // No time in the name: the file ended at its last change and lasted as long as it was listed.
    startNs = fi.mtimeNs - (durOK ? static_cast<int64_t>(durSec * 1e9) : 0);
  }
  if (!durOK) {
    // From the file's times. A change time before the start (a clock set back) gives no length, not
    // a negative one.
    durSec = std::max<double>(0, static_cast<double>(fi.mtimeNs - startNs) / 1e9);
  }
  int64_t startMs = startNs >= 0 ? startNs / 1'000'000 : (startNs - 999'999) / 1'000'000;

  std::string finalPath = path;
  const std::tm lt = localTime(startMs);
  const std::string day = dayFolder(lt), hour = hourFolder(lt);
  auto camPart = PathPart::of(cam), streamPart = PathPart::of(stream);
  auto dayPart = PathPart::of(day), hourPart = PathPart::of(hour);
  // A camera or stream that is no plain name stays where it is, listed under its path.
  if (camPart && streamPart && dayPart && hourPart) {
    const Root media = svc.reg.media();
    // The folders are made by walking from the media folder: a link on the way is refused, and the
    // segment then stays where it is, as after any failed move.
    std::optional<std::string> moved;
    if (auto dir = media.makeDirs({"recordings", *camPart, *dayPart, *hourPart}, 0755)) {
      std::string target = fmt::format("{}-{:02}{:02}{:02}", stream, lt.tm_hour, lt.tm_min, lt.tm_sec);
      moved = moveAside(path, dir->get(), media.path({"recordings", *camPart, *dayPart, *hourPart}), target);
    }
    if (moved) {
      finalPath = std::move(*moved);
    } else if (!look(path).exists) {
      return false;  // gone while we moved it (a sweep took it)
    }
  }

  recordSegmentRow(svc, cam, stream, finalPath, startMs, startMs + static_cast<int64_t>(durSec * 1000), fi.size);
  return true;
}

void recordSegmentRow(StreamsServices& svc, std::string_view cam, std::string_view stream, const std::string& path,
                      int64_t start, int64_t end, int64_t size) {
  int64_t keep = eventKeepUntil(svc, cam, start, end);
  if (keep == 0) {
    // Footage of a camera that is no longer configured stays continuous footage.
    if (auto c = svc.reg.Camera(cam)) {
      if (!(c->Record.Mode == "continuous" && stream == recordedStream(*c, c->Record.Stream))) keep = kKeepShort;
    }
  }

  Result<ExecResult> r = fail("not tried");
  Duration wait = kFirstBusyWait;
  for (int attempt = 1;; ++attempt) {
    r = svc.db.execResult(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,?,?,?)", cam, stream,
        start, end, path, size, keep);
    if (r || attempt >= kBusyAttempts || !busyError(r.error())) break;
    if (!segmentSleep(lifeCtx(svc), wait)) break;
    wait = wait * 3 / 2;
  }
  if (!r) {
    logf("recording {}: couldn't list {} yet ({}); the footage check will add it", cam, segBaseName(path), r.error());
    return;
  }
  if (svc.peers.wakeBackup) svc.peers.wakeBackup();
  if (r->lastInsertId >= 1) {
    if (svc.peers.queueNewView)
      svc.peers.queueNewView(recSeg{r->lastInsertId, std::string(cam), std::string(stream), start, end, path});
  }
}

int64_t eventKeepUntil(StreamsServices& svc, std::string_view cam, int64_t start, int64_t end) {
  std::shared_ptr<const Camera> c = svc.reg.Camera(cam);
  int64_t pre = c ? int64_t{c->Record.PreSec} * 1000 : kDefaultPreMs;
  int64_t post = c ? int64_t{c->Record.PostSec} * 1000 : kDefaultPostMs;
  auto any = svc.db.queryOne<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM events WHERE camera=? AND start < ? AND (end=0 OR end > ?))", cam, end + pre,
      start - post);
  if (!any || !*any || **any == 0) return 0;
  int days = c && c->Record.EventDays > 0 ? c->Record.EventDays : eventDays(*svc.reg.Settings());
  return end + int64_t{days} * kDayMs;
}

void markEventFootage(StreamsServices& svc, const Event& ev) {
  std::shared_ptr<const Camera> c = svc.reg.Camera(ev.Camera);
  if (!c) return;
  int days = c->Record.EventDays >= 1 ? c->Record.EventDays : eventDays(*svc.reg.Settings());
  int64_t end = ev.End != 0 ? ev.End : nowMs();
  int64_t mark = ev.Starred ? kKeepStarred : end + int64_t{days} * kDayMs;
  // Only ever raised: a starred segment keeps its mark when a later event overlaps it.
  // The lower bound on start keeps the walk of the camera's index to the rows that can overlap.
  const int64_t from = ev.Start - int64_t{c->Record.PreSec} * 1000;
  (void)svc.db.exec(
      "UPDATE recordings SET keep_until=? WHERE camera=? AND start < ? AND start > ? AND end > ? AND keep_until < ?",
      mark, ev.Camera, end + int64_t{c->Record.PostSec} * 1000, from - kMaxRecordingSpanMs, from, mark);
}

int reconcileFootage(StreamsServices& svc, Duration window) {
  const Ctx& life = lifeCtx(svc);
  const int64_t now = nowMs();
  const int64_t from = now - std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  const Root media = svc.reg.media();
  int count = 0;

  for (const DirEntry& camDir : media.list({"recordings"}).value_or(std::vector<DirEntry>{})) {
    if (!camDir.dir) continue;
    if (life.done()) break;
    const std::string& cam = camDir.name;
    auto camPart = PathPart::of(cam);
    if (!camPart) continue;
    auto listed = svc.db.query<std::string>("SELECT path FROM recordings WHERE camera=? AND start >= ?", cam,
                                              from - kHourMs);
    if (!listed) continue;  // without the list every file would look missing
    std::set<std::string> known;
    for (const std::string& p : *listed)
      if (auto clean = joinPath({p})) known.insert(std::move(*clean));

    for (int64_t hour = from - kHourMs; hour <= now && !life.done(); hour += kHourMs) {
      const std::tm lt = localTime(hour);
      const std::string day = dayFolder(lt), hh = hourFolder(lt);
      auto dayPart = PathPart::of(day), hourPart = PathPart::of(hh);
      if (!dayPart || !hourPart) continue;
      auto files = media.list({"recordings", *camPart, *dayPart, *hourPart});
      if (!files) continue;
      for (const DirEntry& f : *files) {
        if (life.done()) break;
        std::string_view name = f.name;
        if (!f.file || !name.ends_with(".mp4") || name.find(".part") != std::string_view::npos) continue;
        auto namePart = PathPart::of(name);
        if (!namePart) continue;
        std::string path = media.path({"recordings", *camPart, *dayPart, *hourPart, *namePart});
        if (known.contains(path)) continue;

        std::string_view stem = name.substr(0, name.size() - 4);
        std::size_t dash = stem.find('-');
        if (dash == std::string_view::npos) continue;
        std::string_view stream = stem.substr(0, dash);
        std::string_view rest = stem.substr(dash + 1);
        if (rest.size() <= 5) continue;
        std::tm t = lt;
        if (!parseClock(rest.substr(0, 6), t)) continue;
        t.tm_isdst = lt.tm_isdst;  // the hour of the folder settles a repeated hour
        std::time_t secs = std::mktime(&t);
        if (secs == static_cast<std::time_t>(-1)) continue;
        int64_t start = static_cast<int64_t>(secs) * 1000;
        if (start < from) continue;

        FileInfo fi = look(path);
        if (!fi.exists || fi.size < kMinSegmentBytes || fi.mtimeNs / 1'000'000 > now - kUnlistedMinAgeMs) continue;
        bool failed = false;
        if (rowExists(svc, cam, stream, start, failed) || failed) continue;

        double dur = probeDuration(svc, path);
        if (dur <= 0 || dur > kMaxSegmentSec) continue;
        recordSegmentRow(svc, cam, stream, path, start, start + static_cast<int64_t>(dur * 1000), fi.size);
        ++count;
      }
    }
  }

  if (count > 0) {
    logf("footage check: listed {} saved segment(s) that were missing from the list", count);
    svc.db.Activity("info", "recording",
                      fmt::format("Footage check found and listed {} saved minute(s) that were missing", count));
  }
  return count;
}

double probeDuration(StreamsServices& svc, const std::string& path) {
  ChildSpec spec;
  spec.program = ffprobePath(svc);
  // An absolute path is always read as a file; anything else is marked as one, so a name that begins
  // with "-" or looks like "proto:..." is not taken for an option or a protocol.
  std::string input = path.starts_with("/") ? path : "file:" + path;
  spec.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", input};
  spec.captureOutput = true;
  spec.outputLimit = 4096;
  spec.errLimit = 1024;
  spec.grace = Duration::zero();
  Ctx ctx = withTimeout(lifeCtx(svc), kSegmentProbeTimeout);
  auto r = runChild(ctx, spec);
  if (!r || !r->ok()) return 0;
  std::string_view out = trimSpaceASCII(r->out);
  double v = 0;
  auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), v);
  if (ec != std::errc() || end != out.data() + out.size() || out.empty()) return 0;
  if (!std::isfinite(v) || v <= 0 || v > kMaxProbeSec) return 0;
  return v;
}

std::string ffprobePath(StreamsServices& svc) {
  const std::string& ffmpeg = svc.cfg.FFmpeg;
  auto slash = ffmpeg.rfind('/');
  if (slash == std::string::npos) return "ffprobe";
  // The folder as written: the system resolves it as it resolves the ffmpeg path itself (a ".." is
  // never taken off by reading the text).
  const std::string dir = ffmpeg.substr(0, slash);
  if (dir == ".") return "ffprobe";
  const std::string beside = dir + "/ffprobe";
  struct stat st;
  if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  return "ffprobe";
}

std::vector<orphanSegment> RecorderManager::Prepare(const std::vector<Camera>& cams) {
  return leftoverSegments(cams);
}

std::vector<orphanSegment> RecorderManager::leftoverSegments(const std::vector<Camera>& cams) {
  (void)cams;  // every camera folder counts, also of cameras deleted since
  std::vector<orphanSegment> out;
  if (!svc_) return out;
  const Root media = svc_->reg.media();
  for (const DirEntry& camDir : media.list({"recordings"}).value_or(std::vector<DirEntry>{})) {
    if (!camDir.dir) continue;
    auto cam = PathPart::of(camDir.name);
    if (!cam) continue;
    for (const DirEntry& f : media.list({"recordings", *cam, "_live"}).value_or(std::vector<DirEntry>{})) {
      auto file = PathPart::of(f.name);
      if (!f.file || !file || !std::string_view(f.name).ends_with(".mp4")) continue;
      out.push_back({camDir.name, f.name.substr(0, f.name.find('-')), media.path({"recordings", *cam, "_live", *file})});
    }
  }
  return out;
}

void RecorderManager::RecoverSegments(const std::vector<orphanSegment>& left) {
  if (!svc_) return;
  StreamsServices& svc = *svc_;
  const Ctx& life = lifeCtx(svc);
  int indexed = 0;
  for (const orphanSegment& seg : left) {
    if (life.done()) break;
    FileInfo fi = look(seg.path);
    if (!fi.exists || isOpen(seg.path)) continue;
    const std::chrono::nanoseconds age(wallNs() - fi.mtimeNs);
    if (age < kSettling) {
      // Written to a moment ago: wait until it has been still for a while (never longer than that,
      // even when its time lies in the future) and leave it if it changed meanwhile.
      Duration wait = std::min<Duration>(kSettled, kSettled - age);
      if (!segmentSleep(life, wait)) break;
      FileInfo again = look(seg.path);
      if (!again.exists || again.size != fi.size || again.mtimeNs != fi.mtimeNs || isOpen(seg.path)) continue;
    }
    // A segment cut short by a killed server still plays (fragmented MP4); when ffprobe cannot tell
    // its length, indexSegment takes it from the file's times.
    double dur = probeDuration(svc, seg.path);
    if (indexSegment(svc, seg.cam, seg.stream, seg.path, dur)) ++indexed;
  }
  if (indexed > 0) logf("recordings: indexed {} segment(s) left from before the restart", indexed);
}

}  // namespace wv
