// The MCP endpoint's JSON-RPC core: methods, tool calls and their encoding, batches and notifications,
// and the argument readers.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/users.h"
#include "mcp/mcp.h"
#include "net/http.h"

namespace wv {
namespace {

// Name, rights and action are all that differ between the test tools; the shared schema takes no
// properties, so argument checks play no part.
McpTool rpcTool(std::string name, bool admin, bool write, McpRun run) {
  return McpTool{.Name = std::move(name),
                 .Description = "d",
                 .InputSchema = json::Raw{R"({"type":"object","properties":{},"required":[]})"},
                 .Admin = admin,
                 .Write = write,
                 .run = std::move(run)};
}

// One tool for each way a call can turn out: text, error, picture, ready-made content and a plain
// value, plus tools that differ in the rights they need. The list is built anew on each call, so
// tests share no state through it.
std::vector<McpTool> rpcTools() {
  auto text = [](const Ctx&, const User&, const McpArgs& a) -> Result<McpResult> {
    return McpResult(std::string("hello ") + argStr(a, "who"));
  };
  return {
      rpcTool("look", false, false, text),
      rpcTool("change", false, true, text),
      rpcTool("secret", true, false, text),
      rpcTool("broken", false, false,
              [](const Ctx&, const User&, const McpArgs&) -> Result<McpResult> { return fail("it broke"); }),
      rpcTool("picture", false, false,
              [](const Ctx&, const User&, const McpArgs&) -> Result<McpResult> {
                // The two bytes are not valid text, so they can reach the JSON answer only as
                // base64: "/9g=".
                return McpResult(imageResult{.JPEG = "\xff\xd8", .Text = ""});
              }),
      rpcTool("rich", false, false,
              [](const Ctx&, const User&, const McpArgs&) -> Result<McpResult> {
                return McpResult(mcpRich{json::Raw{R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"}});
              }),
      rpcTool("value", false, false,
              [](const Ctx&, const User&, const McpArgs&) -> Result<McpResult> {
                // Written with b before a on purpose: the expected answer has the keys sorted and
                // indented by one space.
                return McpResult(mcpValue{json::Raw{R"({"b":1,"a":[true]})"}});
              }),
      rpcTool("deadline", false, false,
              [](const Ctx& ctx, const User&, const McpArgs&) -> Result<McpResult> {
                // handle() passes a Ctx without a deadline, so "bounded" can only come from a
                // limit that mcpHandle sets around the tool's run.
                return McpResult(std::string(ctx.deadline() != TimePoint::max() ? "bounded" : "unbounded"));
              }),
  };
}

// No answer, as for a notification, becomes a JSON null, which lets the tables write "null" for
// it. Answers are compared as parsed values, so key order and spacing don't matter.
nlohmann::json handle(const std::string& msg, const User& user, bool write) {
  auto got = mcpHandle(Ctx(), user, write, rpcTools(), msg);
  return got ? nlohmann::json::parse(*got) : nlohmann::json();
}

const User kAdmin{.ID = "1", .Username = "a", .Role = "admin"};
const User kViewer{.ID = "2", .Username = "v", .Role = "viewer"};

TEST(McpRpc, Methods) {
  struct rpcCase {
    const char* name;
    std::string msg;
    std::string want;  // the whole answer as JSON; "null" for none
  };
  // A message without an id gets no answer, even when its method would normally have one. Two
  // kinds of failure are kept apart: an unknown method or tool is a JSON-RPC error, while a tool
  // that ran and failed gives a normal result with isError, so the assistant can read why. Method
  // names are matched by case, so "Ping" is unknown.
  const std::vector<rpcCase> cases = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"string id kept", R"({"id":"ab","method":"ping"})", R"({"jsonrpc":"2.0","id":"ab","result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "null"},
      {"notification of a request method", R"({"method":"tools/list"})", "null"},
      {"unknown method", R"({"id":2,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found"}})"},
      {"prompts", R"({"id":3,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})"},
      {"resources", R"({"id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"result":{"resources":[]}})"},
      {"unknown tool", R"({"id":5,"method":"tools/call","params":{"name":"list_events"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool list_events"}})"},
      {"text result, number argument", R"({"id":6,"method":"tools/call","params":{"name":"look","arguments":{"who":12.7}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"hello 12"}]}})"},
      {"null arguments", R"({"id":7,"method":"tools/call","params":{"name":"look","arguments":null}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hello "}]}})"},
      {"error as content", R"({"id":8,"method":"tools/call","params":{"name":"broken"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"it broke"}],"isError":true}})"},
      {"picture: two items, image first", R"({"id":9,"method":"tools/call","params":{"name":"picture"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"image","data":"/9g=","mimeType":"image/jpeg"},)"
       R"({"type":"text","text":""}]}})"},
      {"rich passed through", R"({"id":10,"method":"tools/call","params":{"name":"rich"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})"},
      {"value as indented JSON", R"({"id":11,"method":"tools/call","params":{"name":"value"}})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"{\n \"a\": [\n  true\n ],\n \"b\": 1\n}"}]}})"},
      {"call limit", R"({"id":12,"method":"tools/call","params":{"name":"deadline"}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"bounded"}]}})"},
      {"not an object", R"([1])", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.msg, kAdmin, true), nlohmann::json::parse(c.want)) << c.name;
}

TEST(McpRpc, Initialize) {
  auto none = handle(R"({"id":1,"method":"initialize"})", kAdmin, true)["result"];
  // A client that names no protocol version gets this default; one that names a version, as below,
  // gets its own back.
  EXPECT_EQ(none["protocolVersion"], "2025-06-18");
  EXPECT_EQ(none["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
  EXPECT_EQ(none["serverInfo"]["name"], "wardvale");
  EXPECT_TRUE(none["instructions"].get<std::string>().starts_with("Wardvale is the owner's home camera system."));
  auto other = handle(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", kAdmin, true);
  EXPECT_EQ(other["result"]["protocolVersion"], "2024-11-05");
}

TEST(McpRpc, WhoMayListAndCall) {
  // Collects the listed names in order; an answer without tools gives an empty list.
  auto names = [](const nlohmann::json& a) {
    std::vector<std::string> n;
    for (const auto& t : a["result"]["tools"]) n.push_back(t["name"]);
    return n;
  };
  auto all = handle(R"({"id":1,"method":"tools/list"})", kAdmin, true);
  EXPECT_EQ(names(all).size(), rpcTools().size());
  // The exact text shows that the flags for admin and write stay on the server and aren't sent to
  // the client.
  EXPECT_EQ(all["result"]["tools"][0].dump(),
            R"({"description":"d","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"look"})");
  // The two rights are separate: an admin's key that may only look loses "change" but still sees
  // "secret", and a viewer's key loses "secret" even when it may write.
  auto readOnly = names(handle(R"({"id":1,"method":"tools/list"})", kAdmin, false));
  EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), "change"), 0);
  EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), "secret"), 1);
  auto viewer = names(handle(R"({"id":1,"method":"tools/list"})", kViewer, true));
  EXPECT_EQ(std::count(viewer.begin(), viewer.end(), "secret"), 0);

  // Leaving a tool out of the list isn't enough, as a client can call it by name; the call checks
  // the rights again and answers with an error the assistant can read.
  auto refused = handle(R"({"id":1,"method":"tools/call","params":{"name":"secret"}})", kViewer, true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], "only an admin key can do that");
  EXPECT_EQ(refused["result"]["isError"], true);
  auto looking = handle(R"({"id":1,"method":"tools/call","params":{"name":"change"}})", kAdmin, false);
  EXPECT_EQ(looking["result"]["content"][0]["text"],
            "this assistant key can only look, not change things (the owner can make a key that may change "
            "things in Settings › AI)");
  EXPECT_EQ(looking["result"]["isError"], true);
}

struct served {
  int status;
  std::string body;
};

// Hands a request straight to mcpServe, with no network or sign-in involved. It acts as an admin
// who may write, so no result here is due to missing rights.
served serve(const std::string& body) {
  Request req("POST", "/mcp", {}, body);
  Response res;
  mcpServe(res, req, kAdmin, true, rpcTools());
  return {res.status(), res.body()};
}

TEST(McpRpc, BodiesAndBatches) {
  // With nothing to answer, the reply is 202 and an empty body. The same holds for an empty batch
  // and for one made up of notifications.
  EXPECT_EQ(serve(R"({"method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(serve(R"({"method":"notifications/initialized"})").body, "");
  EXPECT_EQ(serve("[]").status, 202);
  EXPECT_EQ(serve(R"([{"method":"a"},{"method":"b"}])").status, 202);
  // Three messages give two answers: "x" has no id and is passed over, while the unknown "nope"
  // has one and gets its error without spoiling the rest of the batch.
  auto batch = serve(R"([{"id":1,"method":"ping"},{"method":"x"},{"id":2,"method":"nope"}])");
  ASSERT_EQ(batch.status, 200);
  auto list = nlohmann::json::parse(batch.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[1]["id"], 2);
  EXPECT_EQ(list[1]["error"]["code"], -32601);
  // A single message is answered with a plain object and not with a list of one.
  auto one = serve(R"({"id":"x","method":"ping"})");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.body)["id"], "x");
  // A body that isn't JSON, the empty one included, is refused at the HTTP level, since there is
  // no id to answer to.
  EXPECT_EQ(serve("").status, 400);
  EXPECT_EQ(serve("{nope").status, 400);
}

TEST(McpArgs, Readers) {
  auto args = nlohmann::json::parse(
      R"({"s":"abc","i":12,"f":12.7,"n":-2.5,"b":true,"z":null,"l":[1],"o":{"a":1},"t":" 42 hours","x":"x1","e":"1e3"})");
  struct argCase {
    const char* name;
    std::string str;
    double num;
  };
  // As text, a number loses its fraction toward zero: 12.7 gives "12" and -2.5 gives "-2", while
  // argNum keeps the fraction. Text read as a number counts from its start, so " 42 hours" gives
  // 42 and "x1" gives 0. Booleans, nulls, lists and objects read as "" and 0, just like an absent
  // name.
  const std::vector<argCase> cases = {
      {"s", "abc", 0},   {"i", "12", 12}, {"f", "12", 12.7}, {"n", "-2", -2.5}, {"b", "", 0},   {"z", "", 0},
      {"l", "", 0},      {"o", "", 0},    {"t", " 42 hours", 42}, {"x", "x1", 0}, {"e", "1e3", 1000}, {"absent", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argStr(args, c.name), c.str) << c.name;
    EXPECT_DOUBLE_EQ(argNum(args, c.name), c.num) << c.name;
  }
  // Arguments come from the client and may not be an object at all; reading a name from a list
  // must give "" and not throw.
  EXPECT_EQ(argStr(nlohmann::json::array(), "s"), "");
}

TEST(McpPaths, KeyMasked) {
  const std::string key = "wvp_" + std::string(48, 'a');
  struct pathCase {
    std::string in, want;
  };
  // The key ends at a "?" or a space, so the query and the rest of a log line are kept. The mask
  // has a fixed length and doesn't show how long the key was. A path with no key after the last
  // slash stays as it is, and a line with two keys has both masked.
  const std::vector<pathCase> cases = {
      {"/mcp/k/" + key, "/mcp/k/xxxxx"},
      {"POST /mcp/k/" + key + "?x=1 200", "POST /mcp/k/xxxxx?x=1 200"},
      {"/mcp/k/", "/mcp/k/"},
      {"/mcp", "/mcp"},
      {"a /mcp/k/one b /mcp/k/two", "a /mcp/k/xxxxx b /mcp/k/xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskMcpPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wv
