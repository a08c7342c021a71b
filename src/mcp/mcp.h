// The tool endpoint for AI assistants (MCP over plain HTTP POST with JSON-RPC 2.0). The HTTP front
// checks the caller's key; the endpoint then lists and runs the tools that caller may use.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

class App;
class Request;
class Response;
struct Route;
struct User;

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

// The training tools (looking at events as picture strips, teaching cameras). Seam until the
// assistant tools are built: there are none.
inline std::vector<McpTool> mcpTrainTools(App& app) {
  (void)app;
  return {};
}

// The assistant connection, "/mcp" and "/mcp/k/{key}" for every method, outside the access guard: it
// checks its own keys. POST runs the tools of the caller the key names; DELETE (a client closing its
// session) answers 200; anything else 405.
void hMCP(Route& r);

// Reads the JSON-RPC body of an accepted caller and writes the answer. Seam until the assistant
// connection is built: it answers 501 {"error": "the assistant connection is not available yet"}.
void mcpServe(App& app, Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools);

}  // namespace wv
