// Alert questions on a real App and database file:
//
//   BM_AskWaiting   GET /api/ask-waiting through the real router (the caller handed in, so the time is
//                   the server's own: the tidying updates, the list query, titles, the answer encoded)
//                   with 100,000 question rows of which 1,000 are open (300 about people); p50_us and
//                   p95_us of single requests (target: p50 under 1 ms)
//   BM_AskFor/asks  askFor for a new event whose who list holds five named persons: the first is asked
//                   about (its ask book read and written, the row inserted); the clock moves on two hours
//                   between calls so neither the hour per person nor the throttle stops it
//   BM_AskFor/skips the same with five passers-by: every book read, none qualifies, "useful" inserted
//                   (target for both: under 0.2 ms)
//
// People, Cars & Animals is switched on through its stored settings; the identity cache is a map of the
// five persons in place of the recogniser's cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "app/wire_rest.h"
#include "base/clock.h"
#include "bench_util.h"
#include "core/camera.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "events/event.h"
#include "people/people.h"
#include "store/db.h"
#include "teaching/ask.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCameras = 8;
constexpr int64_t kRows = 100'000;
constexpr int64_t kOpen = 1'000;
constexpr int64_t kDayMs = 86'400'000;

std::string camID(int c) { return "cam" + std::to_string(c); }

// A clock the askFor benchmark moves by hand.
class StepTime final : public wv::TimeSource {
 public:
  int64_t wallMs() const override { return wall; }
  wv::TimePoint steady() const override { return wv::TimePoint(std::chrono::milliseconds(wall)); }
  int64_t wall = wv::nowMs();
};

StepTime& stepTime() {
  static StepTime t;
  return t;
}

struct Store : wv::BenchApp {
  int64_t now = 0;

  Store() : wv::BenchApp(stepTime()) {
    now = stepTime().wall;
    for (int c = 0; c < kCameras; ++c) {
      wv::Camera cam;
      cam.ID = camID(c);
      cam.Name = "Camera " + std::to_string(c);
      cam.MainURL = "rtsp://127.0.0.1:1/" + cam.ID;
      if (!app->SaveCamera(cam)) std::abort();
    }
    auto t0 = Clock::now();
    if (auto st = fill(); !st) {
      std::fprintf(stderr, "fill: %s\n", st.error().message().c_str());
      std::abort();
    }
    std::printf("filled %lld question rows, %lld open, in %.1f s\n", static_cast<long long>(kRows),
                static_cast<long long>(kOpen), std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // One event per row across 60 days, oldest first; the open rows are the newest thousand (within the
  // week, events not yet reviewed), the others answered, skipped or expired.
  wv::Status fill() {
    return app->db().tx([this](wv::Tx& t) -> wv::Status {
      std::mt19937_64 rnd(76);
      static const char* const kStates[] = {"answered", "skipped", "expired"};
      const int64_t from = now - 60 * kDayMs, step = 60 * kDayMs / kRows;
      for (int64_t i = 0; i < kRows; ++i) {
        const int cam = static_cast<int>(rnd() % kCameras);
        const int64_t start = from + i * step;
        const bool open = i >= kRows - kOpen;
        const bool person = rnd() % 10 < 3;
        auto res = t.execResult(
            "INSERT INTO events(camera,kind,label,score,start,end,source,snapshot,gif,data,reviewed,verdict) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
            camID(cam), "object", "person", 0.8, start, start + 9'000, "camera",
            "events/" + camID(cam) + "/" + std::to_string(i) + ".jpg", "",
            R"({"box":[0.21,0.3,0.2,0.4],"who":[{"id":7,"name":"Ann","kind":"person","sid":)" + std::to_string(i + 1) +
                "}]}",
            open ? 0 : 1, open ? "" : "real");
        if (!res) return wv::fail(std::move(res.error()));
        const int64_t ev = res->lastInsertId;
        wv::AlertAsk a = person ? wv::AlertAsk{.Kind = "confirm", .Event = ev, .Identity = 7, .Sighting = i + 1,
                                                .Name = "Ann", .Question = "Is this Ann?"}
                                : wv::usefulAsk(ev);
        wv::askQuick(a);
        const char* state = open ? "open" : kStates[rnd() % 3];
        auto st = t.exec(
            "INSERT INTO alert_questions(event_id,camera,kind,identity,sid,data,state,answer,answered,created) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)",
            ev, camID(cam), a.Kind, a.Identity, a.Sighting, wv::json::encode(a), state,
            std::string(state) == "answered" ? "legit" : "", std::string(state) == "answered" ? start + 60'000 : 0,
            start + 2'000);
        if (!st) return st;
      }
      return {};
    });
  }
};

Store& store() {
  static Store s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& us, double targetUs) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["on_target"] = pct(0.50) < targetUs ? 1 : 0;
}

void BM_AskWaiting(benchmark::State& state) {
  Store& s = store();
  wv::GuardHooks hooks;
  hooks.authenticate = [](wv::CoreHost&, wv::Request&) {
    wv::Auth a;
    a.user.ID = "admin";
    a.user.Username = "admin";
    a.user.Role = "admin";
    a.session.kind = "web";
    a.via = "bearer";
    return std::optional<wv::Auth>(a);
  };
  wv::Router router(s.app->host(), hooks);
  s.app->routes(router);
  wv::Headers headers;
  headers.set("Authorization", "Bearer x");
  std::vector<double> us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    wv::Request req("GET", "/api/ask-waiting", headers);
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
BENCHMARK(BM_AskWaiting)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_AskFor(benchmark::State& state, bool passersBy) {
  Store& s = store();
  if (!s.app->people || !s.app->people->SaveCfg(wv::PeopleCfg{.On = true, .Decided = true})) {
    state.SkipWithError("people settings");
    return;
  }
  wv::AskServices svc = wv::askServices(*s.app);
  svc.throttle = wv::newAskThrottle();
  const int64_t base = passersBy ? 200 : 100;
  svc.entry = [base, passersBy](int64_t id) -> std::optional<wv::PeopleEntry> {
    if (id < base || id >= base + 5) return std::nullopt;
    return wv::PeopleEntry{.Name = passersBy ? "Person" : "Ann", .Named = !passersBy, .Kind = "person"};
  };
  for (int64_t id = base; id < base + 5; ++id) {
    wv::askBook b;
    b.Passerby = passersBy;
    wv::saveAskBook(svc, id, b);
  }
  wv::Event ev;
  ev.Camera = camID(1);
  ev.Kind = "object";
  ev.Label = "person";
  std::string who = "[";
  for (int64_t id = base; id < base + 5; ++id)
    who += (id > base ? "," : "") + std::string(R"({"id":)") + std::to_string(id) +
           R"(,"name":"","kind":"person","sid":)" + std::to_string(id * 10) + "}";
  ev.Data["who"] = wv::json::Raw{who + "]"};
  int64_t next = 10'000'000 + base * 1'000'000;
  std::vector<double> us;
  std::string kind;
  for (auto _ : state) {
    ev.ID = ++next;
    stepTime().wall += 2 * 3'600'000;
    auto t0 = Clock::now();
    auto a = wv::askFor(svc, ev);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(a);
    kind = a ? a->Kind : "none";
  }
  report(state, us, 200);
  state.SetLabel(kind);
}
BENCHMARK_CAPTURE(BM_AskFor, asks, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AskFor, skips, true)->Unit(benchmark::kMicrosecond);

}  // namespace
