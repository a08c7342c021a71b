// Automation rules: the stored record of a rule (document kind "automation", one per rule id) with
// its triggers, conditions and actions, and the rules engine's seam.
//
// The settings API writes the records; what each field means when a rule runs is the rules engine's.
// Every trigger and action field but the type is left out of the JSON when empty, so a stored rule
// holds only what its editor set.
//
// The rules engine (AutomationEngine) is declared here; its matching lives in events/rules.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"
#include "events/events.h"

namespace wv {

struct EventServices;
struct Camera;  // core/camera.h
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
    return json::fields(json::field("type", &R::Type),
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
                        json::field("topic", &R::Topic, o));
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
    return json::fields(json::field("type", &R::Type),         json::field("from", &R::From, o),
                        json::field("to", &R::To, o),          json::field("modes", &R::Modes, o),
                        json::field("device", &R::Device, o),  json::field("state", &R::State, o),
                        json::field("days", &R::Days, o));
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
    return json::fields(json::field("type", &R::Type),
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
                        json::field("collection", &R::Collection, o));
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
    return json::fields(json::field("id", &R::ID),
                        json::field("name", &R::Name),
                        json::field("enabled", &R::Enabled),
                        json::field("description", &R::Description, o),
                        json::field("createdBy", &R::CreatedBy, o),
                        json::field("triggers", &R::Triggers),
                        json::field("conditions", &R::Conditions),
                        json::field("actions", &R::Actions),
                        json::field("cooldown", &R::Cooldown),
                        json::field("lastRun", &R::LastRun, o),
                        json::field("runs", &R::Runs, o));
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
    return json::fields(json::field("id", &R::ID),          json::field("name", &R::Name),
                        json::field("kind", &R::Kind),      json::field("sub", &R::Sub, o),
                        json::field("named", &R::Named),    json::field("new", &R::New, o),
                        json::field("zones", &R::Zones, o), json::field("what", &R::What, o));
  }
};
WV_JSON_EXTERN(SeenWho);

// One happening offered to the rules, passed by value. Only the fields its type needs are set:
// "event" sets Phase, Event and Camera; "mode" Mode; "device" Device and State; "webhook" Token, State
// and Payload; "camera_offline" Camera; "seen" Camera, Who and Event when the sighting has one; "ha"
// Entity, State and Payload {"name", "readable"}; "mqtt" Topic and State; "schedule" and "manual"
// nothing else.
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
  std::string Origin;  // "conversation" for a run asked for from a conversation; else empty
};

// The rules engine: holds the rules, matches every happening against them (Fire), runs each matching
// rule's steps in a task of its own (execute), and keeps the minute clock of schedule triggers (Run).
//
// One lock guards the rule list and the bookkeeping tables; it is held only to copy the list and for
// the bookkeeping of one match, never while triggers or conditions are matched or a step runs. Runs
// are application tasks: the shutdown cancels and joins them before the database closes.
class AutomationEngine {
 public:
  // What tests and benchmarks drive; an empty member is the real thing.
  struct Options {
    const TimeSource* time = nullptr;                 // default: the application's clock
    std::function<bool(const Ctx&, Duration)> sleep;  // Run's wait between ticks; false: ctx ended
    // One step of a run (`do`); the special errors "stopped by check" and "already logged" steer the run.
    std::function<Status(const Ctx&, const Automation&, const Action&, const TriggerCtx&)> step;
    // The verification gate a camera alert waits for in its sender task; false: the alert does not go.
    std::function<bool(const Ctx&, const wv::Camera&, const wv::Event&)> verify;
  };

  AutomationEngine();  // without services (fakes derive from it): holds no rules and runs nothing
  explicit AutomationEngine(const EventServices& app);
  AutomationEngine(const EventServices& app, Options o);
  virtual ~AutomationEngine();
  AutomationEngine(const AutomationEngine&) = delete;
  AutomationEngine& operator=(const AutomationEngine&) = delete;

  // Loads every "automation" document (oldest write first; a document that is not a rule is skipped)
  // in place of the rules held, then has the device manager bring its MQTT rule topics up to date.
  virtual void Reload();
  // The minute clock (a tick every 20 s, each minute fired once as a "schedule" happening) and the
  // offline watch; returns when ctx ends. Runs already started go on.
  virtual void Run(const Ctx& ctx);
  // Copies of the loaded rules, in load order.
  virtual std::vector<Automation> Rules();
  // Offers a happening to the camera alert rules (events only) and to every enabled rule, matching in
  // the caller's task and starting one task per run.
  virtual void Fire(TriggerCtx t);
  // Runs a rule's steps in the calling task (within 30 minutes). The record is a copy: its run count
  // is stored, while the rules held show it after the next Reload.
  virtual void execute(const Automation& rule, TriggerCtx t);

  // Whether some enabled rule has a trigger of this type.
  bool wantsType(std::string_view type);
  // Marks the event as having had its camera alert; false when it already had one.
  bool markNoted(int64_t eventID);

  // The camera alert rules, run by Fire for every event happening before any rule: decides at once
  // whether the event's camera (or a device with its own alert choices) wants an alert, marks the
  // event so that it has at most one camera alert, and leaves the verification and the sending to a
  // task of their own.
  void cameraAlerts(TriggerCtx t);

  // One step of a run (`do`): the steps the engine carries out itself; every other type goes to
  // doExtra. The default of Options::step.
  Status doStep(const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t);
  // The speech, conversation, Home Assistant entity and collection steps; any other type fails with
  // "unknown action %q".
  Status doExtra(const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t);
  // Whether the step could lock, unlock, open or disarm something.
  bool isRiskyAction(const Action& a);
  // None when the step is not risky or the owner allowed such steps for the happening's origin.
  Status riskGuard(const Action& a, const TriggerCtx& t);

  // The sizes of the bookkeeping tables (fired, evNoted, seen), for tests.
  struct TableSizes {
    std::size_t fired = 0, evNoted = 0, seen = 0;
  };
  TableSizes tableSizes();

  struct Tables;  // events/rules.h

 private:
  AutomationEngine(const EventServices* app, Options o);
  // Fire at a given time (Unix ms): the minute clock fires the minute it read.
  void fireAt(TriggerCtx t, int64_t ms);
  // One tick of Run at `ms`: fires the minute when it is new and trims the tables.
  void tick(int64_t ms, std::string& lastMinute);
  // One run of the rule record (the shared one, or a copy for run-now).
  void run(const std::shared_ptr<Automation>& rec, const TriggerCtx& t);
  // Counts the run on the record and stores the count.
  void noteRun(Automation& rec, int64_t ms);
  int64_t now() const;

  std::unique_ptr<const EventServices> app_;
  Options opt_;
  std::unique_ptr<Tables> tab_;  // the lock, the rules and the five tables
};

// The rules as a user may see them: as stored for an administrator; for anybody else without the
// webhook triggers' tokens, the actions' headers and the webhook actions' addresses.
std::vector<Automation> automationsFor(const std::vector<Automation>& rules, bool admin);

}  // namespace wv
