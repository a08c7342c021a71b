// Switching devices through whatever reaches them, and the poll that reads Shelly relays, which do not
// report by themselves.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/registry.h"
#include "smarthome/devices.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRelayLimit = 6s;      // one switching request to a relay
constexpr Duration kPollLimit = 3s;       // one poll request; an unreachable relay costs this much a round
constexpr Duration kPollEvery = 5s;

// A member of an object by key (the last one, as a decoder keeps it), or none.
std::optional<json::Node> objectMember(const json::Node& obj, std::string_view key) {
  if (obj.kind() != json::Node::Kind::object) return std::nullopt;
  for (std::size_t i = obj.size(); i-- > 0;) {
    if (obj.keyAt(i) == key) return obj.at(i);
  }
  return std::nullopt;
}

bool isTrue(const std::optional<json::Node>& n) { return n && n->kind() == json::Node::Kind::boolean && n->boolean(); }

// A relay's address goes between "http://" and the path: a host name, an IP address (IPv6 in brackets)
// and an optional port, nothing that would move the request elsewhere (a path, a query, a user).
bool relayHostOK(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%') return false;
  }
  return true;
}

// The state a device is recorded in after switching: a lock reads locked or unlocked.
std::string switchedState(const Device& dev, bool on) {
  if (dev.Kind == "lock") return on ? "unlocked" : "locked";
  return on ? "on" : "off";
}

std::string entityDomain(std::string_view entity) {
  const std::size_t dot = entity.find('.');
  return std::string(dot == std::string_view::npos ? entity : entity.substr(0, dot));
}

}  // namespace

Status httpGet(const Ctx& ctx, const std::string& url) {
  HttpClient client;
  client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayLimit);
  client.maxBody = 64 << 10;
  client.truncateBody = true;
  auto res = client.Get(ctx, url);
  if (!res) return fail(res.error());
  if (res->status < 300) return {};
  std::string line = std::to_string(res->status);
  if (!res->reason.empty()) line += " " + res->reason;
  return fail("device answered {}", line);
}

DeviceSwitch resolveCommand(const Device& dev, std::string_view command) {
  const bool onNow = isOnState(lowerASCII(dev.State));
  const bool lock =
      dev.Kind == "lock" || (dev.Source == "homeassistant" && dev.HA && entityDomain(dev.HA->EntityID) == "lock");
  DeviceSwitch out{std::string(command), false};
  if (lock) {
    // On is unlocked, as the on words, the MQTT value table and the Devices page read a lock.
    if (out.command == "toggle") out.command = onNow ? "lock" : "unlock";
    out.on = out.command == "unlock" ||
             (out.command != "lock" && out.command != "close" && isOnState(lowerASCII(out.command)));
    return out;
  }
  if (out.command == "toggle") out.command = onNow ? "off" : "on";
  out.on = isOnState(lowerASCII(out.command)) || out.command == "lock" || out.command == "close";
  return out;
}

HAService haDeviceService(std::string_view entity, const DeviceSwitch& sw) {
  const std::string domain = entityDomain(entity);
  const std::string& cmd = sw.command;
  if (domain == "lock") return {domain, cmd == "lock" || cmd == "on" ? "lock" : "unlock"};
  // A lock-kind device bound to a cover toggles to "unlock" when it is locked: unlocked is its on, the open
  // door, so "unlock" opens the cover and "lock" closes it, never the other way round.
  if (domain == "cover")
    return {domain, cmd == "open" || cmd == "on" || cmd == "unlock" ? "open_cover" : "close_cover"};
  if (domain == "button") return {domain, "press"};
  const std::string service = sw.on ? "turn_on" : "turn_off";
  if (domain == "fan" || domain == "light" || domain == "siren" || domain == "switch" || domain == "input_boolean")
    return {domain, service};
  return {"homeassistant", service};
}

bool shellyReadsOn(std::string_view body, int gen, int channel) {
  json::Document doc;
  if (!doc.parse(body)) return false;
  if (gen >= 2) return isTrue(objectMember(doc.root(), "output"));
  std::optional<json::Node> relays = objectMember(doc.root(), "relays");
  if (!relays || relays->kind() != json::Node::Kind::array || channel < 0 ||
      static_cast<std::size_t>(channel) >= relays->size())
    return false;
  return isTrue(objectMember(relays->at(static_cast<std::size_t>(channel)), "ison"));
}

Status DeviceManager::Command(std::string_view id, std::string_view command) {
  std::optional<Device> found = Get(id);
  if (!found) return fail("device not found");
  const Device& dev = *found;
  const DeviceSwitch sw = resolveCommand(dev, command);
  // Shutdown ends a switch in flight; nothing else does.
  const Ctx base = svc_ ? svc_->tasks.ctx() : Ctx();

  if (dev.Source == "http") {
    if (!dev.HTTP) return fail("no links set");
    HttpClient client;
    client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(linkLimit_);
    client.maxBody = 64 << 10;
    client.truncateBody = true;
    HttpRequest req;
    req.method = dev.HTTP->Method.empty() ? "GET" : dev.HTTP->Method;
    req.url = sw.on ? dev.HTTP->OnURL : dev.HTTP->OffURL;
    // Any answer counts: a link's status says nothing reliable about the device.
    if (auto res = client.Do(base, req); !res) return fail(res.error());
  } else if (dev.Source == "mqtt") {
    if (!dev.MQTT || dev.MQTT->CommandTopic.empty()) return fail("no command topic set for {}", dev.Name);
    const DevMQTT& m = *dev.MQTT;
    std::string payload = sw.command;
    if (sw.on && !m.OnCommand.empty()) payload = m.OnCommand;
    if (!sw.on && !m.OffCommand.empty()) payload = m.OffCommand;
    // The device's own report on its state topic records the change.
    return Publish(m.CommandTopic, payload, false);
  } else if (dev.Source == "camera") {
    if (!dev.Camera || !svc_) return fail("camera not found");
    std::shared_ptr<const Camera> cam = svc_->reg.Camera(dev.Camera->Camera);
    if (!cam) return fail("camera not found");
    if (!svc_->cameraFeature) return fail("camera not found");
    if (Status st = svc_->cameraFeature(base, *cam, dev.Camera->Feature, sw.on); !st) return st;
  } else if (dev.Source == "shelly") {
    if (!dev.Shelly || trimSpaceASCII(dev.Shelly->Host).empty()) return fail("no Shelly address set");
    const DevShelly& s = *dev.Shelly;
    if (!relayHostOK(s.Host)) return fail("Shelly address {} is not a host name or address", s.Host);
    const std::string url = s.Gen >= 2
                                ? fmt::format("http://{}/rpc/Switch.Set?id={}&on={}", s.Host, s.Channel, sw.on)
                                : fmt::format("http://{}/relay/{}?turn={}", s.Host, s.Channel, sw.on ? "on" : "off");
    if (Status st = httpGet(base, url); !st) return st;
  } else if (dev.Source == "homeassistant") {
    if (!dev.HA || dev.HA->EntityID.empty()) return fail("no entity set");
    const HAService svc = haDeviceService(dev.HA->EntityID, sw);
    std::string data;
    json::Writer w(data);
    w.beginObject();
    w.key("entity_id");
    w.value(dev.HA->EntityID);
    w.endObject();
    // Home Assistant's own state change records it.
    return HACallService(svc.domain, svc.service, json::Raw{std::move(data)});
  } else {
    return fail("{} can't be switched from here", dev.Name);
  }
  SetState(dev.ID, switchedState(dev, sw.on), std::nullopt);
  return {};
}

void DeviceManager::pollLoop(const Ctx& ctx) {
  HttpClient client;
  client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollLimit);
  client.maxBody = 64 << 10;
  client.truncateBody = true;
  Duration wait = kPollEvery;
  while (pollWait_(ctx, wait)) {
    const auto began = std::chrono::steady_clock::now();
    for (const Device& dev : List()) {
      if (ctx.done()) return;
      if (dev.Source != "shelly" || !dev.Shelly) continue;
      const DevShelly& s = *dev.Shelly;
      if (!relayHostOK(s.Host)) continue;
      const std::string url = s.Gen >= 2 ? fmt::format("http://{}/rpc/Switch.GetStatus?id={}", s.Host, s.Channel)
                                         : fmt::format("http://{}/status", s.Host);
      auto res = client.Get(ctx, url);
      if (!res) continue;  // unreachable: the relay keeps its last state
      SetState(dev.ID, switchedState(dev, shellyReadsOn(res->body, s.Gen, s.Channel)), std::nullopt);
    }
    // Rounds start every 5 seconds; one that ran longer is followed by the next at once, never overlapped.
    const Duration spent = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
    wait = spent >= kPollEvery ? Duration::zero() : kPollEvery - spent;
  }
}

}  // namespace wv
