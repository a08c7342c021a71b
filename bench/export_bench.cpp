// What taking footage out costs, on 2 cores (the program pins itself and its children to two CPUs):
//
// - ExportHour: ExportClip of one hour of 10-second segments (360 listed recordings of a 640x360 H.264 +
//   AAC camera) against BareConcat, a plain `ffmpeg -f concat -c copy` of the same list. Target: the
//   export within 1.2 times the bare copy.
// - CompatFirstFragment: the time from asking GET /api/recordings/{id}?compat=1 of a 1080p H.265 segment
//   on the real server until its first whole fragment has arrived, encoded in software. Target: under
//   4 s. CompatFirstFragmentWithoutGop runs the same encoder without "-g 40", as a reference.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "bench_util.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "media/media.h"
#include "mp4_fragment.h"
#include "settings_edit.h"
#include "sse_client.h"
#include "store/db.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The footage starts two hours ago: recent enough that retention keeps it while the server runs.
const int64_t kT0 = (wv::nowMs() - 2 * 3'600'000) / 1000 * 1000;
constexpr int kSegments = 360;              // an hour of 10-second segments

void pinToTwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

// Runs ffmpeg; empty when it succeeded, else the tail of its error output.
std::string ffmpegError(const std::vector<std::string>& args) {
  wv::ChildSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = wv::runChild(wv::Ctx(), spec);
  if (!r) return r.error().message();
  if (!r->ok()) return "ffmpeg failed: " + r->errTail;
  return {};
}
bool ffmpeg(const std::vector<std::string>& args) { return ffmpegError(args).empty(); }

// A 10-second segment as a camera records it: H.264 with a key frame every 2 seconds, and AAC.
std::string segmentFile(const std::string& dir) {
  const std::string path = dir + "/segment.mp4";
  if (!fs::exists(path) &&
      !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
               "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-b:v", "600k", "-c:a", "aac",
               "-movflags", "+faststart", "-y", path}))
    return {};
  return path;
}

// A 10-second 1080p H.265 segment.
std::string hevcFile(const std::string& dir) {
  const std::string path = dir + "/hevc.mp4";
  if (!fs::exists(path) &&
      !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
               "-t", "10", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:keyint=50",
               "-tag:v", "hvc1", "-c:a", "aac", "-movflags", "+faststart", "-y", path}))
    return {};
  return path;
}

// The hour as recordings of the camera "yard": hard links to one segment, one row each.
bool listHour(wv::App& app, const std::string& segment, std::vector<std::string>& paths) {
  wv::Camera cam;
  cam.ID = cam.Name = "yard";
  cam.MainURL = "rtsp://127.0.0.1:1/main";
  if (!app.SaveCamera(cam)) return false;
  const std::string dir = app.mediaPath({"recordings"}) + "/yard";
  fs::create_directories(dir);
  for (int i = 0; i < kSegments; ++i) {
    const std::string p = dir + "/main-" + std::to_string(i) + ".mp4";
    std::error_code ec;
    fs::create_hard_link(segment, p, ec);
    if (ec) return false;
    const int64_t start = kT0 + int64_t{i} * 10'000;
    if (!app.db().exec("INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard','main',?,?,?,?,0)",
                       start, start + 10'000, p, static_cast<int64_t>(fs::file_size(segment))))
      return false;
    paths.push_back(p);
  }
  return true;
}

struct ExportWorld {
  wv::BenchServer server{[](wv::Config& c) { c.FFmpeg = "/usr/bin/ffmpeg"; }};
  std::string segment;
  std::vector<std::string> paths;
  bool ok = false;
  ExportWorld() {
    segment = segmentFile(server.dir);
    ok = !segment.empty() && listHour(*server.app, segment, paths);
  }
};

ExportWorld& exportWorld() {
  pinToTwoCores();
  static ExportWorld w;  // its server stops and its folder goes when the program ends
  return w;
}

void ExportHour(benchmark::State& state) {
  ExportWorld& w = exportWorld();
  if (!w.ok) return state.SkipWithError("no footage");
  for (auto _ : state) {
    auto name = wv::ExportClip(*w.server.app, wv::Ctx(), "yard", "main", kT0, kT0 + int64_t{kSegments} * 10'000);
    if (!name) return state.SkipWithError(name.error().message().c_str());
    state.PauseTiming();
    state.counters["MB"] = static_cast<double>(fs::file_size(w.server.app->mediaPath({"exports"}) + "/" + *name)) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(ExportHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BareConcat(benchmark::State& state) {
  ExportWorld& w = exportWorld();
  if (!w.ok) return state.SkipWithError("no footage");
  const std::string list = w.server.dir + "/bare.txt", out = w.server.dir + "/bare.mp4";
  {
    std::string text;
    for (const auto& p : w.paths) text += "file '" + p + "'\n";
    FILE* f = std::fopen(list.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    if (std::string err = ffmpegError({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", "-y", out}); !err.empty())
      return state.SkipWithError(err.c_str());
  }
}
BENCHMARK(BareConcat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The compatible stream's first fragment ----

struct CompatWorld {
  wv::BenchServer server{[](wv::Config& c) { c.FFmpeg = "/usr/bin/ffmpeg"; }};
  std::string file, token;
  int64_t id = 0;
  CompatWorld() {
    file = hevcFile(server.dir);
    if (file.empty()) return;
    wv::App& app = *server.app;
    wv::User admin{.Username = "owner", .Role = "admin"};
    if (!wv::SaveUser(app.host(), admin, "long-enough-password")) return;
    token = wv::NewSessionPerm(app.host(), admin, "web", "bench", 0, "").value_or("");
    wv::Camera cam;
    cam.ID = cam.Name = "yard";
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    (void)app.SaveCamera(cam);
    (void)wv::editSettings(app, R"({"performance":{"hwaccel":"none"}})");
    auto r = app.db().execResult(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard','main',?,?,?,1,0)", kT0,
        kT0 + 10'000, file);
    if (r) id = r->lastInsertId;
  }
};

CompatWorld& compatWorld() {
  pinToTwoCores();
  static CompatWorld w;
  return w;
}

void CompatFirstFragment(benchmark::State& state) {
  CompatWorld& w = compatWorld();
  if (w.id == 0 || w.token.empty()) return state.SkipWithError("no footage");
  for (auto _ : state) {
    wv::StreamClient c(w.server.port, "/api/recordings/" + std::to_string(w.id) + "?compat=1", w.token);
    const bool ok = c.bodyUntil([](const std::string& b) { return wv::firstFragment(b) > 0; }, 60s);
    state.PauseTiming();
    c.close();  // the server stops the encoder and frees its slot
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("no fragment");
  }
}
BENCHMARK(CompatFirstFragment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same software encode run directly, without "-g 40": x264 ends its first fragment at its own
// key-frame interval (250 frames).
void CompatFirstFragmentWithoutGop(benchmark::State& state) {
  CompatWorld& w = compatWorld();
  if (w.file.empty()) return state.SkipWithError("no footage");
  for (auto _ : state) {
    std::string body;
    wv::Ctx job = wv::withCancel(wv::Ctx());
    wv::ChildSpec spec;
    spec.program = "/usr/bin/ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", w.file, "-vf", "scale=-2:'min(1080,ih)'",
                 "-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-c:a", "aac", "-b:a", "64k", "-movflags",
                 "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"};
    spec.grace = wv::Duration::zero();
    spec.onOutput = [&](std::string_view b) {
      body.append(b);
      if (wv::firstFragment(body) > 0) job.cancel();
    };
    auto child = wv::Child::start(spec);
    if (!child) return state.SkipWithError("ffmpeg did not start");
    (void)child->wait(job);
    if (wv::firstFragment(body) == 0) return state.SkipWithError("no fragment");
  }
}
BENCHMARK(CompatFirstFragmentWithoutGop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
