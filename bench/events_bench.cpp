// The events list on a full table: ListEvents over 1,000,000 events of 32 cameras across a year, on a
// real App and database file that was never analysed (as the server's is not).
//
// The cameras have roles: two doorbells (people, parcels, the bell), six on the street or drive
// (vehicles, people), eight in the garden (animals, people) and sixteen indoors or elsewhere (motion,
// people, sounds, the odd manual recording or device event); busy ones report up to four times as
// much as quiet ones. Rows go in in start order, as the server writes them. About 5 % are starred,
// 3 % hidden as false alarms, nearly all older ones reviewed and most of the last three days not.
//
//   BM_List/<query>/<offset>  one page of 100 as the events page asks for it; p50_ms and p95_ms of
//                             single calls (target: p95 under 10 ms), rows on the page
//   BM_Search/<q>             the search box: a scan of label, sub-label and the data text (no target)
//   BM_TriggerContention      EventManager::Trigger under load, on a database of its own: 32 camera
//                             threads reporting 30 times a second in bursts of 3 s with 2.5 s of quiet
//                             between them, a closing gap of 1 s, and the one-second closing loop
//                             closing the events meanwhile; the capture and post-processing hand-offs
//                             do nothing (the picture is a few bytes, written and recorded as usual).
//                             merge_p99_us is a report that grows the open event without changing what
//                             is shown (target: under 100 us); change_p99_us one that upgrades the label
//                             and so saves the row; open_p99_us one that inserts a new event
//
// Before the figures the program prints how long the fill took and the query plan of every query.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "bench_util.h"
#include "base/clock.h"
#include "core/camera.h"
#include "base/ctx.h"
#include "events/events.h"
#include "store/db.h"

namespace {

constexpr int kCameras = 32;
constexpr int64_t kEvents = 1'000'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kYearMs = 365 * kDayMs;

std::string camID(int c) {
  char id[8];
  std::snprintf(id, sizeof id, "cam%02d", c);
  return id;
}

// What a camera sees: (kind, label, share) in turn, the shares adding up to 1.
struct Seen {
  const char* kind;
  const char* label;
  double share;
};
enum Role { kDoorbell, kStreet, kGarden, kIndoor };
const std::vector<Seen>& mix(Role r) {
  static const std::vector<Seen> doorbell = {{"motion", "motion", 0.40}, {"object", "person", 0.45},
                                             {"object", "package", 0.05}, {"doorbell", "doorbell", 0.05},
                                             {"visit", "visitor", 0.05}};
  static const std::vector<Seen> street = {{"motion", "motion", 0.45}, {"object", "vehicle", 0.35},
                                           {"object", "person", 0.18}, {"object", "animal", 0.02}};
  static const std::vector<Seen> garden = {{"motion", "motion", 0.68}, {"object", "animal", 0.15},
                                           {"object", "person", 0.15}, {"sound", "sound", 0.02}};
  static const std::vector<Seen> indoor = {{"motion", "motion", 0.70}, {"object", "person", 0.24},
                                           {"sound", "sound", 0.04}, {"manual", "manual", 0.01},
                                           {"device", "device", 0.01}};
  switch (r) {
    case kDoorbell: return doorbell;
    case kStreet: return street;
    case kGarden: return garden;
    default: return indoor;
  }
}
Role roleOf(int c) { return c < 2 ? kDoorbell : c < 8 ? kStreet : c < 16 ? kGarden : kIndoor; }

// The kCameras enabled cameras the events belong to.
void addCameras(wv::App& app) {
  for (int c = 0; c < kCameras; ++c) {
    wv::Camera cam;
    cam.ID = camID(c);
    cam.Name = cam.ID;
    cam.Enabled = true;
    cam.MainURL = "rtsp://cam.invalid/" + cam.ID;
    if (!app.SaveCamera(cam)) std::abort();
  }
}

struct Store : wv::BenchApp {
  int64_t now = 0;
  double fillSeconds = 0;

  Store() {
    now = wv::nowMs();
    addCameras(*app);
    auto t0 = std::chrono::steady_clock::now();
    if (!fill()) std::abort();
    fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("filled %lld events in %.1f s\n", static_cast<long long>(kEvents), fillSeconds);
  }

  // One transaction, one statement prepared once (the connection's statement cache keeps it).
  wv::Status fill() {
    return app->db().tx([this](wv::Tx& t) -> wv::Status {
      std::mt19937_64 rnd(27);
      std::uniform_real_distribution<double> u(0, 1);
      std::vector<double> weights;
      for (int c = 0; c < kCameras; ++c) weights.push_back(1 + (c * 7) % 4);  // busy and quiet cameras
      std::discrete_distribution<int> camera(weights.begin(), weights.end());
      static const char* const kNames[] = {"Ann", "Ben", "Cleo", "Dev"};
      static const char* const kZones[] = {"", "door", "drive", "lawn", "path,door"};
      const int64_t from = now - kYearMs, step = kYearMs / kEvents;
      char text[256];
      for (int64_t i = 0; i < kEvents; ++i) {
        const int cam = camera(rnd);
        const int64_t start = from + i * step + static_cast<int64_t>(u(rnd) * static_cast<double>(step));
        const int64_t end = start + 5'000 + static_cast<int64_t>(u(rnd) * 115'000);
        double pick = u(rnd);
        const Seen* seen = nullptr;
        for (const Seen& s : mix(roleOf(cam))) {
          seen = &s;
          if ((pick -= s.share) < 0) break;
        }
        const bool object = std::string_view(seen->kind) == "object";
        const double score = object ? 0.5 + 0.5 * u(rnd) : 0;
        std::string sublabel;
        if (object && std::string_view(seen->label) == "person" && u(rnd) < 0.2) sublabel = kNames[i % 4];
        if (object && std::string_view(seen->label) == "vehicle" && u(rnd) < 0.1) {
          std::snprintf(text, sizeof text, "KX%02lld ABC", static_cast<long long>(i % 100));
          sublabel = text;
        }
        time_t secs = static_cast<time_t>(start / 1000);
        struct tm day {};
        gmtime_r(&secs, &day);
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &day);
        const std::string folder = "events/" + camID(cam) + "/" + date + "/" + std::to_string(i + 1);
        const std::string snapshot = folder + ".jpg";
        const std::string gif = seen->kind == std::string_view("motion") || object ? folder + ".gif" : "";
        std::string data;
        if (object) {
          std::snprintf(text, sizeof text, R"({"box":[%.3f,%.3f,%.3f,%.3f],"gifAt":%lld)", u(rnd) * 0.5,
                        u(rnd) * 0.5, 0.1 + u(rnd) * 0.3, 0.1 + u(rnd) * 0.4, static_cast<long long>(start + 800));
          data = text;
          if (u(rnd) < 0.3) data += R"(,"ai":{"description":"someone walks up the path and looks around"})";
          data += "}";
        } else if (seen->kind == std::string_view("motion")) {
          std::snprintf(text, sizeof text,
                        R"({"mbox":[%.3f,%.3f,%.3f,%.3f],"mfeat":{"area":%.4f,"moves":%d},"judge":{"score":%.2f}})",
                        u(rnd) * 0.5, u(rnd) * 0.5, 0.1 + u(rnd) * 0.3, 0.1 + u(rnd) * 0.4, u(rnd) * 0.1,
                        static_cast<int>(u(rnd) * 40), u(rnd));
          data = text;
        } else {
          data = "{}";
        }
        const bool recent = start > now - 3 * kDayMs;
        const int reviewed = u(rnd) < (recent ? 0.3 : 0.97) ? 1 : 0;
        const int starred = u(rnd) < 0.05 ? 1 : 0;
        const double v = u(rnd);
        const char* verdict = v < 0.03 ? "auto-false" : v < 0.04 ? "real" : v < 0.045 ? "false" : "";
        auto st = t.exec(
            "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,"
            "reviewed,starred,verdict) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            camID(cam), seen->kind, seen->label, sublabel, score, start, end, kZones[i % 5],
            object ? "camera" : "motion", snapshot, gif, data, reviewed, starred, verdict);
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

// Prints the plan of a query once per run of the program.
void printPlan(const std::string& name, const wv::EventQuery& q) {
  static std::mutex mu;
  static std::set<std::string> printed;
  std::lock_guard lock(mu);
  if (!printed.insert(name).second) return;
  auto plan = wv::ListEventsPlan(wv::eventServices(*store().app), q);
  std::printf("plan %s:", name.c_str());
  if (!plan) {
    std::printf(" %s\n", plan.error().message().c_str());
    return;
  }
  for (const auto& step : *plan) std::printf(" [%s]", step.c_str());
  std::printf("\n");
}

// Times single calls and reports their median and 95th percentile in milliseconds.
void timeList(benchmark::State& state, const std::string& name, const wv::EventQuery& q) {
  Store& s = store();
  printPlan(name, q);
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = wv::ListEvents(wv::eventServices(*s.app), q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    rows = page->size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["rows"] = static_cast<double>(rows);
}

// The events page's queries, each at the first page and deeper ones.
struct Named {
  const char* name;
  wv::EventQuery (*make)(int64_t now);
};
const Named kQueries[] = {
    {"newest", [](int64_t) { return wv::EventQuery{}; }},
    {"camera", [](int64_t) { return wv::EventQuery{.Cameras = {camID(9)}}; }},
    {"quiet_camera", [](int64_t) { return wv::EventQuery{.Cameras = {camID(20)}}; }},
    {"cameras3", [](int64_t) { return wv::EventQuery{.Cameras = {camID(1), camID(10), camID(27)}}; }},
    {"cameras12", [](int64_t) {
       wv::EventQuery q;
       for (int c = 0; c < 24; c += 2) q.Cameras.push_back(camID(c));
       return q;
     }},
    {"label_person", [](int64_t) { return wv::EventQuery{.Labels = {"person"}}; }},
    {"labels_vehicle_animal", [](int64_t) { return wv::EventQuery{.Labels = {"vehicle", "animal"}}; }},
    {"label_package", [](int64_t) { return wv::EventQuery{.Labels = {"package"}}; }},
    {"kind_object", [](int64_t) { return wv::EventQuery{.Kinds = {"object"}}; }},
    {"kind_doorbell", [](int64_t) { return wv::EventQuery{.Kinds = {"doorbell"}}; }},
    {"camera_label", [](int64_t) { return wv::EventQuery{.Cameras = {camID(4)}, .Labels = {"vehicle"}}; }},
    {"camera_package", [](int64_t) { return wv::EventQuery{.Cameras = {camID(1)}, .Labels = {"package"}}; }},
    {"unseen", [](int64_t) { return wv::EventQuery{.Unseen = true}; }},
    {"starred", [](int64_t) { return wv::EventQuery{.Starred = true}; }},
    {"camera_starred", [](int64_t) { return wv::EventQuery{.Cameras = {camID(9)}, .Starred = true}; }},
    {"jump", [](int64_t now) { return wv::EventQuery{.Before = now - 200 * kDayMs}; }},
    {"camera_jump", [](int64_t now) { return wv::EventQuery{.Cameras = {camID(9)}, .Before = now - 200 * kDayMs}; }},
    {"hidden", [](int64_t) { return wv::EventQuery{.Hidden = true}; }},
};

const Named kSearches[] = {
    {"q_name", [](int64_t) { return wv::EventQuery{.Q = "cleo"}; }},
    {"q_ai_text", [](int64_t) { return wv::EventQuery{.Q = "looks around"}; }},
    {"q_rare", [](int64_t) { return wv::EventQuery{.Q = "KX42"}; }},
    {"q_camera", [](int64_t) { return wv::EventQuery{.Cameras = {camID(9)}, .Q = "person"}; }},
};

const bool kRegistered = [] {
  for (const Named& n : kQueries) {
    for (int offset : {0, 300, 600}) {
      const std::string name = std::string(n.name) + "/" + std::to_string(offset);
      benchmark::RegisterBenchmark(("BM_List/" + name).c_str(), [n, offset, name](benchmark::State& state) {
        wv::EventQuery q = n.make(store().now);
        q.Limit = 100;
        q.Offset = offset;
        timeList(state, name, q);
      })->Unit(benchmark::kMillisecond);
    }
  }
  for (const Named& n : kSearches) {
    benchmark::RegisterBenchmark((std::string("BM_Search/") + n.name).c_str(), [n](benchmark::State& state) {
      wv::EventQuery q = n.make(store().now);
      q.Limit = 100;
      timeList(state, n.name, q);
    })->Unit(benchmark::kMillisecond)->Iterations(5);
  }
  return true;
}();

// ---- Trigger under contention ----

constexpr auto kReportEvery = std::chrono::microseconds(33'333);  // 30 reports a second
constexpr auto kBurst = std::chrono::milliseconds(3000);
constexpr auto kQuiet = std::chrono::milliseconds(2500);  // longer than the gap and a tick together
constexpr auto kRun = std::chrono::seconds(20);

double percentile(std::vector<double>& v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void BM_TriggerContention(benchmark::State& state) {
  wv::BenchApp b;
  addCameras(*b.app);
  wv::EventHandoffs idle;
  idle.snapshot = [](const wv::Ctx&, const wv::Camera&, int) -> wv::Result<std::string> {
    return std::string("\xff\xd8\xff\xd9", 4);
  };
  idle.liveGIF = [](const wv::Ctx&, const wv::Camera&, const std::string&, int64_t) -> wv::Status { return {}; };
  idle.retryPicture = [](const wv::Ctx&, int64_t, const std::string&, const std::string&) {};
  idle.detect = [](const wv::Ctx&, int64_t, const std::string&, const std::string&) {};
  idle.postProcess = [](const wv::Ctx&, int64_t) {};
  idle.prepareVideo = [](const wv::Ctx&, int64_t) {};
  wv::EventManager mgr(wv::eventServices(*b.app), wv::EventManager::Options{.handoffs = idle});

  std::vector<double> merge, change, open;
  for (auto _ : state) {
    wv::Ctx ctx = wv::withCancel(wv::Ctx());
    std::jthread loop([&] { mgr.Run(ctx); });
    std::mutex mu;
    std::vector<std::jthread> cameras;
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (int c = 0; c < kCameras; ++c) {
      cameras.emplace_back([&, c] {
        std::vector<double> m, ch, op;
        const std::string id = camID(c);
        // Cameras start their bursts at different moments, so events open and close all the time.
        auto next = t0 + c * (kBurst + kQuiet) / kCameras;
        const auto end = t0 + kRun;
        while (next < end) {
          const auto burstEnd = next + kBurst;
          for (int i = 0; next < burstEnd && next < end; ++i, next += kReportEvery) {
            std::this_thread::sleep_until(next);
            // Motion from the server's detector, and from the second second on an object report
            // that upgrades the event once and then only refreshes its score.
            const bool person = i >= 30 && i % 10 == 0;
            wv::EventIn in{.Camera = id,
                           .Kind = person ? "object" : "motion",
                           .Label = person ? "person" : "motion",
                           .Score = person ? 0.6 + 0.001 * i : 0,
                           .Source = person ? "camera" : "motion",
                           .Zones = {"drive"},
                           .Box = std::vector<double>{0.1, 0.2, 0.3, 0.4},
                           .Data = {{"mbox", wv::json::Raw{"[0.1,0.2,0.3,0.4]"}}},
                           .Gap = std::chrono::seconds(1)};
            const auto s = std::chrono::steady_clock::now();
            mgr.Trigger(std::move(in));
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count();
            (i == 0 ? op : i == 30 ? ch : m).push_back(us);
          }
          next = burstEnd + kQuiet;
        }
        std::lock_guard lock(mu);
        merge.insert(merge.end(), m.begin(), m.end());
        change.insert(change.end(), ch.begin(), ch.end());
        open.insert(open.end(), op.begin(), op.end());
      });
    }
    cameras.clear();  // joins
    ctx.cancel();
  }
  b.app->tasks().stop();  // the captures and hand-offs refer to the manager, which goes first
  auto events = b.app->db().queryOne<int64_t>("SELECT COUNT(*) FROM events");
  auto closed = b.app->db().queryOne<int64_t>("SELECT COUNT(*) FROM events WHERE end > 0");
  state.counters["reports"] = static_cast<double>(merge.size() + change.size() + open.size());
  state.counters["events"] = events && *events ? static_cast<double>(**events) : 0;
  state.counters["closed"] = closed && *closed ? static_cast<double>(**closed) : 0;
  state.counters["merge_p50_us"] = [&] {
    std::vector<double> v = merge;
    return percentile(v, 50);
  }();
  state.counters["merge_p99_us"] = percentile(merge, 99);
  state.counters["change_p99_us"] = percentile(change, 99);
  state.counters["open_p99_us"] = percentile(open, 99);
}
BENCHMARK(BM_TriggerContention)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
