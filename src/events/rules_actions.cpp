/*
 * Carries out what rules and other callers ask of the house and its cameras. A mode change is
 * checked, saved, logged, announced to pages and MQTT, and then fired back into the rules engine
 * as a happening of its own. Camera moves and features choose between the Reolink interface and
 * ONVIF by the camera's brand and hand the work to the control functions in the services. The
 * remaining helpers pick a step's cameras, open an event for a rule, and switch a feature off
 * later in a background task with retries.
 */
#include "events/rules_actions.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/waithook.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "events/automations.h"
#include "events/services.h"
#include "smarthome/homedevices.h"
#include "store/db.h"

namespace wv {

namespace {

// Publishes the mode, retained, through the device manager's MQTT link (nothing while it is down). The
// mode is saved by then, so a failed publish is only logged.
void publishMode(const EventServices& app, const std::string& topic, std::string_view mode) {
  if (!app.devices) return;
  if (auto st = app.devices->Publish(topic, mode, true); !st) logf("mqtt: mode: {}", st.error().message());
}

// Tells every open page: {"mode", "by"}.
void sendMode(const EventServices& app, std::string_view mode, std::string_view who) {
  if (!app.hub) return;
  std::string data;
  json::Writer w(data);
  w.beginObject();
  w.key("mode");
  w.value(mode);
  w.key("by");
  w.value(who);
  w.endObject();
  app.hub->send("mode", json::Raw{std::move(data)});
}

}  // namespace

Status SetMode(const EventServices& app, std::string_view mode, std::string_view who) {
  if (!isHouseMode(mode)) return fail("unknown mode {}", quoteText(mode));

  const auto settings = app.Settings();
  // Setting the same mode again ends here, so a rule that reacts to a mode by setting that mode
  // does not set itself off without end.
  if (modeSetting(*settings) == mode) return {};
  std::string prefix = mqttTopicPrefix(*settings);
  if (prefix.empty()) prefix = "wardvale";
  // Nothing is logged or announced unless the save succeeded.
  if (auto st = app.saveMode(std::string(mode)); !st) return st;

  app.db().Activity("info", "mode", fmt::format("Mode set to {} ({})", mode, who));
  sendMode(app, mode, who);
  publishMode(app, prefix + "/mode", mode);
  // Fired after the save, so rules with a mode condition are judged by the new mode.
  if (app.automation) {
    TriggerCtx t;
    t.Type = "mode";
    t.Mode = std::string(mode);
    app.automation->Fire(std::move(t));
  }
  return {};
}

namespace {

bool isReolink(const Camera& cam) { return cam.Brand.starts_with("reolink"); }

}  // namespace

Status PTZMove(const EventServices& app, const Ctx& ctx, const Camera& cam, std::string_view direction, double speed) {
  const CameraControls& control = app.cameraControls;
  if (speed <= 0) speed = 0.5;
  if (isReolink(cam)) {
    struct Op {
      std::string_view dir, op;
    };
    static constexpr Op kOps[] = {{"left", "Left"},     {"right", "Right"},     {"up", "Up"},    {"down", "Down"},
                                  {"zoomin", "ZoomInc"}, {"zoomout", "ZoomDec"}, {"stop", "Stop"}};
    for (const Op& o : kOps) {
      // The cast cuts off the fraction: the default 0.5 gives 32, and 0.33 gives 21. The last
      // argument is the preset number, which a plain move leaves at 0.
      if (o.dir == direction) return control.reolinkPTZ(ctx, cam, o.op, static_cast<int>(speed * 64), 0);
    }
    return fail("unknown direction");
  }
  // A direction sets one axis and leaves the others at 0. "stop" needs no branch, because a move
  // of all zeros is the stop.
  double pan = 0, tilt = 0, zoom = 0;
  if (direction == "left") pan = -speed;
  else if (direction == "right") pan = speed;
  else if (direction == "up") tilt = speed;
  else if (direction == "down") tilt = -speed;
  else if (direction == "zoomin") zoom = speed;
  else if (direction == "zoomout") zoom = -speed;
  return control.onvifMove(ctx, cam, pan, tilt, zoom);
}

Status PTZPreset(const EventServices& app, const Ctx& ctx, const Camera& cam, std::string_view preset) {
  const CameraControls& control = app.cameraControls;
  // 32 is the same speed that PTZMove's default of 0.5 comes to.
  if (isReolink(cam)) return control.reolinkPTZ(ctx, cam, "ToPos", 32, intOrZero(preset));
  return control.onvifPreset(ctx, cam, preset);
}

Status CameraFeature(const EventServices& app, const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
  if (!isReolink(cam)) {
    return fail("{} control is available for Reolink cameras; for others add the siren/light as a device", feature);
  }
  return app.cameraControls.reolinkFeature(ctx, cam, feature, on);
}

// ---- What the steps share ----

std::vector<std::string> targetCameras(const Action& a, const TriggerCtx& t) {
  // Duplicates stay: cameras a and b with camera a give a, b, a. The happening is asked only when
  // the step names no camera, and a device without linked cameras gives an empty list.
  std::vector<std::string> ids = a.Cameras;
  if (!a.Camera.empty()) ids.push_back(a.Camera);
  if (!ids.empty()) return ids;
  if (t.Event) return {t.Event->Camera};
  if (t.Device) return t.Device->Cameras;
  if (!t.Camera.empty()) return {t.Camera};
  return {};
}

int64_t startCameraEvent(const EventServices& app, std::string_view camera, int seconds, const TriggerCtx& t) {
  if (!app.events) return 0;
  EventIn in;
  in.Camera = std::string(camera);
  in.Kind = "manual";
  in.Label = "manual";
  in.Score = 1.0;
  in.Source = "automation";
  in.Gap = std::chrono::seconds(seconds > 0 ? seconds : 20);
  if (t.Device) {
    in.Kind = "device";
    in.Label = lowerASCII(t.Device->Name);
    // The data holds raw JSON, so plain text must be encoded, quotes included, before it goes in.
    in.Data["device"] = json::Raw{json::encode(t.Device->ID)};
    in.Data["state"] = json::Raw{json::encode(t.State)};
  }
  app.events->Trigger(std::move(in));
  // The id is looked up among the open events, so it may belong to one that was already open on
  // the camera.
  for (const Event& ev : app.events->Active()) {
    if (ev.Camera == camera) return ev.ID;
  }
  return 0;
}

namespace {

using namespace std::chrono_literals;

constexpr int kSwitchOffTries = 3;
constexpr Duration kSwitchOffTryLimit = 10s;  // each try
constexpr Duration kSwitchOffAtStop = 3s;     // the one try a stopping server makes
constexpr Duration kSwitchOffRetryWait = 5s;  // between tries

ReplaceableWait switchOffWait;

}  // namespace

void setSwitchOffWait(std::function<bool(const Ctx&, Duration)> wait) { switchOffWait.set(std::move(wait)); }

void switchOffLater(const EventServices& app, std::shared_ptr<const Camera> cam, std::string feature, Duration after,
                    std::string who) {
  // Everything is captured by value, because the task runs on after the caller and its step are
  // gone.
  app.tasks().spawn([app, cam = std::move(cam), feature = std::move(feature), after, who = std::move(who)](
                        const Ctx& ctx) {
    // A wait cut short means the server is stopping; the switch-off then follows at once instead
    // of being dropped.
    bool stopping = !switchOffWait(ctx, after);
    for (int tries = 1;; ++tries) {
      // Starts from a fresh context, since the task's own has already ended at shutdown and would
      // cancel the call.
      const Status st =
          CameraFeature(app, withTimeout(Ctx(), stopping ? kSwitchOffAtStop : kSwitchOffTryLimit), *cam, feature, false);
      if (st) return;
      // In normal running, three tries of at most 10 s with two waits of 5 s take up to 40 s after
      // the first wait. A stopping server gives up after one failed try.
      if (stopping || tries == kSwitchOffTries) {
        const std::string msg = fmt::format("{} › {} of {} is still on: switching it off failed: {}", who, feature,
                                            cam->Name.empty() ? cam->ID : cam->Name, st.error().message());
        logf("automation: {}", msg);
        app.db().Activity("warn", "automation", msg);
        return;
      }
      // A stop during this wait leads to one more try, with the shorter limit.
      stopping = !switchOffWait(ctx, kSwitchOffRetryWait);
    }
  });
}

}  // namespace wv
