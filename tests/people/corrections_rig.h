// A people store whose learning seams are watched, with events kept in memory, for the tests of the
// owner's corrections and of the refinement.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "events/event.h"
#include "people/subjects.h"
#include "people_rig.h"

namespace wv::peopletest {

// Records what the learning seams are handed.
class SeamPeople : public People {
 public:
  using People::People;
  std::vector<labelledPair> pairs;
  struct compared {
    std::string kind;
    std::vector<int64_t> a, b;  // the exemplars' sighting ids
  };
  std::vector<compared> comparisons;

  std::atomic<int> ticks{0}, purges{0};  // passes of the refinement loop, and its junk purges

  void recordPairLocked(const labelledPair& p) override { pairs.push_back(p); }
  void learnTick(const Ctx&) override { ++ticks; }
  void purgeJunk(const Ctx&) override { ++purges; }
  pairSignals compareGroups(const std::string& kind, const std::vector<exemplar>& a, const std::vector<exemplar>& b,
                            const matchParams&) override {
    compared c{kind, {}, {}};
    for (const exemplar& e : a) c.a.push_back(e.SID);
    for (const exemplar& e : b) c.b.push_back(e.SID);
    comparisons.push_back(std::move(c));
    return pairSignals{.Face = 0.5, .Score = 0.5, .How = "face"};
  }
};

struct CorrRig : PeopleRig {
  struct logLine {
    std::string camera, msg, ref;
  };
  std::vector<logLine> log;
  std::string dataDir;
  SeamPeople* seam = nullptr;

  CorrRig() { rebuild(); }

  // Builds the store again with the rig's services and whatever the test set in `extra`.
  void rebuild(const std::function<void(PeopleServices&)>& extra = {}) {
    PeopleServices s = services();
    keepEventsInMemory(s);
    s.trainLog = [this](const std::string& camera, const std::string& msg, const std::string& ref) {
      log.push_back({camera, msg, ref});
    };
    s.dataDir = [this] { return dataDir; };
    if (extra) extra(s);
    people.reset();
    auto p = std::make_unique<SeamPeople>(std::move(s));
    seam = p.get();
    people = std::move(p);
  }

  // A sighting of the identity in the event (0: none), stored without a picture, then the recount.
  Sighting sightIn(int64_t identity, int64_t event, int64_t ts, const std::string& kind = "person",
                   jsonMap attrs = {}) {
    Sighting s;
    s.Identity = identity;
    s.Kind = kind;
    s.Camera = "front";
    s.EventID = event;
    s.TS = ts;
    s.Quality = 0.5;
    s.Box = {0.4, 0.3, 0.1, 0.4};
    s.Attrs = std::move(attrs);
    ObsIn in;
    auto l = people->lock();
    EXPECT_TRUE(people->insertSightingLocked(s, in));
    if (identity > 0) people->afterChangeLocked(identity);
    return s;
  }

  // An identity of the kind with n sightings (in event `event`), named when a name is given.
  int64_t identityWith(int n, const std::string& kind = "person", const std::string& name = "", int64_t event = 0) {
    const int64_t id = newIdentity(kind);
    for (int i = 0; i < n; ++i) sightIn(id, event, kT0 + i * 1000, kind);
    if (!name.empty()) EXPECT_TRUE(people->Rename(id, name));
    return id;
  }

  void putWho(int64_t event, const std::vector<whoRef>& who) {
    std::lock_guard l(evMu);
    events[event].ID = event;
    events[event].Data["who"] = json::Raw{json::encode(who)};
  }
  std::vector<whoRef> who(int64_t event) {
    std::lock_guard l(evMu);
    return whoOf(events[event]);
  }

  int64_t count(const std::string& sql, int64_t arg = 0) {
    auto r = arg ? db->queryOne<int64_t>(sql, arg) : db->queryOne<int64_t>(sql);
    return r && *r ? **r : -1;
  }
};

}  // namespace wv::peopletest
