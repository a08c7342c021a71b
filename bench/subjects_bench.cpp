// The people of an event: peopleFromEvent for an event with two people and a car over three decoded
// frames (832 × 468, the clip road's size), each subject measured through the recogniser client by the
// stand-in recogniser in this process, which answers at once; then matched, stored with its picture and
// written to the event. Each round is a new event a day after the last, so the store holds the regulars
// it would hold. Target, on one core (run with taskset -c 7): our own work (the calling thread's CPU
// time: tensors, requests and answers, matching, rows, pictures) under 100 ms; the wall time, with the
// stand-in's own work and the loopback in it, is reported as wall_ms.
#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/event.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "people/people.h"
#include "recognition/localdet.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr int kW = 832, kH = 468;
constexpr int64_t kT0 = 1'780'000'000'000;
constexpr int64_t kDay = 86'400'000;

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

normBox pixels(int x, int y, int w, int h) {
  return {static_cast<double>(x) / kW, static_cast<double>(y) / kH, static_cast<double>(w) / kW,
          static_cast<double>(h) / kH};
}

seenObj found(const std::string& label, const std::string& sub, double score, normBox box, int frame) {
  seenObj o;
  o.Label = label;
  o.Sub = sub;
  o.Score = score;
  o.box = box;
  o.Box = box.slice();
  o.Frames = 3;
  o.Moved = 0.5;
  o.frame = frame;
  return o;
}

struct SubjectsRig {
  std::string dir = makeTempDir("wv-subjectsbench");
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  TaskGroup tasks;
  std::unique_ptr<DB> db;
  std::unique_ptr<LocalDetector> det;
  std::unique_ptr<People> people;
  Camera cam{.ID = "drive", .Name = "Drive"};
  std::vector<bgrImg> frames;
  eventSeen seen;
  int64_t eventID = 0;
  bool ok = false;

  SubjectsRig() {
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);
    Settings s = *reg.Settings();
    s.Local.URL = server.url() + "/";
    reg.set(std::move(s));
    det = std::make_unique<LocalDetector>(LocalDetector::Services{reg, systemTime(), tasks, db.get()},
                                          "companion.invalid");
    if (!det->Refresh(Ctx())) return;
    cam.Zones = {Zone{.Name = "Drive", .Kind = "zone", .Points = {{0, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}}};
    people = std::make_unique<People>(PeopleServices{
        .db = db.get(),
        .media = [this] { return Root(dir + "/media"); },
        .camera = [this](const std::string&) -> std::optional<Camera> { return cam; },
        .measure = [this](const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox b,
                          double score) { return det->measureSubject(ctx, img, kind, b.X, b.Y, b.W, b.H, score); },
        .subjects = {.getEvent = [this](int64_t id) -> Result<Event> {
                       return Event{.ID = id, .Camera = cam.ID, .Kind = "object", .Label = "person",
                                    .Start = kT0 + id * kDay, .Zones = {"Drive"}};
                     },
                     .setEventData = [](int64_t, const std::map<std::string, json::Raw>&) {}},
    });
    if (!people->SaveCfg(PeopleCfg{.On = true})) return;

    // Two people dressed differently and a white car, on a textured street.
    const normBox ann = pixels(100, 150, 70, 240), bob = pixels(300, 160, 64, 220), car = pixels(480, 250, 280, 150);
    bgrImg img{kW, kH, {}};
    img.pix.resize(static_cast<std::size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * kW + x) * 3];
        p[0] = static_cast<uint8_t>(80 + (x * 7 + y * 3) % 40), p[1] = static_cast<uint8_t>(90 + (x ^ y) % 30),
        p[2] = static_cast<uint8_t>(100 + (y * 5) % 20);
      }
    auto paint = [&](normBox b, uint8_t bl, uint8_t g, uint8_t r) {
      for (int y = static_cast<int>(b.Y * kH); y < static_cast<int>((b.Y + b.H) * kH); ++y)
        for (int x = static_cast<int>(b.X * kW); x < static_cast<int>((b.X + b.W) * kW); ++x) {
          uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * kW + x) * 3];
          p[0] = bl, p[1] = g, p[2] = r;
        }
    };
    paint(ann, 200, 40, 30);
    paint(bob, 30, 160, 40);
    paint(car, 245, 245, 245);
    frames = {img, img, img};
    seen = eventSeen{.By = "local",
                     .Frames = 3,
                     .Objects = {found("person", "", 0.92, ann, 0), found("person", "", 0.88, bob, 1),
                                 found("vehicle", "Car", 0.9, car, 2)}};
    ok = true;
  }
  ~SubjectsRig() {
    people.reset();
    tasks.stop();
    if (db) db->close();
    std::filesystem::remove_all(dir);
  }
};

void BM_PeopleFromEvent(benchmark::State& state) {
  static SubjectsRig r;
  if (!r.ok) return state.SkipWithError("no database or no recogniser");
  double wall = 0;
  std::size_t who = 0;
  for (auto _ : state) {
    const int64_t id = ++r.eventID;
    const std::vector<int64_t> times{kT0 + id * kDay, kT0 + id * kDay + 400, kT0 + id * kDay + 800};
    const auto w0 = Clock::now();
    const double c0 = threadCpuMs();
    auto got = r.people->peopleFromEvent(Ctx(), r.cam, id, r.seen, r.frames, times);
    const double cpu = threadCpuMs() - c0;
    wall += std::chrono::duration<double, std::milli>(Clock::now() - w0).count();
    state.SetIterationTime(cpu / 1e3);
    who = got.size();
    if (who != 3) return state.SkipWithError("not everyone was recognised");
  }
  state.counters["subjects"] = static_cast<double>(who);
  state.counters["wall_ms"] = wall / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PeopleFromEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

}  // namespace
}  // namespace wv
