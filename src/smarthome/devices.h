// DeviceManager: smart devices, the MQTT link and the Home Assistant session.
//
// Devices are documents of kind "device"; the manager holds the only live copy of each and every
// reader gets copies. A device's webhook and HTTP source records may carry secrets, so copies for
// anyone but administrators leave them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/waithook.h"
#include "smarthome/homedevices.h"

namespace wv {

class DB;             // store/db.h
struct Camera;        // core/camera.h
class Hub;            // core/hub.h
class MQTTLink;       // smarthome/mqtt.h
class Registry;       // core/registry.h
struct Route;         // core/router.h
class TaskGroup;      // base/tasks.h
class TimeSource;     // base/clock.h
struct Event;         // events/event.h
struct EventIn;       // events/event.h
struct MQTTCfg;       // core/settings.h
struct HACfg;         // core/settings.h
struct HARecord;      // smarthome/haentity.h

// What the device manager takes from the rest of the server: the settings (the MQTT broker, Home
// Assistant, the house mode), the application's tasks (short jobs, and the context of Home Assistant
// calls), and the rules engine's side of MQTT: the topic filters of the enabled rules' "mqtt" triggers
// in rule order (none while there is no rules engine), and firing the rules with a happening of type
// "mqtt", its topic and its payload. The members after those are empty in the stand-ins of tests
// that need no store, live messages or events.
struct DeviceServices {
  Registry& reg;
  TaskGroup& tasks;
  std::function<std::vector<std::string>()> ruleTopics;
  std::function<void(const std::string& topic, std::string payload)> fireRules;
  DB* db = nullptr;             // the device documents and the activity log
  Hub* hub = nullptr;           // the live "device" message
  TimeSource* time = nullptr;   // lastChange; the system clock when none
  // Fires the rules with a happening of type "device", the device and its new state.
  std::function<void(std::shared_ptr<const Device> dev, std::string state)> fireDevice;
  // Hands a detection to the event manager (opens or extends the camera's event).
  std::function<void(EventIn in)> trigger;
  // Sets the house mode; who set it is "mqtt" here.
  std::function<Status(std::string_view mode, std::string_view who)> setMode;
  // The bytes of a file below the media folder (an event picture), opened without following links.
  std::function<Result<std::string>(const std::string& rel)> readMedia;
  // Switches a feature of a camera ("siren", "spotlight") on or off; the camera's own refusal otherwise.
  std::function<Status(const Ctx& ctx, const Camera& cam, std::string_view feature, bool on)> cameraFeature;
  // Whether an enabled rule has a trigger of type "ha" (asked anew for every change), and firing the
  // rules with a happening of type "ha": the entity, its state and the payload {"name", "readable"}.
  std::function<bool()> wantsHA;
  std::function<void(std::string entity, std::string state, json::Raw payload)> fireHA;
};

// A copy of the device without its webhook and HTTP records, which may carry secrets (the webhook
// token, credentials in switching links): what anyone but an administrator is shown.
Device publicDevice(Device d);

// Copies of every device, by id: whole for an administrator, public forms for anyone else. None
// without a device manager.
std::vector<Device> devicesFor(HomeDevices* devices, bool admin);

// The state word a kind of device reports for "on" and for "off" ("contact": "open" and "closed").
std::string_view onWord(std::string_view kind);
std::string_view offWord(std::string_view kind);

// The value found by following a dotted path through nested JSON objects, or none: a missing part, or
// a value that is not an object before the last part, gives none.
std::optional<json::Node> jsonPath(const json::Node& obj, std::string_view path);

// What an MQTT state message of a device reports: the state to record (lower case; none when the
// device's value path finds nothing) and the attributes (the message's JSON object; none when the
// payload is not an object).
struct DeviceReport {
  std::optional<std::string> state;
  std::optional<json::Raw> attributes;
};
DeviceReport readDeviceMessage(const Device& dev, std::string_view payload);

// One GET of a link with its own client and a 6-second limit: a transport failure as it is, and "device
// answered <status line>" for a status of 300 or more. The body is not read.
Status httpGet(const Ctx& ctx, const std::string& url);

// What a command word means for a device: the word after "toggle" is resolved against the device's
// state, and whether it is the on action. A lock's on action is "unlock" (a lock that is on reads
// "unlocked"), so "toggle" locks an unlocked lock and unlocks any other, and "lock" and "close" lock it.
// For every other kind "open", "close" and "lock" are all the on action, the one pulse of a relay.
struct DeviceSwitch {
  std::string command;
  bool on = false;
};
DeviceSwitch resolveCommand(const Device& dev, std::string_view command);

// The Home Assistant domain and service that switch an entity for a resolved command.
struct HAService {
  std::string domain;
  std::string service;
};
HAService haDeviceService(std::string_view entity, const DeviceSwitch& sw);

// What the Shelly poll reads from a relay's answer: first generation (gen below 2) the "ison" of the
// channel's entry of "relays", later ones "output". Anything unreadable is off.
bool shellyReadsOn(std::string_view body, int gen, int channel);

// The registry of smart devices and the device loops: the MQTT link (smarthome/mqtt.cpp) while the
// mqtt settings name a broker, the Home Assistant session (smarthome/hasession.cpp) while Home Assistant
// is enabled with an address, and the Shelly poll (smarthome/commands.cpp).
//
// Every state change passes through SetState: it is stored, sent live, published on MQTT, written to
// the activity log, offered to the rules and, for an alarm-like state of a device linked to cameras,
// turned into camera events. A device's documents are written in the order of its changes, one
// writer per device at a time (never under the registry lock), and a change that races Delete never
// writes the deleted device back.
class DeviceManager : public HomeDevices {
 public:
  DeviceManager() = default;
  // Loads every device document.
  explicit DeviceManager(DeviceServices s);
  virtual ~DeviceManager();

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
  // Publishes bytes with QoS 0 while connected, without waiting and without a result.
  void PublishBytes(std::string_view topic, std::string_view bytes, bool retain);
  Status HACallService(std::string_view domain, std::string_view service, const json::Raw& data) override;
  // A REST request to Home Assistant with the current settings' address and token (haCall,
  // smarthome/hacall.h); fails when Home Assistant is off or has no address.
  Status haREST(const Ctx& ctx, std::string_view method, std::string_view path, const json::Raw* body,
                json::Raw* answer);

  std::vector<Device> List() override;
  std::optional<Device> Get(std::string_view id) override;
  Status Save(Device dev) override;
  void Delete(std::string_view id) override;
  void SetState(std::string_view id, std::string_view state, std::optional<json::Raw> attributes) override;
  void CameraButton(std::string_view cameraID, std::string_view feature) override;
  // Switches a device through its source: web links, an MQTT command topic, a camera's feature, a
  // Shelly relay or a Home Assistant service. Web links, relays and cameras record the state they were
  // switched to; MQTT and Home Assistant devices report it themselves.
  Status Command(std::string_view id, std::string_view command) override;
  // The Shelly poll: every 5 seconds asks each relay for its state, one after another, and records it.
  // An unreachable relay keeps its state. Runs until ctx ends.
  void pollLoop(const Ctx& ctx);

  // The device list of devicesFor as JSON text, whole or in public forms. Encoded again only after a
  // change of the registry, so a page that polls the list costs a copy.
  std::shared_ptr<const std::string> listJSON(bool admin);

  // Subscribes an MQTT device's state topic on the current connection (none without a topic).
  void subscribeDevice(const Device& dev);

  // An event phase ("start", "update", "end") on MQTT: the event as JSON on <prefix>/events, "ON" (or
  // "OFF" at its end) on the camera's motion topic and on its label topic, and at the end the event
  // picture's bytes. Queued for the link's publisher, so a slow broker never holds the caller.
  void publishEvent(std::string_view phase, const Event& ev);
  // The Home Assistant discovery records of the server and its cameras, queued for the publisher
  // while MQTT is connected and discovery is on.
  void publishDiscovery();

  // The wait before a pressed button goes back to "idle"; tests drive it by hand.
  void setResetWait(std::function<bool(const Ctx&, Duration)> wait) { resetWait_.set(std::move(wait)); }
  // The wait between the Shelly poll's rounds; tests drive it by hand.
  void setPollWait(std::function<bool(const Ctx&, Duration)> wait) { pollWait_.set(std::move(wait)); }

  // The time limit of a switching link (10 s): one that never answers would hold a rule run or a request.
  void setLinkLimit(Duration limit) { linkLimit_ = limit; }

  // ---- Home Assistant (smarthome/hasession.cpp) ----
  // Every cached state record as a row {"entityId", "name", "state", "deviceClass"}, in no order.
  std::vector<json::Raw> HAEntities() override;
  // The cached state text ("" when not text) and attributes of an entity; none when it is not cached.
  std::optional<HAState> haStateOf(std::string_view entity) override;
  // Every cached record that parses as an entity, by group, then by name in lower case.
  std::vector<HAEntity> haEntityList() override;
  // Sessions one after another until ctx ends, with waits of 5, 10, 20, 40, 80 and then 160 seconds
  // between them.
  void runHA(const Ctx& ctx, const HACfg& cfg);
  // One session from dialling to its end; always an error that says why it ended.
  Status haSession(const Ctx& ctx, const HACfg& cfg);
  // Hands an entity's new state to every device bound to it, translated by the device's kind.
  void haApply(std::string_view entity, const HARecord& rec);
  // Fires the rules' "ha" trigger for a change, while some enabled rule listens for one.
  void haFire(std::string_view entity, const HARecord& rec);
  // Stores a whole state list under one hold of the lock (the records were made before).
  void haStore(std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs);
  // The back-off wait between sessions; tests drive it by hand.
  void setHAWait(std::function<bool(const Ctx&, Duration)> wait) { haWait_.set(std::move(wait)); }
  // A silent connection is found by Home Assistant's own ping, sent every `every`; a pong that has not
  // come within `within` ends the session. Tests shorten both.
  void setHAPing(Duration every, Duration within) {
    haPingEvery_ = every;
    haPongWithin_ = within;
  }

 protected:
  std::optional<DeviceServices> svc_;  // none for the stand-ins of tests

 private:
  struct Entry {
    Device dev;
    uint64_t ver = 0;     // counts the entry's changes of state
    uint64_t stored = 0;  // the change its document holds
    // The device's JSON for the list, public form and whole; dropped on every change.
    std::shared_ptr<const std::string> text[2];
  };
  // One text (or, with file set, the bytes of a media file) to publish, in queue order.
  struct Outgoing {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool file = false;  // payload names a file below the media folder; sent as bytes with QoS 0
  };
  // Holds the right to write one device's document; a second writer of the same device waits.
  class StoreTurn;

  // Writes the device's latest change unless a later writer did, or it was deleted meanwhile.
  void storeLatest(const std::string& id);
  // The current MQTT client, kept after a stop (disconnected) until the next run makes a new one.
  std::shared_ptr<MQTTLink> mqttLink();
  void runMQTT(const Ctx& ctx, const MQTTCfg& cfg);
  // Subscribes the server's own topics and every device's state topic on a new connection.
  void onConnected();
  // A message on a subscribed topic: the mode, a camera trigger, device states, rule topics.
  void onMessage(const std::string& topic, std::string_view payload, bool retained);
  // Publishes the queued texts one after another, each waiting for the broker, until ctx ends.
  void publishLoop(const Ctx& ctx, const std::shared_ptr<MQTTLink>& link);
  bool queue(std::vector<Outgoing> items);
  int64_t nowMs() const;

  std::shared_mutex mu_;  // guards devices_ and gen_
  std::unordered_map<std::string, Entry> devices_;
  uint64_t gen_ = 0;  // counts the registry's changes, attributes included

  std::mutex listMu_;  // guards lists_
  struct ListText {
    uint64_t gen = UINT64_MAX;
    std::shared_ptr<const std::string> text;
  };
  ListText lists_[2];  // public forms, whole

  std::mutex turnMu_;  // guards writing_
  std::condition_variable turnCv_;
  std::unordered_set<std::string> writing_;  // ids whose document is being written

  std::mutex mqMu_;  // guards mq_, run_, devSubs_, ruleSubs_, onTopics_, out_
  std::shared_ptr<MQTTLink> mq_;
  Ctx run_;  // the links' current run, which Restart ends
  // This connection's device subscriptions (filter -> device ids) and rule filters.
  std::unordered_map<std::string, std::unordered_set<std::string>> devSubs_;
  std::unordered_set<std::string> ruleSubs_;
  // The label topics each open event turned "ON", so its end turns them all "OFF".
  std::map<int64_t, std::set<std::string>> onTopics_;
  std::deque<Outgoing> out_;  // what the publisher has yet to send
  std::condition_variable_any outCv_;

  ReplaceableWait resetWait_;
  ReplaceableWait pollWait_;
  Duration linkLimit_ = std::chrono::seconds(10);

  // Home Assistant: the cached state records (guarded by mu_; never emptied, each record replaced
  // whole), and the link's state (guarded by haMu_).
  std::unordered_map<std::string, std::shared_ptr<const HARecord>> haStates_;
  std::mutex haMu_;
  bool haOK_ = false;
  std::string haErr_;
  ReplaceableWait haWait_;
  Duration haPingEvery_ = std::chrono::seconds(30);
  Duration haPongWithin_ = std::chrono::seconds(10);
  void setHALink(bool ok, std::optional<std::string> err);
};

// Makes the device manager and loads every device document into it.
inline std::unique_ptr<DeviceManager> NewDeviceManager(DeviceServices s) {
  return std::make_unique<DeviceManager>(std::move(s));
}

// What the smart-home routes use: the saved Home Assistant address and token, the voice settings
// (allowLocks) and the activity log, and the device manager (none: nothing is connected).
struct SmartHomeServices {
  Registry& reg;
  DB& db;
  DeviceManager* devices = nullptr;
};

// An address and a token, or an entity and a command: the most a smart-home request carries.
inline constexpr std::size_t kSmartHomeBody = 16 << 10;

void hSmartHome(const SmartHomeServices& svc, Route& r);         // GET /api/smarthome
void hHATest(const SmartHomeServices& svc, Route& r);            // POST /api/smarthome/ha-test
void hSmartHomeControl(const SmartHomeServices& svc, Route& r);  // POST /api/smarthome/control

// Registers the smart-home routes, all for administrators. The connection test waits for Home
// Assistant (up to 20 s) like any short call, so none of them is long-lived.
template <class Reg>
void routesSmartHome(Reg&& route, const SmartHomeServices& svc) {
  auto sv = std::make_shared<const SmartHomeServices>(svc);
  route("GET /api/smarthome", "admin", [sv](Route& r) { hSmartHome(*sv, r); }, {.bodyLimit = 0});
  route("POST /api/smarthome/ha-test", "admin", [sv](Route& r) { hHATest(*sv, r); },
        {.bodyLimit = kSmartHomeBody});
  route("POST /api/smarthome/control", "admin", [sv](Route& r) { hSmartHomeControl(*sv, r); },
        {.bodyLimit = kSmartHomeBody});
}

}  // namespace wv
