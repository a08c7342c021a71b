// Speech from the clip cache.
//
// BM_SynthesizeCached: Synthesize of a phrase whose clip (3 seconds of 22,050-Hz mono speech, 132 KB)
// is in the cache: the voice settings read from the database, the engine list, the clip's file opened,
// read and checked, and its times refreshed. Target: p50 under 1 ms.
//
// Reports the median and the 95th percentile of its calls (p50_us, p95_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/tasks.h"
#include "fakes/fake_registry.h"
#include "fakes/fake_wyoming/fake_wyoming.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string event(std::string_view type, std::string_view data, std::string_view payload = {}) {
  std::string h = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) h += ",\"data_length\":" + std::to_string(data.size());
  if (!payload.empty()) h += ",\"payload_length\":" + std::to_string(payload.size());
  return h + "}\n" + std::string(data) + std::string(payload);
}

void BM_SynthesizeCached(benchmark::State& state) {
  const std::string dir = wv::makeTempDir("synth-bench");
  auto db = wv::OpenDB(dir);
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  const std::string fmt = R"({"channels":1,"rate":22050,"width":2})";
  wv::FakeWyoming wy("synthesize", event("audio-start", fmt) + event("audio-chunk", fmt, std::string(132'300, '\x05')) +
                                       event("audio-stop", ""));
  (void)(*db)->PutDoc("voice", "settings", wv::VoiceCfg{.Engine = "wyoming", .WyomingTTS = wy.address()});
  wv::FakeRegistry reg;
  {
    wv::TaskGroup tasks;
    wv::VoiceManager voice(
        wv::VoiceServices{.reg = reg, .tasks = tasks, .time = wv::systemTime(), .db = db->get(), .dataDir = dir});
    const std::string text = "Hello Sam, welcome home. The kettle is on.";
    if (auto first = voice.Synthesize(wv::Ctx(), text); !first) {
      state.SkipWithError(first.error().message().c_str());
      return;
    }
    std::vector<double> us;
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto clip = voice.Synthesize(wv::Ctx(), text);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!clip) state.SkipWithError(clip.error().message().c_str());
      benchmark::DoNotOptimize(clip);
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
      return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p95_us"] = pct(0.95);
    state.counters["on_target"] = pct(0.50) < 1000 ? 1 : 0;
    tasks.stop();
  }
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SynthesizeCached)->Unit(benchmark::kMicrosecond);

}  // namespace
