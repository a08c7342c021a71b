// One tool of the assistant connection as other subsystems describe theirs (the AI plans hand their
// brokers' tools to it).
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"

namespace wv {

// One tool as the endpoint knows it. Only name, description and inputSchema are sent to assistants.
struct McpTool {
  std::string Name;
  std::string Description;
  json::Raw InputSchema;  // {"type": "object", "properties": {...}, "required": [...]}
  bool Admin = false;     // only administrators may list or call it
  bool Write = false;     // it changes something: closed to keys that may only look

  static constexpr auto jsonFields() {
    using R = McpTool;
    return json::fields(json::field("name", &R::Name), json::field("description", &R::Description),
                        json::field("inputSchema", &R::InputSchema));
  }
};

}  // namespace wv
