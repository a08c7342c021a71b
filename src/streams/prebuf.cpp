#include "streams/prebuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/process.h"
#include "base/supervisor.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "streams/recorder.h"
#include "streams/services.h"
#include "streams/streams.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr int kMaxSegs = 27;          // list entries; ffmpeg cycles through 30 file names
constexpr std::size_t kOrigins = 20;  // origin estimates kept per ffmpeg life
constexpr Duration kBufferFirstWait = 2s;
constexpr Duration kBufferMaxWait = 60s;
constexpr Duration kLongLife = 120s;  // a life this long brings the wait back to the start
constexpr int64_t kMaxHoleMs = 400;
constexpr double kMaxJumpSec = 0.5;  // a gap or overlap in stream time beyond this is a jump
constexpr int64_t kStaleMs = 5000;
constexpr int64_t kWindowGraceMs = 4000;
constexpr Duration kPoll = 150ms;
constexpr PathPart kClipsDir = "_clips";
constexpr double kMaxSeconds = 1e10;  // far beyond any stream; keeps the millisecond sums in range

// Process-wide, so two buffers of one process never share a folder either.
std::atomic<uint64_t> runSeq{0};

// A wait as the log writes it: "4s", "1m0s".
std::string waitText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

std::optional<double> parseSeconds(std::string_view f) {
  double v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || end != f.data() + f.size() || !std::isfinite(v) || std::fabs(v) > kMaxSeconds)
    return std::nullopt;
  return v;
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

// A folder a run of this system made: "<camera>.<pid>.<n>". Gives the pid.
std::optional<pid_t> runFolderPid(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto prev = name.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::nullopt;
  std::string_view pid = name.substr(prev + 1, last - prev - 1), n = name.substr(last + 1);
  auto digits = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigitASCII); };
  if (!digits(pid) || !digits(n)) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
  if (ec != std::errc() || v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

// The process of a joined clip's name ("<name>.<pid>.ts").
std::optional<pid_t> clipPid(std::string_view name) {
  if (!name.ends_with(".ts")) return std::nullopt;
  name.remove_suffix(3);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v <= 0 || v > INT32_MAX)
    return std::nullopt;
  return static_cast<pid_t>(v);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Appends the file at path to fd.
Status appendFile(int fd, const std::string& path, const std::string& out) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", path, errno));
  char buf[64 * 1024];
  Status st;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(pathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    if (const int e = writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
      st = fail(pathError("write", out, e));
      break;
    }
  }
  ::close(in);
  return st;
}

}  // namespace

// ---- The segment list ------------------------------------------------------------------------------

void prebufCam::set(std::vector<bufSeg> segs) {
  std::lock_guard lock(mu_);
  segs_ = std::move(segs);
}

std::vector<bufSeg> prebufCam::snapshot() const {
  std::lock_guard lock(mu_);
  return segs_;
}

// ---- Pure parts --------------------------------------------------------------------------------------

int effectiveGifPreSec(const Settings& s) { return gifPreSec(s) == 0 ? 3 : gifPreSec(s); }

bool prebufWanted(const Settings& s, const Camera& cam) {
  return effectiveGifPreSec(s) > 0 && cam.Enabled && !cam.SubURL.empty() && !cam.ID.empty();
}

bool prebufWanted(const StreamsServices& svc, const Camera& cam) {
  return prebufWanted(*svc.reg.Settings(), cam);
}

std::string prebufSig(int rtspPort, const Camera& cam) {
  return restreamURL(rtspPort, StreamName(cam, "sub")) + cam.SubURL;
}

std::string prebufRoot() {
  if (const char* d = std::getenv("WV_PREBUF_DIR"); d && *d) return d;
  struct stat st{};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm/wv-prebuf";
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that climbs with ".." is not followed up: the fixed folder serves instead.
  return joinPath({tmp && *tmp ? tmp : "/tmp", "wv-prebuf"}).value_or("/tmp/wv-prebuf");
}

Status prepareRoot(const std::string& root) {
  if (root.empty()) return fail("pre-event buffer folder is not set");
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(pathError("lstat", root, errno));
    if (auto made = mkdirAll(root, 0700); !made) return made;
    if (::lstat(root.c_str(), &st) != 0) return fail(pathError("lstat", root, errno));
  }
  if (S_ISLNK(st.st_mode)) return fail("pre-event buffer folder {} is a symbolic link: refused", root);
  if (!S_ISDIR(st.st_mode)) return fail("pre-event buffer folder {} is not a folder: refused", root);
  if (st.st_uid != ::geteuid())
    return fail("pre-event buffer folder {} belongs to another user (uid {}): refused", root, st.st_uid);
  if ((st.st_mode & 07777) == 0700) return {};
  if (st.st_mode & S_ISVTX)
    return fail("pre-event buffer folder {} is shared with other users (mode {:o}): refused", root,
                st.st_mode & 07777);
  // Through a descriptor of the very folder just checked, so a swap in between changes nothing.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", root, errno));
  struct stat again{};
  Status st2;
  if (::fstat(fd, &again) != 0) {
    st2 = fail(pathError("stat", root, errno));
  } else if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || again.st_uid != ::geteuid()) {
    st2 = fail("pre-event buffer folder {} changed while it was checked: refused", root);
  } else if (::fchmod(fd, 0700) != 0) {
    st2 = fail("pre-event buffer folder {} is open to other users (mode {:o}) and could not be closed: {}", root,
               st.st_mode & 07777, sysErrorText(errno));
  }
  ::close(fd);
  return st2;
}

std::string prebufDirName(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '/' || id[i] == '\\') {
      out += '_';
    } else if (id[i] == '.' && i + 1 < id.size() && id[i + 1] == '.') {
      out += '_';
      ++i;
    } else {
      out += id[i];
    }
  }
  return out;
}

std::optional<SegLine> parseSegLine(std::string_view line) {
  line = trimSpaceASCII(line);
  std::vector<std::string_view> fields;
  for (std::size_t pos = 0;;) {
    auto comma = line.find(',', pos);
    fields.push_back(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (fields.size() < 3) return std::nullopt;
  auto start = parseSeconds(fields[fields.size() - 2]);
  auto end = parseSeconds(fields.back());
  if (!start || !end || *end < *start) return std::nullopt;
  std::string_view name = line.substr(0, static_cast<std::size_t>(fields[fields.size() - 2].data() - line.data()) - 1);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return SegLine{std::string(name), *start, *end};
}

std::optional<BufWindow> pickWindow(std::vector<bufSeg> segs, int64_t from, int64_t to, int64_t at) {
  if (segs.empty() || from >= to) return std::nullopt;
  std::stable_sort(segs.begin(), segs.end(), [](const bufSeg& x, const bufSeg& y) { return x.Start < y.Start; });
  auto empty = [&](std::size_t i) { return segs[i].Start >= segs[i].End; };
  std::optional<std::size_t> lastFound;
  for (std::size_t i = segs.size(); i-- > 0;) {
    if (segs[i].Start < to && !empty(i)) {
      lastFound = i;
      break;
    }
  }
  if (!lastFound) return std::nullopt;
  std::size_t last = *lastFound, first = last;
  while (first > 0) {
    if (from >= segs[first].Start) break;
    if (segs[first].Start - segs[first - 1].End > kMaxHoleMs) break;
    if (empty(first - 1)) break;
    --first;
  }
  int64_t start = std::max(from, segs[first].Start);
  int64_t end = std::min(to, segs[last].End);
  if (at < segs[first].Start || end < at + 1000 || end <= start) return std::nullopt;
  while (last - first + 1 > 1 && segs[first + 1].Start <= start) ++first;
  BufWindow w;
  w.segs.assign(segs.begin() + static_cast<std::ptrdiff_t>(first), segs.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  w.start = start;
  w.end = end;
  return w;
}

Status joinSegments(MediaStore& store, const std::vector<bufSeg>& segs, const std::string& out) {
  auto w = store.create(out, 0600);
  if (!w) return fail(w.error());
  for (const bufSeg& s : segs)
    if (auto st = appendFile(w->fd(), s.Path, out); !st) return st;
  return w->commit();
}

// ---- PreBuffer -----------------------------------------------------------------------------------

PreBuffer::PreBuffer() : root(prebufRoot()), sleep(sleepCtx) {}

PreBuffer::PreBuffer(StreamsServices& svc) : PreBuffer() {
  svc_ = &svc;
  time = &svc.time;
  ffmpeg_ = svc.cfg.FFmpeg;
  rtspPort_ = svc.cfg.RTSPPort;
}

PreBuffer::~PreBuffer() { tasks_.stop(); }

std::vector<std::string> PreBuffer::args(const Camera& cam, const std::string& folder) const {
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-timeout", "10000000",
          "-i", restreamURL(rtspPort_, StreamName(cam, "sub"), "video"),
          "-map", "0:v:0", "-c", "copy", "-an",
          "-f", "segment", "-segment_time", "1", "-segment_wrap", "30", "-segment_format", "mpegts",
          "-segment_list", "pipe:1", "-segment_list_type", "csv",
          folder + "/seg_%03d.ts"};
}

std::shared_ptr<prebufCam> PreBuffer::buffer(std::string_view id) const { return runs_.find(id); }

void PreBuffer::Sync(const std::vector<Camera>& cams) {
  if (!svc_) return;
  const auto s = svc_->reg.Settings();  // read before the run table's lock: the registry's lock never nests inside it
  RunSet<prebufCam>::Wanted wanted;
  for (const Camera& c : cams)
    if (prebufWanted(*s, c)) wanted[c.ID] = prebufSig(rtspPort_, c);

  runs_.sync(wanted, [this](const std::string& id, const Ctx& c) -> std::optional<RunSet<prebufCam>::Start> {
    const std::string name = fmt::format("{}.{}.{}", prebufDirName(id), ::getpid(), runSeq.fetch_add(1) + 1);
    auto part = PathPart::of(name);
    if (!part) return std::nullopt;  // never for a camera id
    auto buf = std::make_shared<prebufCam>();
    std::string folder = Root(root).path({*part});
    return RunSet<prebufCam>::Start{buf, [this, c, id, folder, buf] { run(c, id, folder, buf); }};
  });
}

// A run has ended once its folder is gone: the wait covers the clean-up.
void PreBuffer::StopAll() { (void)runs_.stopAll(stopWait); }

void PreBuffer::run(const Ctx& ctx, const std::string& id, const std::string& folder, std::shared_ptr<prebufCam> buf) {
  Supervisor sup(Supervisor::Options{.backoff = Backoff(kBufferFirstWait, kBufferMaxWait, kLongLife),
                                     .now = [this] { return time->steady(); },
                                     .sleep = sleep});
  sup.run(ctx, [&](const Ctx& c) {
    auto found = svc_->reg.Camera(id);
    if (!found) return Supervisor::Next::stop;
    const Camera cam = *found;  // a run lasts hours: it keeps its camera, not the whole registry
    found.reset();
    std::string msg = runOnce(sup, c, cam, folder, *buf);
    buf->set({});
    if (c.done()) return Supervisor::Next::stop;
    if (!msg.empty()) logf("pre-event buffer {}: {} (again in {})", id, msg, waitText(sup.nextWait()));
    return Supervisor::Next::wait;
  });
  removeTree(folder);
}

std::string PreBuffer::runOnce(Supervisor& sup, const Ctx& ctx, const Camera& cam, const std::string& folder,
                               prebufCam& buf) {
  if (auto st = checkRoot(); !st) return st.error().message();
  removeTree(folder);
  if (::mkdir(folder.c_str(), 0700) != 0) return pathError("mkdir", folder, errno).message();

  ChildSpec spec;
  spec.program = ffmpeg_;
  spec.args = args(cam, folder);
  spec.errLimit = 4096;
  spec.lineLimit = 64 * 1024;
  spec.stopSignal = SIGKILL;  // nothing to close cleanly: the files are thrown away
  spec.grace = Duration::zero();

  // The wall-clock origin of ffmpeg's stream time is estimated from each line's arrival. A line can
  // only come late, never early: the smallest estimate is the best. The first lines are often the
  // latest (ffmpeg holds what it read while it looked at the stream, then writes it at once), so when
  // a better estimate comes, the segments stamped with a worse one are stamped again: segments that
  // follow one another in stream time then abut on the wall clock too. Where the stream time jumps (a
  // line that does not start where the one before ended), the estimates start afresh and the segments
  // before the jump keep their times.
  struct timedSeg {
    std::string path;
    double start = 0, end = 0;
  };
  std::deque<int64_t> origins;
  std::vector<bufSeg> segs;       // the list, oldest first
  std::vector<timedSeg> current;  // the newest segments since the last jump, in stream time
  auto ms = [](double sec) { return static_cast<int64_t>(std::llround(sec * 1000)); };
  spec.onLine = [&](std::string_view line) {
    int64_t t = time->wallMs();
    auto p = parseSegLine(line);
    if (!p) return;
    std::string_view base = baseName(p->name);
    if (!PathPart::of(base)) return;
    if (!current.empty() && std::fabs(p->start - current.back().end) > kMaxJumpSec) {
      origins.clear();
      current.clear();
    }
    origins.push_back(t - ms(p->end));
    if (origins.size() > kOrigins) origins.pop_front();
    int64_t origin = *std::min_element(origins.begin(), origins.end());
    current.push_back(timedSeg{folder + "/" + std::string(base), p->start, p->end});
    if (current.size() > kMaxSegs) current.erase(current.begin());
    segs.emplace_back();
    if (segs.size() > kMaxSegs) segs.erase(segs.begin());
    for (std::size_t i = 0; i < current.size(); ++i) {
      const timedSeg& c = current[i];
      segs[segs.size() - current.size() + i] = bufSeg{c.path, origin + ms(c.start), origin + ms(c.end)};
    }
    buf.set(segs);
  };

  auto exit = sup.runChild(ctx, spec);
  if (ctx.done()) return {};
  if (!exit) return exit.error().message();
  std::string msg = lastLines(exit->errTail, 2);
  return msg.empty() ? "stopped" : msg;
}

Status PreBuffer::checkRoot() {
  if (auto st = prepareRoot(root); !st) return st;
  std::lock_guard lock(sweepMu_);
  if (swept_) return {};
  swept_ = true;
  // Folders of processes that are gone (a crash leaves them; memory-backed storage keeps them).
  const Root folder(root);
  auto entries = folder.list();
  if (!entries) return {};
  std::vector<std::string> stale;
  for (const DirEntry& e : *entries) {
    auto pid = runFolderPid(e.name);
    auto part = PathPart::of(e.name);
    if (!e.dir || !part || !pid || *pid == ::getpid()) continue;
    struct stat st{};
    std::string path = folder.path({*part});
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::kill(*pid, 0) != 0 && errno == ESRCH) stale.push_back(path);
  }
  for (const auto& p : stale) removeTree(p);
  // Clips of processes that are gone (ours too: none is made before this first use), and the store's
  // temporaries a crash left.
  if (auto clips = folder.openDir({kClipsDir})) {
    if (auto files = listDir(clips->get(), root)) {
      for (const DirEntry& e : *files) {
        auto pid = clipPid(e.name);
        if (e.file && pid && (*pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH)))
          ::unlinkat(clips->get(), e.name.c_str(), 0);
      }
    }
  }
  clips_ = std::make_unique<MediaStore>([dir = root] { return std::vector<Root>{Root(dir)}; });
  clips_->sweep();
  return {};
}

std::optional<BufWindow> PreBuffer::window(const Ctx& ctx, std::string_view id, int64_t from, int64_t to,
                                           int64_t at) {
  std::shared_ptr<prebufCam> buf = buffer(id);
  if (!buf) return std::nullopt;
  // The wait ends a grace after `to` (wall time), counted on the steady clock.
  const TimePoint deadline = time->steady() + std::chrono::milliseconds(to + kWindowGraceMs - time->wallMs());
  for (;;) {
    std::vector<bufSeg> segs = buf->snapshot();
    if (segs.empty()) return std::nullopt;
    int64_t newest = std::max_element(segs.begin(), segs.end(), [](const bufSeg& x, const bufSeg& y) {
                       return x.End < y.End;
                     })->End;
    if (newest < at - kStaleMs) return std::nullopt;
    if (newest >= to || time->steady() >= deadline || ctx.done()) return pickWindow(std::move(segs), from, to, at);
    sleep(ctx, kPoll);
  }
}

Result<PrerollClip> PreBuffer::prerollClip(const Ctx& ctx, const Camera& cam, int64_t at, int before, int after,
                                           std::string_view name) {
  // The name becomes a file name in the clips folder: nothing that could lead out of it. The folder is
  // shared by every server on the machine and event numbers repeat between their databases, so the
  // file also carries our process id: another server's clip of its event 12 never replaces ours.
  const std::string file = fmt::format("{}.{}.ts", name, ::getpid());
  auto filePart = PathPart::of(file);
  if (!PathPart::of(name) || !filePart) return fail("bad clip name");
  auto w = window(ctx, cam.ID, at - int64_t{before} * 1000, at + int64_t{after} * 1000, at);
  if (!w) return fail("no pre-event buffer");
  if (auto st = checkRoot(); !st) return fail(st.error());
  const Root folder(root);
  (void)folder.makeDirs({kClipsDir}, 0700);  // a failure shows when the clip is made
  std::string path = folder.path({kClipsDir, *filePart});
  if (auto st = joinSegments(*clips_, w->segs, path); !st) return fail(st.error());
  return PrerollClip{path, w->start, static_cast<double>(w->start - w->segs.front().Start) / 1000.0,
                     static_cast<double>(w->end - w->start) / 1000.0};
}

}  // namespace wv
