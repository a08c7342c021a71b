// SoundListener: listens to the audio of chosen cameras and turns recognised sounds into events.
#pragma once

#include "base/ctx.h"

namespace wv {

class App;

// Seam until sound listening is built: Run only waits for the context to end.
class SoundListener {
 public:
  explicit SoundListener(App& app) : app_(app) {}
  virtual ~SoundListener() = default;

  // Brings the set of listening cameras in line with the settings every 15 s, sweeping old clips every
  // 6 hours, until ctx ends.
  virtual void Run(const Ctx& ctx) { ctx.wait(); }

 protected:
  App& app_;
};

// Registers the sound and recogniser routes. Seam until sound listening is built: it registers none.
template <class Route>
void routesRecognisers(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
