// Training rounds: scheduled or owner-started passes in which an AI teaches the cameras, with the
// stored state of the current round (document training/round).
#pragma once

#include <memory>
#include <string>

#include "base/ctx.h"
#include "motion/trainlog.h"
#include "net/notbuilt.h"

namespace wv {

class App;

// Seam until training rounds are built: no round is loaded or run, and the loop only prunes the log.
class TrainRounds {
 public:
  explicit TrainRounds(App& app) : app_(app) {}
  virtual ~TrainRounds() = default;

  // Decides every 60 s (after 2 minutes) whether a scheduled round is due, and prunes the training log
  // once a day, until ctx ends. Until rounds exist it only prunes.
  virtual void loop(const Ctx& ctx) { trainLogPruneLoop(app_, ctx); }

 protected:
  App& app_;
};

// Makes the training rounds with the stored round loaded; a stored "running" round becomes "stopped"
// with the note "The server restarted". Cannot fail.
inline std::unique_ptr<TrainRounds> NewTrainRounds(App& app) { return std::make_unique<TrainRounds>(app); }

// Registers the training-round routes. Until the area is built they answer 501.
template <class Route>
void routesTraining(App& app, Route&& route) {
  (void)app;
  const std::string na = "training rounds are not available yet";
  route("GET /api/training", "admin", notBuilt(na));
  route("POST /api/training/run", "admin", notBuilt(na));
  route("POST /api/training/stop", "admin", notBuilt(na));
  route("PUT /api/training/settings", "admin", notBuilt(na));
}

}  // namespace wv
