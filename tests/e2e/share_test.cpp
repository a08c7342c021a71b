// The learning exchange end to end: the real binary against the loopback fake hub. The routes' answers
// and errors under each setting, the requests the hub sees (and does not see), the upload log, and
// forgetting; and a server with no hub configured, which makes no connection at all.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "fakes/fake_hub/hub.h"
#include "json_value.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

struct Reply {
  int status = 0;
  Json body;
};

Reply shareCall(int port, const std::string& cookie, const std::string& method, const std::string& path,
           const std::string& body = "") {
  auto a = cookieCall(port, cookie, method, path, body);
  return a ? Reply{a->status, Json::parse(a->body)} : Reply{};
}

class ShareE2E : public ::testing::Test {
 protected:
  // A server whose administrator was made on the command line: a server that knows a hub makes its
  // owner only through the account service, which these tests do not stand in for.
  void start(Env env) {
    server = std::make_unique<Server>(env);
    env.emplace_back("WV_DATA", server->dataDir());
    env.emplace_back("WV_MEDIA", server->mediaDir());
    ChildExit made = runWardvale({"-reset-admin-password", "-"}, env, "secret1\n");
    ASSERT_EQ(made.code, 0) << made.errTail;
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(eventually([&] { return server->port() > 0; })) << ::testing::PrintToString(server->log());
    const std::string body = R"({"username":"admin","password":"secret1"})";
    auto a = parseAnswer(httpRaw(server->port(), "POST /api/auth/login HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                                 "X-WV: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body)
                             .value_or(""));
    ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    const std::string set = a->header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }
  Reply get(const std::string& path) { return shareCall(server->port(), cookie, "GET", path); }
  Reply post(const std::string& path) { return shareCall(server->port(), cookie, "POST", path, "{}"); }
  void settings(const std::string& patch) {
    ASSERT_EQ(shareCall(server->port(), cookie, "PUT", "/api/settings", patch).status, 200) << patch;
  }

  FakeHub hub;
  std::unique_ptr<Server> server;
  std::string cookie;
};

const char* kModel =
    R"({"version":4,"dims":11,"samples":300,"installs":6,"logistic":{"w":[0,0,0,0,0,0,0,0,0,0,0],"b":0},)"
    R"("suggestedBar":0.72,"dets":{"person":{"n":9,"installs":3,"w":[0,0,0,0,0,0,0,0,0,0],"b":1}}})";

TEST_F(ShareE2E, RoutesUnderEachSettingAgainstTheHub) {
  hub.model(kModel);
  start({{"WV_HUB_URL", hub.url()}, {"WV_HUB_KEY", hub.key()}});

  // Fresh: sharing off, the starter model on, nothing fetched yet.
  Reply st = get("/api/ai/share");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body["available"], true);
  EXPECT_EQ(st.body["on"], false);
  EXPECT_EQ(st.body["hub"], hub.url());
  EXPECT_EQ(st.body["starterOn"], true);
  EXPECT_EQ(st.body["keyKnown"], true);
  EXPECT_EQ(st.body["modelSamples"], 0);
  EXPECT_EQ(st.body["preview"], Json::array());
  EXPECT_EQ(st.body["stats"]["bars"].size(), 4u);
  EXPECT_TRUE(st.body["what"].str().starts_with("Shared, per example: 11 numbers"));
  EXPECT_TRUE(st.body["never"].str().starts_with("Never shared: pictures, video"));
  EXPECT_FALSE(st.body.contains("previewDets"));
  EXPECT_FALSE(st.body.contains("suggestedBar"));
  EXPECT_EQ(get("/api/ai/share/sent").body, Json::parse(R"({"uploads":[]})"));

  // Sharing off: "now" only downloads the starter model, and forgetting asks the hub nothing.
  ASSERT_EQ(post("/api/ai/share/now").status, 200);
  EXPECT_EQ(hub.calls(), std::vector<std::string>{"GET /v1/learn/model"});
  EXPECT_EQ(hub.received()[0].header("User-Agent"), "Wardvale/" WV_VERSION);
  Reply forget = post("/api/ai/share/forget");
  EXPECT_EQ(forget.status, 400);
  EXPECT_EQ(forget.body["error"], "sharing is off");
  EXPECT_EQ(hub.received().size(), 1u);
  st = get("/api/ai/share");
  EXPECT_EQ(st.body["modelSamples"], 300);
  EXPECT_EQ(st.body["modelInstalls"], 6);
  EXPECT_GT(st.body["modelAt"].number(), 0);
  EXPECT_EQ(st.body["suggestedBar"], 0.72);

  // Sharing on: the daily counts go up (nothing else is pending), then the model.
  settings(R"({"ai":{"share":{"on":true}}})");
  hub.clear();
  ASSERT_EQ(post("/api/ai/share/now").status, 200);
  EXPECT_EQ(hub.calls(), (std::vector<std::string>{"POST /v1/learn/samples", "GET /v1/learn/model"}));
  const Json up = Json::parse(hub.received()[0].body);
  EXPECT_EQ(up["samples"], Json::array());
  EXPECT_EQ(up["stats"]["junk"], 0);
  const std::string install = up["install"].str();
  EXPECT_EQ(install.size(), 32u);
  Reply sent = get("/api/ai/share/sent");
  ASSERT_EQ(sent.body["uploads"].size(), 1u);
  EXPECT_EQ(sent.body["uploads"][0]["body"], up);
  EXPECT_EQ(sent.body["uploads"][0]["samples"], 0);

  // A hub that refuses: the error is answered, and nothing changes here.
  hub.postStatus(503);
  Reply failed = post("/api/ai/share/forget");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body["error"], "the hub said 503");

  // Forgetting: the hub is asked with the share number, which is then replaced; the log is emptied.
  hub.postStatus(200);
  hub.clear();
  ASSERT_EQ(post("/api/ai/share/forget").status, 200);
  ASSERT_EQ(hub.calls(), std::vector<std::string>{"POST /v1/learn/forget"});
  EXPECT_EQ(Json::parse(hub.received()[0].body), Json::object({{"install", install}}));
  EXPECT_EQ(get("/api/ai/share/sent").body["uploads"], Json::array());

  // Both off: nothing at all.
  settings(R"({"ai":{"share":{"on":false,"noStarter":true}}})");
  hub.clear();
  Reply off = post("/api/ai/share/now");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body["error"], "the starter model is switched off");
  EXPECT_EQ(get("/api/ai/share").body["starterOn"], false);
  EXPECT_TRUE(hub.received().empty());
}

TEST_F(ShareE2E, NoHubConfiguredNoConnection) {
  hub.model(kModel);
  start({});
  settings(R"({"ai":{"share":{"on":true}}})");
  Reply st = get("/api/ai/share");
  EXPECT_EQ(st.body["available"], false);
  EXPECT_EQ(st.body["hub"], "");
  EXPECT_EQ(st.body["keyKnown"], false);
  for (const char* path : {"/api/ai/share/now", "/api/ai/share/forget"}) {
    Reply r = post(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["error"], "no Wardvale hub yet") << path;
  }
  // An address that is not http(s) is no hub either.
  settings(R"({"ai":{"share":{"hub":"ftp://127.0.0.1/"}}})");
  EXPECT_EQ(post("/api/ai/share/now").body["error"], "no Wardvale hub yet");
  EXPECT_TRUE(hub.received().empty());
}

}  // namespace
}  // namespace wv::e2e
