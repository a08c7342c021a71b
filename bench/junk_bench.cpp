// The local work of one junk unit of 8 pictures, the AI's answer given at once: reading the sightings and
// their 1280 × 720 camera-like close-ups from the media folder, decoding them for 256-pixel cells, drawing
// and encoding the numbered grid of two rows of four, reading the answer, and applying it under People's
// lock (each sighting read again, taken out, its identity recounted and removed, the decision logged),
// on a database that already holds 1,000 identities with 5 sightings each.
//
// Targets, on one core (run with taskset -c 7): under 100 ms a unit, and People's lock held under 10 ms.
// lockMs (the median; lockP95Ms, lockMaxMs) is the time from the answer to the unit's end, which holds the whole time under the lock and
// a little more (reading the answer). BM_JunkEightTakenOut takes every picture out, the most work under
// the lock; BM_JunkEightKept keeps them all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/root.h"
#include "bench_data.h"
#include "core/settings.h"
#include "people/people.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using benchClock = std::chrono::steady_clock;

constexpr int kUnit = 8;

struct JunkRig {
  std::string dir = makeTempDir("wv-junkbench-");
  std::unique_ptr<DB> db;
  std::unique_ptr<People> people;
  std::vector<std::string> files;  // the close-ups, below the media folder
  std::string reply;
  benchClock::time_point answered;
  AIProvider account;
  bool ok = false;
  int64_t seq = 0;

  explicit JunkRig(bool junk) {
    auto opened = OpenDB(dir);
    if (!opened) return;
    db = std::move(*opened);
    Root media(dir + "/media");
    std::filesystem::create_directories(dir + "/media/people/person/2026-12-18");
    const std::string frame = bench::cameraFrame(1280, 720);
    for (int i = 1; i <= kUnit; ++i) {
      const std::string name = "s" + std::to_string(i) + "-big.jpg";
      if (!media.writeFile({"people", "person", "2026-12-18", *PathPart::of(name)}, frame, false, 0644)) return;
      files.push_back("people/person/2026-12-18/" + name);
    }
    reply = R"({"photos": [)";
    for (int n = 1; n <= kUnit; ++n)
      reply += std::string(n > 1 ? "," : "") + R"({"n": )" + std::to_string(n) + R"(, "subject": )" +
               (junk ? "false" : "true") + R"(, "confidence": 0.9, "what": "a wheelie bin by the gate"})";
    reply += "]}";
    account.ID = "claude";
    account.Kind = "anthropic";

    PeopleServices ps;
    ps.db = db.get();
    ps.media = [this] { return Root(dir + "/media"); };
    ps.askModel = [this](const Ctx&, std::string_view, std::string_view, std::string_view, std::string_view,
                         const std::vector<std::string>&) -> Result<std::string> {
      answered = benchClock::now();
      return reply;
    };
    people = std::make_unique<People>(std::move(ps));

    // The household's identities so far.
    Status filled = db->tx([&](Tx& t) -> Status {
      for (int i = 0; i < 1000; ++i) {
        auto id = t.execResult(
            "INSERT INTO identities(kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,"
            "best,plate,data,created) VALUES('person','',?,0,'','',0,?,?,5,1,0,'','{}',?)",
            "Person " + std::to_string(i), int64_t{1000} * i, int64_t{1000} * i, int64_t{1000} * i);
        if (!id) return fail(std::move(id.error()));
        for (int k = 0; k < 5; ++k)
          if (auto st = t.exec("INSERT INTO sightings(identity, kind, camera, ts, picture, closeup, quality, created) "
                               "VALUES(?, 'person', 'door', ?, '', ?, 0.5, ?)",
                               id->lastInsertId, int64_t{1000} * i + k, files[k], int64_t{1000} * i);
              !st)
            return st;
      }
      return {};
    });
    if (!filled) return;
    people->load();
    ok = true;
  }
  ~JunkRig() {
    people.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // Eight barely seen identities, one picture each: a unit as the planner makes it.
  std::vector<int64_t> freshUnit() {
    std::vector<int64_t> ids;
    auto l = people->lock();
    for (int i = 0; i < kUnit; ++i) {
      auto id = people->newIdentityLocked("person", "", "", "", 1'780'000'000'000 + (++seq));
      if (!id) return {};
      auto s = db->execResult(
          "INSERT INTO sightings(identity, kind, camera, ts, picture, closeup, quality, refine, created) "
          "VALUES(?, 'person', 'door', ?, '', ?, 0.5, 1, ?)",
          *id, 1'780'000'000'000 + seq, files[i], 1'780'000'000'000 + seq);
      if (!s) return {};
      people->afterChangeLocked(*id);
      ids.push_back(s->lastInsertId);
    }
    return ids;
  }
};

void run(benchmark::State& state, bool junk) {
  JunkRig rig(junk);
  if (!rig.ok) {
    state.SkipWithError("could not set up the pictures");
    return;
  }
  std::vector<double> locks;
  int out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<int64_t> unit = rig.freshUnit();
    state.ResumeTiming();
    auto [tally, st] = rig.people->junkUnit(Ctx(), rig.account, "", "bench", trainUnit{.IDs = unit, .Kind = "person"});
    const auto end = benchClock::now();
    if (!st || tally.calls != 1 || unit.size() != kUnit) {
      state.SkipWithError("the unit failed");
      return;
    }
    const double lockMs = std::chrono::duration<double, std::milli>(end - rig.answered).count();
    locks.push_back(lockMs);
    out += tally.junk;
  }
  if (locks.empty()) return;
  std::sort(locks.begin(), locks.end());
  auto at = [&](double q) { return locks[std::min(locks.size() - 1, static_cast<std::size_t>(q * locks.size()))]; };
  state.counters["lockMs"] = at(0.5);
  state.counters["lockP95Ms"] = at(0.95);
  state.counters["lockMaxMs"] = locks.back();
  state.counters["takenOut"] = static_cast<double>(out) / static_cast<double>(locks.size());
}

void BM_JunkEightTakenOut(benchmark::State& state) { run(state, true); }
void BM_JunkEightKept(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_JunkEightTakenOut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JunkEightKept)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv
