// The sounds page's reply as the server answers it (router, guard, session, the verdict query that
// rebuilds what was learned, the counts, JSON; no network): a real App and database file with 16
// cameras and 10,000 sound events carrying the owner's verdict over 60 days (every kind on every
// camera, one in four "real"), some reset points, and today's speech counts.
//
//   BM_SoundsReply   GET /api/sounds   budget: p50 under 5 ms
//   BM_Relearn       its verdict query and the rebuild of the learned maps alone
//
// Reports the median and the 95th percentile of single requests (p50_ms, p95_ms), timed around the
// router's serve call: the server's own time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "bench_util.h"
#include "core/camera.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "net/http.h"
#include "sounds/sounds.h"
#include "store/db.h"

namespace {

constexpr int kCameras = 16;
constexpr int kVerdicts = 10'000;
constexpr int64_t kSpanMs = 60 * wv::kDayMs;

struct Store : wv::BenchApp {
  std::unique_ptr<wv::Router> router;
  std::string adminTok;
  int64_t now = 0;

  Store() {
    now = wv::nowMs();
    for (int i = 0; i < kCameras; ++i) {
      wv::Camera cam;
      cam.ID = "cam" + std::to_string(i);
      cam.Name = "Camera " + std::to_string(i);
      cam.Order = i;
      cam.MainURL = "rtsp://127.0.0.1:1/" + cam.ID;
      if (!app->SaveCamera(cam)) std::abort();
    }
    // Verdict i lies (10,000 − i) × 518 s before now, on camera i % 16 and kind i % 9 (so every key has
    // about 70 verdicts); one in four is real.
    const auto& kinds = wv::soundKinds();
    std::string list = "[";
    for (std::size_t k = 0; k < kinds.size(); ++k) list += (k ? ",\"" : "\"") + kinds[k].ID + "\"";
    list += "]";
    auto st = app->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1), "
        "k(idx, id) AS (SELECT key, value FROM json_each(?5)) "
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,source,data,verdict) "
        "SELECT 'cam' || (i % ?2), 'sound', (SELECT id FROM k WHERE idx = i % 9), 'A sound', 0.7, "
        "?3 - (?1 - i) * ?4, ?3 - (?1 - i) * ?4 + 5000, 'sound', "
        "printf('{\"sound\":{\"kind\":\"x\",\"clip\":\"sounds/cam%d/d/%d.wav\"}}', i % ?2, i), "
        "CASE WHEN i % 4 = 0 THEN 'real' ELSE 'false' END FROM n",
        kVerdicts, kCameras, now, kSpanMs / kVerdicts, list);
    if (!st) std::abort();
    wv::SoundCfg cfg;
    for (int i = 0; i < kCameras; i += 2) cfg.Listen["cam" + std::to_string(i)] = true;
    for (int i = 0; i < kCameras; i += 3) cfg.Resets["cam" + std::to_string(i) + "|dog barking"] = now - 10 * wv::kDayMs;
    if (!app->db().PutDoc("sounds", "settings", cfg)) std::abort();
    std::map<std::string, int64_t> speech;
    for (int i = 0; i < kCameras; ++i) speech["cam" + std::to_string(i)] = i * 3;
    const std::string today = wv::localTime(wv::Loc(*app->Settings()), now).date();
    if (!app->db().PutDoc("sounds", "speech-" + today, speech)) std::abort();
    if (!app->db().exec("ANALYZE")) std::abort();

    wv::User admin{.ID = "a00000000001", .Username = "ann", .Role = "admin"};
    if (!app->db().PutDoc("user", admin.ID, wv::UserDoc{admin})) std::abort();
    adminTok = *wv::NewSessionPerm(app->host(), admin, "web", "bench", 0, "");
    router = std::make_unique<wv::Router>(app->host());
    app->routes(*router);
  }

  struct Answer {
    int status = 0;
    std::size_t size = 0;
    double ms = 0;
  };
  Answer get(const std::string& target) {
    wv::Headers h;
    h.set("Authorization", "Bearer " + adminTok);
    wv::Request req("GET", target, std::move(h));
    wv::Response res;
    const auto t0 = std::chrono::steady_clock::now();
    router->serve(req, res);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return {res.status(), res.body().size(), ms};
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_SoundsReply(benchmark::State& state) {
  Store& s = store();
  (void)s.get("/api/sounds");  // warms the database pages
  std::vector<double> ms;
  for (auto _ : state) {
    const auto a = s.get("/api/sounds");
    ms.push_back(a.ms);
    // Every camera and kind has verdicts: the reply lists 16 cameras and 144 learned keys.
    if (a.status != 200 || a.size < 6'000) {
      state.SkipWithError(("unexpected answer " + std::to_string(a.status) + ", " + std::to_string(a.size) +
                           " bytes")
                              .c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_SoundsReply)->Unit(benchmark::kMillisecond)->Iterations(200);

// The part of it that reads the verdicts: the rebuild of what was learned.
void BM_Relearn(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) s.app->sounds->relearn();
}
BENCHMARK(BM_Relearn)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
