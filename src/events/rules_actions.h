// What rule steps share with the rest of the system: the house mode, camera moves and camera features.
#pragma once

#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class App;
struct Camera;

// Sets the house mode: "home", "away", "night", "disarmed" or "vacation" (else `unknown mode "..."`).
// A change is saved in the settings, written to the activity log and announced; setting the current
// mode again does nothing. who names whoever set it (a user's name, "mqtt", "automation: <rule>", ...).
Status SetMode(App& app, std::string_view mode, std::string_view who);

// Moves the camera continuously in a direction ("left", "right", "up", "down", "zoomin", "zoomout",
// "stop") at a speed (0 or below: 0.5). Not available yet: an error.
inline Status PTZMove(App& app, const Ctx& ctx, const Camera& cam, std::string_view direction, double speed) {
  (void)app, (void)ctx, (void)cam, (void)direction, (void)speed;
  return fail("camera moves are not available yet");
}

// Moves the camera to a saved position. Not available yet: an error.
inline Status PTZPreset(App& app, const Ctx& ctx, const Camera& cam, std::string_view preset) {
  (void)app, (void)ctx, (void)cam, (void)preset;
  return fail("camera moves are not available yet");
}

// Switches a camera's siren ("siren") or spotlight (any other name) on or off.
// Not available yet: an error.
inline Status CameraFeature(App& app, const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
  (void)app, (void)ctx, (void)cam, (void)feature, (void)on;
  return fail("camera features are not available yet");
}

}  // namespace wv
