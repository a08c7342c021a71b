// What one AI question with pictures costs the server: target under 2 ms of server time for a question
// with four 150 KB pictures, body built and answer read, each picture base64-encoded once.
//
//   AIBody/<format>   the request body alone (base64 of the four pictures and the JSON around them).
//   AIAsk/<format>    the whole question through askProvider against the in-process fake AI service on
//                     loopback: body, request, answer read and decoded. "cpu_per_ask" is this thread's CPU
//                     per question (curl runs on it); the fake service's own work runs on its threads and
//                     is not counted.
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ai/requests.h"
#include "base/ctx.h"
#include "core/settings.h"
#include "fakes/fake_ai/fake_ai.h"

namespace {

using namespace wv;

constexpr std::size_t kPictureBytes = 150 * 1024;

std::vector<std::string> pictures() {
  std::mt19937 rng(7);
  std::vector<std::string> out(4);
  for (auto& p : out) {
    p.resize(kPictureBytes);
    for (auto& c : p) c = static_cast<char>(rng());
  }
  return out;
}

double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const char* kFormats[] = {"anthropic", "openai", "gemini"};

void AIBody(benchmark::State& state) {
  const auto pics = pictures();
  const std::string kind = kFormats[state.range(0)];
  state.SetLabel(kind);
  for (auto _ : state) {
    std::string body = kind == "anthropic" ? anthropicBody("claude-haiku-5-5", "system", "Is it real?", pics)
                       : kind == "openai"  ? chatBody("gpt-5-mini", "system", "Is it real?", pics)
                                           : geminiBody("system", "Is it real?", pics);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(AIBody)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void AIAsk(benchmark::State& state) {
  FakeAIService service;
  const std::string answer =
      R"({"real":true,"label":"person","objects":["person"],"description":"A person at the door.","confidence":0.9})";
  service.say(answer);
  const auto pics = pictures();
  AIProvider acct;
  acct.ID = "bench";
  acct.Kind = kFormats[state.range(0)];
  acct.APIKey = "bench-key";
  acct.BaseURL = service.url() + (acct.Kind == "gemini" ? "/v1beta" : acct.Kind == "openai" ? "/v1" : "");
  state.SetLabel(acct.Kind);
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = threadCPU();
    auto got = askProvider(Ctx(), acct, "You check events.", "Is it real?", pics);
    cpu += threadCPU() - t0;
    if (!got || *got != answer) {
      state.SkipWithError(got ? "unexpected answer" : got.error().message().c_str());
      return;
    }
    state.PauseTiming();
    service.clear();  // the fake keeps what it got: drop it outside the measure
    service.say(answer);
    state.ResumeTiming();
  }
  state.counters["cpu_per_ask"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}
BENCHMARK(AIAsk)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
