// The document store: PutDoc and GetDoc of a camera-sized record, and a typed query, on a real
// database file in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "store/db.h"
#include "bench_data.h"

namespace {

using wv::bench::TempDB;

struct Zone {
  std::string id, name, kind;
  std::vector<std::vector<double>> points;
  static constexpr auto jsonFields() {
    using wv::json::field;
    return std::tuple{field("id", &Zone::id), field("name", &Zone::name), field("kind", &Zone::kind),
                      field("points", &Zone::points)};
  }
};

struct Cam {
  std::string id, name, brand, host, mainUrl, subUrl;
  bool enabled = true;
  int order = 0, preSec = 5, postSec = 10;
  double minScore = 0.6;
  std::vector<std::string> objects{"person", "car", "dog"};
  std::vector<Zone> zones;
  std::map<std::string, std::string> extra{{"a", "1"}, {"b", "2"}};
  static constexpr auto jsonFields() {
    using wv::json::field;
    return std::tuple{field("id", &Cam::id),           field("name", &Cam::name),
                      field("brand", &Cam::brand),     field("host", &Cam::host),
                      field("mainUrl", &Cam::mainUrl), field("subUrl", &Cam::subUrl),
                      field("enabled", &Cam::enabled), field("order", &Cam::order),
                      field("preSec", &Cam::preSec),   field("postSec", &Cam::postSec),
                      field("minScore", &Cam::minScore), field("objects", &Cam::objects),
                      field("zones", &Cam::zones),     field("extra", &Cam::extra)};
  }
};

Cam sampleCamera() {
  Cam c{.id = "front_door", .name = "Front door", .brand = "reolink", .host = "127.0.0.1",
        .mainUrl = "rtsp://admin:secret@127.0.0.1:554/h264Preview_01_main",
        .subUrl = "rtsp://admin:secret@127.0.0.1:554/h264Preview_01_sub"};
  for (int i = 0; i < 4; ++i)
    c.zones.push_back({"z" + std::to_string(i), "Drive", "zone", {{0.1, 0.2}, {0.5, 0.2}, {0.5, 0.9}, {0.1, 0.9}}});
  return c;
}

void BM_PutDoc(benchmark::State& state) {
  TempDB t;
  Cam cam = sampleCamera();
  for (auto _ : state) {
    if (!t.db->PutDoc("camera", cam.id, cam)) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PutDoc);

void BM_GetDoc(benchmark::State& state) {
  TempDB t;
  Cam cam = sampleCamera();
  (void)t.db->PutDoc("camera", cam.id, cam);
  for (auto _ : state) {
    Cam out;
    auto found = t.db->GetDoc("camera", cam.id, out);
    if (!found || !*found) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GetDoc);

void BM_ListDocs32(benchmark::State& state) {
  TempDB t;
  Cam cam = sampleCamera();
  for (int i = 0; i < 32; ++i) {
    cam.id = "cam" + std::to_string(i);
    (void)t.db->PutDoc("camera", cam.id, cam);
  }
  for (auto _ : state) {
    auto list = t.db->ListDocs<Cam>("camera");
    if (list.err || list.docs.size() != 32) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListDocs32);

void BM_QueryRows(benchmark::State& state) {
  TempDB t;
  (void)t.db->tx([&](wv::Tx& tx) -> wv::Status {
    for (int i = 0; i < 1000; ++i) {
      auto r = tx.exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", i, "info", "system", "line");
      if (!r) return r;
    }
    return {};
  });
  for (auto _ : state) {
    auto rows = t.db->query<int64_t, std::string>("SELECT ts, msg FROM activity WHERE ts>=? ORDER BY ts LIMIT 100", 500);
    if (!rows || rows->size() != 100) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_QueryRows);

}  // namespace
