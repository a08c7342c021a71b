// The clip road of an event: three frames of a 10-second 1920x1080 clip decoded by one ffmpeg run,
// each looked at by the recogniser (the stand-in, in this process, answering at once), the detections
// followed across the frames. Targets, on one core (run with taskset -c 7): the whole look
// (eventObjects) under 1.5 s wall; our own part of it (scaling the frames into the detector's square,
// decoding its answers, the suppressions, following the objects and the junk rules) under 30 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "motion/features.h"
#include "recognition/localdet.h"
#include "recognition/localevents.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Everything the looks share, made once: the clip, the stand-in recogniser and the client.
struct ClipRoadRig {
  std::string dir = makeTempDir("wv-clipbench");
  std::string clip = dir + "/street.mkv";
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  TaskGroup tasks;
  LocalDetector det{{reg, systemTime(), tasks}, "companion.invalid"};
  std::unique_ptr<DB> db;
  std::unique_ptr<LocalEvents> objects;
  Camera cam;
  bool ok = false;

  ClipRoadRig() {
    // A person (a red marker) crossing a busy picture: the test source's moving pattern under it.
    ChildSpec make{.program = "ffmpeg",
                   .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                            "testsrc2=s=1920x1080:r=25:d=10[bg];color=c=0xFF0000:s=120x360:r=25:d=10[sq];"
                            "[bg][sq]overlay=x='100+t*150':y=500[out0]",
                            "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-f",
                            "matroska", "-y", clip}};
    auto made = runChild(Ctx(), make);
    if (!made || !made->ok()) return;
    Settings s = *reg.Settings();
    s.Local.URL = server.url() + "/";
    reg.set(std::move(s));
    if (!det.Refresh(Ctx())) return;
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);
    objects = std::make_unique<LocalEvents>(LocalEvents::Services{
        .time = systemTime(),
        .db = *db,
        .local = [this] { return &det; },
        .ffmpeg = [](std::vector<std::string> args) { return ChildSpec{.program = "ffmpeg", .args = std::move(args)}; },
        .setEventData = {},
        .nameEvent = {},
        .addZones = {},
    });
    cam.ID = "street";
    cam.Features.Width = 1920, cam.Features.Height = 1080;
    ok = true;
  }
  ~ClipRoadRig() {
    tasks.stop();
    if (db) db->close();
    std::filesystem::remove_all(dir);
  }
};

ClipRoadRig& rig() {
  static ClipRoadRig r;
  return r;
}

void BM_ClipRoad(benchmark::State& state) {
  ClipRoadRig& r = rig();
  if (!r.ok) return state.SkipWithError("no clip or no recogniser");
  std::size_t found = 0;
  for (auto _ : state) {
    auto got = r.objects->eventObjects(Ctx(), r.cam, r.clip, {0.2, 0.5, 0.8}, 0, 10);
    if (!got) return state.SkipWithError(got.error().message().c_str());
    found = got->seen.Objects.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["objects"] = static_cast<double>(found);
}

// Our own part, on the frames one look decoded: each frame through the detector pipeline with an
// answer that is ready at once (three persons and a few cars in it), then following and the junk rules.
void BM_OwnWork(benchmark::State& state) {
  ClipRoadRig& r = rig();
  if (!r.ok) return state.SkipWithError("no clip or no recogniser");
  auto look = r.objects->eventObjects(Ctx(), r.cam, r.clip, {0.2, 0.5, 0.8}, 0, 10);
  if (!look) return state.SkipWithError(look.error().message().c_str());
  // The stand-in's answer for the first frame (the marker), with a few more detections, made once.
  std::vector<float> tensor(kDetTensor);
  const bgrImg& first = look->pictures.front();
  letterbox(first, {0, 0, first.width, first.height}, kDetSide, tensor);
  std::vector<float> ready = fake::markerRows(tensor, kDetSide);
  for (std::size_t row = 0; row + kDetRow <= ready.size(); row += 37 * kDetRow) {
    ready[row + 4] = 0.8F;
    ready[row + 5 + (row % 3 == 0 ? 0 : 2)] = 0.7F;
  }
  inferFn infer = [&](const Ctx&, const std::vector<float>&) -> Result<std::vector<float>> { return ready; };
  MotionFeat feat;
  feat.Travel = 0.02, feat.Area = 0.04, feat.Frames = 30;
  const std::vector<normBox> parked{{0.1, 0.6, 0.2, 0.15}};
  const std::vector<Zone> privacy{
      Zone{.Name = "p", .Kind = "privacy", .Points = {{0.8, 0}, {1, 0}, {1, 0.2}, {0.8, 0.2}}}};
  double own = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::vector<objDet>> dets;
    for (bgrImg& p : look->pictures) {
      auto got = detectTimed(Ctx(), infer, &p, privacy, 0);
      if (!got) return state.SkipWithError(got.error().message().c_str());
      dets.push_back(std::move(got->objects));
    }
    eventSeen seen{.By = "local", .Frames = static_cast<int>(dets.size()), .Ms = 0, .Objects = groupFrames(dets)};
    benchmark::DoNotOptimize(localJunk(&seen, &feat, normBox{0.3, 0.4, 0.2, 0.3}, parked, false));
    own += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  state.counters["own_ms"] = own / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ClipRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnWork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv
