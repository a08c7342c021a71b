#include "app/system_routes.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "base/clock.h"
#include "base/flight.h"
#include "base/process.h"
#include "core/hub.h"
#include "ai/ai.h"
#include "net/api.h"
#include "app/app_route.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "streams/health.h"
#include "streams/recorder.h"
#include "streams/retention.h"
#include "streams/streams.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kQuickLimit = 5s;
constexpr std::size_t kQuickOutput = 1 << 20;
constexpr Duration kGPUTestLimit = 15s;
// How much of the GPU test's output is kept: only its last line is shown.
constexpr std::size_t kGPUTestTail = 8 << 10;
// The measuring window of the process figures.
constexpr Duration kSampleWindow = 600ms;
constexpr std::size_t kActivityRows = 300;  // as the query says

// ---- Process figures ----

// The number of threads of this process (field 20 of /proc/self/stat), 0 when it cannot be read.
int threadCount() {
  char buf[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view s(buf, static_cast<std::size_t>(n));
  // The program name (field 2) may hold spaces and parentheses: fields are counted after its last ')'.
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return 0;
  s.remove_prefix(close + 1);
  for (int field = 2; field < 20; ++field) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) return 0;
    s.remove_prefix(sp + 1);
  }
  int threads = 0;
  std::from_chars(s.data(), s.data() + s.size(), threads);
  return threads;
}

// Bytes handed out by the allocator and not yet freed. Under a sanitizer its allocator serves every
// request and glibc's counts stay at zero, so its own count is asked instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t heapInUse() {
  struct mallinfo2 mi = ::mallinfo2();  // the arenas' bytes in use and the allocator's own mappings
  return mi.uordblks + mi.hblkhd;
}
#endif

// One process of the server's tree as /proc/<pid>/stat tells it.
struct TreeProc {
  pid_t pid = 0;
  pid_t ppid = 0;
  uint64_t ticks = 0;     // user and system CPU time so far, in clock ticks
  uint64_t rssPages = 0;  // pages resident in RAM
};

std::optional<TreeProc> readProc(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[1024];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<std::size_t>(n));
  // The program name (field 2) may hold spaces and parentheses: fields are counted after its last ')'.
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  s.remove_prefix(close + 1);
  uint64_t field[25] = {};
  for (int i = 3; i <= 24; ++i) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    auto end = s.find(' ');
    std::string_view word = s.substr(0, end);
    std::from_chars(word.data(), word.data() + word.size(), field[i]);  // the state letter stays 0
    if (end == std::string_view::npos) {
      if (i < 24) return std::nullopt;
      break;
    }
    s.remove_prefix(end);
  }
  return TreeProc{pid, static_cast<pid_t>(field[4]), field[14] + field[15], field[24]};
}

// The server and every process below it (its children and theirs), by pid; empty where the system
// has no /proc.
std::map<pid_t, TreeProc> treeSample() {
  std::map<pid_t, TreeProc> all, tree;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    if (auto p = readProc(pid)) all.emplace(pid, *p);  // one that ended meanwhile is left out
  }
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, p] : all) children.emplace(p.ppid, pid);
  std::vector<pid_t> next{::getpid()};
  while (!next.empty()) {
    pid_t at = next.back();
    next.pop_back();
    auto it = all.find(at);
    if (it == all.end() || !tree.emplace(at, it->second).second) continue;
    auto [first, last] = children.equal_range(at);
    for (auto c = first; c != last; ++c) next.push_back(c->second);
  }
  return tree;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// ---- Replies ----

struct ActivityEntry {
  int64_t TS = 0;
  std::string Level;
  std::string Area;
  std::string Msg;

  static constexpr auto jsonFields() {
    using R = ActivityEntry;
    return json::fields(json::field("ts", &R::TS), json::field("level", &R::Level), json::field("area", &R::Area),
                        json::field("msg", &R::Msg));
  }
};

struct LinkStatus {
  bool Connected = false;
  std::string Error;

  static constexpr auto jsonFields() {
    return json::fields(json::field("connected", &LinkStatus::Connected), json::field("error", &LinkStatus::Error));
  }
};

struct Integrations {
  LinkStatus MQTT;
  LinkStatus HomeAssistant;

  static constexpr auto jsonFields() {
    return json::fields(json::field("mqtt", &Integrations::MQTT),
                        json::field("homeAssistant", &Integrations::HomeAssistant));
  }
};

struct Ports {
  int Web = 0;
  int RTSP = 0;
  int WebRTC = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("web", &Ports::Web), json::field("rtsp", &Ports::RTSP),
                        json::field("webrtc", &Ports::WebRTC));
  }
};

bool isFolder(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> runQuick(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.captureOutput = true;
  spec.outputLimit = kQuickOutput;
  spec.errLimit = 1024;
  spec.grace = Duration::zero();  // past the limit it is killed, not asked
  auto run = runChild(withTimeout(ctx, kQuickLimit), spec);
  if (!run) return fail(run.error());
  if (auto err = run->err()) return fail(*err);
  return std::move(run->out);
}

std::string ffmpegVersion(App& app, const Ctx& ctx) {
  // One run at a time, without a lock held across it: callers that come while it runs wait for it and
  // take its line once it answered.
  static OnceFlight<std::string> version;
  auto line = version.get(ctx, [&]() -> Result<std::string> {
    auto out = runQuick(app.tasks().ctx(), app.cfg().FFmpeg, {"-hide_banner", "-version"});
    if (!out) return fail(out.error());
    std::string first = out->substr(0, out->find('\n'));
    if (first.empty()) return fail("ffmpeg said nothing");
    return first;
  });
  return line.value_or("");
}

ProcessFigures processStatsOnce() {
  ProcessFigures f;
  f.Threads = std::max(threadCount(), 1);
  f.HeapMB = static_cast<double>(heapInUse()) / 1e6;
  f.Cpus = std::max(usableCores(), 1);
  return f;
}

ProcessFigures processStats(const Ctx& ctx, TimeSource& time) {
  // The window gives CPU shares something to measure over. No CPU times are kept between calls, so
  // every call opens one; the route that asks is long-lived and holds no handler slot meanwhile.
  (void)processStatsOnce();
  const std::map<pid_t, TreeProc> before = treeSample();
  const TimePoint from = time.steady();
  sleepCtx(ctx, kSampleWindow);
  ProcessFigures f = processStatsOnce();
  const std::map<pid_t, TreeProc> after = treeSample();
  const double seconds = std::chrono::duration<double>(time.steady() - from).count();
  if (after.empty()) return f;
  uint64_t pages = 0, ticks = 0;
  for (const auto& [pid, p] : after) {
    pages += p.rssPages;
    // Only what a process used inside the window: one that started within it is left out.
    auto it = before.find(pid);
    if (it != before.end() && p.ticks >= it->second.ticks) ticks += p.ticks - it->second.ticks;
  }
  f.TotalMemMB = static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (seconds > 0 && hz > 0) f.TotalCpu = static_cast<double>(ticks) / static_cast<double>(hz) / seconds * 100;
  return f;
}

std::string gpuProbe(const Ctx& ctx, std::string_view kind, const std::string& ffmpeg, std::string_view libvaDriver) {
  std::vector<std::string> args;
  std::string working;
  if (kind == "none") return "none found (using the CPU)";
  if (kind == "vaapi") {
    args = {"-hide_banner", "-loglevel", "error", "-init_hw_device", "vaapi=va:/dev/dri/renderD128",
            "-f", "lavfi", "-i", "testsrc=size=256x144:rate=1", "-frames:v", "1",
            "-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-f", "null", "-"};
    working = libvaDriver == "iHD" ? "Intel Quick Sync (iHD)" : "Intel/AMD video engine (VAAPI)";
  } else if (kind == "nvidia") {
    args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=256x144:rate=1",
            "-frames:v", "1", "-c:v", "h264_nvenc", "-f", "null", "-"};
    working = "NVIDIA NVENC";
  } else {
    return std::string(kind);
  }

  // Standard output and error through one pipe, in the order written; only a tail is kept.
  LimitedWriter out(kGPUTestTail);
  ChildSpec spec;
  spec.program = ffmpeg;
  spec.args = std::move(args);
  spec.stderrToStdout = true;
  spec.onLine = [&out](std::string_view line) {
    out.write(line);
    out.write("\n");
  };
  spec.grace = Duration::zero();
  auto run = runChild(withTimeout(ctx, kGPUTestLimit), spec);
  std::optional<Error> err = run ? run->err() : std::optional<Error>(run.error());
  if (!err) return "working: " + working;
  // A test that said nothing (ffmpeg missing, killed at the limit) is explained by how the run ended.
  std::string why = lastLines(out.str(), 1);
  if (why.empty()) why = lastLines(err->message(), 1);
  return std::string(kind) + " found but not usable: " + why;
}

std::string gpuStatus(App& app, const Ctx& ctx) {
  static OnceFlight<std::string> status;
  auto text = status.get(ctx, [&]() -> Result<std::string> {
    const char* driver = std::getenv("LIBVA_DRIVER_NAME");
    return gpuProbe(app.tasks().ctx(), detectHWAccel(), app.cfg().FFmpeg, driver ? driver : "");
  });
  return text.value_or("");
}

std::string downloadsDir(const DownloadsPlaces& places) {
  std::vector<std::string> candidates;
  if (!places.env.empty()) candidates.push_back(places.env);
  if (!places.dataDir.empty()) candidates.push_back(places.dataDir + "/downloads");
  candidates.push_back(places.appDir);
  if (!places.executable.empty())
    candidates.push_back((std::filesystem::path(places.executable).parent_path() / "downloads").string());
  for (const std::string& dir : candidates)
    if (isFolder(dir)) return dir;
  return {};
}

std::string downloadsDir(App& app) {
  DownloadsPlaces places;
  if (const char* env = std::getenv("WV_DOWNLOADS")) places.env = env;
  places.dataDir = app.cfg().DataDir;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) places.executable = exe.string();
  return downloadsDir(places);
}

void hSystem(App& app, Route& r) {
  const Config& cfg = app.cfg();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("version");
  w.value(WV_VERSION);
  w.key("uptime");
  w.value(static_cast<double>(nowMs() - app.start()) / 1000.0);
  w.key("dataDir");
  w.value(cfg.DataDir);
  w.key("docker");
  w.value(cfg.InDocker);
  w.key("ffmpeg");
  w.value(ffmpegVersion(app, r.req.ctx()));
  w.key("go2rtc");
  // What the engine's watch last saw: the page never waits on an engine that hangs.
  w.value(app.streams && app.streams->answering());
  w.key("go2rtcError");
  w.value(app.streams ? app.streams->lastErr() : std::string());
  w.key("hwaccel");
  w.value(detectHWAccel());
  w.key("gpu");
  w.value(gpuStatus(app, r.req.ctx()));
  w.key("storage");
  json::encodeValue(w, StorageStats(app));
  w.key("health");
  json::encodeValue(w, cameraHealth(app));
  w.key("integrations");
  {
    DeviceLinks links = app.devices ? app.devices->LinkState() : DeviceLinks{};
    json::encodeValue(w, Integrations{{links.MQTTOK, links.MQTTErr}, {links.HAOK, links.HAErr}});
  }
  w.key("processes");
  json::encodeValue(w, processStats(r.req.ctx()));
  w.key("viewers");
  w.value(app.hub ? app.hub->Count() : 0);
  w.key("aiUsageToday");
  w.value(app.ai ? app.ai->UsageToday() : 0);
  w.key("ports");
  // The configured port, also when the request came in through a proxy on another one.
  json::encodeValue(w, Ports{cfg.Port, cfg.RTSPPort, cfg.WebRTCPort});
  w.endObject();
  writeJSONText(r.res, 200, out);
}

void hActivity(App& app, Route& r) {
  auto rows = app.db().rows("SELECT ts,level,area,msg FROM activity ORDER BY id DESC LIMIT 300");
  if (!rows) return writeErr(r.res, 500, rows.error());
  std::vector<ActivityEntry> list;
  list.reserve(kActivityRows);
  while (rows->next()) {
    ActivityEntry& e = list.emplace_back();
    if (!rows->scan(e.TS, e.Level, e.Area, e.Msg)) e = {};
  }
  if (rows->err()) return writeErr(r.res, 500, *rows->err());
  writeJSON(r.res, 200, list);
}

void routesSystem(Router& r, App& app) {
  // It pauses 600 ms to measure, and its first call may wait for ffmpeg's version (5 s) and the GPU test
  // (15 s): it holds no handler slot meanwhile.
  r.route("GET /api/system", "admin", withApp(app, hSystem), {.longLived = true});
  r.route("GET /api/activity", "admin", withApp(app, hActivity));
}

}  // namespace wv
