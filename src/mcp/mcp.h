// The tool endpoint for AI assistants (MCP over plain HTTP POST with JSON-RPC 2.0). The HTTP front
// checks the caller's key; the endpoint then lists and runs the tools that caller may use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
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

// A request path (or any text holding one) with the key of "/mcp/k/<key>" masked, for every place a
// request path is written to a log: the key opens the endpoint by itself.
std::string maskMcpPath(std::string_view text);

// The training tools (looking at events as picture strips, teaching cameras). Seam until the
// assistant tools are built: there are none.
inline std::vector<McpTool> mcpTrainTools() { return {}; }

// The assistant connection, "/mcp" and "/mcp/k/{key}" for every method, outside the access guard: it
// checks its own keys. POST runs the tools of the caller the key names; DELETE (a client closing its
// session) answers 200; anything else 405.
void hMCP(const McpServices& s, Route& r);

// Reads the JSON-RPC body of an accepted caller (one message or a batch) and writes the answer: 200
// with the answer or the list of answers, 202 with no body when only notifications came, 400 for a
// body that is not JSON.
void mcpServe(Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools);

// The answer (JSON text) to one JSON-RPC message, or none for a notification. Tool calls run under a
// limit of 100 seconds derived from ctx; a tool's error is a result with "isError", not an RPC error.
std::optional<std::string> mcpHandle(const Ctx& ctx, const User& user, bool write, const std::vector<McpTool>& tools,
                                     std::string_view message);

}  // namespace wv
