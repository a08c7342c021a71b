// What the server is and how it runs, for the system and health pages: GET /api/system gathers it into
// one answer, GET /api/activity gives the newest lines of the activity log. Also the small operations
// behind them (the ffmpeg version line, a short command runner, the process figures, the GPU
// description) and the folder that holds the installable app files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

class App;
class Router;
struct Route;

// Runs program with args and gives its standard output (its first MiB). The child is killed when
// 5 seconds have passed or ctx ends. Fails with the run's error: "start <program>: ...", "exit status 1",
// "signal: killed".
Result<std::string> runQuick(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args);

// The first line of "<configured ffmpeg> -hide_banner -version", remembered once it was read; empty
// while ffmpeg has never answered (a failure is tried again on the next call). A call while the one run
// is under way waits for it until ctx ends (then empty).
std::string ffmpegVersion(App& app, const Ctx& ctx);

// What the server itself consumes.
struct ProcessFigures {
  int Threads = 1;    // threads of the server process, at least 1
  double HeapMB = 0;  // bytes the allocator holds for live objects, in millions
  int Cpus = 1;       // processor cores the server may run on
  // The server with every process it started (the stream engine, ffmpeg, ...), where the system lists
  // processes (/proc); none elsewhere. CPU in per cent of one core over the measuring window; memory
  // resident in RAM, in millions of bytes. The heap alone is a small part of what the server uses.
  std::optional<double> TotalCpu;
  std::optional<double> TotalMemMB;

  static constexpr auto jsonFields() {
    using R = ProcessFigures;
    return json::fields(json::field("threads", &R::Threads), json::field("heapMB", &R::HeapMB),
                        json::field("cpus", &R::Cpus), json::field("totalCpu", &R::TotalCpu, json::omitEmpty),
                        json::field("totalMemMB", &R::TotalMemMB, json::omitEmpty));
  }
};

// One sample of the figures, at once (without the totals, which need a window).
ProcessFigures processStatsOnce();
// The figures after a measuring window of 600 ms (shorter when ctx ends first), with the totals of the
// server's process tree over that window.
ProcessFigures processStats(const Ctx& ctx, TimeSource& time = systemTime());

// The GPU description for a hardware kind ("nvidia", "vaapi", "videotoolbox", "none"): for "vaapi" and
// "nvidia", a one-frame test encode through ffmpeg (at most 15 seconds) says whether the encoder works;
// libvaDriver is the value of LIBVA_DRIVER_NAME. Runs the test every time it is called.
std::string gpuProbe(const Ctx& ctx, std::string_view kind, const std::string& ffmpeg, std::string_view libvaDriver);
// gpuProbe for the machine's hardware, worked out on the first call and remembered for the life of the
// process; concurrent first calls wait for the one test until ctx ends (then empty).
std::string gpuStatus(App& app, const Ctx& ctx);

// Where the installable app files may be, in the order they are tried.
struct DownloadsPlaces {
  std::string env;      // WV_DOWNLOADS; empty when unset
  std::string dataDir;  // its "downloads" folder
  std::string appDir = "/app/downloads";
  std::string executable;  // its folder's "downloads" folder; empty when the path is unknown
};
// The first of the places that is an existing folder; empty when none is.
std::string downloadsDir(const DownloadsPlaces& places);
// The folder for this server (WV_DOWNLOADS, its data folder, /app/downloads, beside the executable).
std::string downloadsDir(App& app);

// GET /api/system: the server, its engine, hardware, storage, cameras, links and consumption, with the
// keys in the order they are gathered. The first answer after a start may take several seconds.
void hSystem(App& app, Route& r);
// GET /api/activity: the newest 300 lines of the activity log, newest first.
void hActivity(App& app, Route& r);

// GET /api/system (admin, long-lived: it pauses to measure and may run ffmpeg) and GET /api/activity
// (admin).
void routesSystem(Router& r, App& app);

}  // namespace wv
