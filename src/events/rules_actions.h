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
// "stop") at a speed (0 or below: 0.5). A Reolink camera (brand beginning with "reolink") is driven
// through its own interface at the speed times 64 and refuses any other direction with "unknown
// direction"; any other camera gets an ONVIF continuous move, where an unknown direction stops it.
Status PTZMove(App& app, const Ctx& ctx, const Camera& cam, std::string_view direction, double speed);

// Moves the camera to a saved position: a Reolink preset number (text that is not a number: 0) or an
// ONVIF preset token.
Status PTZPreset(App& app, const Ctx& ctx, const Camera& cam, std::string_view preset);

// Switches a Reolink camera's siren ("siren") or spotlight (any other name) on or off. Other cameras
// refuse with "<feature> control is available for Reolink cameras; for others add the siren/light as a
// device".
Status CameraFeature(App& app, const Ctx& ctx, const Camera& cam, std::string_view feature, bool on);

}  // namespace wv
