// One tool of the assistant connection as other subsystems describe theirs (the AI plans hand their
// brokers' tools to it), the values a tool's handler may give back, and the argument readers every
// handler uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

struct User;  // core/users.h

// A ready list of MCP content items (a JSON array such as [{"type": "text", "text": ...}]), sent as it is.
struct mcpRich {
  json::Raw items;
};
// One JPEG picture and its caption.
struct imageResult {
  std::string JPEG;
  std::string Text;
};
// Any other value, as its JSON text: sent to the assistant as indented JSON text.
struct mcpValue {
  json::Raw value;
};
// What a handler gives back: plain text, or one of the above.
using McpResult = std::variant<std::string, mcpRich, imageResult, mcpValue>;

// The arguments of a call: a JSON object.
using McpArgs = nlohmann::json;
using McpRun = std::function<Result<McpResult>(const Ctx& ctx, const User& user, const McpArgs& args)>;

// One tool as the endpoint knows it. Only name, description and inputSchema are sent to assistants.
struct McpTool {
  std::string Name;
  std::string Description;
  json::Raw InputSchema;  // {"type": "object", "properties": {...}, "required": [...]}
  bool Admin = false;     // only administrators may list or call it
  bool Write = false;     // it changes something: closed to keys that may only look
  McpRun run;

  static constexpr auto jsonFields() {
    using R = McpTool;
    return json::fields(json::field("name", &R::Name), json::field("description", &R::Description),
                        json::field("inputSchema", &R::InputSchema));
  }
};

// The argument as text: text as it is, a number as the decimal text of its integer part (12.7 gives
// "12", -2.5 gives "-2"), anything else (absent, bool, null, list, object) empty text.
std::string argStr(const McpArgs& args, std::string_view name);
// The argument as a number: a number as it is, text read as the number at its start after leading
// spaces ("12 hours" gives 12; 0 when none can be read), anything else 0.
double argNum(const McpArgs& args, std::string_view name);

}  // namespace wv
