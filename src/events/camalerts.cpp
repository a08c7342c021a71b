// The camera alert rules: each camera's own alert settings turned into alerts for its events.
//
// The decision runs in the task that published the event and is quick; the wait for the verification
// gate and the sending happen in a task of their own. evNoted and notified (the engine's tables) are
// read and written under the engine's lock only, so a camera alert and markNoted for the same event
// give one alert between them.
#include <memory>
#include <utility>

#include "base/text.h"
#include "core/camera.h"
#include "core/settings_values.h"
#include "events/alerttext.h"
#include "events/devicealerts.h"
#include "events/notify.h"
#include "events/rules.h"
#include "events/services.h"
#include "teaching/hush.h"

namespace wv {

namespace {

bool hasFold(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (equalFoldASCII(s, v)) return true;
  }
  return false;
}

}  // namespace

bool cameraRuleWants(const Camera& cam, const Event& ev, std::string_view mode) {
  const NotifyCfg& c = cam.Notify;
  if (!c.Modes.empty()) {
    if (!hasFold(c.Modes, mode)) return false;
  } else if (mode == "disarmed" && ev.Kind != "doorbell") {
    return false;
  }
  if (c.Kinds && !c.Kinds->empty() && !hasFold(*c.Kinds, ev.Kind) &&
      !(ev.Kind == "visit" && hasFold(*c.Kinds, "object"))) {
    return false;
  }
  if (ev.Kind == "object" && !c.Objects.empty() && !hasFold(c.Objects, ev.Label)) return false;
  if (!c.Zones.empty() && !overlap(c.Zones, ev.Zones)) return false;
  return true;
}

void AutomationEngine::cameraAlerts(TriggerCtx t) {
  if (!app_ || !t.Event || t.Phase == "end") return;
  const Event& ev = *t.Event;
  std::shared_ptr<const Camera> cam = app_->Camera(ev.Camera);
  if (!cam || !cam->Notify.Enabled) return;
  if (ev.Verdict == "false" || ev.Verdict == "auto-false") return;

  const int64_t ms = now();
  const auto settings = app_->Settings();
  const std::string mode = modeSetting(*settings);
  const bool hushed = hushNow(*cam, ev, siteClock(*settings, ms));
  bool camWants = !hushed && (ev.Kind == "sound" ? app_->soundAlertWanted(*cam, ev, mode)
                                                 : cameraRuleWants(*cam, ev, mode));

  std::string cat = alertCategory(ev.Kind, ev.Label);
  bool devWants = false;
  if (app_->alerts) {
    Notification probe{.Camera = cam->ID, .EventID = ev.ID, .Cat = cat};
    if (ev.Kind == "doorbell") probe.Priority = "high";
    devWants = app_->alerts->wants(false, probe).first;
  }
  if (!camWants && !devWants) return;

  {
    const int64_t steady = opt_.time->steadyMs();
    std::lock_guard lock(tab_->mu);
    if (camWants) {
      if (tab_->evNoted.contains(ev.ID)) {
        camWants = false;
      } else if (ev.Kind != "doorbell") {
        auto last = tab_->notified.find(cam->ID);
        if (last != tab_->notified.end() && steady - last->second < int64_t{cam->Notify.Cooldown} * 1000) {
          camWants = false;
        }
      }
    }
    if (!camWants && !devWants) return;
    if (camWants) {
      tab_->evNoted.insert(ev.ID);
      tab_->notified[cam->ID] = steady;
    }
  }

  app_->tasks().spawn([this, cam = std::move(cam), ev = std::move(*t.Event), cat = std::move(cat),
                       camWants](const Ctx& ctx) {
    // A refusal undoes nothing: the event stays marked and the camera's cooldown runs from the decision.
    const bool pass = opt_.verify ? opt_.verify(ctx, *cam, ev) : app_->passesVerification(ctx, *cam, ev);
    if (!pass || ctx.done() || !app_->notify) return;
    Notification n = eventNotification(*app_, ev);
    n.Channels = cam->Notify.Channels;
    n.Cat = cat;
    n.DevOnly = !camWants;
    app_->notify->Send(std::move(n));
  });
}

}  // namespace wv
