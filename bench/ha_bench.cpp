// The Home Assistant state cache with 5,000 entities.
//
// BM_HAEntityList: haEntityList over 5,000 cached records (copies, sorted by group and lower-cased
// name). Target: p50 under 10 ms.
// BM_HAStoreStateList: storing a whole state list of 5,000 records made beforehand, as the session
// does with its first list: the call takes the write lock once, so its length bounds the hold.
// Target: p50 under 5 ms.
// BM_HAStoreFirstList: the same list stored into an empty cache of a fresh manager, the session's
// real first list, where every record is a new entry of the map. Target: p50 under 5 ms.
//
// Each reports the median and the 95th percentile of its calls (p50_us, p95_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/tasks.h"
#include "fakes/fake_registry.h"
#include "smarthome/devices.h"
#include "smarthome/haentity.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntities = 5'000;

using Records = std::vector<std::pair<std::string, std::shared_ptr<const wv::HARecord>>>;

Records records() {
  static const char* domains[] = {"light", "sensor", "binary_sensor", "switch", "media_player", "lock", "cover"};
  Records out;
  for (int i = 0; i < kEntities; ++i) {
    const std::string id = std::string(domains[i % 7]) + ".entity_" + std::to_string(i);
    const std::string text = R"({"entity_id":")" + id + R"(","state":")" + (i % 2 ? "on" : "21.5") +
                             R"(","attributes":{"friendly_name":"Entity )" + std::to_string((i * 7919) % kEntities) +
                             R"(","device_class":"door","unit_of_measurement":"°C"},"last_changed":"2026-12-17T10:00:00.123456+00:00"})";
    wv::json::Document doc;
    (void)doc.parse(text);
    out.emplace_back(id, std::make_shared<const wv::HARecord>(wv::makeHARecord(id, doc.root())));
  }
  return out;
}

struct Rig {
  wv::FakeRegistry reg;
  wv::TaskGroup tasks;
  wv::DeviceManager dm{wv::DeviceServices{.reg = reg, .tasks = tasks}};
};

void report(benchmark::State& state, std::vector<double>& us, double targetUs) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["on_target"] = pct(0.50) < targetUs ? 1 : 0;
}

void BM_HAEntityList(benchmark::State& state) {
  Rig rig;
  rig.dm.haStore(records());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto list = rig.dm.haEntityList();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(list);
  }
  report(state, us, 10'000);
}
BENCHMARK(BM_HAEntityList)->Unit(benchmark::kMillisecond);

void BM_HAStoreStateList(benchmark::State& state) {
  Rig rig;
  const Records recs = records();
  rig.dm.haStore(recs);
  std::vector<double> us;
  for (auto _ : state) {
    Records copy = recs;
    auto t0 = Clock::now();
    rig.dm.haStore(std::move(copy));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us, 5'000);
}
BENCHMARK(BM_HAStoreStateList)->Unit(benchmark::kMillisecond);

void BM_HAStoreFirstList(benchmark::State& state) {
  const Records recs = records();
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    Records copy = recs;
    state.ResumeTiming();
    auto t0 = Clock::now();
    rig->dm.haStore(std::move(copy));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
  report(state, us, 5'000);
}
BENCHMARK(BM_HAStoreFirstList)->Unit(benchmark::kMillisecond);

}  // namespace
