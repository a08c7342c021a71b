// What the server publishes over MQTT: event phases, camera motion and labels, event pictures, and the
// Home Assistant discovery records.
#pragma once

#include <string_view>

namespace wv {

class App;
struct Event;

// Publishes an event phase ("start", "update", "end") with its camera topics while the MQTT link is
// up. Seam until the MQTT bridge is built: it publishes nothing.
inline void mqttPublishEvent(App& app, std::string_view phase, const Event& ev) { (void)app, (void)phase, (void)ev; }

// Publishes the Home Assistant discovery records of the server and its cameras when discovery is on
// and the link is up. Seam until the MQTT bridge is built: it publishes nothing.
inline void mqttPublishDiscovery(App& app) { (void)app; }

}  // namespace wv
