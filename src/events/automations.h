// Automation rules as far as the server core handles them: the fields that decide what a user who is
// not an administrator may see of a rule. The rules engine owns the full record (conditions, the
// other trigger and action fields, cool-downs); this header gives way to it when it is built.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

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

}  // namespace wv
