// The device registry on a real App and database holding 1,000 devices.
//
// BM_DevicesRouted: GET /api/devices in-process through the whole route table (path matching, the
// guard and its session lookup, the handler), for an administrator (0) and a viewer (1), so no client
// or socket is timed. Target: p50 under 1 ms. BM_DevicesRoutedAfterAChange: the same right after one
// device changed, so the list is made again (one device encoded, the rest joined).
// BM_SetStateChanged: a state that changes, with Debian's mosquitto on a free loopback port taking the
// retained state message: the document write, the live message, the publish and its acknowledgement,
// the activity line and the rules. Target: p50 under 5 ms.
// BM_SetStateUnchanged: a report of the state already held, with new attributes. Target: p50 under
// 20 µs.
//
// Each reports the median and the 95th percentile of its calls (p50_us, p95_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "base/log.h"
#include "base/process.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "loopback.h"
#include "net/http.h"
#include "settings_edit.h"
#include "smarthome/devices.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 1'000;

wv::Device device(int i) {
  static const char* kinds[] = {"contact", "motion", "light", "lock", "doorbell"};
  wv::Device d;
  d.ID = "device_" + std::to_string(10'000 + i);
  d.Name = "Device " + std::to_string(i);
  d.Kind = kinds[i % 5];
  d.Room = "Room " + std::to_string(i % 12);
  if (i % 2 == 0) {
    d.Source = "mqtt";
    d.MQTT = wv::DevMQTT{.StateTopic = "zigbee2mqtt/sensor_" + std::to_string(i), .ValuePath = "contact"};
  } else {
    d.Source = "webhook";
    d.Webhook = wv::DevWebhook{};
  }
  d.State = i % 3 ? "closed" : "open";
  d.LastChange = 1'797'000'000'000 + i;
  d.Attributes = wv::json::Raw{R"({"battery":87,"linkquality":120,"voltage":3000})"};
  return d;
}

struct Store : wv::BenchApp {
  std::string admin, viewer;  // session cookies
  int brokerPort = 0;
  std::optional<wv::Child> broker;
  std::jthread brokerWait;
  wv::Ctx run = wv::withCancel(wv::Ctx());
  std::jthread devices;

  Store() {
    for (int i = 0; i < kDevices; ++i) (void)app->devices->Save(device(i));
    for (auto [name, role, cookie] : {std::tuple{"owner", "admin", &admin}, std::tuple{"viewer", "viewer", &viewer}}) {
      wv::User u{.Username = name, .Role = role};
      (void)wv::SaveUser(app->host(), u, "long-enough-password");
      *cookie = std::string(wv::kSessionCookie) + "=" +
                wv::NewSessionPerm(app->host(), u, "web", "bench", 0, "").value_or("");
    }
  }
  // Starts the broker and the device loops once; false when the link did not come up.
  bool connect() {
    if (broker) return app->devices->LinkState().MQTTOK;
    brokerPort = wv::freeLoopbackPort();
    const std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << brokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    wv::ChildSpec spec;
    spec.program = "mosquitto";
    spec.args = {"-c", conf};
    spec.stopSignal = SIGTERM;
    spec.grace = 5s;
    auto c = wv::Child::start(spec);
    if (!c) return false;
    broker.emplace(std::move(*c));
    brokerWait = std::jthread([this] { broker->wait(wv::Ctx()); });
    std::this_thread::sleep_for(300ms);  // the broker binds its port
    (void)wv::editSettings(*app, R"({"mqtt":{"enabled":true,"host":"127.0.0.1","port":)" +
                                     std::to_string(brokerPort) + "}}");
    devices = std::jthread([this] { app->devices->Run(run); });
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (app->devices->LinkState().MQTTOK) return true;
    return false;
  }
  ~Store() {
    run.cancel();
    if (devices.joinable()) devices.join();
    app->tasks().stop();
    if (broker) broker->stop();
    brokerWait = {};
  }
};

Store& store() {
  static Store s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& us, double targetUs) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["on_target"] = pct(0.50) < targetUs ? 1 : 0;
}

// changed: before each call one device reports new attributes, so the list is joined again.
void routed(benchmark::State& state, bool changed) {
  Store& s = store();
  wv::Router router(s.app->host());
  s.app->routes(router);
  wv::Headers headers;
  headers.add("Cookie", state.range(0) == 0 ? s.admin : s.viewer);
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      const std::string id = "device_" + std::to_string(10'000 + (n++ % kDevices));
      s.app->devices->SetState(id, s.app->devices->Get(id)->State,
                               wv::json::Raw{"{\"battery\":" + std::to_string(n % 100) + "}"});
      state.ResumeTiming();
    }
    auto t0 = Clock::now();
    wv::Request req("GET", "/api/devices", headers);
    wv::Response res;
    router.serve(req, res);
    benchmark::DoNotOptimize(res.body().data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (res.status() != 200) {
      state.SkipWithError("the answer was not 200");
      return;
    }
    bytes = res.body().size();
  }
  report(state, us, 1000);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DevicesRouted(benchmark::State& state) { routed(state, false); }
BENCHMARK(BM_DevicesRouted)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DevicesRoutedAfterAChange(benchmark::State& state) { routed(state, true); }
BENCHMARK(BM_DevicesRoutedAfterAChange)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SetStateChanged(benchmark::State& state) {
  Store& s = store();
  if (!s.connect()) {
    state.SkipWithError("the MQTT link did not come up (is mosquitto installed?)");
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 14);
  bool open = false;
  for (auto _ : state) {
    open = !open;
    auto t0 = Clock::now();
    s.app->devices->SetState("device_10000", open ? "open" : "closed", std::nullopt);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us, 5000);
}
BENCHMARK(BM_SetStateChanged)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_SetStateUnchanged(benchmark::State& state) {
  Store& s = store();
  const std::string held = s.app->devices->Get("device_10002")->State;
  const wv::json::Raw attrs{R"({"battery":86,"linkquality":118,"voltage":2990})"};
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    s.app->devices->SetState("device_10002", held, attrs);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us, 20);
}
BENCHMARK(BM_SetStateUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
