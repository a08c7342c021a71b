// Channels reached in parallel: one notification to ten webhook channels on loopback, nine of them
// answering in 20 ms and one in 300 ms. Each channel is a send of its own in the fan-out pool, so the whole
// sending should take no longer than the slowest answer plus 20 ms.
//
//   SendToTenChannels  Send of one notification (no event, so nothing waits for pictures) until every
//                      delivery has its answer, after one warm-up sending. "over_slowest_ms" (the worst
//                      wall time less the slowest answer's 300 ms) is the figure to hold against the
//                      20 ms target, "mean_over_ms" its mean; the run is marked as an error when the
//                      worst is above the target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/wire_events.h"
#include "core/settings.h"
#include "events/notify.h"
#include "fakes/http_recorder/recorder.h"
#include "settings_edit.h"
#include "testkit.h"

namespace {

using namespace wv;
using namespace std::chrono_literals;

constexpr int kChannels = 10;
constexpr auto kSlowest = 300ms;

// Counts finished deliveries.
class CountingNotifier : public Notifier {
 public:
  using Notifier::Notifier;
  Status deliver(const Channel& ch, const Notification& n) override {
    Status st = Notifier::deliver(ch, n);
    {
      std::lock_guard lock(mu);
      ++done;
      if (!st) failed = st.error().message();
    }
    cv.notify_all();
    return st;
  }
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::string failed;
};

void SendToTenChannels(benchmark::State& state) {
  const std::string dir = makeTempDir("wv-bench-channels-");
  Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.MediaDir = dir + "/media";
  auto app = std::move(*App::New(cfg));
  auto owned = std::make_unique<CountingNotifier>(wv::eventServices(*app));
  CountingNotifier* nt = owned.get();
  app->notify = std::move(owned);

  std::vector<std::unique_ptr<HttpRecorder>> services;
  std::string channels;
  for (int i = 0; i < kChannels; ++i) {
    services.push_back(std::make_unique<HttpRecorder>());
    services.back()->answer({.status = 200, .body = "{}", .delay = i == kChannels - 1 ? kSlowest : 20ms});
    if (!channels.empty()) channels += ",";
    channels += R"({"id":"w)" + std::to_string(i) + R"(","kind":"webhook","name":"Hook","enabled":true,"config":{"url":")" +
                services.back()->url() + R"(/hook"}})";
  }
  if (auto st = editSettings(*app, R"({"notifications":{"channels":[)" + channels + "]}}"); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }

  // One sending, all deliveries answered: the time it took.
  auto sendOnce = [&]() -> std::optional<std::chrono::steady_clock::duration> {
    {
      std::lock_guard lock(nt->mu);
      nt->done = 0;
    }
    const auto start = std::chrono::steady_clock::now();
    app->notify->Send(Notification{.Title = "Person at Front", .Body = "08:00:00 · Drive", .Priority = "high"});
    std::unique_lock lock(nt->mu);
    if (!nt->cv.wait_for(lock, 10s, [&] { return nt->done == kChannels; })) return std::nullopt;
    return std::chrono::steady_clock::now() - start;
  };
  // The first sending pays for what a running server has long done: the HTTP library's start-up and
  // the first connection to each service.
  (void)sendOnce();

  double worstOver = 0, sumOver = 0;
  for (auto _ : state) {
    auto took = sendOnce();
    if (!took) {
      state.SkipWithError("the deliveries did not finish");
      break;
    }
    const double over = std::chrono::duration<double, std::milli>(*took - kSlowest).count();
    state.SetIterationTime(over / 1000 + std::chrono::duration<double>(kSlowest).count());
    worstOver = std::max(worstOver, over);
    sumOver += over;
  }
  if (!nt->failed.empty()) state.SkipWithError(("a delivery failed: " + nt->failed).c_str());
  state.counters["over_slowest_ms"] = worstOver;
  state.counters["mean_over_ms"] = state.iterations() ? sumOver / static_cast<double>(state.iterations()) : 0;
  if (worstOver > 20) state.SkipWithError("the sending took more than the slowest answer plus 20 ms");
  app->tasks().stop();
  app.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(SendToTenChannels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
