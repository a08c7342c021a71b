// Training rounds: scheduled or owner-started passes in which an AI teaches the cameras, with the
// stored state of the current round (document training/round).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/ctx.h"
#include "net/notbuilt.h"

namespace wv {

// What the training rounds take from the rest of the server: the training log's daily pruning, run
// until its context ends.
struct TrainRoundServices {
  std::function<void(const Ctx&)> pruneLog;
};

// Seam until training rounds are built: no round is loaded or run, and the loop only prunes the log.
class TrainRounds {
 public:
  explicit TrainRounds(TrainRoundServices s) : svc_(std::move(s)) {}
  virtual ~TrainRounds() = default;

  // Decides every 60 s (after 2 minutes) whether a scheduled round is due, and prunes the training log
  // once a day, until ctx ends. Until rounds exist it only prunes.
  virtual void loop(const Ctx& ctx) {
    if (svc_.pruneLog) svc_.pruneLog(ctx);
  }

 protected:
  TrainRoundServices svc_;
};

// Makes the training rounds with the stored round loaded; a stored "running" round becomes "stopped"
// with the note "The server restarted". Cannot fail.
inline std::unique_ptr<TrainRounds> NewTrainRounds(TrainRoundServices s) {
  return std::make_unique<TrainRounds>(std::move(s));
}

// Registers the training-round routes. Until the area is built they answer 501.
template <class Route>
void routesTraining(Route&& route) {
  const std::string na = "training rounds are not available yet";
  route("GET /api/training", "admin", notBuilt(na));
  route("POST /api/training/run", "admin", notBuilt(na));
  route("POST /api/training/stop", "admin", notBuilt(na));
  route("PUT /api/training/settings", "admin", notBuilt(na));
}

}  // namespace wv
