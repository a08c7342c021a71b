// What one picture question about people costs before it is sent: bestPictures reading six 1280 × 720
// camera-like close-ups of an identity from the media folder, decoding them for 256-pixel cells, and
// gridJPEG drawing them as two numbered rows of three with the red bar and encoding the grid. Target:
// under 40 ms on one core (run with taskset -c 7). BM_GridWholeDecode shows the same with full-size
// decoding, for comparison.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/root.h"
#include "bench_data.h"
#include "people/grid.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr int64_t kIdentity = 7;

struct GridRig {
  std::string dir = makeTempDir("wv-gridbench-");
  std::unique_ptr<DB> db;
  Root media{dir + "/media"};
  bool ok = false;

  GridRig() {
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);
    std::filesystem::create_directories(dir + "/media/people/person/2026-12-18");
    const std::string frame = bench::cameraFrame(1280, 720);
    for (int i = 1; i <= 6; ++i) {
      const std::string name = "s" + std::to_string(i) + "-big.jpg";
      const std::string rel = "people/person/2026-12-18/" + name;
      if (!media.writeFile({"people", "person", "2026-12-18", *PathPart::of(name)}, frame, false, 0644)) return;
      if (!db->exec("INSERT INTO sightings(identity, kind, camera, ts, picture, closeup, quality, created) "
                    "VALUES(?, 'person', 'door', ?, '', ?, ?, ?)",
                    kIdentity, int64_t{1000} * i, rel, 0.5 + 0.05 * i, int64_t{1000} * i))
        return;
    }
    ok = true;
  }
  ~GridRig() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void run(benchmark::State& state, int fitSide) {
  GridRig rig;
  if (!rig.ok) {
    state.SkipWithError("could not set up the pictures");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<std::string> files = bestPictures(rig.db.get(), rig.media, kIdentity, 6);
    std::vector<rgbaPicture> pics = decodeAll(files, fitSide);
    if (pics.size() != 6) {
      state.SkipWithError("pictures missing");
      return;
    }
    std::vector<std::vector<rgbaPicture>> rows(2);
    for (std::size_t i = 0; i < pics.size(); ++i) rows[i / 3].push_back(std::move(pics[i]));
    auto jpeg = gridJPEG(rows, kGridCell, true, true);
    if (!jpeg) {
      state.SkipWithError("no grid");
      return;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["gridBytes"] = static_cast<double>(bytes);
}

void BM_GridSixCloseups(benchmark::State& state) { run(state, kGridCell); }
void BM_GridWholeDecode(benchmark::State& state) { run(state, 0); }

BENCHMARK(BM_GridSixCloseups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridWholeDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv
