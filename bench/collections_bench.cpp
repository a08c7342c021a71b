// The pictures of a collection as its page asks for them: ListCollectionItems over 100,000 items of one
// collection (and 20,000 of another), on a real database file that was never analysed.
//
// The items span a year on 8 cameras, two to a millisecond now and then; about 3 % are hidden by
// verdicts and 5 % starred, some have notes and tags.
//
//   BM_Page/<query>  one page of 60; p50_ms and p95_ms of single calls (target: p50 under 1 ms)
//   BM_Stats         CollectionStats of every collection (no target)
//
// Before the figures the program prints the query plan of the first page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "collections/items.h"
#include "store/db.h"

namespace {

constexpr int64_t kItems = 100'000;
constexpr int64_t kOther = 20'000;
constexpr int64_t kYearMs = 365LL * 86'400'000;
constexpr int64_t kNow = 1'780'000'000'000;
const std::string kCol = "c0123456789", kOtherCol = "c0123456780";

std::string camID(int c) { return "cam" + std::to_string(c); }

struct Store {
  std::string dir;
  std::unique_ptr<wv::DB> db;
  int64_t middleTs = 0, middleID = 0;  // the last item of the page halfway down

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = std::move(*wv::OpenDB(dir));
    fill(kCol, kItems, 1);
    fill(kOtherCol, kOther, 2);
    auto mid = db->queryOne<int64_t, int64_t>(
        "SELECT ts,id FROM collection_items WHERE collection=? AND state='' ORDER BY ts DESC, id DESC "
        "LIMIT 1 OFFSET ?",
        kCol, kItems / 2);
    std::tie(middleTs, middleID) = **mid;
  }
  ~Store() {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // Items in time order, as the collector stores them.
  void fill(const std::string& col, int64_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<int64_t> ts(n);
    for (auto& t : ts) t = kNow - static_cast<int64_t>(rng() % kYearMs);
    std::sort(ts.begin(), ts.end());
    for (int64_t i = 1; i < n; i += 50) ts[i] = ts[i - 1];
    auto st = db->tx([&](wv::Tx& t) -> wv::Status {
      for (int64_t i = 0; i < n; ++i) {
        const int cam = static_cast<int>(rng() % 8);
        const bool hidden = rng() % 100 < 3, starred = rng() % 100 < 5, noted = rng() % 100 < 10;
        const std::string path = "collections/" + col + "/2026-01-01/" + std::to_string(i + 1) + "-person.jpg";
        if (auto s = t.exec("INSERT INTO collection_items(collection,event_id,camera,label,sublabel,ts,path,"
                            "full_path,w,h,size,note,tags,starred,state,removed,manual,source,created) "
                            "VALUES(?,?,?,'person','',?,?,'',400,300,40000,?,?,?,?,0,0,'recording',?)",
                            col, i + 1, camID(cam), ts[i], path, noted ? "at the gate" : "",
                            noted ? "garden,fox" : "", starred ? 1 : 0, hidden ? "removed" : "", ts[i]);
            !s)
          return s;
      }
      return {};
    });
    if (!st) std::fprintf(stderr, "fill: %s\n", st.error().message().c_str());
  }
};

Store& store() {
  static Store s;
  return s;
}

void printPlan(const std::string& collection) {
  static bool printed = false;
  if (printed) return;
  printed = true;
  auto plan = store().db->query<int64_t, int64_t, int64_t, std::string>(
      "EXPLAIN QUERY PLAN SELECT id FROM collection_items WHERE collection=? AND state='' "
      "ORDER BY ts DESC, id DESC LIMIT ?",
      collection, 60);
  std::printf("plan:");
  if (plan)
    for (const auto& row : *plan) std::printf(" [%s]", std::get<3>(row).c_str());
  std::printf("\n");
}

// Times single calls and reports their median and 95th percentile in milliseconds.
void timePage(benchmark::State& state, const wv::itemQuery& q) {
  Store& s = store();
  printPlan(q.collection);
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = wv::ListCollectionItems(*s.db, q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    rows = page->size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_PageFirst(benchmark::State& state) { timePage(state, {.collection = kCol}); }
BENCHMARK(BM_PageFirst)->Name("BM_Page/first");

void BM_PageMiddle(benchmark::State& state) {
  timePage(state, {.collection = kCol, .before = store().middleTs, .beforeID = store().middleID});
}
BENCHMARK(BM_PageMiddle)->Name("BM_Page/middle");

void BM_PageCameras(benchmark::State& state) {
  timePage(state, {.collection = kCol, .cameras = std::vector<std::string>{camID(1), camID(5)}});
}
BENCHMARK(BM_PageCameras)->Name("BM_Page/two_cameras");

void BM_PageStarred(benchmark::State& state) { timePage(state, {.collection = kCol, .starred = true}); }
BENCHMARK(BM_PageStarred)->Name("BM_Page/starred");

void BM_Stats(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(wv::CollectionStats(*s.db, std::nullopt));
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);

}  // namespace
