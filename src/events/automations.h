// Automation rules: the stored record of a rule (document kind "automation", one per rule id) with
// its triggers, conditions and actions, and the rules engine's seam.
//
// The settings API writes the records; what each field means when a rule runs is the rules engine's.
// Every trigger and action field but the type is left out of the JSON when empty, so a stored rule
// holds only what its editor set.
//
// The rules engine itself (AutomationEngine) is a seam until it is built: it loads no rules and fires
// none; its task runs the offline watch alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "events/events.h"
#include "streams/health.h"

namespace wv {

class App;
struct Device;  // a smart device (the device manager's record)

// When a rule runs.
struct Trigger {
  std::string Type;  // "event", "webhook", "schedule", "device", "mode", ...
  std::vector<std::string> Cameras;
  std::vector<std::string> Kinds;
  std::vector<std::string> Labels;
  std::vector<std::string> Zones;
  double MinScore = 0;
  std::string Device;
  std::string State;
  std::string Mode;
  std::string At;
  std::vector<int> Days;
  std::vector<std::string> Plates;
  std::string Token;  // the webhook trigger's secret path segment
  std::string Match;
  std::vector<int64_t> People;
  bool Unknown = false;
  std::string Once;
  int Every = 0;
  std::string Entity;
  std::string Topic;

  static constexpr auto jsonFields() {
    using R = Trigger;
    constexpr auto o = json::omitEmpty;
    return std::tuple{json::field("type", &R::Type),
                      json::field("cameras", &R::Cameras, o),
                      json::field("kinds", &R::Kinds, o),
                      json::field("labels", &R::Labels, o),
                      json::field("zones", &R::Zones, o),
                      json::field("minScore", &R::MinScore, o),
                      json::field("device", &R::Device, o),
                      json::field("state", &R::State, o),
                      json::field("mode", &R::Mode, o),
                      json::field("at", &R::At, o),
                      json::field("days", &R::Days, o),
                      json::field("plates", &R::Plates, o),
                      json::field("token", &R::Token, o),
                      json::field("match", &R::Match, o),
                      json::field("people", &R::People, o),
                      json::field("unknown", &R::Unknown, o),
                      json::field("once", &R::Once, o),
                      json::field("every", &R::Every, o),
                      json::field("entity", &R::Entity, o),
                      json::field("topic", &R::Topic, o)};
  }
};

// What must hold for a triggered rule to run.
struct Condition {
  std::string Type;
  std::string From;
  std::string To;
  std::vector<std::string> Modes;
  std::string Device;
  std::string State;
  std::vector<int> Days;

  static constexpr auto jsonFields() {
    using R = Condition;
    constexpr auto o = json::omitEmpty;
    return std::tuple{json::field("type", &R::Type),         json::field("from", &R::From, o),
                      json::field("to", &R::To, o),          json::field("modes", &R::Modes, o),
                      json::field("device", &R::Device, o),  json::field("state", &R::State, o),
                      json::field("days", &R::Days, o)};
  }
};

// One step of a rule's run.
struct Action {
  std::string Type;  // "notify", "webhook", "record", "device", "mode", "screen", ...
  std::string Camera;
  std::vector<std::string> Cameras;
  std::vector<std::string> Channels;
  std::string Title;
  std::string Message;
  std::string Media;
  int Seconds = 0;
  std::string Preset;
  std::string Device;
  std::string Command;
  std::string Topic;
  std::string Payload;
  std::string Service;
  std::map<std::string, json::Raw> Data;
  std::string URL;  // the webhook action's address
  std::string Method;
  std::map<std::string, std::string> Headers;  // HTTP headers of the webhook action
  std::string Mode;
  std::string Layout;
  std::string Prompt;
  std::string Priority;
  std::vector<std::string> Speakers;
  int Volume = 0;
  std::string System;
  int Turns = 0;
  int Words = 0;
  std::string Entity;
  std::string Collection;

  static constexpr auto jsonFields() {
    using R = Action;
    constexpr auto o = json::omitEmpty;
    return std::tuple{json::field("type", &R::Type),
                      json::field("camera", &R::Camera, o),
                      json::field("cameras", &R::Cameras, o),
                      json::field("channels", &R::Channels, o),
                      json::field("title", &R::Title, o),
                      json::field("message", &R::Message, o),
                      json::field("media", &R::Media, o),
                      json::field("seconds", &R::Seconds, o),
                      json::field("preset", &R::Preset, o),
                      json::field("device", &R::Device, o),
                      json::field("command", &R::Command, o),
                      json::field("topic", &R::Topic, o),
                      json::field("payload", &R::Payload, o),
                      json::field("service", &R::Service, o),
                      json::field("data", &R::Data, o),
                      json::field("url", &R::URL, o),
                      json::field("method", &R::Method, o),
                      json::field("headers", &R::Headers, o),
                      json::field("mode", &R::Mode, o),
                      json::field("layout", &R::Layout, o),
                      json::field("prompt", &R::Prompt, o),
                      json::field("priority", &R::Priority, o),
                      json::field("speakers", &R::Speakers, o),
                      json::field("volume", &R::Volume, o),
                      json::field("system", &R::System, o),
                      json::field("turns", &R::Turns, o),
                      json::field("words", &R::Words, o),
                      json::field("entity", &R::Entity, o),
                      json::field("collection", &R::Collection, o)};
  }
};

// One rule: any trigger starts it, all conditions must hold, then the actions run in order.
struct Automation {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Description;
  std::string CreatedBy;
  std::vector<Trigger> Triggers;
  std::vector<Condition> Conditions;  // written as a list, never null
  std::vector<Action> Actions;
  int Cooldown = 0;  // seconds
  int64_t LastRun = 0;  // Unix ms
  int64_t Runs = 0;

  static constexpr auto jsonFields() {
    using R = Automation;
    constexpr auto o = json::omitEmpty;
    return std::tuple{json::field("id", &R::ID),
                      json::field("name", &R::Name),
                      json::field("enabled", &R::Enabled),
                      json::field("description", &R::Description, o),
                      json::field("createdBy", &R::CreatedBy, o),
                      json::field("triggers", &R::Triggers),
                      json::field("conditions", &R::Conditions),
                      json::field("actions", &R::Actions),
                      json::field("cooldown", &R::Cooldown),
                      json::field("lastRun", &R::LastRun, o),
                      json::field("runs", &R::Runs, o)};
  }
};

WV_JSON_EXTERN(Trigger);
WV_JSON_EXTERN(Condition);
WV_JSON_EXTERN(Action);
WV_JSON_EXTERN(Automation);

// Who a sighting saw: carried by a "seen" happening.
struct SeenWho {
  int64_t ID = 0;  // identity id
  std::string Name;
  std::string Kind;  // "person", "vehicle" or "animal"
  std::string Sub;   // a finer kind, such as an animal's species
  bool Named = false;  // the owner has named the identity
  bool New = false;    // this very sighting made the identity
  std::vector<std::string> Zones;
  std::string What;  // what the sighting was described as

  static constexpr auto jsonFields() {
    using R = SeenWho;
    constexpr auto o = json::omitEmpty;
    return std::tuple{json::field("id", &R::ID),          json::field("name", &R::Name),
                      json::field("kind", &R::Kind),      json::field("sub", &R::Sub, o),
                      json::field("named", &R::Named),    json::field("new", &R::New, o),
                      json::field("zones", &R::Zones, o), json::field("what", &R::What, o)};
  }
};
WV_JSON_EXTERN(SeenWho);

// One happening offered to the rules. Only the fields its type needs are set: "event" sets Phase and
// Event, "webhook" Token, State and Payload, "camera_offline" Camera, "mode" Mode.
struct TriggerCtx {
  std::string Type;
  std::string Phase;  // "start", "update" or "end" for events
  std::optional<wv::Event> Event;
  std::string Camera;
  std::shared_ptr<const wv::Device> Device;
  std::string State;
  std::string Mode;
  std::string Token;
  json::Raw Payload;  // a JSON object
  std::optional<SeenWho> Who;
  std::string Entity;
  std::string Topic;
  std::string Origin;
};

// The rules engine. Not available yet: it holds no rules, and firing runs none.
class AutomationEngine {
 public:
  AutomationEngine() = default;
  explicit AutomationEngine(App& app) : app_(&app) {}
  virtual ~AutomationEngine() = default;

  // Loads every "automation" document.
  virtual void Reload() {}
  // The rules loop (schedule triggers, the offline watch); returns when ctx ends.
  virtual void Run(const Ctx& ctx) {
    if (app_) offlineWatch(*app_, ctx);
    else ctx.wait();
  }
  // A copy of the loaded rules, in load order.
  virtual std::vector<Automation> Rules() { return {}; }
  // Matches the happening against the camera alert rules and every enabled rule, starting the runs.
  virtual void Fire(TriggerCtx t) { (void)t; }
  // Runs a rule's actions.
  virtual void execute(const Automation& rule, TriggerCtx t) { (void)rule, (void)t; }

 protected:
  App* app_ = nullptr;
};

}  // namespace wv
