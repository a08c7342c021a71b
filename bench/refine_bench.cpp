// Refinement of sightings and forgetting.
//
// BM_RefinePass: one pass over six due sightings, each cut by ffmpeg from its own 1920x1080 recording
// (made once with lavfi), its frame size read by ffprobe, the close-up looked at and measured by the
// in-process stand-in recogniser, which answers at once. wall_s is the whole pass (target under 3 s);
// own_ms is our own work per sighting: the pass less the time inside ffmpeg, ffprobe and the
// recogniser's calls (target under 20 ms).
//
// BM_Forget: forgetting 5,000 stale identities of one sighting each (target under 2 s), while a
// probe thread takes the store's lock over and over: hold_max_ms is the longest the probe waited for it,
// an upper bound of the longest single hold (target under 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "collections/picture.h"
#include "core/settings.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "people/people.h"
#include "recognition/deeplook.h"
#include "recognition/localdet.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Makes a 3-second clip at 5 frames a second (15 frames) of a red 90x260 block standing still on
// grey, its left edge at x and its top at 400. A keyframe every 5 frames gives one per second, so
// a cut at 1.5 s decodes from the keyframe at 1 s. Returns false both when ffmpeg cannot be
// started and when it exits with an error.
bool makeSegment(const std::string& path, int x) {
  const std::string graph = "color=c=0x808080:s=1920x1080:r=5:d=3[bg];color=c=0xFF0000:s=90x260:r=5:d=3[m];"
                            "[bg][m]overlay=x=" + std::to_string(x) + ":y=400[out0]";
  auto made = runChild(Ctx(), ChildSpec{.program = "ffmpeg",
                                        .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                                 graph, "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf",
                                                 "0", "-pix_fmt", "yuv420p", "-movflags",
                                                 "+frag_keyframe+empty_moov+default_base_moof", "-y", path}});
  return made && made->ok();
}

// Everything one refinement pass needs, wired so that each call to ffmpeg, ffprobe or the
// recogniser is timed through outside(). Member order matters: the callbacks and the server's
// handler point at earlier members, and members are destroyed in reverse order, so what is pointed
// at outlives its users.
struct RefineRig {
  std::string dir = makeTempDir("wv-refinebench");
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  TaskGroup tasks;
  std::unique_ptr<DB> db;
  std::unique_ptr<LocalDetector> det;
  std::unique_ptr<DeepLook> deep;
  std::unique_ptr<People> people;
  // At most two cuts hold a slot at once, so the cuts of one pass can overlap in time.
  Semaphore slots{2};
  std::mutex outMu;
  // The spans spent inside ffmpeg, ffprobe and the recogniser; the cuts overlap, so their union counts.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  // Stays false when any step of the constructor fails; the benchmark checks it before touching
  // the other members.
  bool ok = false;

  // Records a span from t until now. The lock is needed because the callbacks may run on different
  // threads during one pass.
  void outside(Clock::time_point t) {
    std::lock_guard l(outMu);
    spans.emplace_back(t, Clock::now());
  }
  // Length of the union of the spans: after sorting by start, each span adds only the part beyond
  // the latest end seen so far. Spans 0-10, 5-20 and 30-40 ms give 10 + 10 + 10 = 30 ms, where a
  // plain sum would give 35 and make our own work look smaller than it is. A span lying wholly
  // inside an earlier one adds nothing.
  double outsideMs() {
    std::lock_guard l(outMu);
    std::sort(spans.begin(), spans.end());
    double ms = 0;
    Clock::time_point end{};
    for (const auto& [a, b] : spans) {
      const auto from = std::max(a, end);
      if (b > from) ms += std::chrono::duration<double, std::milli>(b - from).count();
      end = std::max(end, b);
    }
    return ms;
  }

  // Each early return leaves ok false but still counts as a finished construction, so the
  // destructor runs and must cope with members that were never set.
  RefineRig() {
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);
    Settings s = *reg.Settings();
    s.Local.URL = server.url() + "/";
    reg.set(std::move(s));
    det = std::make_unique<LocalDetector>(LocalDetector::Services{reg, systemTime(), tasks, db.get()},
                                          "companion.invalid");
    if (!det->Refresh(Ctx())) return;
    deep = std::make_unique<DeepLook>(
        DeepLook::Services{.time = systemTime(), .db = *db, .ffprobe = [] { return std::string("ffprobe"); }});
    people = std::make_unique<People>(PeopleServices{
        .db = db.get(),
        .media = [this] { return Root(dir + "/media"); },
        .measure =
            [this](const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox b, double score) {
              const auto t = Clock::now();
              auto f = det->measureSubject(ctx, img, kind, b.X, b.Y, b.W, b.H, score);
              outside(t);
              return f;
            },
        .pictureFromRecording =
            [this](const Ctx& ctx, const std::string&, const std::string& path, double offset,
                   normBox box) -> Result<std::string> {
          // The clock starts before the slot is asked for, so waiting for one of the two slots
          // counts as outside time, not as our own work.
          const auto t = Clock::now();
          PictureServices p;
          p.db = db.get();
          p.time = &systemTime();
          p.media = [this] { return Root(dir + "/media"); };
          p.slot = [this](const Ctx& c) { return slots.take(c); };
          p.ffmpeg = [](std::vector<std::string> args) { return ChildSpec{.program = "ffmpeg", .args = std::move(args)}; };
          auto pic = pictureFromRecording(p, ctx, nullptr, path, false, offset, box);
          outside(t);
          if (!pic) return fail(std::move(pic.error()));
          return std::move(pic->cut);
        },
        .frameDims =
            [this](const Ctx& ctx, const std::string& key, const std::string& file) {
              const auto t = Clock::now();
              auto d = deep->frameDims(ctx, key, file);
              outside(t);
              return d;
            },
        .cutBox = [](int w, int h, int minHeight, normBox b) { return cutBox(w, h, minHeight, b); },
        .checkCloseup =
            [this](const Ctx& ctx, const bgrImg& pic, const std::string& kind, const std::string& sub, bool hasBox,
                   bool hint, normBox box) {
              const auto t = Clock::now();
              auto dets = closeupDets(ctx, *det, pic);
              outside(t);
              // Runs after the span is closed, so matching the detections against the sighting
              // counts as our own work.
              const closeupMatch m = checkCloseup(dets, kind, sub, hasBox, hint, box);
              return closeupFind{.Kind = m.label, .Sub = m.sub, .Box = m.box, .Found = m.found, .Switched = m.switched};
            },
    });
    if (!people->SaveCfg(PeopleCfg{.On = true})) return;
    std::filesystem::create_directories(dir + "/media");
    // The left edges are 200, 450, 700, 950, 1200 and 1450; the last block ends at 1540, inside
    // the 1920-pixel frame. seed() repeats this formula for its boxes, so the two must change
    // together.
    for (int i = 0; i < 6; ++i)
      if (!makeSegment(dir + "/seg" + std::to_string(i) + ".mp4", 200 + i * 250)) return;
    ok = true;
  }
  // People goes first because it holds the raw database pointer, and the tasks stop before the
  // database closes. The folder is removed last, once nothing has the database open.
  ~RefineRig() {
    people.reset();
    tasks.stop();
    if (db) db->close();
    std::filesystem::remove_all(dir);
  }

  // Six sightings due, each in its own recording.
  void seed() {
    (void)db->exec("DELETE FROM sightings");
    (void)db->exec("DELETE FROM identities");
    (void)db->exec("DELETE FROM recordings");
    const int64_t now = systemTime().wallMs();
    // Recording i starts 200 + i seconds ago and lasts 3 seconds, so all of them have ended. Each
    // sighting is placed 1.5 seconds into its recording, halfway through the clip.
    for (int i = 0; i < 6; ++i) {
      const std::string cam = "cam" + std::to_string(i);
      const int64_t start = now - 200'000 - i * 1000;
      (void)db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES(?,'main',?,?,?)", cam, start,
                     start + 3000, dir + "/seg" + std::to_string(i) + ".mp4");
      int64_t id = 0;
      {
        people->load();
        // newIdentityLocked expects the caller to hold this lock; the block releases it before the
        // sighting is inserted.
        auto l = people->lock();
        id = people->newIdentityLocked("person", "", "", "", start).value_or(0);
      }
      // The red block as fractions of the frame. For i = 1: 450/1920 = 0.234, 400/1080 = 0.370,
      // 90/1920 = 0.047 and 260/1080 = 0.241.
      const normBox b{(200.0 + i * 250) / 1920, 400.0 / 1080, 90.0 / 1920, 260.0 / 1080};
      (void)db->exec(
          "INSERT INTO sightings(identity,kind,sub,camera,event_id,visit_id,moment_id,ts,zones,box,what,picture,closeup,"
          "feat,attrs,quality,score,how,unusual,refine,created) VALUES(?,'person','',?,0,0,0,?,'',?,'','','','{}','{}',"
          "0.2,0,'new',0,1,0)",
          id, cam, start + 1500, json::encode(std::vector<double>{b.X, b.Y, b.W, b.H}));
    }
  }
};

void BM_RefinePass(benchmark::State& state) {
  // Static, so the six recordings are encoded once even if the benchmark function is called again.
  static RefineRig r;
  if (!r.ok) return state.SkipWithError("no database, recogniser or ffmpeg");
  double wall = 0, own = 0;
  int passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Puts back six unrefined sightings before each pass, outside the timed part. The spans are
    // cleared as well, so outsideMs() covers this pass alone.
    r.seed();
    r.spans.clear();
    state.ResumeTiming();
    const auto t = Clock::now();
    r.people->refineDue(Ctx(), 6);
    const double ms = msSince(t);
    wall += ms;
    // A pass of 1200 ms with 1080 ms spent outside leaves 120 ms, or 20 ms for each of the six
    // sightings.
    own += (ms - r.outsideMs()) / 6;
    ++passes;
  }
  state.counters["wall_s"] = wall / passes / 1000;
  state.counters["own_ms"] = own / passes;
  // Counts the last pass only, since seed() deletes the rows of earlier ones; 6 means every
  // sighting got its close-up.
  auto refined = r.db->queryOne<int64_t>("SELECT COUNT(*) FROM sightings WHERE closeup<>''");
  state.counters["refined"] = refined && *refined ? static_cast<double>(**refined) : 0;
}
// Real time is reported because much of the work happens in child processes, which this thread's
// CPU time would miss.
BENCHMARK(BM_RefinePass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Forget(benchmark::State& state) {
  const std::string dir = makeTempDir("wv-forgetbench");
  auto opened = OpenDB(dir);
  if (!opened) return state.SkipWithError("no database");
  std::unique_ptr<DB> db = std::move(*opened);
  constexpr int kStale = 5000;
  double holdMax = 0, forgotten = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)db->exec("DELETE FROM sightings");
    (void)db->exec("DELETE FROM identities");
    // The LL matters: 40 days are 3,456,000,000 ms, more than a 32-bit int can hold.
    const int64_t old = systemTime().wallMs() - 40LL * 86'400'000;
    (void)db->exec("BEGIN");
    // All 10,000 rows go into one transaction, which spares a commit for each insert.
    for (int i = 0; i < kStale; ++i) {
      auto r = db->execResult(
          "INSERT INTO identities(kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,"
          "best,plate,data,created) VALUES('person','',?,0,'','',0,?,?,1,1,0,'','{}',0)",
          "p" + std::to_string(i), old, old);
      // Without an identity there is no id to attach a sighting to, so the pair is skipped and the
      // forgotten counter comes out below 5000.
      if (!r) continue;
      (void)db->exec(
          "INSERT INTO sightings(identity,kind,sub,camera,event_id,visit_id,moment_id,ts,zones,box,what,picture,"
          "closeup,feat,attrs,quality,score,how,unusual,refine,created) VALUES(?,'person','','front',0,0,0,?,'',"
          "'[0.1,0.1,0.2,0.2]','','','','{}','{}',0.5,0,'new',0,0,0)",
          r->lastInsertId, old);
    }
    (void)db->exec("COMMIT");
    // Built anew after the commit, so load() reads this iteration's rows. The refinement callbacks
    // are left unset.
    auto people = std::make_unique<People>(PeopleServices{.db = db.get(), .media = [dir] { return Root(dir); }});
    people->load();
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread probe([&] {
      while (!done) {
        const auto t = Clock::now();
        { auto l = people->lock(); }
        // Only the probe thread writes worst; the main thread reads it after join(), so it needs
        // no atomic.
        worst = std::max(worst, msSince(t));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    state.ResumeTiming();
    // Overwritten in each iteration, so the counter shows the last run, while hold_max_ms keeps
    // the worst of all runs.
    forgotten = people->Forget();
    state.PauseTiming();
    done = true;
    probe.join();
    holdMax = std::max(holdMax, worst);
    state.ResumeTiming();
  }
  state.counters["forgotten"] = forgotten;
  state.counters["hold_max_ms"] = holdMax;
  db->close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Forget)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wv
