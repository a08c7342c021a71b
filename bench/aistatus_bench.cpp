// What building the AI status costs: target under 1 ms for 20 API accounts and 20 assistant keys, with
// both plans signed in and the recogniser's models cached (the sources answer from memory, as the
// usage table, the brokers and the recogniser client do; the sessions query is measured by db_bench).
//
//   AIStatusNow       the status record alone.
//   AIStatusEncoded   the record and its JSON, as the loop builds it every 3 seconds.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/aistatus.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/settings.h"

namespace {

using namespace wv;

struct Sources {
  std::shared_ptr<const Settings> settings;
  std::vector<mcpKeyRow> keys;
  localModelCache cache;
  AIStatusServices s;

  Sources() {
    Settings set;
    for (int i = 0; i < 20; ++i) {
      AIProvider p;
      p.ID = "acct" + std::to_string(i);
      p.Kind = i % 2 ? "openai" : "anthropic";
      p.Model = "model-" + std::to_string(i);
      p.Enabled = i % 5 != 0;
      set.AI.Providers.push_back(p);
    }
    settings = std::make_shared<const Settings>(std::move(set));
    const int64_t now = systemTime().wallMs();
    for (int i = 0; i < 20; ++i)
      keys.push_back({.tokenHash = std::string(64, 'a' + i % 6), .name = "Key " + std::to_string(i),
                      .lastUsed = now - i * 30'000, .perm = i % 2 ? "read" : "write"});
    cache.models = {"face-detection-retail-0005", "yolox"};
    cache.refreshed = true;
    s.settings = [this] { return settings; };
    s.planConnected = [](std::string_view) { return true; };
    s.planModel = [](std::string_view) { return std::string("claude-sonnet-5"); };
    s.planStatus = [](std::string_view) { return std::optional<planBrokerStatus>(planBrokerStatus{}); };
    s.leftToday = [] { return 150; };
    s.useOf = [now](std::string_view) { return aiUse{.last = now - 5'000, .calls = 3}; };
    s.local = [now] { return localView{.ready = true, .lastAt = now - 1'000, .avgMs = 40}; };
    s.mcpKeys = [this](int64_t) { return Result<std::vector<mcpKeyRow>>(keys); };
    s.models = &cache;
  }
};

void BM_AIStatusNow(benchmark::State& state) {
  Sources src;
  for (auto _ : state) benchmark::DoNotOptimize(AIStatusNow(src.s));
}
BENCHMARK(BM_AIStatusNow)->Name("AIStatusNow")->Unit(benchmark::kMicrosecond);

void BM_AIStatusEncoded(benchmark::State& state) {
  Sources src;
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(AIStatusNow(src.s)));
}
BENCHMARK(BM_AIStatusEncoded)->Name("AIStatusEncoded")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
