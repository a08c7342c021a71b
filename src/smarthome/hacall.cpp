/*
 * Sends REST requests to Home Assistant and turns plain commands for entities into service calls.
 * A command enters at haEntityCommand, which takes the domain from the entity id, applies
 * riskyAllowed to the risky domains and picks the service. HACallService then adds the current
 * settings and haCallService posts the request. General requests take a separate path from haREST
 * to haCall, which can also hand back the JSON answer. On both paths a status of 300 or more is a
 * failure.
 */
#include "smarthome/hacall.h"

#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/url.h"
#include "smarthome/devices.h"
#include "smarthome/voice.h"

namespace wv {

using namespace std::chrono_literals;

namespace {

// The largest answer read: a state list of a very large house.
constexpr std::size_t kMaxAnswer = 32u << 20;

// "Home Assistant: <code> <reason> <the first 200 bytes of the body>".
Status statusError(const HttpResponse& res) {
  std::string status = std::to_string(res.status);
  if (!res.reason.empty()) status += " " + res.reason;
  return fail("Home Assistant: {} {}", status, trimSpaceASCII(cutUTF8(res.body, 200)));
}

// The link must be an http(s) address with a host and the method one word: anything else is no request.
Status requestBuilds(const HttpRequest& req) {
  const std::optional<URL> url = parseURL(req.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname().empty())
    return fail("{}: invalid link", redactedURL(req.url));
  if (req.method.empty()) return fail("invalid method");
  for (char c : req.method) {
    // The unsigned value keeps the range test independent of whether char is signed. Space,
    // control and non-ASCII bytes all fail it, so "GET /x" is refused for its space.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return fail("invalid method");
  }
  return {};
}

}  // namespace

Status haCallService(const Ctx& ctx, const HACfg& cfg, std::string_view domain, std::string_view service,
                     const json::Raw& data) {
  std::string base(trimSpaceASCII(cfg.URL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!cfg.Enabled || base.empty()) return fail("Home Assistant isn't connected (Settings › Smart home)");
  HttpClient client;
  client.timeout = 15s;
  // The body serves only for the short excerpt in statusError, so a long one is cut instead of
  // failing the call.
  client.maxBody = 64 << 10;
  client.truncateBody = true;
  HttpRequest req;
  req.method = "POST";
  // Each name is escaped as a single path segment, since the domain may be any text that stood
  // before an entity's first dot.
  req.url = base + "/api/services/" + urlEscape(domain, UrlPart::pathSegment) + "/" +
            urlEscape(service, UrlPart::pathSegment);
  req.headers.emplace_back("Authorization", "Bearer " + cfg.Token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = data.text.empty() ? std::string("{}") : data.text;
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  if (res->status < 300) return {};
  return statusError(*res);
}

Status haCall(const Ctx& ctx, std::string_view base, std::string_view token, std::string_view method,
              std::string_view path, const json::Raw* body, json::Raw* answer) {
  std::string addr(trimSpaceASCII(base));
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  HttpRequest req;
  req.method = std::string(method);
  req.url = addr + std::string(path);
  // A request that cannot be built is the caller's mistake, not Home Assistant being out of reach: it is
  // told as it is, before anything is sent.
  if (Status st = requestBuilds(req); !st) return st;
  HttpClient client;
  client.timeout = 20s;
  client.maxBody = answer ? kMaxAnswer : 64 << 10;
  // A longer answer is cut rather than refused: what is cut does not decode, and says so.
  client.truncateBody = true;
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.headers.emplace_back("Content-Type", "application/json");
  // A null pointer sends no body at all, while an empty Raw is sent as the JSON value null.
  if (body) req.body = body->text.empty() ? std::string("null") : body->text;
  auto res = client.Do(ctx, req);
  if (!res) return fail("can't reach Home Assistant: {}", res.error().message());
  if (res->status == 401)
    return fail("Home Assistant refused the token (make a new long-lived access token in your Home Assistant profile)");
  if (res->status >= 300) return statusError(*res);
  if (answer) {
    // The parse is only a check; the caller gets the text itself. On every failure the answer is
    // left as it was.
    json::Document doc;
    if (auto st = doc.parse(res->body); !st) return st;
    answer->text = std::move(res->body);
  }
  return {};
}

Status DeviceManager::haREST(const Ctx& ctx, std::string_view method, std::string_view path, const json::Raw* body,
                             json::Raw* answer) {
  if (!svc_) return fail("Home Assistant isn't connected (Settings › Smart home)");
  // A copy, so the address and token stay a matching pair for the whole call even if the settings
  // change meanwhile.
  const HACfg cfg = svc_->reg.Settings()->HomeAssistant;
  if (!cfg.Enabled || trimSpaceASCII(cfg.URL).empty())
    return fail("Home Assistant isn't connected (Settings › Smart home)");
  return haCall(ctx, cfg.URL, cfg.Token, method, path, body, answer);
}

Status DeviceManager::HACallService(std::string_view domain, std::string_view service, const json::Raw& data) {
  if (!svc_) return fail("Home Assistant isn't connected (Settings › Smart home)");
  // Runs under the context of the application's tasks, as there is no caller's context to end it.
  // haCallService itself checks that Home Assistant is enabled and has an address.
  return haCallService(svc_->tasks.ctx(), svc_->reg.Settings()->HomeAssistant, domain, service, data);
}

bool riskyHADomain(std::string_view domain) {
  return domain == "lock" || domain == "cover" || domain == "valve" || domain == "alarm_control_panel";
}

// The order matters: a conversation is refused before AllowLocks is looked at, so that setting
// can't open the way for it. Any origin other than these two words is held to the rules' setting.
Status riskyAllowed(std::string_view origin, const VoiceCfg& cfg) {
  if (origin == "owner") return {};
  if (origin == "conversation") return fail("a conversation can never lock, unlock, open or disarm anything");
  if (cfg.AllowLocks) return {};
  return fail("rules may not lock, unlock, open or disarm things until you allow it in Settings › Smart home");
}

namespace {

// The service of the entity's domain that carries out a plain command.
std::string_view entityService(std::string_view domain, std::string_view cmd) {
  // Here "on" locks, the opposite of resolveCommand, where a lock's on action is "unlock"; a word
  // resolved there must not be passed on as a bare "on".
  if (domain == "lock") return cmd == "lock" || cmd == "on" || cmd == "close" ? "lock" : "unlock";
  if (domain == "cover") return cmd == "open" || cmd == "on" ? "open_cover" : "close_cover";
  if (domain == "alarm_control_panel") return cmd == "on" || cmd == "lock" ? "alarm_arm_away" : "alarm_disarm";
  if (domain == "media_player") return cmd == "on" ? "media_play" : "media_stop";
  // Buttons, scripts and scenes get the same service whatever the command, so "off" on a scene
  // still sends "turn_on".
  if (domain == "button") return "press";
  if (domain == "script" || domain == "scene") return "turn_on";
  if (cmd == "off" || cmd == "close") return "turn_off";
  if (cmd == "toggle") return "toggle";
  return "turn_on";
}

}  // namespace

Status haEntityCommand(DB& db, DeviceManager* devices, std::string_view entity, std::string_view command,
                       std::string_view origin) {
  const std::size_t dot = entity.find('.');
  if (dot == std::string_view::npos || dot == 0) return fail("pick a Home Assistant entity");
  const std::string_view domain = entity.substr(0, dot);
  if (riskyHADomain(domain)) {
    // Checked before the device manager, so a forbidden command gets its own refusal even when
    // nothing is connected.
    if (Status st = riskyAllowed(origin, voiceCfg(db)); !st) return st;
  }
  if (!devices) return fail("Home Assistant isn't connected (Settings › Smart home)");
  std::string data;
  json::Writer w(data);
  w.beginObject();
  w.key("entity_id");
  w.value(entity);
  w.endObject();
  // For example "light.kitchen" with "off" posts {"entity_id":"light.kitchen"} to
  // /api/services/light/turn_off.
  return devices->HACallService(domain, entityService(domain, command), json::Raw{std::move(data)});
}

}  // namespace wv
