// Learning from the owner's verdicts on sound events (the penalty, the 60-day window, reset points, the
// rebuild age, the status), and the upkeep sweeps over clips and plate readings, on a real database and
// media folder with an injected clock.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "base/root.h"
#include "fake_time.h"
#include "sounds/sounds.h"
#include "store/db.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

TEST(SoundPenalty, FromVerdictCounts) {
  struct penaltyCase {
    int falses, reals;
    double extra;
    bool muted;
  };
  const penaltyCase cases[] = {
      {0, 0, 0, false},   {1, 0, 0.1, false}, {2, 0, 0.2, false}, {3, 0, 0.3, true},  {7, 0, 0.3, true},
      {3, 1, 0.2, false}, {2, 2, 0, false},   {1, 4, 0, false},   {5, 1, 0.3, false}, {4, 3, 0.1, false},
  };
  for (const auto& c : cases) {
    const soundPenaltyOut p = soundPenalty(c.falses, c.reals);
    EXPECT_DOUBLE_EQ(p.extra, c.extra) << c.falses << " false, " << c.reals << " real";
    EXPECT_EQ(p.muted, c.muted) << c.falses << " false, " << c.reals << " real";
  }
}

class Learning : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    listener = std::make_unique<SoundListener>(SoundServices{.db = &app->db(), .time = &clock});
  }
  void TearDown() override {
    listener.reset();
    AppFixture::TearDown();
  }
  int64_t verdict(const std::string& camera, const std::string& kind, const std::string& verdict, int64_t start,
                  const std::string& eventKind = "sound") {
    auto r = app->db().execResult("INSERT INTO events(camera,kind,label,start,end,verdict) VALUES(?,?,?,?,?,?)",
                                  camera, eventKind, kind, start, start + 5000, verdict);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  void resetAt(const std::string& key, int64_t ms) {
    SoundCfg cfg = readSoundCfg(app->db());
    cfg.Resets[key] = ms;
    ASSERT_TRUE(app->db().PutDoc("sounds", "settings", cfg));
  }
  double extra(const std::string& cam, const std::string& kind) { return listener->learned(cam).extra.at(kind); }
  bool muted(const std::string& cam, const std::string& kind) { return listener->learned(cam).muted.at(kind); }
  nlohmann::json status() { return nlohmann::json::parse(listener->Status(Ctx()).text); }

  FakeTime clock;
  std::unique_ptr<SoundListener> listener;
};

TEST_F(Learning, CountsOnlyVerdictsInsideTheWindowAndAfterTheReset) {
  const int64_t now = clock.wallMs();
  // The 60-day window: a millisecond too old is gone, a second inside still counts.
  verdict("yard", "dog barking", "false", now - 60 * kDayMs);
  verdict("yard", "dog barking", "false", now - 60 * kDayMs + 1000);
  // The reset point: a verdict on an event that started exactly there is not counted, one a millisecond
  // later is; the reset is per camera and kind.
  const int64_t reset = now - kHourMs;
  resetAt("yard|car horn", reset);
  verdict("yard", "car horn", "false", reset - 1000);
  verdict("yard", "car horn", "false", reset);
  verdict("yard", "car horn", "false", reset + 1);
  verdict("porch", "car horn", "false", reset - 1000);
  // Only the owner's "false" and "real" count, and only on sound events.
  verdict("yard", "knock", "auto-false", now - 1000);
  verdict("yard", "knock", "", now - 1000);
  verdict("yard", "knock", "false", now - 1000, "motion");
  listener->relearn();

  EXPECT_DOUBLE_EQ(extra("yard", "dog barking"), 0.1);
  EXPECT_DOUBLE_EQ(extra("yard", "car horn"), 0.1);
  EXPECT_DOUBLE_EQ(extra("porch", "car horn"), 0.1);
  EXPECT_DOUBLE_EQ(extra("yard", "knock"), 0);
  EXPECT_DOUBLE_EQ(extra("porch", "dog barking"), 0);
  EXPECT_EQ(listener->learned("yard").extra.size(), soundKinds().size());
}

TEST_F(Learning, ThreeFalseMuteUntilARealOneAndTheMapsAreKeptThreeMinutes) {
  const int64_t now = clock.wallMs();
  for (int i = 0; i < 3; ++i) verdict("garage", "dog barking", "false", now - 1000 * (i + 1));
  EXPECT_TRUE(muted("garage", "dog barking"));  // the first use rebuilds
  EXPECT_DOUBLE_EQ(extra("garage", "dog barking"), 0.3);
  EXPECT_FALSE(listener->extraScores("garage").contains("knock"));
  EXPECT_TRUE(listener->muted("garage", "dog barking"));

  // A real verdict counts once the maps are rebuilt: after 3 minutes, or at once through relearn.
  verdict("garage", "dog barking", "real", now - 500);
  clock.advance(3 * 60'000);
  EXPECT_TRUE(muted("garage", "dog barking"));
  clock.advance(1);
  EXPECT_FALSE(muted("garage", "dog barking"));
  EXPECT_DOUBLE_EQ(extra("garage", "dog barking"), 0.2);

  verdict("garage", "dog barking", "real", now - 400);
  listener->relearn();
  EXPECT_DOUBLE_EQ(extra("garage", "dog barking"), 0.1);
}

TEST_F(Learning, TheMapsAgeOnTheSteadyClock) {
  const int64_t now = clock.wallMs();
  for (int i = 0; i < 3; ++i) verdict("garage", "knock", "false", now - 1000 * (i + 1));
  EXPECT_TRUE(muted("garage", "knock"));
  // The wall clock set back a day: the maps still grow old after 3 minutes, and the verdicts stay inside
  // the window, which is measured on the wall clock.
  clock.jumpWall(-kDayMs);
  verdict("garage", "knock", "real", now - 500);
  clock.advance(3 * 60'000);
  EXPECT_TRUE(muted("garage", "knock"));
  clock.advance(1);
  EXPECT_FALSE(muted("garage", "knock"));
  EXPECT_DOUBLE_EQ(extra("garage", "knock"), 0.2);
}

// A clock whose steady reading, once armed, waits for the test: it holds a rebuild after its query and
// before its maps are swapped in.
class HeldClock final : public TimeSource {
 public:
  explicit HeldClock(const TimeSource& inner) : inner_(inner) {}
  int64_t wallMs() const override { return inner_.wallMs(); }
  TimePoint steady() const override {
    std::unique_lock lock(mu_);
    if (armed_) {
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    return inner_.steady();
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const TimeSource& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool armed_ = false, held_ = false, released_ = false;
};

TEST_F(Learning, ALateOlderRebuildNeverReplacesANewerOne) {
  HeldClock held(clock);
  SoundListener l(SoundServices{.db = &app->db(), .time = &held});
  const int64_t now = clock.wallMs();
  verdict("garage", "dog barking", "false", now - 3000);
  verdict("garage", "dog barking", "false", now - 2000);

  // A rebuild that has counted two false verdicts is held before it swaps its maps in.
  held.arm();
  std::thread older([&l] { l.relearn(); });
  ASSERT_TRUE(held.waitHeld());
  // The third one mutes the kind in a rebuild that started later and finishes first.
  verdict("garage", "dog barking", "false", now - 1000);
  l.relearn();
  EXPECT_TRUE(l.learned("garage").muted.at("dog barking"));
  held.release();
  older.join();
  EXPECT_TRUE(l.learned("garage").muted.at("dog barking"));
  EXPECT_DOUBLE_EQ(l.learned("garage").extra.at("dog barking"), 0.3);
}

TEST_F(Learning, StatusListsEveryCountedKeyWithoutCapture) {
  const int64_t now = clock.wallMs();
  verdict("yard", "knock", "false", now - 1000);
  verdict("yard", "knock", "real", now - 900);
  for (int i = 0; i < 3; ++i) verdict("porch", "glass breaking", "false", now - 800 + i);
  const nlohmann::json st = status();
  EXPECT_EQ(st["model"], "");
  EXPECT_EQ(st["modelNote"], "The recogniser service isn't answering");
  EXPECT_EQ(st["cameras"], nlohmann::json::object());
  EXPECT_EQ(st["learned"], nlohmann::json::parse(R"({"porch|glass breaking":{"extra":0.3,"muted":true},
                                                    "yard|knock":{"extra":0,"muted":false}})"));
  // A failed query leaves nothing learned.
  ASSERT_TRUE(app->db().exec("ALTER TABLE events RENAME COLUMN verdict TO verdict_gone"));
  EXPECT_EQ(status()["learned"], nlohmann::json::object());
}

// ---- The sweeps ----

class Sweeps : public AppFixture {
 protected:
  void put(const std::string& rel, const std::string& bytes = "x") {
    const fs::path p = fs::path(cfg.MediaDir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
  }
  bool there(const std::string& rel) { return fs::exists(fs::symlink_status(fs::path(cfg.MediaDir) / rel)); }
  int64_t event(int64_t id) {
    EXPECT_TRUE(app->db().exec("INSERT INTO events(id,camera,kind,start) VALUES(?,'yard','sound',1)", id));
    return id;
  }
  int64_t sighting() {
    auto r = app->db().execResult(
        "INSERT INTO sightings(identity,kind,camera,ts,created) VALUES(1,'vehicle','yard',1,1)");
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int64_t plateRead(int64_t sighting, const std::string& crop) {
    auto r = app->db().execResult(
        "INSERT INTO plate_reads(sighting,camera,ts,text,conf,crop,created) VALUES(?,'yard',1,'AB1',0.9,?,1)",
        sighting, crop);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int64_t reads() { return **app->db().queryOne<int64_t>("SELECT COUNT(*) FROM plate_reads"); }
};

TEST_F(Sweeps, ClipsWhoseEventIsGone) {
  event(124);
  put("sounds/yard/2026-12-01/123.wav");     // its event was deleted
  put("sounds/yard/2026-12-01/124.wav");     // its event is there
  put("sounds/yard/2026-12-01/notes.wav");   // reads as event 0, which never exists
  put("sounds/yard/2026-12-01/0123x.wav");   // not a number either
  put("sounds/yard/2026-12-01/123.mp3");     // not a clip
  put("sounds/porch/deep/er/9.wav");         // any depth
  put("sounds/yard/keep.wav/124.wav");       // a folder named like a clip stays
  put("events/yard/2026-12-01/123.wav");     // outside sounds/
  put("../outside/123.wav");                 // outside the media folder
  ASSERT_EQ(::symlink((fs::path(dir) / "outside").c_str(), (fs::path(cfg.MediaDir) / "sounds/link").c_str()), 0);
  ASSERT_EQ(::symlink((fs::path(dir) / "outside/123.wav").c_str(),
                      (fs::path(cfg.MediaDir) / "sounds/yard/77.wav").c_str()),
            0);

  sweepSoundClips(app->db(), Root(cfg.MediaDir));
  struct want {
    const char* rel;
    bool kept;
  };
  const want wants[] = {
      {"sounds/yard/2026-12-01/123.wav", false}, {"sounds/yard/2026-12-01/124.wav", true},
      {"sounds/yard/2026-12-01/notes.wav", false}, {"sounds/yard/2026-12-01/0123x.wav", false},
      {"sounds/yard/2026-12-01/123.mp3", true},  {"sounds/porch/deep/er/9.wav", false},
      {"sounds/yard/keep.wav", true},            {"sounds/yard/keep.wav/124.wav", true},
      {"events/yard/2026-12-01/123.wav", true},  {"sounds/porch/deep/er", true},
      {"sounds/link", true},                     {"sounds/yard/77.wav", true},
  };
  for (const auto& w : wants) EXPECT_EQ(there(w.rel), w.kept) << w.rel;
  EXPECT_TRUE(fs::exists(fs::path(dir) / "outside/123.wav"));  // never reached through the links

  // A missing sounds folder is nothing to sweep.
  fs::remove_all(fs::path(cfg.MediaDir) / "sounds");
  sweepSoundClips(app->db(), Root(cfg.MediaDir));
}

TEST_F(Sweeps, PlateReadingsWhoseSightingIsGone) {
  const int64_t kept = sighting();
  const int64_t gone = sighting();
  put("people/plates/2026-12-01/r1.jpg");
  put("people/plates/2026-12-01/r2.jpg");
  put("../outside/r3.jpg");
  plateRead(kept, "people/plates/2026-12-01/r1.jpg");
  plateRead(gone, "people/plates/2026-12-01/r2.jpg");
  plateRead(gone, "");
  plateRead(gone, "people/plates/2026-12-01/r9.jpg");            // its picture is gone already
  plateRead(gone, "../outside/r3.jpg");                          // a stored path that climbs out
  plateRead(gone, (fs::path(dir) / "outside/r3.jpg").string());  // and one outside altogether
  // A picture that can't be removed (here a folder in its place) keeps its row for the next sweep.
  fs::create_directories(fs::path(cfg.MediaDir) / "people/plates/2026-12-01/r4.jpg");
  const int64_t stuck = plateRead(gone, "people/plates/2026-12-01/r4.jpg");
  ASSERT_TRUE(app->db().exec("DELETE FROM sightings WHERE id=?", gone));  // merged away or forgotten

  prunePlateReads(app->db(), Root(cfg.MediaDir));
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(**app->db().queryOne<int64_t>("SELECT COUNT(*) FROM plate_reads WHERE id=?", stuck), 1);
  EXPECT_TRUE(there("people/plates/2026-12-01/r1.jpg"));
  EXPECT_FALSE(there("people/plates/2026-12-01/r2.jpg"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "outside/r3.jpg"));

  // Once it can be, the next sweep removes it with its row.
  fs::remove(fs::path(cfg.MediaDir) / "people/plates/2026-12-01/r4.jpg");
  put("people/plates/2026-12-01/r4.jpg");
  prunePlateReads(app->db(), Root(cfg.MediaDir));
  EXPECT_EQ(reads(), 1);
  EXPECT_FALSE(there("people/plates/2026-12-01/r4.jpg"));
}

TEST_F(Sweeps, TheListenersUpkeepRunsBoth) {
  put("sounds/yard/2026-12-01/5.wav");
  plateRead(4242, "");
  SoundListener listener(SoundServices{.db = &app->db(), .media = [this] { return Root(cfg.MediaDir); }});
  listener.upkeep(Ctx());
  EXPECT_FALSE(there("sounds/yard/2026-12-01/5.wav"));
  EXPECT_EQ(reads(), 0);
}

}  // namespace
}  // namespace wv
