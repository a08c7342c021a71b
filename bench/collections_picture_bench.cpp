// One collection picture cut from a recording: bestPicture for an event whose box sits in a 1920x1080
// recorded segment (H.264, a key frame every 2 seconds, the moment 3.5 seconds in), with a privacy area
// and the full frame asked for: the recordings look-up, the encoder slot, one ffmpeg run (under nice,
// as the server runs it) writing the cut and the full frame, and reading both back. Reported, no
// target: the wall time per picture and the sizes of what came out.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/root.h"
#include "base/sync.h"
#include "collections/picture.h"
#include "core/camera.h"
#include "core/settings.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

struct CutRig {
  std::string dir = makeTempDir("wv-cpicbench");
  std::string segment = dir + "/seg.mp4";
  std::unique_ptr<DB> db;
  Semaphore slots{2};
  std::shared_ptr<const Settings> settings = std::make_shared<const Settings>();
  std::shared_ptr<const Camera> cam;
  PictureServices svc;
  Event ev;
  bool ok = false;

  CutRig() {
    // A person-sized red marker walking across the test source's moving pattern.
    ChildSpec make{.program = "ffmpeg",
                   .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                            "testsrc2=s=1920x1080:r=25:d=6[bg];color=c=0xFF0000:s=120x360:r=25:d=6[sq];"
                            "[bg][sq]overlay=x='100+t*150':y=500[out0]",
                            "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-y",
                            segment}};
    auto made = runChild(Ctx(), make);
    if (!made || !made->ok()) return;
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);

    const int64_t start = systemTime().wallMs() - 3'600'000;
    if (!db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('street','main',?,?,?)", start,
                  start + 6000, segment))
      return;
    Camera c;
    c.ID = "street";
    c.Enabled = true;
    c.Record.Mode = "continuous";
    Zone privacy;
    privacy.Kind = "privacy";
    privacy.Points = {{0, 0}, {0.2, 0}, {0.2, 0.15}, {0, 0.15}};
    c.Zones = {privacy};
    cam = std::make_shared<const Camera>(std::move(c));

    const bool nice = onSearchPath("nice");
    svc.db = db.get();
    svc.time = &systemTime();
    svc.media = [this] { return Root(dir + "/media"); };
    svc.settings = [this] { return settings; };
    svc.camera = [this](const std::string&) { return cam; };
    svc.slot = [this](const Ctx& ctx) { return slots.take(ctx); };
    svc.ffmpeg = [nice](std::vector<std::string> args) {
      ChildSpec spec{.program = "/usr/bin/ffmpeg", .args = std::move(args)};
      if (nice) {
        spec.args.insert(spec.args.begin(), {"-n", "10", "/usr/bin/ffmpeg"});
        spec.program = "nice";
      }
      return spec;
    };

    // The marker is at x 100 + 3.5 × 150 = 625 at the moment: its box, a second into the event.
    ev.ID = 1;
    ev.Camera = "street";
    ev.Start = start + 2500;
    ev.Data["box"] = json::Raw{"[0.3255,0.463,0.0625,0.3333]"};
    ok = true;
  }
  ~CutRig() {
    if (db) db->close();
    std::filesystem::remove_all(dir);
  }
};

void BM_CutFromRecording1080p(benchmark::State& state) {
  static CutRig rig;
  if (!rig.ok) {
    state.SkipWithError("could not make the recording");
    return;
  }
  keptPicture last;
  for (auto _ : state) {
    auto pic = bestPicture(rig.svc, Ctx(), rig.ev, true, false);
    if (!pic || pic->source != "recording") {
      state.SkipWithError(pic ? "the picture did not come from the recording" : pic.error().message().c_str());
      return;
    }
    last = std::move(*pic);
    benchmark::DoNotOptimize(last);
  }
  state.counters["cut_w"] = last.w;
  state.counters["cut_h"] = last.h;
  state.counters["cut_kb"] = static_cast<double>(last.cut.size()) / 1024;
  state.counters["full_kb"] = static_cast<double>(last.full.size()) / 1024;
}
BENCHMARK(BM_CutFromRecording1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace wv
