// The tool endpoint for AI assistants (MCP over plain HTTP POST with JSON-RPC 2.0). The HTTP front
// checks the caller's key; the endpoint then lists and runs the tools that caller may use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace wv {

class Request;
class Response;
struct Route;
struct User;
struct Auth;  // core/sessions.h

// What the endpoint asks of the rest of the server about a caller's key: the tools of the AI plan
// broker whose short-lived key it is (none for any other key), and the signed-in session it names
// (none when it names none).
struct McpServices {
  std::function<std::optional<std::vector<McpTool>>(std::string_view key)> planTools;
  std::function<std::optional<Auth>(std::string_view key)> session;
};

// The training tools (looking at events as picture strips, teaching cameras). Seam until the
// assistant tools are built: there are none.
inline std::vector<McpTool> mcpTrainTools() { return {}; }

// The assistant connection, "/mcp" and "/mcp/k/{key}" for every method, outside the access guard: it
// checks its own keys. POST runs the tools of the caller the key names; DELETE (a client closing its
// session) answers 200; anything else 405.
void hMCP(const McpServices& s, Route& r);

// Reads the JSON-RPC body of an accepted caller and writes the answer. Seam until the assistant
// connection is built: it answers 501 {"error": "the assistant connection is not available yet"}.
void mcpServe(Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools);

}  // namespace wv
