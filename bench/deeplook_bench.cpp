// The deep look's own work on one 3840x2160 event: three raw PPM frames read as a pipe hands them
// over (64 KiB at a time), each frame's 41 tiles scaled into the detector's square with an answer that
// is ready at once (the wait for the recogniser is not ours), decoded and suppressed, the objects
// followed over the frames and confirmed (deepSubjects, withChange). Targets, on one core (run with
// taskset -c 7): under 300 ms a look, and a peak resident size under 150 MB (peak_mb: the whole
// process, high-water mark reset before the look). And peopleCoverage over 20,000 events of the last
// day under 200 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "fake_time.h"
#include "recognition/deeplook.h"
#include "recognition/localevents.h"
#include "recognition/objdet.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr int kW = 3840, kH = 2160;

// A decoded-form answer of the full grid with a few detections in it.
std::vector<float> readyAnswer() {
  std::vector<float> out;
  for (int stride : {8, 16, 32})
    for (int gy = 0; gy < kDetSide / stride; ++gy)
      for (int gx = 0; gx < kDetSide / stride; ++gx) {
        std::vector<float> row(kDetRow, 0.001F);
        row[0] = (gx + 0.5F) * stride, row[1] = (gy + 0.5F) * stride, row[2] = row[3] = static_cast<float>(stride);
        if (stride == 16 && gy % 6 == 0 && gx % 6 == 0) row[4] = 0.8F, row[5 + (gx % 3) * 2] = 0.7F;
        out.insert(out.end(), row.begin(), row.end());
      }
  return out;
}

// The resident size now and its high-water mark, in MB.
double statusMB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_DeepLookOwnWork(benchmark::State& state) {
  // One piece of a pipe's output, the same textured bytes each time.
  std::string piece(64 * 1024, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 7) ^ (i >> 9));
  const std::string header = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  const std::size_t frameBytes = static_cast<std::size_t>(kW) * kH * 3;
  const std::vector<float> ready = readyAnswer();
  inferFn infer = [&](const Ctx&, const std::vector<float>& tensor) -> Result<std::vector<float>> {
    benchmark::DoNotOptimize(tensor.data());
    return ready;
  };
  double peak = 0, ms = 0, readMs = 0, detectMs = 0;
  std::size_t subjects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ppmStream ppm(3);
    for (int f = 0; f < 3; ++f) {
      ppm.feed(header);
      for (std::size_t done = 0; done < frameBytes; done += piece.size())
        ppm.feed(std::string_view(piece).substr(0, std::min(piece.size(), frameBytes - done)));
    }
    ppm.finish();
    const double read = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The detector pipeline's own time: the stand-in's answer (a copy of a ready one) is not ours.
    double detect = 0;
    std::vector<std::vector<objDet>> dets;
    for (const bgrImg& img : ppm.pictures()) {
      auto got = detectParts(Ctx(), infer, img, deepParts(img.width, img.height), 0.15);
      if (!got) return state.SkipWithError(got.error().message().c_str());
      detect += got->ms;
      dets.push_back(std::move(got->objects));
    }
    t0 = std::chrono::steady_clock::now();
    const auto objects = groupFrames(dets);
    const auto confirmed = withChange(deepSubjects(objects, {}), ppm.pictures());
    subjects = confirmed.size();
    benchmark::DoNotOptimize(confirmed);
    const double confirm = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    readMs += read, detectMs += detect;
    ms += read + detect + confirm;
    peak = std::max(peak, statusMB("VmHWM:"));
  }
  state.counters["own_ms"] = ms / static_cast<double>(state.iterations());
  state.counters["peak_mb"] = peak;
  state.counters["read_ms"] = readMs / static_cast<double>(state.iterations());
  state.counters["detect_ms"] = detectMs / static_cast<double>(state.iterations());
  state.counters["subjects"] = static_cast<double>(subjects);
}

// 20,000 events of the last day with what the quick look saw, who was named and deep results.
struct CoverageRig {
  std::string dir = makeTempDir("wv-deepbench-");
  FakeTime time{1'780'000'000'000};
  std::unique_ptr<DB> db;
  std::unique_ptr<DeepLook> deep;
  bool ok = false;

  CoverageRig() {
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);
    const std::string seen =
        R"({"by":"local","frames":3,"ms":40,"objects":[{"label":"person","score":0.82,"box":[0.1,0.2,0.1,0.3],)"
        R"("frames":3,"moved":0.6},{"label":"vehicle","sub":"Car","score":0.7,"box":[0.5,0.5,0.3,0.2],"frames":3,)"
        R"("moved":0}]})";
    const std::string who = R"([{"id":12,"name":"Ann","kind":"person","sid":400}])";
    const std::string deepRes =
        R"({"at":1780000000000,"by":"recording","frames":3,"ms":210,"found":{"vehicle":1},"objects":[]})";
    const char* labels[] = {"person", "vehicle", "animal", "motion"};
    auto st = db->tx([&](Tx& t) -> Status {
      for (int i = 0; i < 20'000; ++i) {
        std::string data = R"({"stillAt":1779999990000)";
        if (i % 2 == 0) data += R"(,"seen":)" + seen;
        if (i % 5 == 0) data += R"(,"who":)" + who;
        if (i % 3 == 0) data += R"(,"deep":)" + deepRes;
        data += "}";
        const int64_t start = time.wallMs() - 80'000'000 + i * 4000;
        if (auto r = t.exec("INSERT INTO events(camera,kind,label,start,end,source,data) VALUES(?,?,?,?,?,?,?)",
                            i % 7 == 0 ? "gate" : "yard", "object", labels[i % 4], start, start + 10'000,
                            i % 11 == 0 ? "sound" : "", data);
            !r)
          return r;
      }
      return {};
    });
    if (!st) return;
    deep = std::make_unique<DeepLook>(DeepLook::Services{.time = time, .db = *db});
    ok = true;
  }
  ~CoverageRig() {
    deep.reset();
    if (db) db->close();
    std::filesystem::remove_all(dir);
  }
};

void BM_PeopleCoverage(benchmark::State& state) {
  static CoverageRig r;
  if (!r.ok) return state.SkipWithError("no database");
  int seen = 0;
  for (auto _ : state) {
    r.time.advance(61'000);  // past the kept answer
    auto counts = r.deep->peopleCoverage({});
    seen = counts["person"].Seen;
    benchmark::DoNotOptimize(counts);
  }
  state.counters["person_seen"] = seen;
}

BENCHMARK(BM_DeepLookOwnWork)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PeopleCoverage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace wv
