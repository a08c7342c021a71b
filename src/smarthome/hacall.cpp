#include "smarthome/hacall.h"

#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/settings.h"
#include "net/url.h"
#include "smarthome/devices.h"

namespace wv {

using namespace std::chrono_literals;

Status haCallService(const Ctx& ctx, const HACfg& cfg, std::string_view domain, std::string_view service,
                     const json::Raw& data) {
  std::string base(trimSpaceASCII(cfg.URL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!cfg.Enabled || base.empty()) return fail("Home Assistant isn't connected (Settings › Smart home)");
  HttpClient client;
  client.timeout = 15s;
  client.maxBody = 64 << 10;
  client.truncateBody = true;
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/services/" + urlEscape(domain, UrlPart::pathSegment) + "/" +
            urlEscape(service, UrlPart::pathSegment);
  req.headers.emplace_back("Authorization", "Bearer " + cfg.Token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = data.text.empty() ? std::string("{}") : data.text;
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  if (res->status < 300) return {};
  std::string status = std::to_string(res->status);
  if (!res->reason.empty()) status += " " + res->reason;
  return fail("Home Assistant: {} {}", status, trimSpaceASCII(cutUTF8(res->body, 200)));
}

Status DeviceManager::HACallService(std::string_view domain, std::string_view service, const json::Raw& data) {
  if (!app_) return fail("Home Assistant isn't connected (Settings › Smart home)");
  return haCallService(app_->tasks().ctx(), app_->Settings()->HomeAssistant, domain, service, data);
}

}  // namespace wv
