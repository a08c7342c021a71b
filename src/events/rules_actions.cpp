#include "events/rules_actions.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/camera.h"
#include "core/db.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "events/automations.h"
#include "streams/onvif.h"
#include "streams/reolink.h"

namespace wv {

namespace {

constexpr std::array<std::string_view, 5> kModes = {"home", "away", "night", "disarmed", "vacation"};

// Publishes the mode, retained, through the device manager's MQTT link; it cannot publish yet: sends nothing.
void publishMode(App& app, const std::string& topic, std::string_view mode) { (void)app, (void)topic, (void)mode; }

// Tells every open page: {"mode", "by"}.
void sendMode(App& app, std::string_view mode, std::string_view who) {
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

Status SetMode(App& app, std::string_view mode, std::string_view who) {
  bool known = false;
  for (auto m : kModes) known = known || m == mode;
  if (!known) return fail("unknown mode {}", quoteText(mode));

  const auto settings = app.Settings();
  if (modeSetting(*settings) == mode) return {};
  std::string prefix = mqttTopicPrefix(*settings);
  if (prefix.empty()) prefix = "wardvale";
  if (auto st = saveMode(app, std::string(mode)); !st) return st;

  app.db().Activity("info", "mode", fmt::format("Mode set to {} ({})", mode, who));
  sendMode(app, mode, who);
  publishMode(app, prefix + "/mode", mode);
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

Status PTZMove(App& app, const Ctx& ctx, const Camera& cam, std::string_view direction, double speed) {
  (void)app;
  if (speed <= 0) speed = 0.5;
  if (isReolink(cam)) {
    struct Op {
      std::string_view dir, op;
    };
    static constexpr Op kOps[] = {{"left", "Left"},     {"right", "Right"},     {"up", "Up"},    {"down", "Down"},
                                  {"zoomin", "ZoomInc"}, {"zoomout", "ZoomDec"}, {"stop", "Stop"}};
    for (const Op& o : kOps) {
      if (o.dir == direction) return reolinkFor(cam)->PTZ(ctx, o.op, static_cast<int>(speed * 64), 0);
    }
    return fail("unknown direction");
  }
  double pan = 0, tilt = 0, zoom = 0;
  if (direction == "left") pan = -speed;
  else if (direction == "right") pan = speed;
  else if (direction == "up") tilt = speed;
  else if (direction == "down") tilt = -speed;
  else if (direction == "zoomin") zoom = speed;
  else if (direction == "zoomout") zoom = -speed;
  Onvif cli = onvifFor(cam);
  return cli.PTZMove(ctx, pan, tilt, zoom);
}

Status PTZPreset(App& app, const Ctx& ctx, const Camera& cam, std::string_view preset) {
  (void)app;
  if (isReolink(cam)) return reolinkFor(cam)->PTZ(ctx, "ToPos", 32, intOrZero(preset));
  Onvif cli = onvifFor(cam);
  return cli.PTZPreset(ctx, preset);
}

Status CameraFeature(App& app, const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
  (void)app;
  if (!isReolink(cam)) {
    return fail("{} control is available for Reolink cameras; for others add the siren/light as a device", feature);
  }
  auto cli = reolinkFor(cam);
  return feature == "siren" ? cli->Siren(ctx, on) : cli->Spotlight(ctx, on);
}

}  // namespace wv
