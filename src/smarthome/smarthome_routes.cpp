// The smart-home routes: the live Home Assistant entity list with the link states, a connection test of
// an address and token before they are saved, and switching an entity for the owner.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ctx.h"
#include "base/json.h"
#include "base/text.h"
#include "core/registry.h"
#include "core/router.h"
#include "core/settings.h"
#include "net/api.h"
#include "net/url.h"
#include "smarthome/devices.h"
#include "smarthome/hacall.h"
#include "smarthome/haentity.h"
#include "smarthome/speech.h"
#include "store/db.h"

namespace wv {

using namespace std::chrono_literals;

namespace {

// Both calls of a connection test share this one limit.
constexpr auto kHATestLimit = 20s;

struct SmartLinkState {
  bool Connected = false;
  std::string Error;

  static constexpr auto jsonFields() {
    using R = SmartLinkState;
    return json::fields(json::field("connected", &R::Connected), json::field("error", &R::Error));
  }
};

struct SmartLinks {
  SmartLinkState MQTT;
  SmartLinkState HomeAssistant;

  static constexpr auto jsonFields() {
    using R = SmartLinks;
    return json::fields(json::field("mqtt", &R::MQTT), json::field("homeAssistant", &R::HomeAssistant));
  }
};

struct SmartHomeView {
  SmartLinks Status;
  std::vector<HAEntity> Entities;  // encoded as a list even when empty
  bool AllowLocks = false;

  static constexpr auto jsonFields() {
    using R = SmartHomeView;
    return json::fields(json::field("status", &R::Status), json::field("entities", &R::Entities),
                        json::field("allowLocks", &R::AllowLocks));
  }
};

struct HATestIn {
  std::string URL;
  std::string Token;

  static constexpr auto jsonFields() {
    using R = HATestIn;
    return json::fields(json::field("url", &R::URL), json::field("token", &R::Token));
  }
};

struct HATestOut {
  bool OK = true;
  std::string Version;
  std::string Name;
  int64_t Entities = 0;
  std::map<std::string, int64_t> Groups;

  static constexpr auto jsonFields() {
    using R = HATestOut;
    return json::fields(json::field("ok", &R::OK), json::field("version", &R::Version), json::field("name", &R::Name),
                        json::field("entities", &R::Entities), json::field("groups", &R::Groups));
  }
};

struct SmartControlIn {
  std::string Entity;
  std::string Command;

  static constexpr auto jsonFields() {
    using R = SmartControlIn;
    return json::fields(json::field("entity", &R::Entity), json::field("command", &R::Command));
  }
};

}  // namespace

void hSmartHome(const SmartHomeServices& svc, Route& r) {
  SmartHomeView view;
  if (svc.devices) {
    const DeviceLinks links = svc.devices->LinkState();
    view.Status.MQTT = {links.MQTTOK, links.MQTTErr};
    view.Status.HomeAssistant = {links.HAOK, links.HAErr};
    view.Entities = svc.devices->haEntityList();
  }
  if (const std::string group = lowerASCII(r.req.queryValue("group")); !group.empty()) {
    std::erase_if(view.Entities, [&group](const HAEntity& e) { return e.Group != group; });
  }
  view.AllowLocks = voiceCfg(svc.db).AllowLocks;
  writeJSON(r.res, 200, view);
}

namespace {

// Whether two addresses name one server: the same scheme, host (ignoring case) and port.
bool sameServer(std::string_view a, std::string_view b) {
  const auto ua = parseURL(trimSpaceASCII(a)), ub = parseURL(trimSpaceASCII(b));
  if (!ua || !ub || ua->hostname().empty()) return false;
  auto port = [](const URL& u) {
    if (!u.port().empty()) return u.port();
    return std::string(u.scheme == "https" ? "443" : "80");
  };
  return ua->scheme == ub->scheme && equalFoldASCII(ua->hostname(), ub->hostname()) && port(*ua) == port(*ub);
}

}  // namespace

void hHATest(const SmartHomeServices& svc, Route& r) {
  HATestIn in;
  // A body that cannot be read tests what is saved.
  if (Status st = readJSON(r.req, in); !st) in = {};
  // The browser is never given the saved token: it tests the saved one by sending none. The saved
  // token goes only where it is saved for, never to an address typed here and not yet saved.
  {
    const auto settings = svc.reg.Settings();
    if (in.URL.empty()) in.URL = settings->HomeAssistant.URL;
    if (in.Token.empty() && sameServer(in.URL, settings->HomeAssistant.URL)) in.Token = settings->HomeAssistant.Token;
  }
  // An address of spaces only was typed, so it is not replaced by the saved one: it fails here.
  const std::string base(trimSpaceASCII(in.URL));
  const std::optional<URL> url = parseURL(base);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname().empty()) {
    return writeErr(r.res, 400, "The address should look like http://192.168.1.10:8123");
  }
  if (in.Token.empty()) return writeErr(r.res, 400, "Paste a long-lived access token first");

  const Ctx ctx = withTimeout(r.req.ctx(), kHATestLimit);
  json::Raw config;
  if (Status st = haCall(ctx, base, in.Token, "GET", "/api/config", nullptr, &config); !st) {
    return writeErr(r.res, 400, st.error());
  }
  HATestOut out;
  json::Document doc;
  if (doc.parse(config.text)) {
    out.Version = jsonText(doc.root(), "version");
    out.Name = jsonText(doc.root(), "location_name");
  }
  // The counts are a bonus: without the state list they stay zero.
  json::Raw states;
  json::Document list;
  if (haCall(ctx, base, in.Token, "GET", "/api/states", nullptr, &states) && list.parse(states.text) &&
      list.root().kind() == json::Node::Kind::array) {
    const json::Node all = list.root();
    out.Entities = static_cast<int64_t>(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (auto e = parseHAEntity(all.at(i))) ++out.Groups[e->Group];
    }
  }
  writeJSON(r.res, 200, out);
}

void hSmartHomeControl(const SmartHomeServices& svc, Route& r) {
  SmartControlIn in;
  if (Status st = readJSON(r.req, in); !st) return writeErr(r.res, 400, st.error());
  // The owner may lock, unlock, open and disarm whatever the rules are allowed.
  if (Status st = haEntityCommand(svc.db, svc.devices, in.Entity, in.Command, "owner"); !st) {
    return writeErr(r.res, 400, st.error());
  }
  const User* u = userOf(r);
  svc.db.Activity("info", "device", fmt::format("{}: {} (by {})", in.Entity, in.Command, u ? u->Username : ""));
  writeOK(r.res);
}

}  // namespace wv
