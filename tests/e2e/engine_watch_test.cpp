// A stream engine that hangs, end to end: the real binary with the stand-in engine, whose API is made to
// take requests and never answer. Pages keep answering, the owner is told, and the engine is restarted.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "json_value.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

std::optional<HttpAnswer> ask(int port, const std::string& method, const std::string& path,
                              const std::string& cookie = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  return parseAnswer(httpRaw(port, req + "\r\n").value_or(""));
}

Json getJSON(int port, const std::string& path, const std::string& cookie) {
  auto a = ask(port, "GET", path, cookie);
  return a && a->status == 200 ? Json::parse(a->body) : Json();
}

// The stand-in engine's pid and control port, as it wrote them beside its configuration.
struct EngineFile {
  int64_t pid = 0;
  int control = 0;
};
EngineFile engineFile(const Server& s) {
  Json f = Json::parse(readFile(s.dataDir() + "/fake-go2rtc.json"));
  if (!f.isObject()) return {};
  return {f["pid"].integer(), static_cast<int>(f["control"].integer())};
}

Json engineProblem(int port, const std::string& cookie) {
  Json list = getJSON(port, "/api/problems", cookie);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]["key"] == "system||go2rtc") return list[i];
  return Json();
}

TEST(EngineWatch, AHungEngineStopsNoPageAndIsRestarted) {
  Server s(engineEnv());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const std::string& cookie = owner.cookie;
  ASSERT_TRUE(eventually([&] { return getJSON(s.port(), "/api/system", cookie)["go2rtc"] == true; }, 60s));
  const EngineFile before = engineFile(s);
  ASSERT_GT(before.pid, 0);

  auto hang = ask(before.control, "POST", "/hang");
  ASSERT_TRUE(hang && hang->status == 200);
  // The server finds out by itself: its poll gets no answer.
  ASSERT_TRUE(eventually([&] { return getJSON(s.port(), "/api/system", cookie)["go2rtc"] == false; }, 60s));

  // 200 page loads at once, each the application's first questions: all answered.
  std::atomic<int> answered{0};
  std::vector<std::string> failures;
  std::mutex failMu;
  {
    std::vector<std::jthread> pages;
    for (int i = 0; i < 200; ++i) {
      pages.emplace_back([&] {
        for (const char* path : {"/api/health", "/api/state"}) {
          auto a = ask(s.port(), "GET", path, cookie);
          if (!a || a->status != 200) {
            std::lock_guard lock(failMu);
            failures.push_back(std::string(path) + ": " + (a ? std::to_string(a->status) : "no answer"));
            return;
          }
        }
        ++answered;
      });
    }
  }
  EXPECT_EQ(answered.load(), 200) << ::testing::PrintToString(failures);

  // The hung engine is killed and started afresh; once it answers, the problem it raised is fixed.
  ASSERT_TRUE(eventually([&] {
    EngineFile now = engineFile(s);
    return now.pid > 0 && now.pid != before.pid;
  }, 120s)) << ::testing::PrintToString(s.log());
  EXPECT_TRUE(eventually([&] { return getJSON(s.port(), "/api/system", cookie)["go2rtc"] == true; }, 60s));
  Json p;
  EXPECT_TRUE(eventually([&] {
    p = engineProblem(s.port(), cookie);
    return p["status"] == "fixed";
  }, 30s)) << p;
  EXPECT_GE(p["count"].integer(), 1);
  EXPECT_EQ(p["title"], "Stream engine not answering");
  EXPECT_TRUE(s.logHas("go2rtc stopped answering on ")) << ::testing::PrintToString(s.log());
  s.stop(SIGTERM);
}

}  // namespace
}  // namespace wv::e2e
