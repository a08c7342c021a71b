// Which segments have a playback copy, as the timeline asks it: a real App whose camera has a day
// folder of 1,440 fast copies (one a minute) and as many hd ones.
//
//   BM_ViewReadyDay  viewReadyLookup and ready for each of the day's 1,440 segments (one folder read)
//                    target: under 10 ms
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "base/clock.h"
#include "media/recview.h"
#include "streams/segments.h"

namespace {

constexpr int kCopies = 1440;
constexpr int64_t kMinuteMs = 60'000;

struct Day : wv::BenchApp {
  int64_t start = 0;
  Day() {
    // Midnight of today: the day's minutes all fall in one local day folder.
    std::tm t = wv::localTime(wv::nowMs());
    t.tm_hour = 0, t.tm_min = 0, t.tm_sec = 0;
    start = static_cast<int64_t>(std::mktime(&t)) * 1000;
    const std::string folder = app->mediaPath({"views", "front"}) + "/" + wv::dayFolder(t);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kCopies; ++i) {
      std::ofstream(folder + "/" + std::to_string(1000 + i) + "-fast.mp4") << "copy";
      std::ofstream(folder + "/" + std::to_string(1000 + i) + "-hd.mp4") << "copy";
    }
  }
};

void BM_ViewReadyDay(benchmark::State& state) {
  Day day;
  int found = 0;
  for (auto _ : state) {
    wv::viewReadyIn in = wv::viewReadyLookup(*day.app, "front");
    found = 0;
    for (int i = 0; i < kCopies; ++i) found += in.ready(1000 + i, day.start + i * kMinuteMs + 1000) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  if (found != kCopies) state.SkipWithError("not every copy was found");
  state.counters["segments"] = kCopies;
}
BENCHMARK(BM_ViewReadyDay)->Unit(benchmark::kMillisecond);

}  // namespace
