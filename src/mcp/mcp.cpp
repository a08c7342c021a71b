/*
 * Answers JSON-RPC messages that AI assistants post over HTTP. hMCP turns the caller's key into a
 * user, a write flag and a tool list and passes them to mcpServe, which parses the body and gives
 * each message to mcpHandle. That returns finished JSON text or nothing, from which mcpServe picks
 * the status and body. Role and write flag are tested both when tools are listed and when one is
 * called, so a tool left off the list is also refused by name.
 */
#include "mcp/mcp.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "core/router.h"
#include "core/sessions.h"
#include "net/api.h"
#include "net/http.h"

#ifndef WV_VERSION
#define WV_VERSION "dev"
#endif

namespace wv {
namespace {

constexpr std::string_view kMcpInstructions =
    "Wardvale is the owner's home camera system. Use list_cameras / list_events / get_event_picture to see what "
    "happened. When the owner asks to be alerted about something, write a rule with save_automation (it then runs "
    "locally, without AI). To teach the system to recognise something specific, label several matching events "
    "with label_event, then use that label in a trigger's \"match\". To train the cameras (Real / Not useful with "
    "a reason, like the owner's buttons), use events_to_train, look at each with get_event_preview and answer "
    "with teach_event; skip anything you are not sure about.";

nlohmann::json textContent(std::string_view text, bool isError) {
  nlohmann::json r = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::string(text)}}})}};
  if (isError) r["isError"] = true;
  return r;
}

// The outcome of a tool as the MCP result object.
nlohmann::json encodeOutcome(const Result<McpResult>& out) {
  if (!out) return textContent(out.error().message(), true);
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        // The branches follow the alternatives of McpResult. The final else serves mcpValue, so a
        // new alternative needs its own branch before it.
        if constexpr (std::is_same_v<T, std::string>) {
          return textContent(v, false);
        } else if constexpr (std::is_same_v<T, mcpRich>) {
          auto items = nlohmann::json::parse(v.items.text, nullptr, false);
          // The non-throwing parse yields a discarded value for bad text. The assistant then gets
          // an empty content list instead of the whole request failing.
          if (items.is_discarded()) items = nlohmann::json::array();
          return {{"content", std::move(items)}};
        } else if constexpr (std::is_same_v<T, imageResult>) {
          // JSON strings cannot carry raw JPEG bytes, hence base64. The caption follows as a
          // second content item.
          return {{"content", nlohmann::json::array({{{"type", "image"},
                                                      {"data", base64Encode(v.JPEG)},
                                                      {"mimeType", "image/jpeg"}},
                                                     {{"type", "text"}, {"text", v.Text}}})}};
        } else {
          auto value = nlohmann::json::parse(v.value.text, nullptr, false);
          // Unparseable text is sent as an empty text item, not as an error.
          std::string text = value.is_discarded() ? std::string() : value.dump(1);
          return textContent(text, false);
        }
      },
      *out);
}

// The member is "result" or "error"; JSON-RPC wants exactly one of them in an answer. The id goes
// back with its JSON type unchanged, so that the client can match 7 and "7" to different requests.
nlohmann::json rpcAnswer(const nlohmann::json& id, const char* member, nlohmann::json value) {
  nlohmann::json a = nlohmann::json::object();
  a["jsonrpc"] = "2.0";
  a["id"] = id;
  a[member] = std::move(value);
  return a;
}

// Decides what tools/list shows. tools/call repeats both tests one by one to give each refusal its
// own message, so a change here has to be made there too.
bool mayUse(const McpTool& t, const User& user, bool write) {
  return (!t.Admin || user.Role == "admin") && (!t.Write || write);
}

}  // namespace

std::string maskMcpPath(std::string_view text) {
  static constexpr std::string_view kPrefix = "/mcp/k/";
  std::string out(text);
  for (std::size_t at = out.find(kPrefix); at != std::string::npos; at = out.find(kPrefix, at + 1)) {
    std::size_t start = at + kPrefix.size();
    // The key ends at the next path, query, whitespace or quote character, so the rest of a log
    // line survives: "/mcp/k/abc?x=1" becomes "/mcp/k/xxxxx?x=1".
    std::size_t end = out.find_first_of("/?# \t\r\n\"'", start);
    if (end == std::string::npos) end = out.size();
    if (end > start) out.replace(start, end - start, "xxxxx");
  }
  return out;
}

std::string argStr(const McpArgs& args, std::string_view name) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(name));
  if (it == args.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Integers bypass double, which would round values beyond 2^53 and so change long ids.
  if (it->is_number_integer()) return it->dump();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    // Truncating -0.5 gives negative zero, which prints as "-0"; it is returned as "0".
    return std::string(buf) == "-0" ? "0" : buf;
  }
  return {};
}

double argNum(const McpArgs& args, std::string_view name) {
  if (!args.is_object()) return 0;
  auto it = args.find(std::string(name));
  if (it == args.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return 0;
  const std::string s = it->get<std::string>();
  const char* p = s.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  // Decimal only: strtod would also read hexadecimal, "inf" and "nan".
  if (!(*p == '+' || *p == '-' || *p == '.' || (*p >= '0' && *p <= '9'))) return 0;
  // A sign passes the test above, so "-inf" and "+nan" have to be turned away here.
  if ((p[0] == '+' || p[0] == '-') && (p[1] == 'i' || p[1] == 'I' || p[1] == 'n' || p[1] == 'N')) return 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0;
  char* end = nullptr;
  double d = std::strtod(p, &end);
  // When nothing was read, as with a lone "-", end still equals p. A number too large for a
  // double, such as "1e999", comes back infinite and also counts as 0.
  return end == p || !std::isfinite(d) ? 0 : d;
}

void hMCP(const McpServices& s, Route& r) {
  const std::string& method = r.req.method();
  if (method == "DELETE") return;
  if (method != "POST") return r.res.setStatus(405);

  // A bearer header wins over the key in the path.
  std::string key(r.param("key"));
  // Even an empty bearer value replaces the path key. The 7 is the length of "Bearer ".
  if (std::string_view auth = r.req.header("Authorization"); auth.starts_with("Bearer ")) key = auth.substr(7);

  // Plan keys are tried first. Their caller is a user made up here, with the admin role and write
  // on, so no tool of the plan is refused for lack of rights; the tool list itself is the limit.
  if (auto tools = s.planTools(key)) {
    User planUser{.ID = "ai-plan", .Username = "AI training", .Role = "admin"};
    return mcpServe(r.res, r.req, planUser, true, *tools);
  }
  // A session of another kind ends in the 401 below, even though its key was found.
  if (auto a = s.session(key); a && (a->session.kind == "mcp" || a->session.kind == "device")) {
    // Only an "mcp" session with perm "read" loses write access; a "device" session keeps it
    // whatever its perm is.
    bool write = !(a->session.kind == "mcp" && a->session.perm == "read");
    return mcpServe(r.res, r.req, a->user, write, mcpTrainTools());
  }
  r.res.headers().set("WWW-Authenticate", "Bearer realm=\"Wardvale\"");
  writeErr(r.res, 401, "add an AI assistant key from Settings › AI assistants");
}

std::optional<std::string> mcpHandle(const Ctx& ctx, const User& user, bool write, const std::vector<McpTool>& tools,
                                     std::string_view message) {
  auto msg = nlohmann::json::parse(message, nullptr, false);
  // Anything that is not an object becomes {}, which has no id and so counts as a notification. In
  // the batch [1, {...}] the 1 therefore gets no answer.
  if (msg.is_discarded() || !msg.is_object()) msg = nlohmann::json::object();
  // A message without an id is a notification: accepted without an answer, whatever it asks.
  auto idIt = msg.find("id");
  // Only the presence of the id counts: "id": null is still answered.
  if (idIt == msg.end()) return std::nullopt;
  const nlohmann::json id = *idIt;
  const std::string method =
      msg.contains("method") && msg["method"].is_string() ? msg["method"].get<std::string>() : std::string();
  nlohmann::json params = msg.contains("params") ? msg["params"] : nlohmann::json();
  // Positional params, a JSON array, are treated as no params, so a tools/call sent that way ends
  // as an unknown tool.
  if (!params.is_object()) params = nlohmann::json::object();

  nlohmann::json answer;
  if (method == "ping") {
    answer = rpcAnswer(id, "result", nlohmann::json::object());
  } else if (method == "initialize") {
    // The client's version is echoed without comparing it to a list; the fixed one serves clients
    // that name none.
    std::string version = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                              ? params["protocolVersion"].get<std::string>()
                              : "";
    if (version.empty()) version = "2025-06-18";
    answer = rpcAnswer(id, "result",
                       {{"protocolVersion", version},
                        {"capabilities", {{"tools", nlohmann::json::object()}}},
                        {"serverInfo", {{"name", "wardvale"}, {"version", WV_VERSION}}},
                        {"instructions", kMcpInstructions}});
  } else if (method == "tools/list") {
    nlohmann::json list = nlohmann::json::array();
    for (const McpTool& t : tools) {
      if (!mayUse(t, user, write)) continue;
      auto schema = nlohmann::ordered_json::parse(t.InputSchema.text, nullptr, false);
      // A tool with an unreadable schema stays on the list, with {} as its schema.
      if (schema.is_discarded()) schema = nlohmann::ordered_json::object();
      nlohmann::ordered_json one;
      one["name"] = t.Name;
      one["description"] = t.Description;
      one["inputSchema"] = std::move(schema);
      list.push_back(nlohmann::json::parse(one.dump()));
    }
    answer = rpcAnswer(id, "result", {{"tools", std::move(list)}});
  } else if (method == "tools/call") {
    const std::string name =
        params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "";
    // Missing or non-object arguments become {}, which keeps the promise that handlers receive an
    // object.
    McpArgs args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"]
                                                                                    : nlohmann::json::object();
    auto tool = std::find_if(tools.begin(), tools.end(), [&](const McpTool& t) { return t.Name == name; });
    if (tool == tools.end()) {
      // A wrong name is a protocol error, while the refusals below are tool results with isError,
      // whose text is part of the tool's output.
      answer = rpcAnswer(id, "error", {{"code", -32602}, {"message", "unknown tool " + name}});
    } else if (tool->Admin && user.Role != "admin") {
      answer = rpcAnswer(id, "result", textContent("only an admin key can do that", true));
    } else if (tool->Write && !write) {
      answer = rpcAnswer(id, "result",
                         textContent("this assistant key can only look, not change things (the owner can make a key "
                                     "that may change things in Settings › AI)",
                                     true));
    } else if (!tool->run) {
      answer = rpcAnswer(id, "result", textContent("this tool is not available yet", true));
    } else {
      Ctx callCtx = withTimeout(ctx, std::chrono::seconds(100));
      Result<McpResult> out = tool->run(callCtx, user, args);
      // The tool has returned, so its context is ended now and not left to the time limit.
      callCtx.cancel();
      answer = rpcAnswer(id, "result", encodeOutcome(out));
    }
  } else if (method == "prompts/list") {
    answer = rpcAnswer(id, "result", {{"prompts", nlohmann::json::array()}});
  } else if (method == "resources/list") {
    answer = rpcAnswer(id, "result", {{"resources", nlohmann::json::array()}});
  } else {
    answer = rpcAnswer(id, "error", {{"code", -32601}, {"message", "method not found"}});
  }
  // Tool output may hold invalid UTF-8, on which the default handler throws; replace writes U+FFFD
  // in its place.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void mcpServe(Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools) {
  std::string body;
  if (auto st = readJSONBody(req, body); !st) return writeErr(res, 400, st.error());
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return writeErr(res, 400, "the request body isn't valid JSON");
  const Ctx& ctx = req.ctx();
  if (value.is_array()) {
    // The answers are already JSON text, so they are joined as text, in the order of the batch. A
    // request, a notification and a request give "[a1,a3]".
    std::string out = "[";
    bool any = false;
    for (const auto& m : value) {
      auto a = mcpHandle(ctx, user, write, tools, m.dump());
      if (!a) continue;
      if (any) out += ",";
      out += *a;
      any = true;
    }
    // An empty batch ends here too.
    if (!any) return res.setStatus(202);
    return writeJSONText(res, 200, out + "]");
  }
  auto a = mcpHandle(ctx, user, write, tools, value.dump());
  if (!a) return res.setStatus(202);
  writeJSONText(res, 200, *a);
}

}  // namespace wv
