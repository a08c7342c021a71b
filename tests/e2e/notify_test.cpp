// Web push end to end: the real binary stores a browser's subscription and pushes the app channel's
// test alert to the stand-in push service, which checks the VAPID token and decrypts it.
#include <string>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "fakes/fake_push/control.h"
#include "json_value.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

// Sends one request written out by hand and returns the parsed answer. Content-Length counts the
// bytes of body. A failed exchange or an unreadable answer comes back as a default HttpAnswer, so
// callers must check the status.
HttpAnswer post(int port, const std::string& cookie, const std::string& path, const std::string& body) {
  auto a = parseAnswer(httpRaw(port, "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nCookie: " + cookie +
                                         "\r\nX-WV: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body)
                           .value_or(""));
  return a.value_or(HttpAnswer{});
}

TEST(WebPushE2E, TestAlertReachesAStoredSubscription) {
  // Declared before the server, which needs its CA file at start, and so destroyed after it.
  FakePush push;
  ASSERT_GT(push.httpsPort(), 0);
  Server s({{"WV_TEST_CA", push.caFile()}});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;

  const Json sub = push.subscribe();
  // The subscription goes in as a nested JSON object, not as a quoted string.
  HttpAnswer a = post(s.port(), owner.cookie, "/api/push/subscribe",
                      R"({"subscription":)" + sub.dump() + R"(,"name":"Test phone"})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = post(s.port(), owner.cookie, "/api/settings/test-notify",
           R"({"id":"app","kind":"app","name":"Phones, tablets and computers","enabled":true})");
  ASSERT_EQ(a.status, 200) << a.body;

  // The 200 above does not show that the push arrived, so this polls; got keeps the last list for
  // the checks below.
  Json got;
  ASSERT_TRUE(eventually([&] {
    got = push.received();
    return got.size() > 0;
  })) << ::testing::PrintToString(s.log());
  Json r = got[0];
  EXPECT_EQ(r["id"].str(), sub["id"].str());
  EXPECT_EQ(r["error"].str(), "") << r.dump();
  EXPECT_EQ(r["status"].integer(), 201);
  EXPECT_EQ(r["ttl"].str(), "3600");
  EXPECT_EQ(r["urgency"].str(), "normal");
  EXPECT_EQ(r["claims"]["aud"].str(), "https://127.0.0.1:" + std::to_string(push.httpsPort()));
  // The payload is JSON text held in a string, so it needs its own parse.
  Json p = Json::parse(r["payload"].str());
  EXPECT_EQ(p["title"].str(), "Test alert from Wardvale");
  EXPECT_EQ(p["body"].str(), "If you can read this, alerts work.");
  EXPECT_EQ(p["url"].str(), "/");
}

}  // namespace
}  // namespace wv::e2e
