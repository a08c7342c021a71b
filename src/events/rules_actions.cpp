#include "events/rules_actions.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "base/text.h"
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

// The code point starting at s[i] and its length in bytes; length 0 for bytes that are not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0, 0};
}

// Code points above ASCII that are shown escaped: controls, separators and spaces other than the
// ASCII one, format characters, private use and non-characters.
bool unprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD ||
         r == 0x70F || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE ||
         r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

// text in double quotes with backslash escapes: \" and \\, the short escapes of control characters,
// \xNN for other control bytes and bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for code points
// that do not print.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [r, n] = decodeRune(text, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r >= 0x80 && unprintable(r)) {
          out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                             : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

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
  if (!known) return fail("unknown mode {}", quote(mode));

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
