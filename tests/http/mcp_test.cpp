#include "mcp/mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  std::string readKey = NewSessionPerm(app->host(), ann, "mcp", "Claude", 3650, "read").value();
  std::string device = NewSessionPerm(app->host(), ann, "device", "Phone", 0, "").value();
  std::string web = NewSessionPerm(app->host(), ann, "web", "Browser", 0, "").value();

  Router router(app->host());
  auto mcp = [s = mcpServices(*app)](Route& r) { hMCP(s, r); };
  router.route("/mcp", "", mcp);
  router.route("/mcp/k/{key}", "", mcp);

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
      {"POST", "/mcp/k/" + web, readKey, 501, ""},  // the header wins over the path
      {"POST", "/mcp/k/" + readKey, "", 501, ""},
      {"POST", "/mcp", device, 501, ""},
      {"DELETE", "/mcp", "", 200, ""},
      {"GET", "/mcp/k/" + readKey, "", 405, ""},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.bearer.empty()) h.set("Authorization", "Bearer " + c.bearer);
    Request req(c.method, c.target, h, "{}");
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status(), c.status) << c.method << " " << c.target;
    if (c.status == 401) {
      EXPECT_EQ(res.body(), c.body);
      EXPECT_EQ(res.headers().get("WWW-Authenticate"), "Bearer realm=\"Wardvale\"");
    } else if (c.status != 501) {
      EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace wv
