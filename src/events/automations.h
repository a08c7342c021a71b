// Automation rules as far as the server core handles them: the fields that decide what a user who is
// not an administrator may see of a rule. The rules engine owns the full record (conditions, the
// other trigger and action fields, cool-downs); this header gives way to it when it is built.
//
// The rules engine itself (AutomationEngine) is a seam until it is built: it loads no rules and fires
// none; its task runs the offline watch alone.
#pragma once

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
struct Device;   // a smart device (the device manager's record)
struct SeenWho;  // who was recognised (the rules engine's record)

struct AutomationTrigger {
  std::string Type;   // "webhook", "event", "schedule", ...
  std::string Token;  // the webhook trigger's token

  static constexpr auto jsonFields() {
    using R = AutomationTrigger;
    return std::tuple{json::field("type", &R::Type), json::field("token", &R::Token, json::omitEmpty)};
  }
};

struct AutomationAction {
  std::string Type;  // "webhook", "notify", ...
  std::string URL;   // the webhook action's address
  std::map<std::string, std::string> Headers;  // HTTP headers of the webhook action

  static constexpr auto jsonFields() {
    using R = AutomationAction;
    return std::tuple{json::field("type", &R::Type), json::field("url", &R::URL, json::omitEmpty),
                      json::field("headers", &R::Headers, json::omitEmpty)};
  }
};

struct Automation {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::vector<AutomationTrigger> Triggers;
  std::vector<AutomationAction> Actions;

  static constexpr auto jsonFields() {
    using R = Automation;
    return std::tuple{json::field("id", &R::ID), json::field("name", &R::Name),
                      json::field("enabled", &R::Enabled), json::field("triggers", &R::Triggers),
                      json::field("actions", &R::Actions)};
  }
};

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
  std::shared_ptr<const wv::SeenWho> Who;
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
