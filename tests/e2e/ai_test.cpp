// The AI gateway end to end: the real binary asks the stand-in AI service with the account saved in its
// settings, counts the question against the day's limit before sending it, and keeps the key out of
// what it answers.
#include <string>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

// The body stays as raw text so that a test can search all of it for the key; json() parses it
// afresh on each call.
struct AIReply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// A call that gets no answer comes back as status 0 with an empty body, so the caller's status
// check fails.
AIReply aiCall(int port, const std::string& cookie, const std::string& method, const std::string& path,
               const std::string& body = "") {
  auto a = cookieCall(port, cookie, method, path, body);
  return a ? AIReply{a->status, a->body} : AIReply{};
}

TEST(AIGatewayE2E, AsksTheSavedAccountWithinTheDailyLimit) {
  FakeAIService service;
  // The layout sits inside prose on purpose: the name "Wall" expected below shows that the server
  // picks the JSON object out of the text.
  service.say("Here: {\"name\":\"Wall\",\"cells\":[]}");
  Server server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() > 0; })) << ::testing::PrintToString(server.log());
  const OwnerSession owner = setupOwner(server.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const int port = server.port();

  AIReply kinds = aiCall(port, owner.cookie, "GET", "/api/ai/kinds");
  ASSERT_EQ(kinds.status, 200) << kinds.body;
  EXPECT_EQ(kinds.json().size(), 7u);
  EXPECT_EQ(kinds.json()[0]["kind"], "anthropic");

  // No account yet.
  AIReply none = aiCall(port, owner.cookie, "POST", "/api/ai/layout", R"({"instruction":"all"})");
  // This refusal must not use up the day's limit: with dailyLimit 1, the first question after the
  // account is saved still has to pass.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["error"], "no AI account is connected (Settings › AI)");

  const std::string key = "sk-e2e-0123456789";
  // The base URL ends in /v1 and the server adds /chat/completions, which gives the path checked
  // below.
  AIReply saved = aiCall(port, owner.cookie, "PUT", "/api/settings",
                         R"({"ai":{"dailyLimit":1,"providers":[{"id":"box1","kind":"custom","name":"Box","model":"m1",)"
                         R"("baseUrl":")" + service.url() + R"(/v1","enabled":true,"apiKey":")" + key + R"("}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find(key), std::string::npos);

  AIReply first = aiCall(port, owner.cookie, "POST", "/api/ai/layout", R"({"instruction":"all"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["name"], "Wall");
  auto seen = service.received();
  // Must stop the test on failure, since seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + key);

  AIReply second = aiCall(port, owner.cookie, "POST", "/api/ai/layout", R"({"instruction":"all"})");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json()["error"], "today's AI limit (1 checks) is used up");
  // Still one request: the limit is checked before anything is sent.
  EXPECT_EQ(service.received().size(), 1u);
  // Three layout calls so far, but only the one that reached the service counts.
  EXPECT_EQ(aiCall(port, owner.cookie, "GET", "/api/system").json()["aiUsageToday"], 1);

  // A service that echoes the key back: the answer masks it.
  ASSERT_EQ(aiCall(port, owner.cookie, "PUT", "/api/settings", R"({"ai":{"dailyLimit":0}})").status, 200);
  // With dailyLimit 0 the question goes out although one was already counted today. The saved
  // account survives that partial settings change.
  service.always({.status = 403, .body = "denied for Bearer " + key});
  AIReply denied = aiCall(port, owner.cookie, "POST", "/api/ai/layout", R"({"instruction":"all"})");
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.json()["error"], "403 Forbidden: denied for Bearer ••••••");
  // Searches the whole raw answer, so the key may not appear outside the error field either.
  EXPECT_EQ(denied.body.find(key), std::string::npos);
}

}  // namespace
}  // namespace wv::e2e
