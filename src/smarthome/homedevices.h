// Smart devices and Home Assistant as the rest of the server uses them: the device and entity records
// and HomeDevices, the device manager's side that rules, alerts and speech call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

// Where an MQTT device reports, how its message is read, and where and what to send to switch it.
struct DevMQTT {
  std::string StateTopic;
  std::string ValuePath;
  std::string OnValue;
  std::string OffValue;
  std::string CommandTopic;
  std::string OnCommand;
  std::string OffCommand;

  static constexpr auto jsonFields() {
    using R = DevMQTT;
    return json::fields(json::field("stateTopic", &R::StateTopic),
                        json::field("valuePath", &R::ValuePath, json::omitEmpty),
                        json::field("onValue", &R::OnValue, json::omitEmpty),
                        json::field("offValue", &R::OffValue, json::omitEmpty),
                        json::field("commandTopic", &R::CommandTopic, json::omitEmpty),
                        json::field("onCommand", &R::OnCommand, json::omitEmpty),
                        json::field("offCommand", &R::OffCommand, json::omitEmpty));
  }
};

// The Home Assistant entity of a device.
struct DevHA {
  std::string EntityID;

  static constexpr auto jsonFields() { return json::fields(json::field("entityId", &DevHA::EntityID)); }
};

// The secret path segment of a device's webhook link: 32 hexadecimal digits.
struct DevWebhook {
  std::string Token;

  static constexpr auto jsonFields() { return json::fields(json::field("token", &DevWebhook::Token)); }
};

// A Shelly relay: host or IP address, relay index from 0 and API generation.
struct DevShelly {
  std::string Host;
  int Channel = 0;
  int Gen = 0;

  static constexpr auto jsonFields() {
    using R = DevShelly;
    return json::fields(json::field("host", &R::Host), json::field("channel", &R::Channel),
                        json::field("gen", &R::Gen));
  }
};

// A camera and one of its features: "siren", "spotlight" or "doorbell".
struct DevCameraFt {
  std::string Camera;
  std::string Feature;

  static constexpr auto jsonFields() {
    using R = DevCameraFt;
    return json::fields(json::field("camera", &R::Camera), json::field("feature", &R::Feature));
  }
};

// Links that switch a device on and off; they may carry credentials.
struct DevHTTP {
  std::string OnURL;
  std::string OffURL;
  std::string Method;    // empty: "GET"
  std::string StateURL;  // stored as given, read by nothing

  static constexpr auto jsonFields() {
    using R = DevHTTP;
    return json::fields(json::field("onUrl", &R::OnURL), json::field("offUrl", &R::OffURL),
                        json::field("method", &R::Method), json::field("stateUrl", &R::StateURL, json::omitEmpty));
  }
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Kind;    // "button" and "doorbell" go back to idle by themselves
  std::string Room;
  std::string Source;  // "mqtt", "homeassistant", "webhook", "shelly", "camera" or "http"
  bool Invert = false;
  std::vector<std::string> Cameras;  // linked camera ids
  std::optional<DevMQTT> MQTT;
  std::optional<DevHA> HA;
  std::optional<DevWebhook> Webhook;
  std::optional<DevShelly> Shelly;
  std::optional<DevCameraFt> Camera;
  std::optional<DevHTTP> HTTP;
  std::string State;       // the last state word; empty until the first report
  int64_t LastChange = 0;  // Unix ms of the last change of State
  json::Raw Attributes;    // the JSON object that came with the last report

  static constexpr auto jsonFields() {
    using R = Device;
    return json::fields(json::field("id", &R::ID),
                        json::field("name", &R::Name),
                        json::field("kind", &R::Kind),
                        json::field("room", &R::Room, json::omitEmpty),
                        json::field("source", &R::Source),
                        json::field("invert", &R::Invert, json::omitEmpty),
                        json::field("cameras", &R::Cameras, json::omitEmpty),
                        json::field("mqtt", &R::MQTT, json::omitEmpty),
                        json::field("ha", &R::HA, json::omitEmpty),
                        json::field("webhook", &R::Webhook, json::omitEmpty),
                        json::field("shelly", &R::Shelly, json::omitEmpty),
                        json::field("camera", &R::Camera, json::omitEmpty),
                        json::field("http", &R::HTTP, json::omitEmpty),
                        json::field("state", &R::State),
                        json::field("lastChange", &R::LastChange),
                        json::field("attributes", &R::Attributes, json::omitEmpty));
  }
};

// Whether a reported state counts as "on" (letter case ignored): "1", "on", "wet", "home", "open",
// "true", "smoke", "active", "pressed", "detected", "unlocked", "triggered". Switching and the rules'
// device triggers use the same list.
bool isOnState(std::string_view state);

// Whether the MQTT and Home Assistant links are up, and their last error texts.
struct DeviceLinks {
  bool MQTTOK = false;
  std::string MQTTErr;
  bool HAOK = false;
  std::string HAErr;
};

// One Home Assistant entity as the browser, the rules and the speech side see it, parsed from the
// link's cached state record.
struct HAEntity {
  std::string ID;      // "<domain>.<object id>"
  std::string Domain;  // the part of the id before its first dot
  std::string Name;    // the friendly name, else the object id with "_" as spaces
  std::string State;
  std::string Class;   // device class
  std::string Unit;    // unit of measurement
  std::string Group;   // display group of the domain; "other" when it has none
  bool Control = false;  // the browser's lists may switch it
  bool Risky = false;    // switching it locks, unlocks, opens or disarms something
  int64_t Changed = 0;   // Unix ms of the last change; 0 when unknown
  std::string Readable;  // the state in everyday words
  // The record's attribute object, for readers that need more than the fields above (the rules'
  // weather words read the temperature). Not part of the entity's JSON.
  json::Raw Attributes;

  static constexpr auto jsonFields() {
    using R = HAEntity;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID),           json::field("domain", &R::Domain),
                        json::field("name", &R::Name),       json::field("state", &R::State),
                        json::field("class", &R::Class, o),  json::field("unit", &R::Unit, o),
                        json::field("group", &R::Group),     json::field("control", &R::Control, o),
                        json::field("risky", &R::Risky, o),  json::field("changed", &R::Changed, o),
                        json::field("readable", &R::Readable));
  }
};

// The last known state of a Home Assistant entity ("" when unknown) and its attributes (a JSON object).
struct HAState {
  std::string State;
  json::Raw Attributes;
};

// The devices, MQTT publishing and Home Assistant calls (DeviceManager, smarthome/devices.h).
class HomeDevices {
 public:
  HomeDevices() = default;
  virtual ~HomeDevices() = default;
  HomeDevices(const HomeDevices&) = delete;
  HomeDevices& operator=(const HomeDevices&) = delete;

  // The rules changed: their MQTT topics are to be listened to.
  virtual void rulesChanged() {}
  // Publishes a text over MQTT with QoS 1 and waits up to 5 s for the broker's acknowledgement. While
  // MQTT is not connected nothing is sent and there is no error; otherwise the broker's error.
  virtual Status Publish(std::string_view topic, std::string_view payload, bool retain) = 0;

  // Copies of every device, in no fixed order.
  virtual std::vector<Device> List() { return {}; }
  // A copy of one device, or none.
  virtual std::optional<Device> Get(std::string_view id) {
    (void)id;
    return std::nullopt;
  }
  // Stores a device (making its webhook token when it has a webhook record without one).
  virtual Status Save(Device dev) {
    (void)dev;
    return fail("smart devices are not available yet");
  }
  // Deletes the device document and drops the device.
  virtual void Delete(std::string_view id) { (void)id; }
  // Records a reported state; attributes, when given, replace the device's.
  virtual void SetState(std::string_view id, std::string_view state, std::optional<json::Raw> attributes) {
    (void)id, (void)state, (void)attributes;
  }
  // Switches a device through its source.
  virtual Status Command(std::string_view id, std::string_view command) {
    (void)id, (void)command;
    return fail("smart devices are not available yet");
  }
  // A camera's feature ("doorbell") was pressed: its devices go to "pressed", and 5 s later to "idle".
  virtual void CameraButton(std::string_view cameraID, std::string_view feature) { (void)cameraID, (void)feature; }
  // The cached Home Assistant entities, each an object with entityId, name, state and further attributes.
  virtual std::vector<json::Raw> HAEntities() { return {}; }
  // What Home Assistant last said of an entity, or none.
  virtual std::optional<HAState> haStateOf(std::string_view entity) {
    (void)entity;
    return std::nullopt;
  }

  // The known Home Assistant entities, sorted by group, then by name in lower case. Nothing is known
  // until the Home Assistant link is built.
  virtual std::vector<HAEntity> haEntityList() { return {}; }

  // Calls a Home Assistant service with a JSON object as its data (smarthome/hacall.h).
  virtual Status HACallService(std::string_view domain, std::string_view service, const json::Raw& data) = 0;
};

}  // namespace wv
