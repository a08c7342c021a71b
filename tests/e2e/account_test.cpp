// Signing in through the account service, on the real binary: the server reaches the stand-in
// service through WV_HUB_URL, and a client walks first setup, linking and sign-in over loopback.

#include <gtest/gtest.h>

#include <string>

#include "e2e/server.h"
#include "fakes/fake_account/control.h"
#include "json_value.h"

namespace wv::e2e {
namespace {

struct Answer {
  int status = 0;
  Json body;
  std::string cookie;  // "name=value" of a Set-Cookie, empty when none
};

Answer send(int port, const std::string& method, const std::string& path, const std::string& body,
            const std::string& cookie = {}) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                     "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)\r\n" +
                     (cookie.empty() ? "" : "Cookie: " + cookie + "\r\nX-WV: 1\r\n") +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto a = parseAnswer(httpRaw(port, text).value_or(""));
  if (!a) return {};
  std::string c = a->header("Set-Cookie");
  return {a->status, Json::parse(a->body), c.substr(0, c.find(';'))};
}

std::string idBody(const Json& started, const std::string& extra = {}) {
  return R"({"id":")" + started["id"].str() + "\"" + extra + "}";
}

TEST(AccountE2E, SetupLinkAndSignInThroughTheService) {
  FakeAccount hub;
  Server s({{"WV_HUB_URL", hub.url() + "/"}});  // the trailing "/" is not doubled in any call
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; }));
  const int port = s.port();

  // First setup: the owner comes from the account.
  auto started = send(port, "POST", "/api/setup/account/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(send(port, "POST", "/api/setup/account/poll", idBody(started.body)).body["status"].str(), "waiting");
  hub.post("/finish?status=done&name=Sam+Lee&email=sam@example.com");
  auto setup = send(port, "POST", "/api/setup/account/poll", idBody(started.body, R"(,"siteName":"Barn")"));
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.body["user"]["username"].str(), "Sam Lee");
  ASSERT_FALSE(setup.cookie.empty());
  const std::string owner = setup.cookie;

  // The owner links the install.
  started = send(port, "POST", "/api/account/link", "", owner);
  ASSERT_EQ(started.status, 200) << started.body;
  hub.post("/finish?status=done&email=sam@example.com&plan=plus&token=acct-1");
  auto linked = send(port, "POST", "/api/account/link/poll", idBody(started.body), owner);
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(send(port, "GET", "/api/account", "", owner).body,
            Json::parse(R"({"available":true,"linked":true,"email":"sam@example.com","plan":"plus"})"));
  // Linking checks in at once with the linked account.
  Json ping;
  ASSERT_TRUE(eventually([&] {
    for (const Json& r : hub.requests())
      if (r["path"] == "/v1/ping") ping = r;
    return !ping.isNull();
  }));
  EXPECT_EQ(ping["body"]["account"], "acct-1");
  EXPECT_EQ(ping["body"]["install"].str().size(), 32u);
  EXPECT_EQ(ping["userAgent"], std::string("Wardvale/") + WV_VERSION);

  // A new device signs in with the same account.
  started = send(port, "POST", "/api/auth/hub/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  hub.post("/finish?status=done&email=sam@example.com");
  auto in = send(port, "POST", "/api/auth/hub/poll", idBody(started.body, R"(,"device":"Phone")"));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body["token"].str().size(), 48u);
  EXPECT_EQ(send(port, "GET", "/api/auth/me", "", in.cookie).body["username"].str(), "Sam Lee");

  // A sign-in under way when the server restarts has to start again.
  started = send(port, "POST", "/api/auth/hub/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  s.stop();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; }));
  hub.post("/finish?status=done&email=sam@example.com");
  auto late = send(s.port(), "POST", "/api/auth/hub/poll", idBody(started.body));
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body["error"].str(), "this sign-in has expired — press the button again");
}

}  // namespace
}  // namespace wv::e2e
