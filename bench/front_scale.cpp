// The server at the size a busy household reaches in a year: 1,000,000 events of 32 cameras across a
// year and 2,000,000 recording rows (the last four weeks of 32 main streams), the real binary with the
// stand-in engine, measured from outside as a household would meet it:
//
//   - start-up with 8 and then 32 recording cameras: from the start of the process to its first
//     answer to GET /api/health, and to every recorder's ffmpeg running; beside it nginx's start to its
//     first answer on the same cores. Then, at rest (half a minute on, sampled for a minute), the most
//     threads and the median resident memory (RSS, and PSS: the process's share of the pages it maps
//     with others), and how long the stop takes. The cameras record their main stream and the server
//     detects motion on it (a recorder and a motion reader each), as in the recording benchmark.
//   - the events list through HTTP (a signed-in owner, 32 cameras recording meanwhile): the p50 and
//     p95 of each form the events page and the API ask, at the first page, at offset 600 and at the
//     page that goes on from the 600 events held (before and offset as the events page sends them).
//
// Targets: every list form p95 under 10 ms; the first answer within 300 ms; idle RSS under 12 MB with 8
// cameras; under 120 threads with 32.
//
// The server and nginx run on the cores WV_BENCH_CPUS names (default "0,1"), the engine and this
// program on the others.
//
//   front_scale [--events N] [--recordings N] [--rounds N] [--requests N] [--binary PATH] [--plain-schema]
//               [--hold CAMERAS]
//
// --binary measures another build (an older one, to compare); --plain-schema takes the database back
// to the schema before the events list's indexes (for such a build, which leaves a newer file alone);
// --hold only starts the server with that many cameras on the filled store and keeps it at rest, its
// pid printed, for a look from outside (gdb, /proc) until the program is stopped.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "core/camera.h"
#include "core/settings.h"
#include "front_util.h"
#include "proc_stats.h"
#include "store/db.h"

namespace wv::front {
namespace {

namespace fs = std::filesystem;
using bench::Cores;

constexpr int kCameras = 32;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kYearMs = 365 * kDayMs;
constexpr double kListP95TargetMs = 10;
constexpr double kFirstAnswerTargetMs = 300;
constexpr double kIdleRssTargetMB = 12;
constexpr int kThreadTarget = 120;

struct Options {
  int64_t events = 1'000'000;
  int64_t recordings = 2'000'000;
  int rounds = 3;
  int requests = 60;
  std::string binary = WV_BINARY;
  bool plainSchema = false;
  int hold = 0;  // cameras of a server kept at rest for a look from outside; 0: none
};

std::string camID(int c) {
  char id[8];
  std::snprintf(id, sizeof id, "cam%02d", c);
  return id;
}

double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// ---- The store ----

// What a camera sees: (kind, label, share) in turn. Doorbells, the street, the garden, indoors.
struct Seen {
  const char* kind;
  const char* label;
  double share;
};
const std::vector<Seen>& mix(int c) {
  static const std::vector<Seen> doorbell = {{"motion", "motion", 0.40}, {"object", "person", 0.45},
                                             {"object", "package", 0.05}, {"doorbell", "doorbell", 0.05},
                                             {"visit", "visitor", 0.05}};
  static const std::vector<Seen> street = {{"motion", "motion", 0.45}, {"object", "vehicle", 0.35},
                                           {"object", "person", 0.18}, {"object", "animal", 0.02}};
  static const std::vector<Seen> garden = {{"motion", "motion", 0.68}, {"object", "animal", 0.15},
                                           {"object", "person", 0.15}, {"sound", "sound", 0.02}};
  static const std::vector<Seen> indoor = {{"motion", "motion", 0.70}, {"object", "person", 0.24},
                                           {"sound", "sound", 0.04}, {"manual", "manual", 0.01},
                                           {"device", "device", 0.01}};
  return c < 2 ? doorbell : c < 8 ? street : c < 16 ? garden : indoor;
}

// Events in start order, as the server writes them; busy and quiet cameras; about 5 % starred, 3 %
// hidden as false alarms, nearly all older ones reviewed and most of the last three days not; names,
// plates and AI descriptions for the search.
Status fillEvents(App& app, int64_t n, int64_t now) {
  return app.db().tx([&](Tx& t) -> Status {
    std::mt19937_64 rnd(27);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> weights;
    for (int c = 0; c < kCameras; ++c) weights.push_back(1 + (c * 7) % 4);
    std::discrete_distribution<int> camera(weights.begin(), weights.end());
    static const char* const kNames[] = {"Ann", "Ben", "Cleo", "Dev"};
    static const char* const kZones[] = {"", "door", "drive", "lawn", "path,door"};
    const int64_t from = now - kYearMs, step = kYearMs / n;
    char text[256];
    for (int64_t i = 0; i < n; ++i) {
      const int cam = camera(rnd);
      const int64_t start = from + i * step + static_cast<int64_t>(u(rnd) * static_cast<double>(step));
      double pick = u(rnd);
      const Seen* seen = nullptr;
      for (const Seen& s : mix(cam)) {
        seen = &s;
        if ((pick -= s.share) < 0) break;
      }
      const bool object = std::string_view(seen->kind) == "object";
      std::string sub;
      if (object && std::string_view(seen->label) == "person" && u(rnd) < 0.2) sub = kNames[i % 4];
      if (object && std::string_view(seen->label) == "vehicle" && u(rnd) < 0.1) {
        std::snprintf(text, sizeof text, "KX%02lld ABC", static_cast<long long>(i % 100));
        sub = text;
      }
      std::string data;
      if (object) {
        std::snprintf(text, sizeof text, R"({"box":[%.3f,%.3f,%.3f,%.3f],"gifAt":%lld)", u(rnd) * 0.5,
                      u(rnd) * 0.5, 0.1 + u(rnd) * 0.3, 0.1 + u(rnd) * 0.4, static_cast<long long>(start + 800));
        data = text;
        if (u(rnd) < 0.3) data += R"(,"ai":{"description":"someone walks up the path and looks around"})";
        data += "}";
      } else if (std::string_view(seen->kind) == "motion") {
        std::snprintf(text, sizeof text,
                      R"({"mbox":[%.3f,%.3f,%.3f,%.3f],"mfeat":{"area":%.4f,"moves":%d},"judge":{"score":%.2f}})",
                      u(rnd) * 0.5, u(rnd) * 0.5, 0.1 + u(rnd) * 0.3, 0.1 + u(rnd) * 0.4, u(rnd) * 0.1,
                      static_cast<int>(u(rnd) * 40), u(rnd));
        data = text;
      } else {
        data = "{}";
      }
      const bool recent = start > now - 3 * kDayMs;
      const int reviewed = u(rnd) < (recent ? 0.3 : 0.97) ? 1 : 0;
      const int starred = u(rnd) < 0.05 ? 1 : 0;
      const double v = u(rnd);
      const char* verdict = v < 0.03 ? "auto-false" : v < 0.04 ? "real" : v < 0.045 ? "false" : "";
      const std::string folder = "events/" + camID(cam) + "/" + std::to_string(i + 1);
      auto st = t.exec(
          "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,"
          "reviewed,starred,verdict) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          camID(cam), seen->kind, seen->label, sub, object ? 0.5 + 0.5 * u(rnd) : 0.0, start,
          start + 5'000 + static_cast<int64_t>(u(rnd) * 115'000), kZones[i % 5], object ? "camera" : "motion",
          folder + ".jpg", object ? folder + ".gif" : "", data, reviewed, starred, verdict);
      if (!st) return st;
    }
    return {};
  });
}

// The main streams' segments of the last four weeks, back to back, within the retention of
// continuous footage (nothing for retention to take at the start).
Status fillRecordings(App& app, int64_t n, int64_t now) {
  return app.db().tx([&](Tx& t) -> Status {
    const int64_t perCamera = std::max<int64_t>(1, n / kCameras);
    const int64_t span = 28 * kDayMs, seg = span / perCamera;
    for (int64_t i = 0; i < n; ++i) {
      const int cam = static_cast<int>(i % kCameras);
      const int64_t start = now - span + (i / kCameras) * seg;
      auto st = t.exec(
          "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,'main',?,?,?,?,0)",
          camID(cam), start, start + seg, "recordings/" + camID(cam) + "/" + std::to_string(i) + ".mp4",
          int64_t{2'000'000});
      if (!st) return st;
    }
    return {};
  });
}

// Back to the schema before the list's indexes: what an older build made and reads.
Status plainSchema(App& app) {
  return app.db().tx([](Tx& t) -> Status {
    for (const char* sql :
         {"DROP TRIGGER IF EXISTS ev_added", "DROP TRIGGER IF EXISTS ev_retexted", "DROP TRIGGER IF EXISTS ev_moved",
          "DROP TRIGGER IF EXISTS ev_dropped", "DROP TABLE IF EXISTS ev_text", "DROP TABLE IF EXISTS ev_late",
          "DROP INDEX IF EXISTS ev_label_start", "DROP INDEX IF EXISTS ev_kind_start",
          "DROP INDEX IF EXISTS ev_starred", "DROP INDEX IF EXISTS ev_unseen", "DROP INDEX IF EXISTS ev_open",
          "DROP INDEX IF EXISTS ev_cam_start", "CREATE INDEX ev_cam_start ON events(camera, start)",
          "PRAGMA user_version=11"})
      if (auto st = t.exec(sql); !st) return st;
    return {};
  });
}

// The cameras: the first `enabled` record their main stream continuously and detect motion on the
// server (as the recording benchmark's cameras do: a camera without a sub stream runs a recorder and
// a motion reader); the rest are switched off.
Status setCameras(const std::string& data, const std::string& media, int enabled) {
  Config cfg;
  cfg.DataDir = data;
  cfg.MediaDir = media;
  auto app = App::New(cfg);
  if (!app) return fail(app.error());
  for (int c = 0; c < kCameras; ++c) {
    Camera cam;
    cam.ID = camID(c);
    cam.Name = "Camera " + std::to_string(c + 1);
    cam.Enabled = c < enabled;
    // A still picture: nothing moves in front of a camera at rest.
    cam.MainURL = "rtsp://fake.invalid/" + cam.ID + "?size=640x360&fps=10&gop=20&bitrate=400&audio=none&pattern=black";
    cam.Record.Mode = "continuous";
    cam.Order = c;
    if (auto st = (*app)->SaveCamera(cam); !st) return st;
  }
  return {};
}

// ---- The server and its start ----

// The recorder ffmpegs below the server (their segments are cut at the clock).
int recorders(pid_t server) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || bench::procStat(pid).ppid != server) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("-segment_atclocktime") != std::string::npos) ++n;
  }
  return n;
}

struct StartFigures {
  double firstAnswerMs = -1;  // -1: none
  double recordersMs = -1;
  double stopMs = -1;
  int threads = 0;
  long rssKiB = 0, pssKiB = 0;
};

class Server {
 public:
  Server(const Options& o, const Cores& cores, const std::string& dir, const std::string& engine, int rtsp, int port)
      : port_(port) {
    ChildSpec spec = bench::serverOnCores(cores, dir + "/data", dir + "/media", engine, rtsp);
    spec.args[2] = o.binary;
    for (auto& [k, v] : spec.env)
      if (k == "WV_PORT") v = std::to_string(port);
    spec.stopSignal = SIGTERM;
    spec.grace = std::chrono::seconds(30);
    t0_ = SteadyClock::now();
    auto child = Child::start(spec);
    if (!child) {
      std::fprintf(stderr, "cannot start wardvale: %s\n", child.error().message().c_str());
      return;
    }
    child_.emplace(std::move(*child));
    waiter_ = std::jthread([this] { (void)child_->wait(Ctx()); });
  }
  ~Server() { stop(); }

  SteadyClock::time_point started() const { return t0_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  int port() const { return port_; }
  // How long the stop took.
  double stop() {
    if (!child_ || !waiter_.joinable()) return -1;
    auto t = SteadyClock::now();
    child_->stop();
    waiter_.join();
    return msSince(t);
  }

 private:
  int port_;
  SteadyClock::time_point t0_;
  std::optional<Child> child_;
  std::jthread waiter_;
};

// The first answer to GET /api/health after the start, polled as fast as a client would retry.
double firstAnswer(int port, SteadyClock::time_point t0, std::chrono::seconds within) {
  for (auto until = SteadyClock::now() + within; SteadyClock::now() < until;) {
    int fd = dialWithin(port, Ms(200));
    if (fd >= 0) {
      std::string buf;
      bool ok = sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      auto a = ok ? readAnswer(fd, buf, Ms(5000)) : std::nullopt;
      ::close(fd);
      if (a && a->status == 200) return msSince(t0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

StartFigures startOnce(const Options& o, const Cores& cores, const std::string& dir, const std::string& engine,
                       int cameras, int rtsp, std::string* cookie,
                       const std::function<void(int port)>& atRest = {}) {
  StartFigures f;
  Server s(o, cores, dir, engine, rtsp, freeLoopbackPort());
  f.firstAnswerMs = firstAnswer(s.port(), s.started(), std::chrono::seconds(120));
  if (f.firstAnswerMs < 0) return f;
  for (auto until = SteadyClock::now() + std::chrono::seconds(120); SteadyClock::now() < until;) {
    if (recorders(s.pid()) >= cameras) {
      f.recordersMs = msSince(s.started());
      break;
    }
    std::this_thread::sleep_for(Ms(2));
  }
  if (cookie && cookie->empty()) *cookie = setupOwner(s.port(), "owner", "owner-password");
  // At rest: nothing asked of it for half a minute after every recorder runs (past retention's first
  // pass), then a sample every 5 s for a minute: the medians.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::vector<double> rss, pss, threads;
  for (int i = 0; i < 12; ++i) {
    if (auto fp = footprint(s.pid())) {
      threads.push_back(fp->threads);
      rss.push_back(static_cast<double>(fp->rssKiB));
    }
    pss.push_back(static_cast<double>(bench::smapsKB(s.pid(), "Pss")));
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  f.threads = static_cast<int>(percentile(threads, 100));
  f.rssKiB = static_cast<long>(percentile(rss, 50));
  f.pssKiB = static_cast<long>(percentile(pss, 50));
  if (atRest) atRest(s.port());
  f.stopMs = s.stop();
  return f;
}

double nginxStart(const std::vector<int>& cores) {
  const std::string dir = tempFolder("wv-scale-nginx");
  const int port = freeLoopbackPort();
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "worker_processes " << cores.size() << ";\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  client_body_temp_path "
         << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
         << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
         << "/scgi;\n  server {\n    listen 127.0.0.1:" << port
         << ";\n    location = /api/health { default_type application/json; return 200 '{\"ok\":true}'; }\n  }\n}\n";
  }
  ChildSpec spec;
  spec.program = "taskset";
  spec.args = {"-c", coreList(cores), findProgram("nginx"), "-p", dir, "-e", dir + "/error.log",
               "-c", dir + "/nginx.conf", "-g", "daemon off;"};
  spec.stopSignal = SIGQUIT;
  const auto t0 = SteadyClock::now();
  auto child = Child::start(spec);
  double ms = -1;
  if (child) {
    std::jthread waiter([&] { (void)child->wait(Ctx()); });
    ms = firstAnswer(port, t0, std::chrono::seconds(20));
    child->stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ms;
}

// ---- The list forms ----

struct Form {
  std::string name;
  std::string query;  // after "/api/events?limit=100&"
};

std::vector<Form> forms(int64_t now) {
  std::string cams12;
  for (int c = 0; c < 24; c += 2) cams12 += (cams12.empty() ? "" : "%2C") + camID(c);
  return {
      {"newest", ""},
      {"hidden", "hidden=1"},
      {"camera", "cameras=" + camID(9)},
      {"quiet_camera", "cameras=" + camID(20)},
      {"cameras3", "cameras=" + camID(1) + "%2C" + camID(10) + "%2C" + camID(27)},
      {"cameras12", "cameras=" + cams12},
      {"label_person", "labels=person"},
      {"labels_vehicle_animal", "labels=vehicle%2Canimal"},
      {"label_package", "labels=package"},
      {"kind_object", "kinds=object"},
      {"kind_doorbell", "kinds=doorbell"},
      {"camera_label", "cameras=" + camID(4) + "&labels=vehicle"},
      {"camera_package", "cameras=" + camID(1) + "&labels=package"},
      {"unseen", "unseen=1"},
      {"starred", "starred=1"},
      {"camera_starred", "cameras=" + camID(9) + "&starred=1"},
      {"label_unseen", "labels=person&unseen=1"},
      {"jump", "before=" + std::to_string(now - 200 * kDayMs)},
      {"camera_jump", "cameras=" + camID(9) + "&before=" + std::to_string(now - 200 * kDayMs)},
      {"week", "after=" + std::to_string(now - 7 * kDayMs) + "&before=" + std::to_string(now)},
      {"q_name", "q=cleo"},
      {"q_ai_text", "q=looks%20around"},
      {"q_rare", "q=KX42"},
      {"q_camera", "cameras=" + camID(9) + "&q=person"},
      {"q_short", "q=an"},
  };
}

std::vector<std::pair<int64_t, int64_t>> idsAndStarts(const std::string& body) {
  // The list's "id" and "start" of each event, in order, read off the JSON answer.
  std::vector<std::pair<int64_t, int64_t>> out;
  std::size_t at = 0;
  while ((at = body.find("{\"id\":", at)) != std::string::npos) {
    int64_t id = std::atoll(body.c_str() + at + 6);
    std::size_t s = body.find("\"start\":", at);
    if (s == std::string::npos) break;
    out.emplace_back(id, std::atoll(body.c_str() + s + 8));
    at = s;
  }
  return out;
}

struct Timing {
  double p50 = 0, p95 = 0;
  std::size_t rows = 0;
  bool ok = true;
};

Timing timeGet(int port, const std::string& cookie, const std::string& path, int n) {
  Timing t;
  std::vector<double> ms;
  int fd = dialLoopback(port, true);
  if (fd < 0) return Timing{.ok = false};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: wv_session=" + cookie + "\r\n\r\n";
  std::string buf;
  for (int i = 0; i < n + 3; ++i) {
    auto t0 = SteadyClock::now();
    if (!sendAll(fd, req)) return Timing{.ok = false};
    auto a = readAnswer(fd, buf, Ms(30000));
    if (!a || a->status != 200) {
      ::close(fd);
      return Timing{.ok = false};
    }
    if (i >= 3) ms.push_back(msSince(t0));  // the first few warm the connection's caches
    t.rows = idsAndStarts(a->body).size();
  }
  ::close(fd);
  t.p50 = percentile(ms, 50);
  t.p95 = percentile(ms, 95);
  return t;
}

// The page after the 600 events held, as the events page asks for it.
std::string keysetPath(int port, const std::string& cookie, const std::string& query) {
  const std::string base = "/api/events?" + query + (query.empty() ? "" : "&");
  std::vector<std::pair<int64_t, int64_t>> held;
  for (int offset : {0, 500}) {
    auto a = request(port, "GET", base + "limit=" + std::to_string(offset == 0 ? 500 : 100) +
                                      "&offset=" + std::to_string(offset), {}, cookie, Ms(60000));
    if (!a || a->status != 200) return "";
    auto page = idsAndStarts(a->body);
    held.insert(held.end(), page.begin(), page.end());
  }
  if (held.size() < 600) return "";
  const int64_t last = held[599].second;
  int same = 0;
  for (std::size_t i = 0; i < 600; ++i) same += held[i].second == last;
  std::string q = query;
  // A jump's own bound gives way to the later one.
  if (auto b = q.find("before="); b != std::string::npos) {
    auto e = q.find('&', b);
    q.erase(b > 0 ? b - 1 : b, e == std::string::npos ? std::string::npos : e - b + 1);
  }
  return "/api/events?" + q + (q.empty() ? "" : "&") + "limit=100&offset=" + std::to_string(same) +
         "&before=" + std::to_string(last + 1);
}

int run(const Options& o) {
  const auto cores = bench::benchCores();
  if (!cores) {
    std::printf("skipped: WV_BENCH_CPUS is not a list of cores this process may use\n");
    return 0;
  }
  std::vector<int> measured;
  for (std::size_t at = 0; at < cores->measured.size();) {
    measured.push_back(std::atoi(cores->measured.c_str() + at));
    at = cores->measured.find(',', at);
    at = at == std::string::npos ? cores->measured.size() : at + 1;
  }
  const fs::path here = bench::here();
  if (!fs::exists(here / "fake-go2rtc") || findProgram("nginx").empty()) {
    std::printf("skipped: needs fake-go2rtc beside this program and nginx (scripts/setup --bench)\n");
    return 0;
  }
  // This program and the engine stay off the measured cores.
  std::vector<int> others;
  for (int c : allowedCores())
    if (std::find(measured.begin(), measured.end(), c) == measured.end()) others.push_back(c);
  if (!others.empty()) pinTo(others);

  const std::string dir = tempFolder("wv-scale");
  const std::string data = dir + "/data", media = dir + "/media";
  const int rtsp = freeLoopbackPort();
  const std::string engine = dir + "/engine.sh";
  {
    std::ofstream out(engine);
    out << "#!/bin/sh\nexec taskset -c " << cores->engine << " " << (here / "fake-go2rtc").string() << " \"$@\"\n";
  }
  fs::permissions(engine, fs::perms::owner_all);

  // ---- The store ----
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    setLogSink([](std::string_view) {});
    Config cfg;
    cfg.DataDir = data;
    cfg.MediaDir = media;
    auto app = App::New(cfg);
    if (!app) {
      std::fprintf(stderr, "open: %s\n", app.error().message().c_str());
      return 1;
    }
    Settings s = *(*app)->Settings();
    s.Storage.EventDays = 400;  // a year of events stays
    s.Performance.HWAccel = "none";
    if (auto st = (*app)->SaveSettings(s); !st) return 1;
    auto t0 = SteadyClock::now();
    if (auto st = fillEvents(**app, o.events, now); !st) {
      std::fprintf(stderr, "events: %s\n", st.error().message().c_str());
      return 1;
    }
    const double evSec = msSince(t0) / 1000;
    t0 = SteadyClock::now();
    if (auto st = fillRecordings(**app, o.recordings, now); !st) {
      std::fprintf(stderr, "recordings: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("filled %lld events in %.1f s and %lld recording rows in %.1f s\n",
                static_cast<long long>(o.events), evSec, static_cast<long long>(o.recordings),
                msSince(t0) / 1000);
    if (o.plainSchema) {
      if (auto st = plainSchema(**app); !st) {
        std::fprintf(stderr, "plain schema: %s\n", st.error().message().c_str());
        return 1;
      }
      std::printf("schema taken back to version 11 for the build measured\n");
    }
    setLogSink({});
  }
  std::printf("server on cores %s, engine on %s; load average %s\n", cores->measured.c_str(),
              cores->engine.c_str(), [] {
                std::ifstream in("/proc/loadavg");
                std::string l;
                std::getline(in, l);
                return l;
              }().c_str());

  if (o.hold > 0) {
    if (auto st = setCameras(data, media, o.hold); !st) return 1;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    {
      Server s(o, *cores, dir, engine, rtsp, freeLoopbackPort());
      std::printf("holding the server (pid %d, port %d) with %d cameras until this program is stopped\n",
                  s.pid(), s.port(), o.hold);
      std::fflush(stdout);
      int sig = 0;
      ::sigwait(&stop, &sig);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  bool met = true;
  auto verdict = [&](bool ok) {
    met = met && ok;
    return ok ? "ok" : "MISSED";
  };

  // ---- nginx ----
  std::vector<double> nginx;
  for (int i = 0; i < o.rounds; ++i) nginx.push_back(nginxStart(measured));
  std::printf("nginx: first answer p50 %.1f ms (of %d starts)\n", percentile(nginx, 50), o.rounds);

  // ---- Start-up at 8 and 32 cameras ----
  std::string cookie;
  std::map<int, StartFigures> at;
  for (int cameras : {8, 32}) {
    if (auto st = setCameras(data, media, cameras); !st) {
      std::fprintf(stderr, "cameras: %s\n", st.error().message().c_str());
      return 1;
    }
    std::vector<StartFigures> runs;
    for (int i = 0; i < o.rounds; ++i) runs.push_back(startOnce(o, *cores, dir, engine, cameras, rtsp, &cookie));
    auto med = [&](auto get) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(static_cast<double>(get(r)));
      return percentile(v, 50);
    };
    StartFigures m;
    m.firstAnswerMs = med([](const StartFigures& r) { return r.firstAnswerMs; });
    m.recordersMs = med([](const StartFigures& r) { return r.recordersMs; });
    m.stopMs = med([](const StartFigures& r) { return r.stopMs; });
    m.threads = static_cast<int>(med([](const StartFigures& r) { return r.threads; }));
    m.rssKiB = static_cast<long>(med([](const StartFigures& r) { return r.rssKiB; }));
    m.pssKiB = static_cast<long>(med([](const StartFigures& r) { return r.pssKiB; }));
    at[cameras] = m;
    std::printf("%2d cameras: first answer %.0f ms [%s], every recorder %.0f ms, stop %.0f ms (medians of %d)\n",
                cameras, m.firstAnswerMs, verdict(m.firstAnswerMs >= 0 && m.firstAnswerMs < kFirstAnswerTargetMs),
                m.recordersMs, m.stopMs, o.rounds);
    std::printf("%2d cameras at rest: %d threads [%s], RSS %.1f MB%s, PSS %.1f MB\n", cameras, m.threads,
                cameras == 32 ? verdict(m.threads > 0 && m.threads < kThreadTarget) : "-",
                static_cast<double>(m.rssKiB) / 1024,
                cameras == 8 ? (std::string(" [") +
                                verdict(m.rssKiB > 0 && static_cast<double>(m.rssKiB) / 1024 < kIdleRssTargetMB) + "]")
                                   .c_str()
                             : "",
                static_cast<double>(m.pssKiB) / 1024);
  }
  if (at[8].rssKiB > 0 && at[32].rssKiB > 0)
    std::printf("per camera: %.0f KB resident, %.1f threads\n",
                static_cast<double>(at[32].rssKiB - at[8].rssKiB) / 24, (at[32].threads - at[8].threads) / 24.0);

  // ---- The events list, 32 cameras recording ----
  if (cookie.empty()) {
    std::fprintf(stderr, "no session: the first setup failed\n");
    return 1;
  }
  std::printf("\nthe events list over HTTP (%d requests each; p50 / p95 ms, rows):\n", o.requests);
  (void)startOnce(o, *cores, dir, engine, kCameras, rtsp, nullptr, [&](int port) {
    for (const Form& f : forms(now)) {
      const std::string base = "/api/events?" + f.query + (f.query.empty() ? "" : "&");
      Timing first = timeGet(port, cookie, base + "limit=100&offset=0", o.requests);
      Timing deep = timeGet(port, cookie, base + "limit=100&offset=600", o.requests);
      const std::string next = keysetPath(port, cookie, f.query);
      Timing keyset = next.empty() ? Timing{.ok = false} : timeGet(port, cookie, next, o.requests);
      auto show = [](const Timing& t) {
        if (!t.ok) return std::string("        -");
        char b[64];
        std::snprintf(b, sizeof b, "%6.2f / %6.2f %3zu", t.p50, t.p95, t.rows);
        return std::string(b);
      };
      const double worst = std::max({first.p95, deep.p95, keyset.ok ? keyset.p95 : 0.0});
      std::printf("  %-22s first %s   offset 600 %s   after 600 held %s  [%s]\n", f.name.c_str(), show(first).c_str(),
                  show(deep).c_str(), show(keyset).c_str(),
                  verdict(first.ok && deep.ok && worst < kListP95TargetMs));
    }
  });

  std::printf("\n%s\n", met ? "every target met" : "some targets MISSED");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return met ? 0 : 1;
}

}  // namespace
}  // namespace wv::front

int main(int argc, char** argv) {
  wv::front::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--events") o.events = std::atoll(value().c_str());
    else if (a == "--recordings") o.recordings = std::atoll(value().c_str());
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(value().c_str()));
    else if (a == "--requests") o.requests = std::max(5, std::atoi(value().c_str()));
    else if (a == "--binary") o.binary = value();
    else if (a == "--plain-schema") o.plainSchema = true;
    else if (a == "--hold") o.hold = std::atoi(value().c_str());
    else {
      std::fprintf(stderr, "usage: %s [--events N] [--recordings N] [--rounds N] [--requests N] [--binary PATH] "
                           "[--plain-schema] [--hold CAMERAS]\n", argv[0]);
      return 2;
    }
  }
  return wv::front::run(o);
}
