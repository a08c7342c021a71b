// DeviceManager: smart devices, the MQTT link and the Home Assistant session.
//
// Devices are documents of kind "device"; the manager holds the only live copy of each and every
// reader gets copies. A device's webhook and HTTP source records may carry secrets, so copies for
// anyone but administrators leave them out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "net/notbuilt.h"
#include "smarthome/homedevices.h"

namespace wv {

class MQTTLink;  // smarthome/mqtt.h
class Registry;  // core/registry.h
class TaskGroup;  // base/tasks.h
struct MQTTCfg;  // core/settings.h

// What the device manager takes from the rest of the server: the settings (the MQTT broker, Home
// Assistant, the house mode), the application's tasks (short jobs, and the context of Home Assistant
// calls), and the rules engine's side of MQTT: the topic filters of the enabled rules' "mqtt" triggers
// in rule order (none while there is no rules engine), and firing the rules with a happening of type
// "mqtt", its topic and its payload.
struct DeviceServices {
  Registry& reg;
  TaskGroup& tasks;
  std::function<std::vector<std::string>()> ruleTopics;
  std::function<void(const std::string& topic, std::string payload)> fireRules;
};

// The device loops run the MQTT link (smarthome/mqtt.cpp) while the mqtt settings name a broker. The
// rest is a seam until the smart home is built: it knows no devices, changes nothing and starts no
// other link.
class DeviceManager : public HomeDevices {
 public:
  DeviceManager() = default;
  explicit DeviceManager(DeviceServices s) : svc_(std::move(s)) {}
  virtual ~DeviceManager() = default;

  // Starts the MQTT, Home Assistant and Shelly links, waits until ctx ends, then stops them.
  virtual void Run(const Ctx& ctx);
  // Stops and starts the links again with the current settings.
  virtual void Restart();
  // Whether each link is up and its last error.
  virtual DeviceLinks LinkState();
  // While MQTT is connected and the rules engine exists: subscribes (QoS 1) the topic filter of every
  // enabled rule's "mqtt" trigger not yet subscribed on this connection and not a device's state
  // topic. Each message on them fires the rules with a happening of type "mqtt", its topic and its
  // payload trimmed of white space.
  virtual void syncRuleTopics();
  // The rules changed: while MQTT is connected, subscribes their topics on a task of the application
  // (the link subscribes them itself whenever it connects).
  void rulesChanged() override;
  Status Publish(std::string_view topic, std::string_view payload, bool retain) override;
  Status HACallService(std::string_view domain, std::string_view service, const json::Raw& data) override;

 protected:
  std::optional<DeviceServices> svc_;  // none for the stand-ins of tests

 private:
  // The current MQTT client, kept after a stop (disconnected) until the next run makes a new one.
  std::shared_ptr<MQTTLink> mqttLink();
  void runMQTT(const Ctx& ctx, const MQTTCfg& cfg);
  // A message on a subscribed topic: fires the rules when a rule topic takes it.
  void ruleMessage(const std::string& topic, std::string_view payload);

  std::mutex mqMu_;  // guards mq_ and run_
  std::shared_ptr<MQTTLink> mq_;
  Ctx run_;  // the links' current run, which Restart ends
};

// Makes the device manager and loads every device document into it.
inline std::unique_ptr<DeviceManager> NewDeviceManager(DeviceServices s) {
  return std::make_unique<DeviceManager>(std::move(s));
}

// Registers the smart-home routes. Until the area is built they answer 501.
template <class Route>
void routesSmartHome(Route&& route) {
  const std::string na = "the smart home is not available yet";
  route("GET /api/smarthome", "admin", notBuilt(na));
  route("POST /api/smarthome/ha-test", "admin", notBuilt(na));
  route("POST /api/smarthome/control", "admin", notBuilt(na));
}

}  // namespace wv
