// Hostile users and stalled peers against the real binary: push subscriptions past their quota, push
// endpoints that never answer beside the owner's phone, and a burst of sign-ins from many addresses
// while the health check keeps answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "fakes/fake_push/control.h"
#include "json_value.h"
#include "loopback.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

// A request from a given loopback address (127.0.0.x): each such address is a client of its own.
std::optional<HttpAnswer> requestFrom(const std::string& source, int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return parseAnswer(got);
}

std::string postText(const std::string& path, const std::string& cookie, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-WV: 1\r\n" +
         (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpAnswer quotaPost(int port, const std::string& cookie, const std::string& path, const std::string& body) {
  return parseAnswer(httpRaw(port, postText(path, cookie, body)).value_or("")).value_or(HttpAnswer{});
}

// Makes a viewer through the owner and signs them in: their session cookie, or "" on a failure.
std::string signInViewer(int port, const std::string& ownerCookie, bool create) {
  if (create) {
    HttpAnswer made = quotaPost(port, ownerCookie, "/api/users", R"({"username":"vic","password":"secret1","role":"viewer"})");
    EXPECT_EQ(made.status, 200) << made.body;
  }
  HttpAnswer in = quotaPost(port, "", "/api/auth/login", R"({"username":"vic","password":"secret1"})");
  EXPECT_EQ(in.status, 200) << in.body;
  const std::string c = in.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

std::string subscription(const std::string& endpoint, const Json& keys) {
  return R"({"subscription":{"endpoint":")" + endpoint + R"(","keys":{"p256dh":")" + keys["p256dh"].str() +
         R"(","auth":")" + keys["auth"].str() + R"("}},"name":"phone"})";
}

int64_t pushRows(const Server& s, const std::string& user) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2((s.dataDir() + "/wardvale.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT COUNT(*), COALESCE(MAX(length(data)), 0) FROM push_subs WHERE user_id="
                       "(SELECT id FROM docs WHERE kind='user' AND json_extract(data,'$.username')=?)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
      EXPECT_LT(sqlite3_column_int64(st, 1), 1024);  // endpoint and keys, nothing else
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A viewer posting 300 subscriptions of a megabyte each is refused from the request's head; posting 300
// well-formed ones, everything past the sign-in's quota is refused. What is stored stays small.
TEST(QuotasE2E, SubscriptionsPastTheQuotaAreRefused) {
  FakePush push;
  Server s({{"WV_TEST_CA", push.caFile()}});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const std::string vic = signInViewer(s.port(), owner.cookie, true);
  ASSERT_FALSE(vic.empty());
  const Json keys = push.subscribe()["keys"];
  const std::string origin = "https://127.0.0.1:" + std::to_string(push.httpsPort());

  const std::string padding(1 << 20, 'x');
  int tooLarge = 0;
  for (int i = 0; i < 300; ++i) {
    // The head announces the megabyte; the server answers before reading it.
    std::string head = "POST /api/push/subscribe HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-WV: 1\r\nCookie: " +
                       vic + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(padding.size() + 100) + "\r\n\r\n{\"subscription\":{\"endpoint\":\"" + origin +
                       "/push/" + std::to_string(i) + "\",\"junk\":\"" + padding.substr(0, 64 << 10);
    auto a = requestFrom("127.0.0.1", s.port(), head);
    tooLarge += a && a->status == 413;
  }
  EXPECT_EQ(tooLarge, 300);

  int ok = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    HttpAnswer a = quotaPost(s.port(), vic, "/api/push/subscribe", subscription(origin + "/push/" + std::to_string(i), keys));
    ok += a.status == 200;
    refused += a.status == 409 && a.body.find("push subscriptions") != std::string::npos;
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(refused, 296);
  s.stop();
  EXPECT_EQ(pushRows(s, "vic"), 4);
}

// Six endpoints that take the connection and never answer, registered by a viewer before the owner's
// phone: each of eight alerts still reaches the phone (one after the other they would take minutes).
TEST(QuotasE2E, HangingEndpointsDelayNoOnesPhone) {
  FakePush push;
  SilentPeer silent;
  Server s({{"WV_TEST_CA", push.caFile()}});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const std::string hanging = "https://127.0.0.1:" + std::to_string(silent.port()) + "/push/";
  for (int signIn = 0; signIn < 2; ++signIn) {  // three a sign-in, within its quota
    const std::string vic = signInViewer(s.port(), owner.cookie, signIn == 0);
    for (int i = 0; i < 3; ++i) {
      HttpAnswer a = quotaPost(s.port(), vic, "/api/push/subscribe",
                          subscription(hanging + std::to_string(signIn * 3 + i), push.subscribe()["keys"]));
      ASSERT_EQ(a.status, 200) << a.body;
    }
  }
  const Json phone = push.subscribe();
  ASSERT_EQ(quotaPost(s.port(), owner.cookie, "/api/push/subscribe",
                 subscription(phone["endpoint"].str(), phone["keys"]))
                .status,
            200);

  for (int i = 0; i < 8; ++i) {
    HttpAnswer a = quotaPost(s.port(), owner.cookie, "/api/settings/test-notify",
                        R"({"id":"app","kind":"app","name":"Phones, tablets and computers","enabled":true})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  auto toPhone = [&] {
    int n = 0;
    for (const Json& r : push.received().items()) n += r["id"].str() == phone["id"].str() && r["status"].integer() == 201;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return toPhone() == 8; }, std::chrono::seconds(60))) << toPhone();
  EXPECT_GE(silent.taken(), 6);  // the silent endpoints were tried
}

// 180 sign-ins at once from 180 addresses, all for one name with a wrong password: the attempts the
// name's back-off holds are answered at once with 429 and when to come back, and the health check
// answers 200 throughout.
TEST(QuotasE2E, SignInBurstLeavesTheServerAnswering) {
  Server s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  ASSERT_TRUE(setupOwner(s.port()).ok);

  std::atomic<bool> done{false};
  std::atomic<int> healthOK{0}, healthOther{0};
  std::jthread prober([&] {
    while (!done) {
      auto a = parseAnswer(httpGet(s.port(), "/api/health").value_or(""));
      (a && a->status == 200 ? healthOK : healthOther)++;
    }
  });
  constexpr int kClients = 180;
  std::vector<std::optional<HttpAnswer>> got(kClients);
  {
    std::latch go(kClients);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        const std::string from = "127.0.0." + std::to_string(2 + i);
        go.arrive_and_wait();
        got[i] = requestFrom(from, s.port(), postText("/api/auth/login", "", R"({"username":"owner","password":"wrong"})"));
      });
  }
  // The health check keeps being asked a little after the burst too.
  const int before = healthOK.load();
  ASSERT_TRUE(eventually([&] { return healthOK.load() > before + 5; }));
  done = true;
  prober.join();

  int wrong = 0, wait = 0;
  for (const auto& a : got) {
    ASSERT_TRUE(a);
    if (a->status == 401) ++wrong;
    if (a->status == 429 && a->body.find("too many tries for that username") != std::string::npos &&
        std::atoi(a->header("Retry-After").c_str()) >= 1)
      ++wait;
  }
  EXPECT_EQ(wrong + wait, kClients);
  EXPECT_GE(wrong, 3);  // the attempts the back-off leaves free
  EXPECT_GT(healthOK.load(), 0);
  EXPECT_EQ(healthOther.load(), 0);
}

}  // namespace
}  // namespace wv::e2e
