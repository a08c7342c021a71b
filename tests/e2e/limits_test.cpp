// The real binary under clients that misbehave, each kind in turn: idle and silent connections beyond the
// connection limit, bodies that stall, bodies over their limit, a flood of large bodies, clients that
// hold every handler. The server runs with a descriptor limit of 128, so its limits are small (72
// connections, 12 handler slots and 12 queued); throughout, a fresh client's health check is answered
// within a second and the process's threads and descriptors stay bounded. Last, it stops cleanly on
// SIGTERM with every handler slot busy.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "loopback.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

using namespace std::chrono_literals;

// A connection of the test's own, closed with it.
struct Conn {
  explicit Conn(int port, int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view s) { return fd >= 0 && wv::sendAll(fd, s); }
  // The status of the next answer (its head only), 0 when none comes.
  int status() {
    std::string in;
    char b[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return 0;
      in.append(b, static_cast<std::size_t>(n));
    }
    head = in.substr(0, in.find("\r\n\r\n"));
    return in.starts_with("HTTP/1.1 ") ? std::atoi(in.c_str() + 9) : 0;
  }
  // Whether the server closed the connection (reading and dropping what came before).
  bool closedByServer(std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    char b[4096];
    for (TimePoint until = after(within); Clock::now() < until;) {
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    return false;
  }
  int fd = -1;
  std::string head;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string post(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as a number.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long openDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? -1 : std::distance(it, std::filesystem::directory_iterator());
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    web = std::make_unique<TempDir>();
    std::ofstream(*web / "index.html") << "<!doctype html><title>Wardvale</title>";
    // Larger than the socket buffers take, so a client that does not read holds its handler.
    std::ofstream(*web / "big.bin") << std::string(3 << 20, 'x');
    server = std::make_unique<Server>(Env{{"WV_WEB_DIR", web->path()}});
    server->wrapWith({"prlimit", "--nofile=128:128"});
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(eventually([&] { return server->port() > 0; })) << ::testing::PrintToString(server->log());
    port = server->port();
    pid = server->pid();
    ASSERT_TRUE(server->logHas("descriptor limit 128"));
    // The cameras' start and the background tasks it starts come after the first answers.
    ASSERT_TRUE(eventually([&] { return server->logHas("start-up: "); })) << ::testing::PrintToString(server->log());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(health(), 200);  // settle the database
    // The web server starts the threads that poll and grows, up to its limit, while handlers hold them:
    // clients holding every handler once take it there, so the base is the whole pool and any thread
    // beyond it (one per connection or request) shows.
    {
      std::vector<std::unique_ptr<Conn>> holders;
      ASSERT_EQ(holdEveryHandler(holders), 503);
    }
    ASSERT_TRUE(eventually([&] { return health() == 200; }));
    baseThreads = procStatus(pid, "Threads");
  }

  // Clients that do not read a large answer, added until they hold every handler slot and the queue:
  // the status of the next request then (503 once refused).
  int holdEveryHandler(std::vector<std::unique_ptr<Conn>>& holders) {
    int status = 0;
    for (int i = 0; i < 40 && status != 503; ++i) {
      holders.push_back(std::make_unique<Conn>(port, 4096));
      holders.back()->send(get("/big.bin"));
      if (i >= 24) status = health();
    }
    return status;
  }

  // A fresh client's health check: its status, or 0 when no answer came within a second.
  int health() {
    Conn c(port);
    timeval second{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    if (!c.send(get("/api/health"))) return 0;
    return c.status();
  }

  // Health answered, threads no more than the pool had, descriptors within the limit.
  void expectBounded(const std::string& what) {
    EXPECT_EQ(health(), 200) << what;
    EXPECT_LE(procStatus(pid, "Threads"), baseThreads + 4) << what;  // a background task may start one
    EXPECT_LE(openDescriptors(pid), 128) << what;
  }

  std::unique_ptr<TempDir> web;
  std::unique_ptr<Server> server;
  int port = 0;
  pid_t pid = 0;
  long baseThreads = 0;
};

TEST_F(Limits, MisbehavingClientsAreBounded) {
  // Bodies that stall: dropped after the grace period, without an answer.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Conn>(port));
    stalled.back()->send(post("/api/auth/login", 1000) + "{\"username\":");
  }
  expectBounded("stalled bodies");

  // Twice as many idle and silent connections as the server keeps: the oldest make room.
  {
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 150; ++i) {
      idle.push_back(std::make_unique<Conn>(port));
      if (i % 2 == 0) {
        idle.back()->send(get("/api/health"));
        ASSERT_EQ(idle.back()->status(), 200) << i;
      }
    }
    expectBounded("idle connections");
    EXPECT_TRUE(idle.front()->closedByServer(1s));
  }

  // Requests that no route takes, or over their body limit: answered from the head, bodies unsent.
  for (const auto& [request, want] : std::vector<std::pair<std::string, int>>{
           {post("/api/nope", 100), 404}, {post("/api/auth/login", 8 << 20), 413}}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::unique_ptr<Conn>> batch;
      for (int i = 0; i < 40; ++i) {
        batch.push_back(std::make_unique<Conn>(port));
        batch.back()->send(request);
      }
      for (auto& c : batch) {
        ASSERT_EQ(c->status(), want) << request;
        EXPECT_NE(c->head.find("\r\nConnection: close"), std::string::npos) << c->head;
      }
    }
    expectBounded(request);
  }

  // A flood of large bodies within their limit: memory comes back once they are answered.
  long baseRss = procStatus(pid, "VmRSS");
  const std::string body(1 << 20, 'b');
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Conn>> batch;
    for (int i = 0; i < 16; ++i) {
      batch.push_back(std::make_unique<Conn>(port));
      batch.back()->send(post("/upload", body.size()) + body);
    }
    for (auto& c : batch) ASSERT_EQ(c->status(), 200);
  }
  expectBounded("large bodies");
  EXPECT_LT(procStatus(pid, "VmRSS"), baseRss + (16 << 10)) << "kB, from " << baseRss;

  for (auto& c : stalled) EXPECT_TRUE(c->closedByServer(20s));
  expectBounded("after the stalled bodies");

  // Clients that do not read a large answer hold every handler slot and the queue: the next request
  // is refused at once.
  std::vector<std::unique_ptr<Conn>> holders;
  EXPECT_EQ(holdEveryHandler(holders), 503);
  EXPECT_LE(procStatus(pid, "Threads"), baseThreads + 4);

  ChildExit e = server->stop(SIGTERM);
  EXPECT_EQ(e.code, 0) << ::testing::PrintToString(server->log());
}

}  // namespace
}  // namespace wv::e2e
