// The rule steps the engine carries out itself (`do`): alerts, wall screens, recordings, camera
// features and moves, devices, the house mode, waits, checks, webhooks, MQTT and Home Assistant. Every
// other step type goes to doExtra.
#include <algorithm>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ai/answers.h"
#include "base/clock.h"
#include "base/fanout.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "events/alerttext.h"
#include "events/automations.h"
#include "events/notify.h"
#include "events/rules.h"
#include "events/rules_actions.h"
#include "events/ruletext.h"
#include "events/services.h"
#include "smarthome/homedevices.h"
#include "store/db.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// A step's error that ends the run quietly.
Status stopped() { return fail(std::string(kStoppedByCheck)); }

Status notifyStep(const EventServices& app, const Automation& rule, const Action& a, const TriggerCtx& t) {
  Notification n;
  if (!t.Event || !a.Camera.empty() || !a.Cameras.empty()) {
    const std::vector<std::string> cams = targetCameras(a, t);
    if (!cams.empty() && a.Media != "none") {
      n.EventID = startCameraEvent(app, cams.front(), 15, t);
      n.Camera = cams.front();
    }
    n.Title = rule.Name;
    if (t.Device) n.Body = t.Device->Name + ": " + t.State;
  } else {
    n = eventNotification(app, *t.Event);
  }
  if (!a.Title.empty()) n.Title = templateText(app, a.Title, t);
  if (!a.Message.empty()) n.Body = templateText(app, a.Message, t);
  n.Channels = a.Channels;
  n.Media = a.Media;
  if (!a.Priority.empty()) n.Priority = a.Priority;
  if (app.notify) app.notify->Send(std::move(n));
  return {};
}

// Wall screens showing the layout (every screen when it is empty) show the cameras for a while.
Status screenStep(const EventServices& app, const Action& a, const TriggerCtx& t) {
  if (!app.hub) return {};
  std::string data;
  json::Writer w(data);
  w.beginObject();
  w.key("layout");
  w.value(a.Layout);
  w.key("cameras");
  w.beginArray();
  for (const std::string& id : targetCameras(a, t)) w.value(id);
  w.endArray();
  w.key("seconds");
  w.value(a.Seconds > 0 ? a.Seconds : 30);
  w.key("audio");
  w.value(a.Command == "audio");
  w.key("title");
  w.value(templateText(app, a.Title, t));
  w.endObject();
  app.hub->send("screen", json::Raw{std::move(data)});
  return {};
}

// A siren or spotlight on each target camera that exists; switched on, it goes off again after the
// step's seconds in a task of its own.
Status featureStep(const EventServices& app, const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  const bool on = a.Command != "off";
  for (const std::string& id : targetCameras(a, t)) {
    auto cam = app.Camera(id);
    if (!cam) continue;
    if (Status st = CameraFeature(app, ctx, *cam, a.Type, on); !st) return st;
    if (on && a.Seconds > 0) switchOffLater(app, cam, a.Type, std::chrono::seconds(a.Seconds), rule.Name);
  }
  return {};
}

Status ptzStep(const EventServices& app, const Ctx& ctx, const Action& a, const TriggerCtx& t) {
  for (const std::string& id : targetCameras(a, t)) {
    auto cam = app.Camera(id);
    if (!cam) continue;
    if (Status st = PTZPreset(app, ctx, *cam, a.Preset); !st) return st;
  }
  return {};
}

Status delayStep(const Ctx& ctx, const Action& a) {
  if (a.Seconds <= 0) return {};
  if (!sleepCtx(ctx, std::chrono::seconds(a.Seconds))) return fail(ctx.err().value_or(Error("context canceled")));
  return {};
}

Status aiCheckStep(const EventServices& app, const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  const std::vector<std::string> cams = targetCameras(a, t);
  if (cams.empty()) return fail("no camera to check");
  auto cam = app.Camera(cams.front());
  if (!cam) return stopped();
  // A question the AI can't answer holds the later steps back, as a no does: they were meant to run
  // only on a yes (a used-up daily AI limit must not set off every checked siren).
  auto unanswered = [&](std::string_view why) {
    logf("automation {} action {}: {}", quoteText(rule.Name), a.Type, why);
    app.db().Activity("warn", "automation", fmt::format("{} › {}: {}", rule.Name, a.Type, why));
    return stopped();
  };
  if (!app.ai) return unanswered("the AI gateway is not available");
  auto answer = app.aiYesNo(ctx, *cam, a.Prompt);
  if (!answer) return unanswered(answer.error().message());
  app.db().Activity("info", "automation",
                    fmt::format("{} › check {}: {} ({})", rule.Name, quoteText(a.Prompt),
                                answer->Yes ? "true" : "false", answer->Reason));
  return answer->Yes ? Status{} : stopped();
}

// The webhook's default body: {"automation", "event", "device", "state", "ts"}.
std::string webhookBody(const Automation& rule, const TriggerCtx& t) {
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("automation");
  w.value(rule.Name);
  w.key("event");
  if (t.Event) {
    json::encodeValue(w, *t.Event);
  } else {
    w.null();
  }
  w.key("device");
  if (t.Device) {
    // The device's own secrets (its webhook token, links that may carry passwords) stay home.
    Device dev = *t.Device;
    dev.Webhook.reset();
    dev.HTTP.reset();
    json::encodeValue(w, dev);
  } else {
    w.null();
  }
  w.key("state");
  w.value(t.State);
  w.key("ts");
  w.value(static_cast<long long>(nowMs()));
  w.endObject();
  return body;
}

// An outside call of a rule step goes through the fan-out pool, under its deadline, with the rule's
// other calls as its group: a rule that calls many slow peers delays only itself.
Status callOut(const EventServices& app, const Ctx& ctx, const Automation& rule, std::string_view peer,
               const std::function<Status(const Ctx&)>& send) {
  if (!app.fanout) return send(ctx);
  return app.fanout->call("rule:" + rule.ID, peer, [&](const Ctx& sendCtx) {
    // The end of the run (its deadline, or a stop) ends the call too.
    const Ctx both = withDeadline(sendCtx, ctx.deadline());
    std::stop_callback onStop(ctx.stopToken(), [both] { both.cancel(); });
    return send(both);
  });
}

// One request to the step's link, as written (never filled); any answer counts as done.
Status webhookStep(const EventServices& app, const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  HttpRequest req;
  req.method = a.Method.empty() ? "POST" : a.Method;
  req.url = a.URL;
  req.body = templateText(app, a.Payload, t, FillTarget::Payload);
  if (req.body.empty()) req.body = webhookBody(rule, t);
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : a.Headers) {
    std::erase_if(req.headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
    req.headers.emplace_back(name, value);
  }
  return callOut(app, ctx, rule, "webhook " + a.URL, [&](const Ctx& sendCtx) -> Status {
    HttpClient client;
    // The pool's deadline ends it (or the run's, when that comes first).
    const TimePoint until = sendCtx.deadline();
    client.timeout = until == TimePoint::max()
                         ? std::chrono::milliseconds(std::chrono::minutes(30))
                         : std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    client.maxBody = 4096;  // the answer is not read
    client.truncateBody = true;
    if (auto res = client.Do(sendCtx, req); !res) return fail(res.error());
    return {};
  });
}

Status haStep(const EventServices& app, const Ctx& ctx, const Automation& rule, const Action& a) {
  const std::size_t dot = a.Service.find('.');
  if (dot == std::string::npos) return fail("service should look like light.turn_on");
  if (!app.devices) return fail("Home Assistant isn't connected (Settings › Smart home)");
  return callOut(app, ctx, rule, "homeassistant", [&](const Ctx&) {
    return app.devices->HACallService(std::string_view(a.Service).substr(0, dot),
                                      std::string_view(a.Service).substr(dot + 1), json::Raw{json::encode(a.Data)});
  });
}

}  // namespace

Status AutomationEngine::doStep(const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  if (Status st = riskGuard(a, t); !st) return st;
  if (!app_) return doExtra(ctx, rule, a, t);
  const EventServices& app = *app_;
  const std::string& type = a.Type;
  if (type == "notify") return notifyStep(app, rule, a, t);
  if (type == "screen") return screenStep(app, a, t);
  if (type == "record" || type == "snapshot") {
    const int seconds = type == "snapshot" ? 5 : a.Seconds;
    for (const std::string& id : targetCameras(a, t)) startCameraEvent(app, id, seconds, t);
    return {};
  }
  if (type == "siren" || type == "spotlight") return featureStep(app, ctx, rule, a, t);
  if (type == "ptz") return ptzStep(app, ctx, a, t);
  if (type == "device") {
    if (!app.devices) return fail("smart devices are not available");
    return app.devices->Command(a.Device, a.Command);
  }
  if (type == "mode") return SetMode(app, a.Mode, "automation: " + rule.Name);
  if (type == "delay") return delayStep(ctx, a);
  if (type == "ai_check") return aiCheckStep(app, ctx, rule, a, t);
  if (type == "stop_if_mode") {
    if (!a.Mode.empty() && a.Mode == modeSetting(*app.Settings())) return stopped();
    return {};
  }
  if (type == "webhook") return webhookStep(app, ctx, rule, a, t);
  if (type == "mqtt") {
    if (!app.devices) return {};
    return app.devices->Publish(a.Topic, templateText(app, a.Payload, t, FillTarget::Payload), false);
  }
  if (type == "homeassistant") return haStep(app, ctx, rule, a);
  return doExtra(ctx, rule, a, t);
}

}  // namespace wv
