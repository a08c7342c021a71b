// The network scan of the real binary on a machine kept on loopback: the answer is an empty list, and
// a trace of the server's socket calls during the request shows nothing addressed beyond 127.0.0.0/8.
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "e2e/server.h"

namespace wv::e2e {
namespace {

TEST(Discover, LoopbackServerScansNothing) {
  if (::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  Server s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const std::string& cookie = owner.cookie;

  // Trace every thread of the running server while it answers.
  TempDir dir;
  const std::string trace = dir / "trace";
  std::atomic<int> attached{0};
  ChildSpec spec;
  spec.program = "strace";
  spec.args = {"-f", "-p", std::to_string(s.pid()), "-e", "trace=socket,connect,sendto,sendmsg,sendmmsg", "-o", trace};
  spec.onErrLine = [&](std::string_view line) {
    if (line.find("attached") != std::string_view::npos) ++attached;
  };
  auto tracer = Child::start(spec);
  ASSERT_TRUE(tracer) << tracer.error().message();
  std::jthread waiter([&] { tracer->wait(Ctx()); });
  if (!eventually([&] { return attached > 0; })) {  // ptrace refused (a container, a hardened kernel)
    tracer->stop();
    waiter.join();
    GTEST_SKIP() << "strace cannot attach to the server here";
  }

  auto list = parseAnswer(
      httpRaw(s.port(), "GET /api/discover HTTP/1.1\r\nHost: t\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n")
          .value_or(""));
  tracer->stop();
  waiter.join();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, "[]\n");

  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::regex addr(R"re(inet_addr\("([0-9.]+)"\))re");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), addr); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE((*it)[1].str().starts_with("127.")) << (*it)[0].str();
  const std::regex addr6(R"re(inet_pton\(AF_INET6, "([^"]+)"\))re");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), addr6); it != std::sregex_iterator(); ++it) {
    const std::string a = (*it)[1].str();
    EXPECT_TRUE(a == "::1" || a.starts_with("::ffff:127.")) << (*it)[0].str();
  }
  // The probe's socket was opened while traced, so the trace did watch the scan.
  EXPECT_NE(all.find("SOCK_DGRAM"), std::string::npos) << all;
}

}  // namespace
}  // namespace wv::e2e
