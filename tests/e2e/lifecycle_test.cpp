// Start-up and shutdown of the real binary: HTTP comes up, signals stop it in order, a taken port fails.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/server.h"

namespace wv::e2e {
namespace {

int count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(Lifecycle, ServesHttpThenStopsOnSignals) {
  for (int signals : {1, 2}) {  // a second signal during the stop does not cut it short
    Server s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
    // The browser application, the health check, and the JSON 404 for an unknown API path.
    std::optional<std::string> page = httpGet(s.port(), "/live/front");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n")) << *page;
    EXPECT_NE(page->find("<title>Wardvale</title>"), std::string::npos) << *page;
    std::optional<std::string> health = httpGet(s.port(), "/api/health");
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->ends_with(
        "\r\n\r\n{\"accountSignIn\":false,\"accountsRequired\":false,\"app\":\"wardvale\",\"name\":\"Wardvale\","
        "\"needsSetup\":true,\"ok\":true,\"version\":\"" WV_VERSION "\"}\n"))
        << *health;
    std::optional<std::string> missing = httpGet(s.port(), "/api/nope");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->starts_with("HTTP/1.1 404 Not Found\r\n")) << *missing;
    EXPECT_TRUE(missing->ends_with("\r\n\r\n{\"error\":\"not found\"}\n")) << *missing;
    // The stream engine is missing: that is logged and start-up went on. The cameras come up after the
    // server listens, so the line may follow the first answers.
    EXPECT_TRUE(eventually([&] { return s.logHas("stream engine: "); })) << ::testing::PrintToString(s.log());
    EXPECT_TRUE(s.logHas("web UI on http://127.0.0.1:" + std::to_string(s.port())));
    EXPECT_TRUE(s.logHas("no user yet: open the web UI in a browser to create the first admin account"));

    for (int i = 0; i < signals; ++i) s.signal(SIGTERM);
    ChildExit e = s.wait();
    auto lines = s.log();
    EXPECT_EQ(e.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "shutting down (shutdown)"), 1) << ::testing::PrintToString(lines);
  }
}

// Without go2rtc the owner is told through a problem what is missing and how to put it in place.
TEST(Lifecycle, AMissingStreamEngineIsAProblemWithItsFix) {
  Server s(Env{{"WV_GO2RTC", "/nonexistent/go2rtc"}});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  // The start line names what is missing, where to get it and where to put it, once (the cameras come
  // up after the server listens, so it may follow the first answer).
  const std::string line =
      "stream engine: go2rtc not found (/nonexistent/go2rtc). Download go2rtc 1.9.12 or later "
      "from https://github.com/AlexxIT/go2rtc/releases and save it as /nonexistent/go2rtc "
      "(executable), or name another path with the environment variable WV_GO2RTC.";
  ASSERT_TRUE(eventually([&] { return s.logHas(line); })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const std::string& cookie = owner.cookie;
  auto list = parseAnswer(
      httpRaw(s.port(), "GET /api/problems HTTP/1.1\r\nHost: t\r\nConnection: close\r\nCookie: " + cookie +
                            "\r\n\r\n")
          .value_or(""));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  for (const char* part : {R"("key":"system||go2rtc")", R"("title":"Stream engine not answering")",
                           "go2rtc not found (/nonexistent/go2rtc)", "WV_GO2RTC", R"("status":"open")"})
    EXPECT_NE(list->body.find(part), std::string::npos) << part << " in " << list->body;
  EXPECT_EQ(count(s.log(), line), 1) << ::testing::PrintToString(s.log());
}

TEST(Lifecycle, TakenPortEndsWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);

  TempDir dir;
  ChildExit e = runWardvale({}, {{"WV_DATA", dir / "data"},
                                 {"WV_MEDIA", dir / "media"},
                                 {"WV_BIND", "127.0.0.1"},
                                 {"WV_PORT", std::to_string(port)}});
  ::close(fd);
  EXPECT_EQ(e.code, 1) << e.errTail;
  std::string want = " run: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n";
  EXPECT_NE(e.errTail.find(want), std::string::npos) << e.errTail;
  EXPECT_EQ(e.errTail.find("shutting down"), std::string::npos) << e.errTail;
}

}  // namespace
}  // namespace wv::e2e
