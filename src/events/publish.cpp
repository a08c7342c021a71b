// Announcing an event phase to the browsers, MQTT and the rules.
#include <string>

#include "base/json.h"
#include "core/hub.h"
#include "events/automations.h"
#include "events/events.h"
#include "events/services.h"

namespace wv {

void publishEvent(const EventServices& app, std::string_view phase, const Event& ev) {
  std::string data;
  {
    json::Writer w(data);
    w.beginObject();
    w.key("phase");
    w.value(phase);
    w.key("event");
    json::encodeValue(w, ev);
    w.endObject();
  }
  if (app.hub) app.hub->send("event", json::Raw{std::move(data)}, ev.Camera);
  // May wait for the broker; the browsers have heard of the phase by now.
  app.mqttPublishEvent(phase, ev);
  if (app.automation) {
    TriggerCtx t;
    t.Type = "event";
    t.Phase = std::string(phase);
    t.Event = ev;
    t.Camera = ev.Camera;
    app.automation->Fire(std::move(t));
  }
}

}  // namespace wv
