// The event video of a 35-second 1080p event, rendered in software, against the bare ffmpeg command:
//
//   BM_EventVideo: renderEventVideoTo on four 10-second 1080p H.264 segments (25 frames a second, a
//     moving test picture), window 35 s from 2.5 s into the first: the segment query, the list, the
//     encoder slot and ffmpeg under "nice".
//   BM_BareFFmpeg: the same ffmpeg arguments on the same list, run directly (under "nice -n 15" as the
//     render runs).
//
// Target: BM_EventVideo within 1.2 times BM_BareFFmpeg. Run it on two cores as a small server has
// them: taskset -c 0,1 build/bench_eventvideo_bench. Each iteration is one video (a few seconds); the
// times are wall-clock.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "base/process.h"
#include "core/camera.h"
#include "events/events.h"
#include "media/eventvideo.h"
#include "media/media.h"
#include "media/recview.h"
#include "store/db.h"

namespace {

using namespace wv;

constexpr int64_t kT = 1'700'000'000'000;

std::vector<std::string> head() { return {"-hide_banner", "-loglevel", "error", "-nostdin"}; }

struct Footage {
  std::string dir;
  std::unique_ptr<App> app;
  std::vector<std::string> segments;
  Event ev;

  Footage() {
    setLogSink([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-evbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    cfg.FFmpeg = "/usr/bin/ffmpeg";
    app = std::move(*App::New(cfg));
    Camera cam;
    cam.ID = cam.Name = "yard";
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    cam.Record.PreSec = 5;
    cam.Record.PostSec = 10;
    (void)app->SaveCamera(cam);
    for (int i = 0; i < 4; ++i) {
      const std::string path = dir + "/seg" + std::to_string(i) + ".mp4";
      ChildSpec spec;
      spec.program = "ffmpeg";
      spec.args = head();
      spec.args.insert(spec.args.end(),
                       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10", "-c:v", "libx264",
                        "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-y", path});
      (void)runChild(Ctx(), spec);
      (void)app->db().exec("INSERT INTO recordings(camera,stream,start,end,path,size) VALUES('yard','main',?,?,?,1)",
                           kT + i * 10'000, kT + (i + 1) * 10'000, path);
      segments.push_back(path);
    }
    // 7.5 s to 27.5 s: with the camera's margins, 2.5 s to 37.5 s of the footage.
    ev.Camera = "yard";
    ev.Kind = ev.Label = "motion";
    ev.Start = kT + 7'500;
    ev.End = kT + 27'500;
    ev.ID = app->events->insert(ev).value_or(1);
  }
  ~Footage() {
    app.reset();
    std::filesystem::remove_all(dir);
    setLogSink({});
  }
};

Footage& footage() {
  static Footage f;
  return f;
}

void BM_EventVideo(benchmark::State& state) {
  Footage& f = footage();
  const std::string out = f.dir + "/video.mp4";
  for (auto _ : state) {
    std::filesystem::remove(out);
    auto st = renderEventVideoTo(*f.app, Ctx(), f.ev, "fast", out, false);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_EventVideo)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_BareFFmpeg(benchmark::State& state) {
  Footage& f = footage();
  const std::string list = f.dir + "/bare.txt", out = f.dir + "/bare.mp4";
  std::ofstream(list) << *concatList(f.segments);
  // The very list the render runs: the software encoder at the camera's measured rate.
  const double rate = cameraFrameRate(*f.app, Ctx(), "yard", f.segments.front());
  // At the render's lowered priority too, so a loaded machine slows both alike.
  ChildSpec spec;
  spec.program = "nice";
  spec.args = {"-n", "15", "/usr/bin/ffmpeg"};
  const auto args = smoothCopyArgs("none", false, 2560, 1080,
                             {"-f", "concat", "-safe", "0", "-ss", "2.50", "-i", list, "-t", "35.00"}, rate, out);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  for (auto _ : state) {
    auto r = runChild(Ctx(), spec);
    if (!r || !r->ok()) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
