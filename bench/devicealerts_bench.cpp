// What one alert costs in the hub's send when every open stream is decided by its device's choices:
// 200 live streams of 200 devices (about two thirds with stored choices, half of those with their own
// rules, some with phone settings and cameras, modes and quiet hours of their own), each recipient's
// payload shaped by the notification's plan and encoded as the app channel sends it. Each iteration is a
// new notification for a new event, so every own-rules device passes its once-per-event test and sets
// its marks: the slowest path.
//
//   BM_NotificationTo200Streams  per_device: the time of one send divided by the streams (target:
//                                under 5 us); delivered: the streams that got the alert, of 200
//   BM_Decide200                 the decisions alone, without the hub and the JSON of each payload
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "events/notify.h"

namespace {

constexpr int kStreams = 200;

struct Fixture : wv::BenchApp {
  Fixture() {
    wv::Settings s = *app->Settings();
    s.Timezone = "Europe/Berlin";
    s.Mode = "away";
    s.Notifications.QuietOn = true;
    s.Notifications.QuietFrom = "23:00";
    s.Notifications.QuietTo = "06:00";
    (void)app->SaveSettings(s);
    for (int i = 0; i < 8; ++i) {
      wv::Camera c;
      c.ID = "cam" + std::to_string(i);
      c.Name = "Camera " + std::to_string(i);
      c.MainURL = "rtsp://127.0.0.1:8554/" + c.ID;
      c.Notify.Cooldown = 30;
      (void)app->SaveCamera(c);
    }
    users.push_back(wv::User{.ID = "a00000000001", .Username = "ann", .Role = "admin"});
    users.push_back(wv::User{.ID = "v00000000001", .Username = "vic", .Role = "viewer", .Cameras = {"cam0", "cam1"}});
    users.push_back(wv::User{.ID = "v00000000002", .Username = "val", .Role = "viewer"});

    for (int i = 0; i < kStreams; ++i) {
      char id[19];
      std::snprintf(id, sizeof id, "s-%016x", 0x5eed0000 + i);
      const wv::User& u = users[i % users.size()];
      if (i % 3 != 0) {
        wv::DeviceAlerts c = wv::defaultDeviceAlerts("gif");
        c.User = u.ID;
        if (i % 2 == 0) {
          c.Rules = "custom";
          c.What = {"person", "vehicle", "doorbell", "package"};
          if (i % 4 == 0) c.Cameras = {"cam0", "cam2", "cam5"};
          if (i % 8 == 0) c.Modes = {"away", "night"};
        }
        c.Picture = i % 5 == 0 ? "still" : "animated";
        c.QuietOn = i % 7 == 0;
        c.Ask = i % 6 == 0 ? "people" : "";
        (void)app->alerts->save(id, c);
      }
      if (i % 4 == 1) {
        wv::PhoneAlerts p = wv::defaultPhoneAlerts();
        p.Layout = "summary";
        (void)app->alerts->savePhone(id, p);
      }
      subs.push_back(app->hub->SubscribeDev(u, id));
    }
  }

  std::vector<wv::User> users;
  std::vector<std::shared_ptr<wv::hubSub>> subs;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

wv::Notification personAlert() {
  wv::Notification n;
  n.Title = "Person at Camera 0";
  n.Body = "Someone walked up the drive";
  n.Camera = "cam0";
  n.Image = "/api/events/1/snapshot.jpg";
  n.Gif = "/api/events/1/preview.gif";
  n.URL = "/#/events/1";
  n.Priority = "normal";
  n.Media = "gif";
  n.Cat = "person";
  n.Ask = wv::AlertAsk{.Kind = "who", .Event = 1, .Identity = 3, .Name = "Sam", .Question = "Is this Sam?",
                       .Quick = {{.ID = "yes", .Label = "Yes"}, {.ID = "no", .Label = "No"}}};
  return n;
}

void BM_NotificationTo200Streams(benchmark::State& state) {
  Fixture& f = fixture();
  wv::App& app = *f.app;
  wv::Notification n = personAlert();
  int64_t event = 0, sends = 0, delivered = 0;
  for (auto _ : state) {
    n.ID = std::to_string(++event);
    n.EventID = event;
    n.TS = event;
    n.plan = std::make_shared<wv::alertPlan>();
    app.hub->send("notification", {}, n.Camera,
                  [&](std::string_view dev, const wv::User* user) -> std::optional<wv::json::Raw> {
                    auto d = n.plan->get(*app.alerts, dev, user, n);
                    if (!d) return std::nullopt;
                    return wv::json::Raw{wv::json::encode(*d)};
                  });
    if (++sends % 32 == 0) {
      state.PauseTiming();
      for (auto& s : f.subs)
        while (s->queue.tryPop()) ++delivered;
      state.ResumeTiming();
    }
  }
  for (auto& s : f.subs)
    while (s->queue.tryPop()) ++delivered;
  state.counters["per_device"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStreams,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(sends);
}
BENCHMARK(BM_NotificationTo200Streams)->Unit(benchmark::kMicrosecond);

void BM_Decide200(benchmark::State& state) {
  Fixture& f = fixture();
  wv::App& app = *f.app;
  wv::Notification n = personAlert();
  int64_t event = 1'000'000'000;
  for (auto _ : state) {
    n.EventID = ++event;
    n.plan = std::make_shared<wv::alertPlan>();
    for (const auto& s : f.subs) {
      auto d = n.plan->get(*app.alerts, s->dev, s->user ? &*s->user : nullptr, n);
      benchmark::DoNotOptimize(d);
    }
  }
  state.counters["per_device"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStreams,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decide200)->Unit(benchmark::kMicrosecond);

}  // namespace
