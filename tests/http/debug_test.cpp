/*
 * Checks who may open the debug routes and what those routes answer. Each test goes through get,
 * which builds a fresh router on the fixture's host, registers the debug routes and serves one
 * in-memory request. The caller's role and the way the credential came are made up by an
 * authenticate hook, so no stored session is needed.
 */
#include "core/debug.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_fixture.h"
#include "core/router.h"

namespace wv {
namespace {

class DebugRoutes : public AppFixture {
 protected:
  struct Got {
    int status;
    std::string type;
    std::string body;
  };
  Got get(const std::string& target, std::string via, std::string role = "admin") {
    GuardHooks hooks;
    hooks.authenticate = [via, role](CoreHost&, Request&) {
      return std::optional<Auth>(Auth{.user = {.ID = "u1", .Username = "ann", .Role = role},
                                      .session = {.kind = "web"},
                                      .via = via});
    };
    Router r(app->host(), hooks);
    routesDebug(r, app->data());
    Request req("GET", target);
    Response res;
    r.serve(req, res);
    return {res.status(), std::string(res.headers().get("Content-Type")), res.body()};
  }
};

TEST_F(DebugRoutes, OnlyAnAdminsBrowser) {
  const std::string browserOnly = "{\"error\":\"open this in a browser signed in as an admin\"}\n";
  // Both callers have the default admin role, so the 403 comes from how the credential arrived and
  // not from who sent it.
  for (const char* via : {"bearer", "query"}) {
    auto g = get("/api/debug/pprof/threads", via);
    EXPECT_EQ(g.status, 403) << via;
    EXPECT_EQ(g.body, browserOnly) << via;
  }
  // The cookie alone is not enough either: a viewer is refused.
  EXPECT_EQ(get("/api/debug/pprof/", "cookie", "viewer").status, 403);
}

TEST_F(DebugRoutes, IndexThreadsAndUnknownProfiles) {
  auto index = get("/api/debug/pprof/", "cookie");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("href=\"profile?seconds=30\""), std::string::npos);

  auto threads = get("/api/debug/pprof/threads?debug=1", "cookie");
  EXPECT_EQ(threads.status, 200);
  EXPECT_NE(threads.body.find(" threads\n"), std::string::npos);
  EXPECT_NE(threads.body.find("thread "), std::string::npos);

  // An unknown profile name is a 404 even for a caller who may see the index.
  EXPECT_EQ(get("/api/debug/pprof/heap", "cookie").status, 404);
}

TEST_F(DebugRoutes, CPUProfile) {
  // One second keeps the test short; the index links to a 30-second profile.
  auto g = get("/api/debug/pprof/profile?seconds=1", "cookie");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.type, "application/octet-stream");
  EXPECT_FALSE(g.body.empty());
}

}  // namespace
}  // namespace wv
