// What the HTTP answers pay on every request: copies of the camera registry and the settings as the
// browser gets them, at 32 cameras.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/app.h"
#include "bench_util.h"
#include "core/secrets.h"

namespace {

struct Fixture : wv::BenchApp {
  Fixture() {
    for (int i = 0; i < 32; ++i) {
      wv::Camera c;
      c.ID = "cam" + std::to_string(i);
      c.Name = "Camera " + std::to_string(i);
      c.Brand = "reolink";
      c.Host = "127.0.0.1";
      c.Password = "secret";
      c.MainURL = "rtsp://admin:secret@127.0.0.1:554/h264Preview_01_main";
      c.SubURL = "rtsp://admin:secret@127.0.0.1:554/h264Preview_01_sub";
      for (int z = 0; z < 3; ++z)
        c.Zones.push_back({.ID = "z" + std::to_string(z), .Name = "Drive", .Kind = "zone",
                           .Points = {{0.1, 0.2}, {0.5, 0.2}, {0.5, 0.9}, {0.1, 0.9}}});
      (void)app->SaveCamera(c);
    }
    wv::Settings s = *app->Settings();
    s.MQTT.Password = "mqtt-secret";
    for (int i = 0; i < 3; ++i) s.AI.Providers.push_back({.ID = "p" + std::to_string(i), .APIKey = "key"});
    (void)app->SaveSettings(s);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Cameras32(benchmark::State& state) {
  auto& app = *fixture().app;
  for (auto _ : state) {
    auto cams = app.Cameras();
    benchmark::DoNotOptimize(cams);
  }
}
BENCHMARK(BM_Cameras32);

void BM_CamerasForEditorJSON32(benchmark::State& state) {
  auto& app = *fixture().app;
  for (auto _ : state) {
    std::string out;
    wv::json::Writer w(out);
    w.beginArray();
    for (const auto& c : app.Cameras()) wv::json::encodeValue(w, wv::cameraForEditor(c));
    w.endArray();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CamerasForEditorJSON32);

void BM_SettingsForUI(benchmark::State& state) {
  auto& app = *fixture().app;
  for (auto _ : state) {
    auto view = wv::settingsForUI(*app.Settings());
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_SettingsForUI);

void BM_SettingsForUIJSON(benchmark::State& state) {
  auto& app = *fixture().app;
  for (auto _ : state) {
    std::string out = wv::json::encode(wv::settingsForUI(*app.Settings()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SettingsForUIJSON);

}  // namespace
