// The problem routes through the real router and guard: a live player's reports, the owner's actions
// (the AI ones against the stand-in AI service), and the live message on real event streams.
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_rest.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "net/http.h"
#include "ops/repair.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "sse_client.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

const char* kIPhoneUA = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Safari/604.1";

class ProblemRoutes : public RouteFixture {
 protected:
  void SetUp() override {
    timeSource = &clock;
    RouteFixture::SetUp();
    for (const char* id : {"front", "gate"}) {
      Camera c;
      c.ID = id;
      c.Name = std::string(id) + " cam";
      c.Enabled = true;
      c.MainURL = std::string("rtsp://fake.invalid/") + id;
      ASSERT_TRUE(app->SaveCamera(c));
    }
  }
  void TearDown() override {
    app->tasks().stop();
    RouteFixture::TearDown();
  }
  void linkAI() {
    ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"ai":{{"providers":[{{"id":"a","kind":"custom","name":"A",)"
                                               R"("model":"m","baseUrl":"{}/v1","enabled":true}}]}}}})",
                                               ai.url())));
  }
  Got report(const std::string& body, std::optional<Auth> who = as("viewer")) {
    return call("POST", "/api/problems/report", body, std::move(who));
  }
  Got act(const std::string& key, const std::string& action) {
    return call("POST", "/api/problems/" + escapeKey(key), R"({"action":")" + action + R"("})");
  }
  static std::string escapeKey(const std::string& key) {
    std::string out;
    for (char c : key) out += c == '|' ? std::string("%7C") : std::string(1, c);
    return out;
  }
  std::optional<Problem> stored(const std::string& key) {
    Problem p;
    auto found = app->db().GetDoc("problem", key, p);
    if (!found || !*found) return std::nullopt;
    return p;
  }

  FakeTime clock;
  FakeAIService ai;
};

TEST_F(ProblemRoutes, ReportsOfEachKind) {
  struct Case {
    std::string kind, title;
  } cases[] = {{"freeze", "Live view froze"},
               {"error", "Live view couldn't connect"},
               {"codec", "Browser can't play this camera's video"}};
  for (const auto& c : cases) {
    Got g = report(R"({"camera":"front","stream":"sub","kind":")" + c.kind + R"(","detail":"no frames for 6s","ua":")" +
                   kIPhoneUA + R"("})");
    EXPECT_EQ(g.status, 200) << c.kind;
    EXPECT_EQ(Json::parse(g.body).dump(), R"({"ok":true})");
    auto p = stored("live|front|" + c.kind);
    ASSERT_TRUE(p) << c.kind;
    EXPECT_EQ(p->Title, c.title);
    EXPECT_EQ(p->Detail, "sub on iPhone (no frames for 6s)");
    EXPECT_EQ(p->Area, "live");
    EXPECT_EQ(p->Camera, "front");
  }
  // Another kind records nothing and says nothing.
  Got other = report(R"({"camera":"front","stream":"sub","kind":"slow"})");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "");
  EXPECT_FALSE(stored("live|front|slow"));
}

TEST_F(ProblemRoutes, UnknownAndHiddenCamerasAreOneAnswer) {
  struct Case {
    std::string name, camera;
    Auth who;
  } cases[] = {{"no such camera", "attic", as("admin")},
               {"hidden from the viewer", "front", as("viewer", {"gate"})},
               {"an id that is not one", "../x", as("admin")}};
  for (const auto& c : cases) {
    Got g = report(R"({"camera":")" + c.camera + R"(","stream":"main","kind":"freeze"})", c.who);
    EXPECT_EQ(g.status, 400) << c.name;
    EXPECT_EQ(Json::parse(g.body)["error"].str(), "unknown camera") << c.name;
  }
  EXPECT_TRUE(wv::Problems(app->db()).empty());
  EXPECT_EQ(report(R"({"camera":"gate","stream":"main","kind":"freeze"})", as("viewer", {"gate"})).status, 200);
  EXPECT_EQ(report(R"({"camera":"gate","kind":"freeze"})", std::nullopt).status, 401);
}

TEST_F(ProblemRoutes, StatusActionsDeleteAndAFreshStart) {
  for (int i = 0; i < 3; ++i) report(R"({"camera":"front","stream":"main","kind":"freeze"})");
  const std::string key = "live|front|freeze";
  for (const char* status : {"fixed", "ignored", "open"}) {
    Got g = act(key, status);
    EXPECT_EQ(g.status, 200) << status;
    EXPECT_EQ(Json::parse(g.body)["status"].str(), status);
    EXPECT_EQ(stored(key)->Status, status);
  }
  Got same = act(key, "dance");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(Json::parse(same.body)["count"].integer(), 3);

  Got missing = act("live|gate|freeze", "fixed");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"].str(), "not found");
  EXPECT_EQ(call("POST", "/api/problems/" + escapeKey(key), R"({"action":"fixed"})", as("viewer")).status, 403);

  Got del = act(key, "delete");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Json::parse(del.body).dump(), R"({"ok":true})");
  EXPECT_FALSE(stored(key));
  report(R"({"camera":"front","stream":"main","kind":"freeze"})");
  ASSERT_TRUE(stored(key));
  EXPECT_EQ(stored(key)->Count, 1);
  EXPECT_EQ(stored(key)->Status, "open");
}

TEST_F(ProblemRoutes, ReconnectRecordsTheOwnersRepair) {
  report(R"({"camera":"front","stream":"main","kind":"error"})");
  Got g = act("live|front|error", "reconnect");
  EXPECT_EQ(g.status, 200);
  Json fixes = Json::parse(g.body)["fixes"];
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0]["by"].str(), "owner");
  EXPECT_EQ(fixes[0]["action"].str(), "reconnected the camera");
  EXPECT_EQ(fixes[0]["result"].str(), "");
  EXPECT_EQ(fixes[0]["at"].integer(), clock.wallMs());

  // A camera that is gone is not reconnected, and no repair is recorded.
  problem(*app, "live", "attic", "error", "Live view couldn't connect", "");
  Got gone = act("live|attic|error", "reconnect");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(Json::parse(gone.body)["fixes"].size(), 0u);

  // A problem of the whole server has no camera to reconnect.
  problem(*app, "system", "", "go2rtc", "Stream engine not answering", "");
  Got server = act("system||go2rtc", "reconnect");
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(Json::parse(server.body)["fixes"].size(), 0u);
}

TEST_F(ProblemRoutes, AskAndApplyTheAI) {
  report(R"({"camera":"front","stream":"main","kind":"freeze"})");
  const std::string key = "live|front|freeze";
  Got early = act(key, "apply-ai");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(Json::parse(early.body)["error"].str(), "ask the AI first");

  Got noAccount = act(key, "ask-ai");
  EXPECT_EQ(noAccount.status, 400);
  EXPECT_FALSE(Json::parse(noAccount.body)["error"].str().empty());

  linkAI();
  ai.script({.body = FakeAIService::chatAnswer("no idea")});
  Got bad = act(key, "ask-ai");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"].str(), "the AI didn't return the expected format");

  ai.script({.body = FakeAIService::chatAnswer(
                 R"({"summary":"Use the sub stream.","actions":[{"type":"camera","camera":"front",)"
                 R"("changes":{"live":{"quality":"sub"}},"why":"lighter"}]})")});
  clock.advance(1000);
  Got asked = act(key, "ask-ai");
  ASSERT_EQ(asked.status, 200) << asked.body;
  Json doc = Json::parse(asked.body);
  EXPECT_EQ(doc["ai"]["summary"].str(), "Use the sub stream.");
  EXPECT_FALSE(doc["ai"]["applied"].boolean());
  EXPECT_EQ(doc["aiAt"].integer(), clock.wallMs());
  EXPECT_EQ(app->Camera("front")->Live.Quality, "auto");
  // One problem in the question: the one asked about.
  EXPECT_NE(ai.received().back().body.find("live|front|freeze"), std::string::npos);

  Got applied = act(key, "apply-ai");
  ASSERT_EQ(applied.status, 200) << applied.body;
  doc = Json::parse(applied.body);
  EXPECT_TRUE(doc["ai"]["applied"].boolean());
  ASSERT_EQ(doc["fixes"].size(), 1u);
  EXPECT_EQ(doc["fixes"][0]["by"].str(), "ai");
  EXPECT_EQ(doc["fixes"][0]["action"].str(), "Use the sub stream.");
  EXPECT_EQ(doc["fixes"][0]["result"].str(), "front cam: live quality=sub");
  EXPECT_EQ(app->Camera("front")->Live.Quality, "sub");
}

// A diagnosis stored while the owner's apply runs (a doctor run, another ask) is not the one applied:
// it stays unapplied, while the repair made is recorded.
TEST_F(ProblemRoutes, ApplyMarksOnlyTheDiagnosisItApplied) {
  report(R"({"camera":"front","stream":"main","kind":"freeze"})");
  const std::string key = "live|front|freeze";
  auto storeDiagnosis = [&](const std::string& ai, int64_t at) {
    const auto lock = app->db().lockDocs("problem");
    Problem p = *stored(key);
    p.AI = json::Raw{ai};
    p.AIAt = at;
    ASSERT_TRUE(app->db().PutDoc("problem", key, p));
  };
  storeDiagnosis(R"({"summary":"Reconnect it.","actions":[{"type":"restart_stream","camera":"front"}],)"
                 R"("applied":false})",
                 1);
  RepairServices s = repairServices(*app);
  s.sync = [&] { storeDiagnosis(R"({"summary":"Newer.","actions":[],"applied":false})", 2); };
  GuardHooks hooks;
  hooks.authenticate = [](CoreHost&, Request&) -> std::optional<Auth> { return as("admin"); };
  Router own(app->host(), hooks);
  routesProblems(own, s);
  Headers h;
  h.set("Authorization", "Bearer x");
  Request req("POST", "/api/problems/" + escapeKey(key), std::move(h), R"({"action":"apply-ai"})");
  Response res;
  own.serve(req, res);
  ASSERT_EQ(res.status(), 200) << res.body();

  Json doc = Json::parse(res.body());
  EXPECT_EQ(doc["ai"]["summary"].str(), "Newer.");
  EXPECT_FALSE(doc["ai"]["applied"].boolean());
  ASSERT_EQ(doc["fixes"].size(), 1u);
  EXPECT_EQ(doc["fixes"][0]["action"].str(), "Reconnect it.");
  EXPECT_EQ(doc["fixes"][0]["result"].str(), "reconnected front");
}

// The owner's list: a database that cannot be read is an error, never "no problems".
TEST_F(ProblemRoutes, TheListFailsWhenTheDatabaseDoes) {
  report(R"({"camera":"front","stream":"main","kind":"freeze"})");
  Got ok = call("GET", "/api/problems");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body).size(), 1u);
  ASSERT_TRUE(app->db().exec("ALTER TABLE docs RENAME TO docs_away"));
  Got failed = call("GET", "/api/problems");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_FALSE(Json::parse(failed.body)["error"].str().empty());
  ASSERT_TRUE(app->db().exec("ALTER TABLE docs_away RENAME TO docs"));
}

// "ask-ai" waits for the AI account: the action route runs off the ordinary handler slots.
TEST_F(ProblemRoutes, TheActionRouteIsLongLived) {
  Headers h;
  h.set("Authorization", "Bearer x");
  Request req("POST", "/api/problems/x", std::move(h), R"({"action":"ask-ai"})");
  Response res;
  Admission a = router->admit(req, res);
  EXPECT_FALSE(a.answered);
  EXPECT_TRUE(a.longLived);
}

// The live message on real event streams: an administrator hears of every problem, a viewer of other
// cameras only of the whole server's.
class ProblemStream : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Camera c;
    c.ID = "front";
    c.Name = "Front";
    c.Enabled = true;
    c.MainURL = "rtsp://fake.invalid/front";
    ASSERT_TRUE(app->SaveCamera(c));
    router = std::make_unique<Router>(app->host());
    app->routes(*router);
    server = std::make_unique<HttpServer>("127.0.0.1:0", router->handler());
    auto st = server->start();
    ASSERT_TRUE(st) << st.error().message();
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }
  void TearDown() override {
    if (server) server->shutdown(0s);
    if (serving.valid()) serving.wait();
    server.reset();
    router.reset();
    AppFixture::TearDown();
  }
  std::string signIn(const std::string& id, const std::string& role, std::vector<std::string> cams = {}) {
    User u;
    u.ID = id;
    u.Username = id;
    u.Role = role;
    u.Cameras = std::move(cams);
    EXPECT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
    return NewSessionPerm(app->host(), u, "web", "test", 0, "").value_or("");
  }
  std::unique_ptr<StreamClient> open(const std::string& token) {
    auto c = std::make_unique<StreamClient>(server->port(), "/api/stream", token);
    EXPECT_EQ(c->frame(), std::string(": hello\n\n"));
    return c;
  }
  // The next frame that is not a keep-alive.
  static std::optional<std::string> next(StreamClient& c) {
    for (;;) {
      auto f = c.frame();
      if (!f || !f->starts_with(": ping")) return f;
    }
  }

  std::unique_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
  std::future<Status> serving;
};

TEST_F(ProblemStream, ACamerasProblemReachesOnlyThoseWhoMaySeeIt) {
  auto admin = open(signIn("a00000000001", "admin"));
  auto viewer = open(signIn("v00000000001", "viewer", {"garage"}));
  problem(*app, "live", "front", "freeze", "Live view froze", "main on iPhone ()");
  problem(*app, "system", "", "go2rtc", "Stream engine not answering", "refused");

  auto first = next(*admin);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("event: problem\ndata: {\"key\":\"live|front|freeze\"")) << *first;
  auto second = next(*admin);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("event: problem\ndata: {\"key\":\"system||go2rtc\"")) << *second;
  // The viewer's first problem message is the whole server's.
  auto seen = next(*viewer);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->starts_with("event: problem\ndata: {\"key\":\"system||go2rtc\"")) << *seen;
}

}  // namespace
}  // namespace wv
