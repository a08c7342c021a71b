// Speaking to the open apps.
//
// BM_SpeakAppCached: Speak of a phrase whose clip (3 seconds of 22,050-Hz mono speech, 132 KB) is in the
// cache, on the speaker "app" with one open page listening: the synthesis looked up in the cache, the
// signed MP3 link made and the live message sent through the hub (the page's queue is emptied outside
// the timing). Target: p50 under 2 ms.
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
#include "base/hash.h"
#include "base/files.h"
#include "base/tasks.h"
#include "core/hub.h"
#include "fakes/fake_registry.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_SpeakAppCached(benchmark::State& state) {
  const std::string dir = wv::makeTempDir("speak-bench");
  auto db = wv::OpenDB(dir);
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  // Clips come from a Wyoming server that is not there: only the cached clip can be spoken.
  const wv::VoiceCfg cfg{.Engine = "wyoming", .WyomingTTS = "127.0.0.1:1"};
  (void)(*db)->PutDoc("voice", "settings", cfg);
  const std::string text = "Hello Sam, welcome home. The kettle is on.";
  const wv::VoiceCfg read = wv::voiceCfg(**db);
  const std::string id =
      wv::sha256Hex("wyoming|" + read.Voice + "|" + read.WyomingVoice + "|" + read.HATTS + "|" + text).substr(0, 20);
  std::filesystem::create_directories(dir + "/voice/clips");
  (void)wv::writeFileAtomic(dir + "/voice/clips/" + id + ".wav", wv::wavPCM16(std::string(132'300, '\x05'), 22050, 1),
                            false);
  wv::FakeRegistry reg;
  wv::Hub hub;
  auto page = hub.SubscribeDev(std::nullopt, "");
  {
    wv::TaskGroup tasks;
    wv::VoiceManager voice(wv::VoiceServices{
        .reg = reg, .tasks = tasks, .time = wv::systemTime(), .db = db->get(), .dataDir = dir, .hub = &hub});
    const std::vector<std::string> app = {"app"};
    if (auto first = voice.Speak(wv::Ctx(), text, app, 0); !first || first->Clip != id) {
      state.SkipWithError(first ? "the clip was not found in the cache" : first.error().message().c_str());
      return;
    }
    std::vector<double> us;
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto spoken = voice.Speak(wv::Ctx(), text, app, 0);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!spoken || spoken->Results.size() != 1 || !spoken->Results[0].OK) state.SkipWithError("not spoken");
      benchmark::DoNotOptimize(spoken);
      state.PauseTiming();
      while (page->queue.tryPop()) {
      }
      state.ResumeTiming();
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
      return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p95_us"] = pct(0.95);
    state.counters["on_target"] = pct(0.50) < 2000 ? 1 : 0;
    tasks.stop();
  }
  hub.Unsubscribe(page);
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpeakAppCached)->Unit(benchmark::kMicrosecond);

}  // namespace
