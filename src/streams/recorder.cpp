#include "streams/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/openfiles.h"
#include "base/process.h"
#include "base/runs.h"
#include "base/supervisor.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/config.h"
#include "core/links.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "streams/footage.h"
#include "streams/segments.h"
#include "streams/services.h"
#include "streams/streams.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr std::size_t kErrLimit = 8192;       // the error tail kept per ffmpeg run
constexpr std::size_t kLineLimit = 64 * 1024;  // one segment-list line
constexpr Duration kRecorderFirstWait = 2s;
constexpr Duration kRecorderMaxWait = 64s;    // 2, 4, 8, 16, 32, 64, 64 s after quick failures
constexpr Duration kLongRun = 120s;   // a run this long starts the waits over
constexpr Duration kNoteGap = std::chrono::minutes(1);  // at most one "rec-fail" note a minute per recorder
// A scan of the open files answers for a second, and only about files that have not changed since
// two seconds before it began: file times lag behind the clock (coarse kernel ticks, whole seconds
// on some file systems).
constexpr Duration kOpenFresh = 1s;
constexpr int64_t kOpenSlackNs = 2'000'000'000;

int segmentSeconds(int setting) { return setting <= 0 ? 60 : setting; }

// A duration as Go prints one ("210ms", "3m30s", "1h0m5s"), so log lines read the same everywhere.
std::string durationText(Duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // "." and the digits of rem/div with trailing zeros dropped; nothing for 0.
  auto fraction = [](uint64_t rem, uint64_t div) {
    if (rem == 0) return std::string();
    std::string digits;
    for (uint64_t d = div / 10; d > 0; d /= 10) digits += static_cast<char>('0' + (rem / d) % 10);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + std::to_string(u / 1000) + fraction(u % 1000, 1000) + "µs";
  if (u < 1'000'000'000) return sign + std::to_string(u / 1'000'000) + fraction(u % 1'000'000, 1'000'000) + "ms";
  uint64_t secs = u / 1'000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + std::to_string(secs % 60) + fraction(u % 1'000'000'000, 1'000'000'000) + "s";
}

// A decimal number as the segment list writes it; anything unreadable (or not finite) is 0.
double listNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// The messages of an ffmpeg whose container refuses the camera's audio as it is.
bool audioRefused(std::string_view err) {
  return err.find("codec not currently supported") != std::string_view::npos ||
         err.find("Could not find tag for codec") != std::string_view::npos ||
         err.find("pcm_") != std::string_view::npos;
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// One recorder: its record (under the manager's lock) and its own cancellation.
struct RecorderManager::Rec {
  recorder rec;
  std::string cam;     // rec.cam, fixed for the recorder's life
  std::string stream;  // rec.stream, fixed
  std::string key;     // rec.key, fixed
  Ctx ctx;
  // Files this recorder handed to indexing that stayed where they were (their move failed): they
  // are listed already, so the sweep after a run leaves them. Touched by the recorder's task only.
  std::set<std::string> handed;
};

struct RecorderManager::Impl {
  mutable std::mutex mu;  // guards every Rec's record; the recorder table's lock is never taken under it
  TaskGroup tasks;        // every recorder task, also those still ending after removal
  RunSet<Rec> recs{tasks};  // by key; closed by stopAll: no recorder starts again

  // The clocks of the running ffmpegs, kept by one watch for all recorders (watch()); each recorder's
  // task only waits for its ffmpeg and indexes what it lists.
  struct Watched {
    std::shared_ptr<Child> child;
    std::string key;
    Ctx ctx;  // the recorder's: once it ends, the ffmpeg is interrupted, then killed after killAfter
    Duration stall{};
    TimePoint stallAt = TimePoint::max();  // killed then, unless a segment is listed before
    TimePoint killAt = TimePoint::max();
    bool interrupted = false;
  };
  std::mutex watchMu;  // guards what follows; taken alone
  std::condition_variable_any watchCv;
  std::map<const Rec*, Watched> watched;
  bool watchStarted = false;
  bool watchEnd = false;  // no recorder starts again: the watch ends once the last ffmpeg has

  // The open files as last scanned, for isOpen. A recorder's ffmpeg that ends makes it stale at once:
  // its files are free to take from then on.
  std::atomic<uint64_t> ffmpegEnds{0};
  std::mutex openMu;  // guards the scan and when it was made
  std::optional<OpenFiles> open;
  TimePoint openAt;          // when the scan began (steady)
  int64_t openAtWallNs = 0;  // the same moment on the wall clock, for file times
  uint64_t openEnds = 0;     // ffmpegEnds when the scan began
};

bool recorderSilent(const recorder& r, int segmentSec) {
  constexpr int64_t kMarginMs = 30'000;
  return r.Status != "stopped" && r.quietMs > int64_t{segmentSeconds(segmentSec)} * 1000 + kMarginMs;
}

RecorderManager::RecorderManager() : impl_(std::make_unique<Impl>()) {
  sleep = sleepCtx;
  stallAfter = [](int segmentSec) { return std::chrono::seconds(segmentSeconds(segmentSec) * 3 + 30); };
  index = [this](std::string_view cam, std::string_view stream, const std::string& path, double durSec) {
    return svc_ && indexSegment(*svc_, cam, stream, path, durSec);
  };
  note = [this](std::string_view cam, std::string_view kind, std::string_view detail) {
    if (svc_) footageNote(*svc_, cam, kind, detail);
  };
}

RecorderManager::RecorderManager(StreamsServices& svc) : RecorderManager() {
  svc_ = &svc;
  time = &svc.time;
}

RecorderManager::~RecorderManager() {
  impl_->recs.close();
  (void)impl_->recs.cancelAll();
  endWatch();
  impl_->tasks.stop();
}

void RecorderManager::endWatch() {
  std::lock_guard lock(impl_->watchMu);
  impl_->watchEnd = true;
  impl_->watchCv.notify_all();
}

// Interrupts the ffmpeg of a stopped recorder and kills it when it does not end within killAfter;
// kills one that lists no segment within its stall time. One task for every recorder, started with
// the first: a recorder's own task is blocked in its ffmpeg's output meanwhile. Ends once no recorder
// may start again and the last ffmpeg has ended.
void RecorderManager::watch() {
  std::unique_lock lock(impl_->watchMu);
  while (!(impl_->watchEnd && impl_->watched.empty())) {
    const TimePoint t = Clock::now();
    TimePoint next = TimePoint::max();
    std::vector<std::string> lines;
    for (auto& [rec, w] : impl_->watched) {
      if (!w.interrupted && w.ctx.done()) {
        w.interrupted = true;
        w.child->signal(SIGINT);  // ffmpeg closes its current segment
        w.killAt = after(killAfter);
      }
      if (t >= w.killAt) {
        lines.push_back(fmt::format("recorder {}: did not stop, killing it", w.key));
        w.child->signal(SIGKILL);
        w.killAt = TimePoint::max();
      }
      if (!w.interrupted && t >= w.stallAt) {
        lines.push_back(fmt::format("recorder {}: no new footage for {}, restarting", w.key, durationText(w.stall)));
        w.child->signal(SIGKILL);
        w.stallAt = TimePoint::max();
      }
      next = std::min({next, w.killAt, w.interrupted ? TimePoint::max() : w.stallAt});
    }
    if (!lines.empty()) {
      lock.unlock();
      for (const auto& line : lines) logf("{}", line);
      lock.lock();
      continue;  // the world may have moved meanwhile
    }
    if (next == TimePoint::max()) {
      impl_->watchCv.wait(lock);
    } else {
      impl_->watchCv.wait_until(lock, next);
    }
  }
}

// ---- Plan and command line ------------------------------------------------------------------------

std::optional<std::string> RecorderManager::liveDir(std::string_view cam) const {
  auto id = CameraID::parse(cam);
  if (!id) return std::nullopt;
  return svc_ ? svc_->reg.mediaPath({"recordings", *id, "_live"}) : Root("recordings").path({*id, "_live"});
}

std::map<std::string, recPlan> RecorderManager::plan(const std::vector<Camera>& cams) const {
  std::map<std::string, recPlan> out;
  if (!svc_) return out;
  const int segment = segmentSec(*svc_->reg.Settings());
  const std::string media = svc_->reg.mediaPath();
  for (const Camera& cam : cams) {
    if (!cam.Enabled || cam.Record.Mode == "off" || cam.MainURL.empty()) continue;
    if (!CameraID::parse(cam.ID)) continue;  // gets no folder and no stream: the registry never holds one
    std::vector<std::string> streams;
    if (cam.Record.Mode == "events") {
      streams = {cam.Record.EventStream};
    } else if (cam.Record.Mode == "continuous") {
      streams = {cam.Record.Stream};
      if (cam.Record.EventStream != cam.Record.Stream) streams.push_back(cam.Record.EventStream);
    }
    for (const std::string& setting : streams) {
      // The stream names the files in the working folder: only the two known names ever reach a path.
      const std::string stream = recordedStream(cam, setting);
      const TranscodeCfg& t = cam.Record.Transcode;
      std::string sig = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", StreamName(cam, stream), cam.Record.Audio,
                                    t.Enabled, t.Codec, t.Height, t.BitrateK, t.FPS, segment, media,
                                    cam.MainURL, cam.SubURL);
      std::string key = cam.ID + "/" + stream;
      out.insert_or_assign(key, recPlan{cam, stream, std::move(sig)});
    }
  }
  return out;
}

std::vector<std::string> RecorderManager::args(const Camera& cam, const recorder& r,
                                               std::string_view listTarget) const {
  // A manager without services (a test's) uses the settings' defaults.
  const auto s = svc_ ? svc_->reg.Settings() : nullptr;
  const int rtspPort = svc_ ? svc_->cfg.RTSPPort : Config().RTSPPort;
  const bool audio = cam.Record.Audio != "off";

  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-avoid_negative_ts", "make_zero",
                                "-fflags", "+genpts+discardcorrupt", "-rtsp_transport", "tcp", "-timeout",
                                "10000000", "-use_wallclock_as_timestamps", "1"};
  a.insert(a.end(), {"-i", restreamURL(rtspPort, StreamName(cam, r.stream), audio ? "video&audio" : "video")});
  a.insert(a.end(), {"-map", "0:v:0"});
  if (audio) a.insert(a.end(), {"-map", "0:a:0?"});

  const TranscodeCfg& t = cam.Record.Transcode;
  if (t.Enabled) {
    auto enc = encoderArgs(s ? hwAccel(*s) : "auto", t.Codec, t.Height, t.BitrateK, t.FPS);
    a.insert(a.end(), enc.begin(), enc.end());
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  if (audio) {
    if (cam.Record.Audio == "aac" || r.useAAC) {
      a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k"});
    } else {
      a.insert(a.end(), {"-c:a", "copy"});
    }
  }

  a.insert(a.end(), {"-f", "segment", "-segment_time", std::to_string(segmentSeconds(s ? segmentSec(*s) : 0)),
                     "-segment_atclocktime", "1", "-reset_timestamps", "1", "-strftime", "1", "-segment_format",
                     "mp4", "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof",
                     "-segment_list", std::string(listTarget), "-segment_list_type", "csv",
                     "-segment_list_flags", "live"});
  // An id that is no id (never planned) leaves no output, so ffmpeg writes nothing anywhere.
  if (auto dir = liveDir(cam.ID)) a.push_back(*dir + "/" + r.stream + "-%Y%m%d-%H%M%S.mp4");
  return a;
}

std::string recordedStream(const Camera& cam, std::string_view setting) {
  return setting == "sub" && !cam.SubURL.empty() ? "sub" : "main";
}

std::vector<std::string> encoderArgs(std::string_view hw, std::string_view codec, int height, int bitrateK,
                                     double fps) {
  const std::string kind = hw == "auto" ? detectHWAccel() : std::string(hw);
  const int h = height > 0 ? height : 720;
  const std::string c = codec.empty() ? "h264" : std::string(codec);
  const bool hevc = c == "h265";
  const int b = bitrateK > 0 ? bitrateK : 1500;
  const std::string scale = fmt::format("scale=-2:{}", h);

  std::vector<std::string> a;
  if (kind == "qsv") {
    a = {"-vf", scale, "-c:v", hevc ? "hevc_qsv" : c + "_qsv", "-preset", "veryfast"};
  } else if (kind == "vaapi") {
    a = {"-vaapi_device", "/dev/dri/renderD128", "-vf", fmt::format("format=nv12,hwupload,scale_vaapi=w=-2:h={}", h),
         "-c:v", hevc ? "hevc_vaapi" : c + "_vaapi"};
  } else if (kind == "nvidia") {
    a = {"-vf", scale, "-c:v", hevc ? "hevc_nvenc" : "h264_nvenc", "-preset", "p2"};
  } else if (kind == "videotoolbox") {
    a = {"-vf", scale, "-c:v", hevc ? "hevc_videotoolbox" : "h264_videotoolbox"};
  } else {
    a = {"-vf", scale, "-c:v", hevc ? "libx265" : "libx264", "-preset", "ultrafast", "-tune", "zerolatency"};
  }
  a.insert(a.end(), {"-b:v", fmt::format("{}k", b), "-maxrate", fmt::format("{}k", b * 3 / 2), "-bufsize",
                     fmt::format("{}k", 2 * b)});
  if (fps > 0) a.insert(a.end(), {"-r", fmt::format("{}", fps)});
  a.insert(a.end(), {"-g", "50"});
  return a;
}

std::string detectHWAccel() {
  static const std::string kind = [] {
    struct stat st{};
    if (::stat("/dev/nvidia0", &st) == 0) return std::string("nvidia");
    if (::stat("/dev/dri/renderD128", &st) == 0) return std::string("vaapi");
    const char* os = std::getenv("OS");
    if (os && lowerASCII(os).find("darwin") != std::string::npos) return std::string("videotoolbox");
    return std::string("none");
  }();
  return kind;
}

std::string inputFile(const std::string& path) { return path.starts_with('/') ? path : "file:" + path; }

std::string lastLines(std::string_view text, int n) {
  if (n <= 0) return {};
  text = trimSpaceASCII(text);
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > static_cast<std::size_t>(n) ? lines.size() - static_cast<std::size_t>(n) : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return redactLine(out);
}

// ---- Sync, stop and status ------------------------------------------------------------------------

void RecorderManager::Sync(const std::vector<Camera>& cams) {
  if (!svc_) return;
  std::map<std::string, recPlan> want = plan(cams);
  RunSet<Rec>::Wanted sigs;
  for (const auto& [key, p] : want) sigs.emplace(key, p.sig);
  // Every ffmpeg is watched: no recorder starts without the watch. After stopAll the server is going
  // down: the watch has ended and the table is closed, so a late pass starts no ffmpeg nobody would stop.
  bool watching = false;
  if (!want.empty()) {
    std::lock_guard lock(impl_->watchMu);
    if (!impl_->watchStarted && !impl_->watchEnd)
      impl_->watchStarted = impl_->tasks.spawn([this](const Ctx&) { watch(); });
    watching = impl_->watchStarted && !impl_->watchEnd;
  }
  impl_->recs.sync(sigs, [&](const std::string& key, const Ctx& ctx) -> std::optional<RunSet<Rec>::Start> {
    if (!watching) return std::nullopt;
    const recPlan& p = want.at(key);
    auto r = std::make_shared<Rec>();
    r->rec.key = r->key = key;
    r->rec.cam = r->cam = p.cam.ID;
    r->rec.stream = r->stream = p.stream;
    r->rec.sig = p.sig;
    r->rec.Status = "starting";
    r->rec.Started = time->wallMs();
    r->rec.wroteAt = time->steady();
    r->ctx = ctx;
    return RunSet<Rec>::Start{r, [this, r] { run(r); }};
  });
}

void RecorderManager::stopAll(Duration within) {
  impl_->recs.close();
  (void)impl_->recs.cancelAll();
  endWatch();
  // One bound for the recorders and the watch that stops their ffmpegs: the group joins them all.
  if (!impl_->tasks.stop(within)) logf("recorders: some did not stop within {}", durationText(within));
}

std::map<std::string, recorder> RecorderManager::Status() const {
  std::map<std::string, recorder> out;
  const TimePoint t = time->steady();
  const auto recs = impl_->recs.snapshot();
  std::lock_guard lock(impl_->mu);
  for (const auto& [key, r] : recs) {
    recorder& copy = out.emplace(key, r->rec).first->second;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(t - r->rec.wroteAt);
    copy.quietMs = std::max<int64_t>(0, quiet.count());
  }
  return out;
}

bool RecorderManager::isOpen(const std::string& path) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // gone: nobody writes it any more
  const int64_t changedNs = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  std::lock_guard lock(impl_->openMu);
  // A sweep asks about many files: one scan of every process serves them all, as long as nothing it
  // cannot see may have happened since. A writer that opened the file after the scan began has
  // created, truncated or written it, which moves its change time past the scan's start.
  const uint64_t ends = impl_->ffmpegEnds.load();
  if (!impl_->open || Clock::now() - impl_->openAt > kOpenFresh || impl_->openEnds != ends ||
      changedNs >= impl_->openAtWallNs - kOpenSlackNs) {
    impl_->openAt = Clock::now();
    impl_->openAtWallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    impl_->openEnds = ends;
    impl_->open = OpenFiles::scan();
  }
  return impl_->open->holds(st);
}

void RecorderManager::setStatus(const std::shared_ptr<Rec>& r, std::string_view status, std::string_view err) {
  std::lock_guard lock(impl_->mu);
  r->rec.Status = status;
  r->rec.Error = err;
}

// ---- The recorder task ----------------------------------------------------------------------------

void RecorderManager::run(const std::shared_ptr<Rec>& r) {
  Supervisor sup(Supervisor::Options{.backoff = Backoff(kRecorderFirstWait, kRecorderMaxWait, kLongRun),
                                     .now = [this] { return time->steady(); },
                                     .sleep = sleep});
  sup.run(r->ctx, [&](const Ctx&) {
    auto found = svc_->reg.Camera(r->cam);
    if (!found) return Supervisor::Next::stop;
    const Camera cam = *found;  // a run lasts hours: it keeps its camera, not the whole registry
    found.reset();
    // A folder that cannot be made shows as ffmpeg's own error.
    if (auto id = CameraID::parse(r->cam)) (void)svc_->reg.media().makeDirs({"recordings", *id, "_live"}, 0755);
    setStatus(r, "recording", "");

    std::optional<std::string> failed = runOnce(sup, cam, r);
    indexLeftovers(r->cam, r);
    if (r->ctx.done()) {
      setStatus(r, "stopped", "");
      return Supervisor::Next::stop;
    }
    const std::string err = failed.value_or("recorder stopped");

    bool toAAC;
    {
      std::lock_guard lock(impl_->mu);
      toAAC = !r->rec.useAAC && cam.Record.Audio == "copy" && audioRefused(err);
      if (toAAC) r->rec.useAAC = true;
    }
    // The next run encodes the audio, at once and without counting a failure.
    if (toAAC) return Supervisor::Next::again;

    const TimePoint t = time->steady();
    bool noteIt;
    {
      std::lock_guard lock(impl_->mu);
      r->rec.Status = "retrying";
      r->rec.Error = err;
      ++r->rec.Restarts;
      noteIt = !r->rec.lastFailNote || t - *r->rec.lastFailNote > kNoteGap;
      if (noteIt) r->rec.lastFailNote = t;
    }
    if (noteIt) note(r->cam, "rec-fail", err);
    return Supervisor::Next::wait;
  });
}

std::optional<std::string> RecorderManager::runOnce(Supervisor& sup, const Camera& cam, const std::shared_ptr<Rec>& r) {
  recorder snapshot;
  {
    std::lock_guard lock(impl_->mu);
    snapshot = r->rec;
  }
  const Duration stall = stallAfter(segmentSec(*svc_->reg.Settings()));

  ChildSpec spec;
  spec.program = svc_->cfg.FFmpeg;
  spec.args = args(cam, snapshot, "pipe:1");
  // Working-folder names then carry UTC: the hour repeated when daylight saving ends never names
  // two segments alike.
  spec.env = {{"TZ", "UTC0"}};
  spec.errLimit = kErrLimit;
  spec.lineLimit = kLineLimit;
  // Lines that come while ffmpeg closes its last segment are indexed too.
  spec.onLine = [&](std::string_view line) {
    if (!handleLine(r->cam, r, line)) return;
    std::lock_guard lock(impl_->watchMu);
    if (auto it = impl_->watched.find(r.get()); it != impl_->watched.end()) it->second.stallAt = after(stall);
    // A later deadline needs no wake-up: the watch finds it when the earlier one comes.
  };

  auto started = sup.start(spec);
  if (!started) return started.error().message();
  std::shared_ptr<Child> child = *started;

  // The watch sends the signals (interrupt on stop, kill after the grace or on a stall); this task only
  // waits, with a context that never ends, so the runner's own stop is never used.
  {
    std::lock_guard lock(impl_->watchMu);
    impl_->watched[r.get()] =
        Impl::Watched{.child = child, .key = r->key, .ctx = r->ctx, .stall = stall, .stallAt = after(stall)};
    impl_->watchCv.notify_all();
  }
  ChildExit exit;
  {
    std::stop_callback stopped(r->ctx.stopToken(), [this] {
      std::lock_guard lock(impl_->watchMu);
      impl_->watchCv.notify_all();
    });
    exit = child->wait(Ctx());
  }
  {
    std::lock_guard lock(impl_->watchMu);
    impl_->watched.erase(r.get());
    impl_->watchCv.notify_all();
  }
  ++impl_->ffmpegEnds;
  if (r->ctx.done()) return std::nullopt;

  std::string text(trimSpaceASCII(exit.errTail));
  if (text.empty()) {
    if (auto e = exit.err()) text = e->message();
  }
  if (text.empty()) text = "recorder stopped";
  return lastLines(text, 3);
}

std::optional<RecorderManager::ListLine> RecorderManager::parseListLine(std::string_view cam,
                                                                        std::string_view line) const {
  std::vector<std::string_view> fields;
  while (true) {
    auto comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (fields.size() < 3) return std::nullopt;
  std::string_view file = fields[0];
  while (!file.empty() && file.front() == '"') file.remove_prefix(1);
  while (!file.empty() && file.back() == '"') file.remove_suffix(1);
  // Only ever a file of the working folder, whatever folder the line names.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (!PathPart::plain(file)) return std::nullopt;
  auto dir = liveDir(cam);
  if (!dir) return std::nullopt;
  ListLine out;
  out.path = *dir + "/" + std::string(file);
  out.durSec = listNumber(fields[2]) - listNumber(fields[1]);
  return out;
}

bool RecorderManager::handleLine(const std::string& cam, const std::shared_ptr<Rec>& r, std::string_view line) {
  std::optional<ListLine> seg = parseListLine(cam, line);
  if (!seg) return false;
  {
    std::lock_guard lock(impl_->mu);
    r->rec.LastSegment = time->wallMs();
    r->rec.wroteAt = time->steady();
    r->rec.Error.clear();
  }
  if (isRegularFile(seg->path)) {
    index(cam, r->stream, seg->path, seg->durSec);
    if (isRegularFile(seg->path)) r->handed.insert(seg->path);
  }
  return true;
}

// ffmpeg does not list the segment it was writing when it was stopped or killed; what it left is
// indexed now rather than at the next start. A file another recorder's ffmpeg still writes (the
// recorder of the same key that replaced this one) is left to it.
void RecorderManager::indexLeftovers(const std::string& cam, const std::shared_ptr<Rec>& r) {
  auto id = CameraID::parse(cam);
  if (!id) return;
  const Root media = svc_->reg.media();
  const std::string prefix = r->stream + "-";
  std::vector<std::string> files;
  if (auto entries = media.list({"recordings", *id, "_live"})) {
    for (const DirEntry& e : *entries) {
      std::string_view name = e.name;
      auto file = PathPart::of(name);
      if (e.file && file && name.starts_with(prefix) && name.ends_with(".mp4"))
        files.push_back(media.path({"recordings", *id, "_live", *file}));
    }
  }
  for (const std::string& path : files) {
    if (!isRegularFile(path) || r->handed.contains(path) || isOpen(path)) continue;
    index(cam, r->stream, path, probeDuration(*svc_, path));
    if (isRegularFile(path)) r->handed.insert(path);
  }
  std::erase_if(r->handed, [](const std::string& path) { return !isRegularFile(path); });
}

}  // namespace wv
