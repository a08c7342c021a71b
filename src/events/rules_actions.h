// What rule steps share with the rest of the system: the house mode, camera moves and camera features.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct EventServices;
struct Action;      // events/automations.h
struct Camera;
struct TriggerCtx;  // events/automations.h

// Sets the house mode: "home", "away", "night", "disarmed" or "vacation" (else `unknown mode "..."`).
// A change is saved in the settings, written to the activity log and announced; setting the current
// mode again does nothing. who names whoever set it (a user's name, "mqtt", "automation: <rule>", ...).
Status SetMode(const EventServices& app, std::string_view mode, std::string_view who);

// Moves the camera continuously in a direction ("left", "right", "up", "down", "zoomin", "zoomout",
// "stop") at a speed (0 or below: 0.5). A Reolink camera (brand beginning with "reolink") is driven
// through its own interface at the speed times 64 and refuses any other direction with "unknown
// direction"; any other camera gets an ONVIF continuous move, where an unknown direction stops it.
Status PTZMove(const EventServices& app, const Ctx& ctx, const Camera& cam, std::string_view direction, double speed);

// Moves the camera to a saved position: a Reolink preset number (text that is not a number: 0) or an
// ONVIF preset token.
Status PTZPreset(const EventServices& app, const Ctx& ctx, const Camera& cam, std::string_view preset);

// Switches a Reolink camera's siren ("siren") or spotlight (any other name) on or off. Other cameras
// refuse with "<feature> control is available for Reolink cameras; for others add the siren/light as a
// device".
Status CameraFeature(const EventServices& app, const Ctx& ctx, const Camera& cam, std::string_view feature, bool on);

// The cameras a step acts on: the step's "cameras" then its "camera"; else the happening's event's
// camera; else the cameras linked to its device; else its camera. Ids are not checked here.
std::vector<std::string> targetCameras(const Action& a, const TriggerCtx& t);

// Reports a rule-started event on the camera ("manual", or "device" labelled with the device's name in
// lower case, with its id and state in the data) that stays open `seconds` after the last report (20
// when 0 or less); gives the camera's open event id, 0 when there is none.
int64_t startCameraEvent(const EventServices& app, std::string_view camera, int seconds, const TriggerCtx& t);

// Switches a camera feature off again once `after` has passed, in a task of the application that
// outlives whoever switched it on. Each try has its own time limit and a failed one is tried again a
// few times; the last failure is written to the activity log as a warning (`who` begins the line), so
// a siren is never left sounding silently. When the server stops during the wait, the feature is
// switched off at once within the shutdown's bound.
void switchOffLater(const EventServices& app, std::shared_ptr<const Camera> cam, std::string feature, Duration after,
                    std::string who);
// Tests drive the switch-off's waits (the wait before the first try and between tries): true when the
// whole time passed, false when ctx ended. An empty function restores sleeping.
void setSwitchOffWait(std::function<bool(const Ctx&, Duration)> wait);

}  // namespace wv
