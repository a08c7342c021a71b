// Rules end to end: a webhook rule saved through the API runs when its hook is called, by GET and by
// POST, not on a wrong token, and stops at once when it is switched off.
#include <string>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "json_value.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

HttpAnswer ruleCall(int port, const std::string& method, const std::string& path, const std::string& cookie = {},
                const std::string& body = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\nX-WV: 1\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return parseAnswer(httpRaw(port, req).value_or("")).value_or(HttpAnswer{});
}

// How many activity lines read "Ran: <name>".
int ranLines(int port, const std::string& cookie, const std::string& name) {
  HttpAnswer a = ruleCall(port, "GET", "/api/activity", cookie);
  int n = 0;
  for (const Json& e : Json::parse(a.body).items()) {
    if (e["area"].str() == "automation" && e["msg"].str() == "Ran: " + name) ++n;
  }
  return n;
}

TEST(RulesE2E, WebhookRule) {
  Server s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const int port = s.port();
  const OwnerSession owner = setupOwner(port);
  ASSERT_TRUE(owner.ok) << owner.cookie;

  HttpAnswer a = ruleCall(port, "POST", "/api/automations", owner.cookie,
                      R"({"name":"Gate opened","enabled":true,"triggers":[{"type":"webhook"}],)"
                      R"("actions":[{"type":"notify","message":"Gate"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  Json rule = Json::parse(a.body);
  const std::string id = rule["id"].str();
  const std::string token = rule["triggers"][0]["token"].str();
  ASSERT_EQ(token.size(), 24u);

  EXPECT_EQ(ruleCall(port, "GET", "/api/hooks/" + token).status, 200);
  EXPECT_TRUE(eventually([&] { return ranLines(port, owner.cookie, "Gate opened") == 1; }));
  a = ruleCall(port, "POST", "/api/hooks/" + token, {}, R"({"state":"open"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(eventually([&] { return ranLines(port, owner.cookie, "Gate opened") == 2; }));

  // A wrong token is not a hook at all.
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_EQ(ruleCall(port, "GET", "/api/hooks/" + wrong).status, 404);
  EXPECT_EQ(ruleCall(port, "POST", "/api/hooks/" + wrong, {}, "{}").status, 404);

  // Switched off: the save reloads the rules, so the very next call runs nothing.
  auto save = [&](bool enabled) {
    return ruleCall(port, "PUT", "/api/automations/" + id, owner.cookie,
                R"({"name":"Gate opened","enabled":)" + std::string(enabled ? "true" : "false") +
                    R"(,"triggers":[{"type":"webhook","token":")" + token + R"("}],"actions":[{"type":"notify"}]})");
  };
  ASSERT_EQ(save(false).status, 200);
  EXPECT_EQ(ruleCall(port, "GET", "/api/hooks/" + token).status, 200);
  // Switched on again, one more run follows: had the call above run the rule, there would be two.
  ASSERT_EQ(save(true).status, 200);
  EXPECT_EQ(ruleCall(port, "GET", "/api/hooks/" + token).status, 200);
  EXPECT_TRUE(eventually([&] { return ranLines(port, owner.cookie, "Gate opened") == 3; }));
  EXPECT_EQ(ranLines(port, owner.cookie, "Gate opened"), 3);
  // Each run counted on the stored rule.
  EXPECT_TRUE(eventually([&] {
    Json list = Json::parse(ruleCall(port, "GET", "/api/automations", owner.cookie).body);
    return list.size() == 1 && list[0]["runs"].integer() == 1;  // since the last save, which sent no count
  }));
  s.stop();
}

}  // namespace
}  // namespace wv::e2e
