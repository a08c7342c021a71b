// People: the people, cars and animals that the cameras see, grouped into identities, and the trainer
// that lets an AI sort them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "base/sync.h"
#include "net/notbuilt.h"
#include "people/identity.h"
#include "recognition/detect.h"

namespace wv {

class People;
struct Event;  // events/events.h

// One AI decision about people, handed to the training log before its ai_decisions row is written.
struct AIDecision {
  std::string Run;   // the run id; "assistant" for the owner's assistant
  std::string Step;  // "dupes", "junk", "describe", "collections"
  int64_t A = 0;     // identity ids
  int64_t B = 0;
  int64_t SID = 0;   // sighting id
  int64_t Item = 0;  // collection item id
  json::Raw Answer;  // any value
  double Confidence = 0;  // 0 to 1
  std::string Reason;
  std::string Action;  // "none", "kept", "merged", "flagged", "removed", "described", "different", "suggested"
  json::Raw Undo;      // any value, or none: a merge undo {from, into, ...} or a junk undo {sid, identity}
  std::string Provider;  // the AI account's name

  static constexpr auto jsonFields() {
    using R = AIDecision;
    return json::fields(json::field("run", &R::Run),
                        json::field("step", &R::Step),
                        json::field("a", &R::A),
                        json::field("b", &R::B),
                        json::field("sid", &R::SID),
                        json::field("item", &R::Item),
                        json::field("answer", &R::Answer),
                        json::field("confidence", &R::Confidence),
                        json::field("reason", &R::Reason),
                        json::field("action", &R::Action),
                        json::field("undo", &R::Undo),
                        json::field("provider", &R::Provider));
  }
};

// Seam until people training is built: there is no stored run to resume.
class PeopleTrainer {
 public:
  explicit PeopleTrainer(People& people) : people_(people) {}
  virtual ~PeopleTrainer() = default;

  // Loads the stored training state once and restarts a run that was "running" or "waiting".
  virtual void resumeAtStart() {}

 protected:
  People& people_;
  WakeSignal signal_;
};

// Seam until people recognition is built: recognition is off and the loops only wait.
class People {
 public:
  People() : trainer(std::make_unique<PeopleTrainer>(*this)) {}
  virtual ~People() = default;

  // The people settings (the defaults when there is no document).
  virtual PeopleCfg Cfg() { return PeopleCfg{}; }
  // The stored entry of an identity, or none.
  virtual std::optional<PeopleEntry> entry(int64_t id) {
    (void)id;
    return std::nullopt;
  }
  // Once per installation decides whether recognition starts switched on.
  virtual void decideDefault() {}
  // Refines due identities and learns, every 30 s or when woken, until ctx ends. Not built yet:
  // returns at once, holding no thread.
  virtual void refineLoop(const Ctx& ctx) { (void)ctx; }
  // Lets the AI check queued pairs of identities, at most one per 100 s, until ctx ends. Not built
  // yet: returns at once.
  virtual void aiCheckLoop(const Ctx& ctx) { (void)ctx; }
  // The identities recognised among what was seen in the event's pictures (times in Unix ms), stored
  // on the event; empty when recognition is off, nothing was seen or there are no pictures. Ends with
  // ctx. Not available yet: nobody.
  virtual std::vector<whoRef> peopleFromEvent(const Ctx& ctx, const Camera& cam, int64_t id, const eventSeen& seen,
                                              const std::vector<bgrImg>& pictures, const std::vector<int64_t>& timesMs) {
    (void)ctx, (void)cam, (void)id, (void)seen, (void)pictures, (void)timesMs;
    return {};
  }
  // Writes the decision to the training log and to ai_decisions; gives the new row id, or 0 when
  // none was written.
  virtual int64_t logDecision(AIDecision d) {
    (void)d;
    return 0;
  }

 protected:
  WakeSignal wake_;
  BoundedQueue<std::pair<int64_t, int64_t>> aiChecks_{64};  // identity pairs awaiting an AI check

 public:
  std::unique_ptr<PeopleTrainer> trainer;
};

// Who the people seen in an event ask for: (someone never seen before is among them, the alert
// override: "always", "never" or empty). Seam until recognition is built: recognition is off.
inline std::pair<bool, std::string> notifyWho(const Event& ev) {
  (void)ev;
  return {false, {}};
}

// Who was recognised in the event, as an alert title names them; empty when nobody was. Seam until
// recognition is built: nobody.
inline std::string whoTitle(const Event& ev) {
  (void)ev;
  return {};
}

// Words on how often the event's known subject was seen before; empty when there are none. Seam until
// recognition is built: none.
inline std::string regularText(const Event& ev) {
  (void)ev;
  return {};
}

// Registers the people-training routes. Until the area is built they answer 501.
template <class Route>
void routesPeopleTrain(Route&& route) {
  const std::string na = "people training is not available yet";
  route("GET /api/people-learn", "admin", notBuilt(na));
  route("PUT /api/people-learn", "admin", notBuilt(na));
  route("POST /api/people-learn/rematch", "admin", notBuilt(na));
  route("GET /api/people-train", "admin", notBuilt(na));
  route("POST /api/people-train/plan", "admin", notBuilt(na));
  route("POST /api/people-train/start", "admin", notBuilt(na));
  route("POST /api/people-train/{action}", "admin", notBuilt(na));
  route("GET /api/people-train/log", "admin", notBuilt(na));
  route("POST /api/people-train/log/{id}/undo", "admin", notBuilt(na));
  route("GET /api/collections/{id}/ai-removed", "admin", notBuilt(na));
  route("POST /api/collections/{id}/items/{item}/restore", "admin", notBuilt(na));
}

// Registers the people routes. Until the area is built they answer 501.
template <class Route>
void routesPeople(Route&& route) {
  const std::string na = "people recognition is not available yet";
  route("GET /api/people", "user", notBuilt(na));
  route("GET /api/people/{id}", "user", notBuilt(na));
  route("GET /api/people/{id}/sightings", "user", notBuilt(na));
  route("GET /api/people/{id}/photo.jpg", "user", notBuilt(na));
  route("GET /api/people/{id}/export.zip", "user", notBuilt(na));
  route("GET /api/people-export.zip", "user", notBuilt(na));
  route("GET /api/people-sightings/{sid}/picture.jpg", "user", notBuilt(na));
  route("PATCH /api/people/{id}", "admin", notBuilt(na));
  route("POST /api/people/{id}/merge", "admin", notBuilt(na));
  route("DELETE /api/people/{id}", "admin", notBuilt(na));
  route("POST /api/people-sightings/{sid}/split", "admin", notBuilt(na));
  route("DELETE /api/people-sightings/{sid}", "admin", notBuilt(na));
  route("POST /api/people-suggestions/{id}", "admin", notBuilt(na));
  route("GET /api/people-settings", "admin", notBuilt(na));
  route("PUT /api/people-settings", "admin", notBuilt(na));
  route("POST /api/people-delete-all", "admin", notBuilt(na));
  routesPeopleTrain(route);
}

}  // namespace wv
