// SoundListener: listens to the audio of chosen cameras and turns recognised sounds into events.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "net/notbuilt.h"

namespace wv {

struct Camera;  // core/camera.h
struct Event;   // events/events.h

// Whether a sound event of the camera may alert in the house mode. Seam until sound listening is
// built: no sound alerts.
inline bool soundAlertWanted(const Camera& cam, const Event& ev, std::string_view mode) {
  (void)cam, (void)ev, (void)mode;
  return false;
}

// Seam until sound listening is built: Run only waits for the context to end.
class SoundListener {
 public:
  SoundListener() = default;
  virtual ~SoundListener() = default;

  // Brings the set of listening cameras in line with the settings every 15 s, sweeping old clips every
  // 6 hours, until ctx ends. Not built yet: returns at once, holding no thread.
  virtual void Run(const Ctx& ctx) { (void)ctx; }
};

// Registers the sound and recogniser routes. Until the area is built they answer 501.
template <class Route>
void routesRecognisers(Route&& route) {
  const std::string na = "sound listening is not available yet";
  route("GET /api/sounds", "admin", notBuilt(na));
  route("PUT /api/sounds-settings", "admin", notBuilt(na));
  route("POST /api/sounds-reset", "admin", notBuilt(na));
  route("POST /api/sounds/{id}/not-useful", "user", notBuilt(na));
  route("GET /api/events/{id}/sound.wav", "user", notBuilt(na));
  route("GET /api/people-sightings/{sid}/plate.jpg", "user", notBuilt(na));
  route("GET /api/recognisers", "admin", notBuilt(na));
  route("PUT /api/recognisers", "admin", notBuilt(na));
}

}  // namespace wv
