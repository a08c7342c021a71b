/*
 * Checks which keys open the MCP endpoint and what each may do there. The test makes one session
 * of each kind plus a plan's key, mounts the same handler on /mcp and on /mcp/k/{key}, and runs a
 * table of in-memory requests through the router. It then uses the plan's key to list and call
 * tools, releases it and sends it once more, so the release has to come last.
 */
#include "mcp/mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/aiplan.h"
#include "app_fixture.h"
#include "core/sessions.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {
namespace {

class McpAuthTest : public AppFixture {};

// The assistant connection takes only assistant and app keys; everything else hears how to get one.
TEST_F(McpAuthTest, KeysMethodsAndRefusals) {
  User ann{.ID = "a00000000001", .Username = "ann", .Role = "admin"};
  ASSERT_TRUE(app->db().PutDoc("user", ann.ID, UserDoc{ann}));
  // The kind decides the outcome below: mcp and device sessions are let in, a web session is not,
  // though all three belong to the same admin.
  std::string readKey = NewSessionPerm(app->host(), ann, "mcp", "Claude", 3650, "read").value();
  std::string device = NewSessionPerm(app->host(), ann, "device", "Phone", 0, "").value();
  std::string web = NewSessionPerm(app->host(), ann, "web", "Browser", 0, "").value();

  Router router(app->host());
  // Both routes are registered with an empty role, so the router's guard asks for nobody and the
  // 401 answers come from the handler itself.
  auto mcp = [s = mcpServices(*app)](Route& r) { hMCP(s, r); };
  router.route("/mcp", "", mcp);
  router.route("/mcp/k/{key}", "", mcp);

  // A plan's session key opens its broker's two tools and nothing else.
  auto broker = std::dynamic_pointer_cast<agentBroker>(app->plans->broker("claude"));
  // The cast gives null when the broker is of another type; stopping here keeps a null from
  // reaching newKey.
  ASSERT_TRUE(broker);
  auto [planKey, releasePlanKey] = app->plans->newKey(broker, std::chrono::minutes(41));

  // Bodies are compared as exact text, so the key order (id, jsonrpc, result) and the closing
  // newline count.
  const std::string pong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  const std::string refused = "{\"error\":\"add an AI assistant key from Settings › AI assistants\"}\n";
  struct Case {
    std::string method, target, bearer;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/mcp", "", 401, refused},
      {"POST", "/mcp", "not-a-key", 401, refused},
      {"POST", "/mcp", web, 401, refused},  // a browser sign-in is no assistant key
      {"POST", "/mcp/k/" + web, "", 401, refused},
      {"POST", "/mcp/k/" + web, readKey, 200, pong},  // the header wins over the path
      {"POST", "/mcp/k/" + readKey, "", 200, pong},
      {"POST", "/mcp", device, 200, pong},
      {"POST", "/mcp", planKey, 200, pong},
      {"POST", "/mcp/k/" + planKey, "bearer " + planKey, 200, pong},  // a lower-case scheme is no bearer header
      {"POST", "/mcp", "wvp_" + std::string(48, '0'), 401, refused},
      {"DELETE", "/mcp", "", 200, ""},
      {"GET", "/mcp/k/" + readKey, "", 405, ""},
  };
  for (const auto& c : cases) {
    Headers h;
    // A value that already starts with "bearer " is sent as it stands, an empty one sends no
    // header, and any other gets the "Bearer " prefix.
    if (c.bearer.starts_with("bearer ")) h.set("Authorization", c.bearer);
    else if (!c.bearer.empty()) h.set("Authorization", "Bearer " + c.bearer);
    Request req(c.method, c.target, h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status(), c.status) << c.method << " " << c.target;
    if (c.status == 401) {
      EXPECT_EQ(res.body(), c.body);
      EXPECT_EQ(res.headers().get("WWW-Authenticate"), "Bearer realm=\"Wardvale\"");
    } else {
      EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    }
  }

  Headers h;
  h.set("Authorization", "Bearer " + planKey);
  // A batch of two calls answers 200 as a whole. The refusal of list_events is an error inside the
  // body, so the status alone would not show it.
  Request list("POST", "/mcp", h, R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},)"
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_events"}}])");
  Response res;
  router.serve(list, res);
  EXPECT_EQ(res.status(), 200);
  EXPECT_NE(res.body().find(R"("name":"next_question")"), std::string::npos) << res.body();
  EXPECT_NE(res.body().find(R"("name":"answer_question")"), std::string::npos);
  EXPECT_NE(res.body().find(R"("message":"unknown tool list_events")"), std::string::npos);

  // Once released, the key opens nothing.
  releasePlanKey();
  // The headers are the ones that were just accepted, so only the release can explain the 401.
  Request again("POST", "/mcp", h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  Response refusedRes;
  router.serve(again, refusedRes);
  EXPECT_EQ(refusedRes.status(), 401);
}

}  // namespace
}  // namespace wv
