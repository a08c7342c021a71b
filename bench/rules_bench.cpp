// Matching one event against the rules: Fire on the caller's task with 200 enabled rules of mixed
// triggers (target: under 200 us per event), on a real App and database.
//
// The rules are what a busy house might hold: event rules by camera, label, zone, score and words;
// plate rules with a few plates each; device, mode, schedule, webhook, offline, seen, sound, Home
// Assistant and MQTT rules; a third with conditions (time windows, modes, days, dark). Each event is
// new (so the once-per-event table grows as it does between trims), a person at one of 8 cameras in a
// zone, with AI words. Of the rules that match it, those whose conditions hold are held back by their
// cooldown after the first round, so the figure is the matching and the bookkeeping, not the runs.
//
//   BM_FireEvent  time per Fire; matched = rules whose triggers and conditions held per event
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "events/automations.h"
#include "events/rules.h"
#include "store/db.h"

namespace {

using namespace wv;

constexpr int kRules = 200;
constexpr int kCameras = 8;

std::string cam(int i) { return "cam" + std::to_string(i % kCameras); }

Automation makeRule(int i) {
  Automation a;
  a.ID = "r" + std::to_string(i);
  a.Name = "Rule " + std::to_string(i);
  a.Enabled = true;
  a.Cooldown = 3600;
  a.Actions = {{.Type = "notify", .Title = "{camera}", .Message = "{label} at {time}"}};
  Trigger t;
  switch (i % 12) {
    case 0: t = {.Type = "event", .Cameras = {cam(i)}, .Labels = {"person", "car"}}; break;
    case 1: t = {.Type = "event", .Kinds = {"object"}, .Zones = {"Drive", "Path"}, .MinScore = 0.6}; break;
    case 2: t = {.Type = "event", .Labels = {"dog", "cat"}, .Match = "brown"}; break;
    case 3: t = {.Type = "plate", .Plates = {"AB-123", "XY 987 Z", "LK12 MNO"}}; break;
    case 4: t = {.Type = "device", .Device = "door" + std::to_string(i), .State = "on"}; break;
    case 5: t = {.Type = "mode", .Mode = "away"}; break;
    case 6: t = {.Type = "schedule", .At = "07:30", .Days = {1, 2, 3, 4, 5}}; break;
    case 7: t = {.Type = "webhook", .Token = "0123456789abcdef0123" + std::to_string(1000 + i)}; break;
    case 8: t = {.Type = "seen", .Cameras = {cam(i)}, .People = {1, 2, 3}, .Once = "day"}; break;
    case 9: t = {.Type = "sound", .Labels = {"glass", "alarm"}}; break;
    case 10: t = {.Type = "ha", .State = "on", .Entity = "binary_sensor.hall"}; break;
    default: t = {.Type = "mqtt", .Match = "open", .Topic = "home/+/contact"}; break;
  }
  a.Triggers = {t};
  if (i % 6 == 0) a.Triggers.push_back({.Type = "event", .Labels = {"package"}, .State = "end"});
  switch (i % 3) {
    case 0: break;
    case 1: a.Conditions = {{.Type = "time", .From = "22:00", .To = "06:00"}, {.Type = "dark"}}; break;
    default: a.Conditions = {{.Type = "mode", .Modes = {"home", "night"}}, {.Type = "days", .Days = {0, 6}}}; break;
  }
  return a;
}

void BM_FireEvent(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.MediaDir = dir + "/media";
  auto app = std::move(*App::New(cfg));
  for (int i = 0; i < kRules; ++i) (void)app->db().PutDoc("automation", "r" + std::to_string(i), makeRule(i));
  AutomationEngine& engine = *app->automation;
  engine.Reload();

  Event ev;
  ev.Kind = "object";
  ev.Label = "person";
  ev.Score = 0.8;
  ev.Zones = {"Path"};
  ev.Data["ai"] = json::Raw{R"({"desc":"a courier in a brown coat carrying a parcel","sure":0.9})"};
  auto fire = [&](int64_t id) {
    ev.ID = id;
    ev.Camera = cam(static_cast<int>(id));
    engine.Fire(TriggerCtx{.Type = "event", .Phase = "start", .Event = ev, .Camera = ev.Camera});
  };
  // The first round runs what matches; from then on the cooldowns hold those rules back.
  int64_t id = 1;
  for (; id <= kCameras; ++id) fire(id);
  app->tasks().stop();
  const std::size_t firedBefore = engine.tableSizes().fired;

  int64_t n = 0;
  for (auto _ : state) {
    fire(id++);
    ++n;
  }
  state.counters["matched"] =
      benchmark::Counter(static_cast<double>(engine.tableSizes().fired - firedBefore) / static_cast<double>(n));
  app.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FireEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
