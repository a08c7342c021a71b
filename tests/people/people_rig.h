// A people store on a fresh database and media folder, for the people tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "events/event.h"
#include "fake_time.h"
#include "people/people.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::peopletest {

inline constexpr int64_t kT0 = 1'780'000'000'000;  // 2026-05-28 20:26:40 UTC

struct roleDoc {
  std::string Role;
  static constexpr auto jsonFields() { return json::fields(json::field("role", &roleDoc::Role)); }
};

// A plain grey picture, for the sighting pictures.
inline bgrImg picture(int w = 320, int h = 240) {
  bgrImg img{w, h, {}};
  img.pix.assign(static_cast<std::size_t>(w) * h * 3, 90);
  return img;
}

struct PeopleRig {
  std::string dir = makeTempDir("wv-people-");
  std::string media = dir + "/media";
  FakeTime time{kT0};
  std::unique_ptr<DB> db = std::move(*OpenDB(dir));
  const date::time_zone* tz = nullptr;  // UTC
  std::unique_ptr<People> people = make();

  ~PeopleRig() {
    people.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::map<std::string, Camera> cameras;
  // What the measuring step answers (an empty measurement when unset).
  std::function<subjectFeat(const std::string& kind, normBox box)> measure;
  std::mutex seenMu;
  std::vector<ObsOut> seen;  // what the rules were told

  std::unique_ptr<People> make() { return std::make_unique<People>(services()); }

  // Events kept in memory, read and given data through the subjects' services.
  std::mutex evMu;
  std::map<int64_t, Event> events;
  void keepEventsInMemory(PeopleServices& s) {
    s.subjects.getEvent = [this](int64_t id) -> Result<Event> {
      std::lock_guard l(evMu);
      auto it = events.find(id);
      if (it == events.end()) return fail("no such event");
      return it->second;
    };
    s.subjects.setEventData = [this](int64_t id, const std::map<std::string, json::Raw>& data) {
      std::lock_guard l(evMu);
      for (const auto& [k, v] : data) events[id].Data[k] = v;
    };
  }

  PeopleServices services() {
    return PeopleServices{
        .db = db.get(),
        .time = &time,
        .media = [this] { return Root(media); },
        .zone = [this] { return tz; },
        .camera = [this](const std::string& id) -> std::optional<Camera> {
          auto it = cameras.find(id);
          return it == cameras.end() ? std::nullopt : std::optional<Camera>(it->second);
        },
        .measure = [this](const Ctx&, const bgrImg&, const std::string& kind, normBox box,
                          double) { return measure ? measure(kind, box) : subjectFeat{}; },
        .seen =
            [this](const ObsOut& out, const ObsIn&) {
              std::lock_guard l(seenMu);
              seen.push_back(out);
            },
    };
  }

  int64_t newIdentity(const std::string& kind = "person", const std::string& sub = "", const std::string& group = "") {
    people->load();
    auto l = people->lock();
    auto id = people->newIdentityLocked(kind, sub, "", group, kT0);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // A sighting of the identity at ts, stored without a picture, then the recount.
  Sighting sight(int64_t identity, int64_t ts, jsonMap attrs = {}, double quality = 0.5, const std::string& kind = "person") {
    Sighting s;
    s.Identity = identity;
    s.Kind = kind;
    s.Camera = "front";
    s.TS = ts;
    s.Quality = quality;
    s.Attrs = std::move(attrs);
    ObsIn in;
    auto l = people->lock();
    EXPECT_TRUE(people->insertSightingLocked(s, in));
    people->afterChangeLocked(identity);
    return s;
  }

  template <class... T>
  std::optional<std::tuple<T...>> row(const std::string& sql, int64_t id) {
    auto r = db->queryOne<T...>(sql, id);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::nullopt;
  }
};

// A wall clock that holds one thread at its next read until let go, to stop a long call at a known point:
// Rematch reads it for the created time of its first suggestion, after its candidate search; retune for
// the time of the levels it stores.
class GateTime final : public TimeSource {
 public:
  int64_t wallMs() const override {
    if (std::this_thread::get_id() == held.load()) {
      std::unique_lock l(mu);
      reached = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    return kT0;
  }
  TimePoint steady() const override { return TimePoint(std::chrono::milliseconds(1'000'000)); }

  bool waitReached() const {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return reached; });
  }
  void release() const {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }

  std::atomic<std::thread::id> held{};

 private:
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool reached = false, released = false;
};

inline jsonMap attrs(std::initializer_list<std::pair<const char*, const char*>> kv) {
  jsonMap m;
  for (auto [k, v] : kv) m[k] = json::Raw{v};
  return m;
}

// One object seen over an event's frames (in frame `frame`), as recognition hands it on.
inline seenObj seenThing(const std::string& label, const std::string& sub, double score,
                         normBox box = {0.4, 0.3, 0.1, 0.4}, int frames = 1, double moved = 0, int frame = 0) {
  seenObj o;
  o.Label = label;
  o.Sub = sub;
  o.Score = score;
  o.box = box;
  o.Box = box.slice();
  o.Frames = frames;
  o.Moved = moved;
  o.frame = frame;
  return o;
}

}  // namespace wv::peopletest
