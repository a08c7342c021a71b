#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sync.h"
#include "net/raw_http.h"
#include "loopback.h"
#include "net/http.h"
#include "testkit.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace wv {
namespace {

// ---- Tests ----

TEST(HttpServer, ListenAddressBracketsIPv6) {
  struct Case {
    std::string_view bind;
    int port;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"::", 8600, "[::]:8600"},
                                         {"0.0.0.0", 8600, "0.0.0.0:8600"},
                                         {"", 8600, ":8600"},
                                         {"fe80::1", 80, "[fe80::1]:80"}})
    EXPECT_EQ(listenAddress(c.bind, c.port), c.want) << c.bind;
}

TEST(HttpServer, DefaultHandlerAnswersNotFound) {
  Running srv(nullptr);
  Client c(srv.port());
  auto r = c.get("/anything?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->headers.get("Content-Length"), "19");
  EXPECT_TRUE(r->headers.has("Date"));
  EXPECT_FALSE(r->headers.has("Connection"));
}

// GET, HEAD and GET again on one connection: the HEAD answer tells the length but sends no body bytes
// (a stray byte would break the third answer); "Connection: close" ends the connection.
TEST(HttpServer, KeepAliveAndHead) {
  Running srv(nullptr);
  Client c(srv.port());
  ASSERT_TRUE(c.get("/a"));
  c.send("HEAD /b HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->headers.get("Content-Length"), "19");
  auto third = c.get("/c", "Connection: close\r\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "404 page not found\n");
  EXPECT_EQ(third->headers.get("Connection"), "close");
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(c.pending(), "");
}

// The handler sees the request as sent and reads the body, however it is framed.
TEST(HttpServer, HandlerReadsRequestAndBody) {
  struct Seen {
    std::string method, target, path, query, body, remote, err;
    std::vector<std::string> multi;
    std::optional<std::uint64_t> length;
    int remotePort = 0;
  };
  std::mutex mu;
  Seen seen;
  Running srv([&](Request& req, Response& res) {
    Seen s;
    s.method = req.method();
    s.target = req.target();
    s.path = req.path();
    s.query = req.query();
    for (auto v : req.headers().values("x-multi")) s.multi.emplace_back(v);
    s.length = req.contentLength();
    s.remote = req.remoteAddr();
    s.remotePort = req.remotePort();
    std::size_t limit = req.header("X-Limit").empty() ? 1 << 20 : std::stoul(std::string(req.header("X-Limit")));
    if (auto b = req.readBody(limit)) {
      s.body = *b;
    } else {
      s.err = b.error().message();
    }
    {
      std::lock_guard lock(mu);
      seen = s;
    }
    res.write("ok");
  });

  struct Case {
    std::string name, request, wantBody;
    std::optional<std::uint64_t> wantLength;
  };
  std::vector<Case> cases = {
      {"no body", "GET /p/a%2Fb?q=1&r=%20 HTTP/1.1\r\nHost: t\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n", "", 0},
      {"length", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", "hello world", 11},
      {"chunked",
       "PUT /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world", std::nullopt},
      // A body longer than the handler's limit is cut at it; the rest is drained and the connection
      // serves the next request.
      {"over the limit", "POST /up HTTP/1.1\r\nHost: t\r\nX-Limit: 5\r\nContent-Length: 11\r\n\r\nhello world",
       "hello", 11},
  };
  Client c(srv.port());
  for (const auto& tc : cases) {
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->body, "ok") << tc.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.body, tc.wantBody) << tc.name;
    EXPECT_EQ(seen.err, "") << tc.name;
    EXPECT_EQ(seen.length, tc.wantLength) << tc.name;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.remote, "127.0.0.1");
    EXPECT_GT(seen.remotePort, 0);
  }

  // The first case's request as the handler saw it: nothing decoded, headers of one name together.
  c.send(cases[0].request);
  ASSERT_TRUE(c.read());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.target, "/p/a%2Fb?q=1&r=%20");
  EXPECT_EQ(seen.path, "/p/a%2Fb");
  EXPECT_EQ(seen.query, "q=1&r=%20");
  EXPECT_EQ(seen.multi, (std::vector<std::string>{"1", "2"}));
}

// A client that asks before sending its body is told to go on once the head is admitted; a body cut off
// by the client is never handed to a handler.
TEST(HttpServer, ExpectContinueAndTruncatedBody) {
  std::atomic<int> calls{0};
  std::promise<std::string> got;
  Running srv([&](Request& req, Response& res) {
    ++calls;
    auto b = req.readBody(1 << 20);
    got.set_value(b ? *b : "error: " + b.error().message());
    res.write("done");
  });
  {
    Client c(srv.port());
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(c.fill([&] { return c.pending().find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(c.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    ASSERT_TRUE(c.fill([&] { return c.pending().find("done") != std::string::npos; }));
    EXPECT_EQ(got.get_future().get(), "data");
  }
  int fd = dialLoopback(srv.port());
  ASSERT_GE(fd, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string cut = "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly this";
  sendAll(fd, cut);
  ::shutdown(fd, SHUT_WR);
  char b[64];
  EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0);  // closed without an answer
  ::close(fd);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, SlowHandlerDoesNotDelayOthers) {
  std::latch release(1);
  std::atomic<bool> slowDone{false};
  Running srv([&](Request& req, Response& res) {
    if (req.path() == "/slow") {
      release.wait();
      slowDone = true;
    }
    res.write(std::string(req.path()));
  });
  Client slow(srv.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  Client fast(srv.port());
  auto r = fast.get("/fast");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  EXPECT_FALSE(slowDone);
  release.count_down();
  auto s = slow.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "/slow");
}

// Requests that arrive together are taken up together; one whose handler blocks holds up none of those
// that came with it. (Which requests share a wait is up to the system, so this tries many rounds.)
TEST(HttpServer, SlowHandlerDoesNotDelayRequestsThatCameWithIt) {
  std::counting_semaphore<> gate(0);
  Running srv([&](Request& req, Response& res) {
    if (req.path() == "/slow") gate.acquire();
    res.write(std::string(req.path()));
  });
  for (int round = 0; round < 20; ++round) {
    Client slow(srv.port());
    std::vector<std::unique_ptr<Client>> fast;
    for (int i = 0; i < 15; ++i) fast.push_back(std::make_unique<Client>(srv.port()));
    slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    for (auto& c : fast) c->send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
    // The slow handler stays blocked until all are in, so a generous wait changes nothing but the
    // patience of a busy machine.
    int answered = 0;
    for (auto& c : fast)
      answered += c->fill([&] { return c->pending().ends_with("/fast"); }, 20s);
    gate.release();
    EXPECT_EQ(answered, 15) << "round " << round;
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow");
  }
}

// A client that sends half its headers and stalls is dropped after the header limit; others go on,
// including a kept-alive connection that was idle for longer than the limit.
TEST(HttpServer, StalledHeadersAreDropped) {
  Running srv(nullptr, {.headerTimeout = 200ms});
  Client idle(srv.port());
  ASSERT_TRUE(idle.get("/first"));
  Client stalled(srv.port());
  stalled.send("GET /x HTTP/1.1\r\nHost: t\r\nX-Half");
  Client other(srv.port());
  ASSERT_TRUE(other.get("/other"));
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_EQ(stalled.pending(), "");  // dropped without an answer
  auto r = idle.get("/second");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// A handler that takes the connection over speaks its own protocol on it: here it answers the upgrade
// itself and echoes until the client closes, starting with what the client sent along with the request.
// The server then forgets the connection, and a shutdown still ends a handler that waits on it.
TEST(HttpServer, TakenConnectionBelongsToTheHandler) {
  Running srv([](Request& req, Response& res) {
    auto t = res.takeConnection();
    if (!t) return res.setStatus(500);
    EXPECT_FALSE(res.takeConnection());
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n" + t->pending;
    ::send(t->fd, out.data(), out.size(), MSG_NOSIGNAL);
    for (;;) {
      pollfd p{t->fd, POLLIN, 200};
      if (::poll(&p, 1, 200) <= 0) {
        if (req.ctx().done()) break;
        continue;
      }
      char b[256];
      ssize_t n = ::recv(t->fd, b, sizeof b, 0);
      if (n <= 0) break;
      ::send(t->fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(t->fd);
  });
  Client c(srv.port());
  c.send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nfirst;");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_TRUE(c.fill([&] { return c.pending() == "first;"; }));
  c.send("second");
  EXPECT_TRUE(c.fill([&] { return c.pending() == "first;second"; }));

  // Shutting down ends the handler through its context even though the client stays.
  bool inTime = false;
  EXPECT_TRUE(srv.stop(1s, &inTime));
  EXPECT_TRUE(c.waitClosed());
}

// A response cut short ends the connection without the last chunk, so the client can tell.
TEST(HttpServer, AbortedResponseLacksItsEnd) {
  Running srv([](Request&, Response& res) {
    res.write("part");
    res.flush();
    res.abort();
    EXPECT_FALSE(res.write("more"));
  });
  Client c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.waitClosed());
  EXPECT_NE(c.pending().find("\r\n\r\n4\r\npart\r\n"), std::string::npos) << c.pending();
  EXPECT_EQ(c.pending().find("0\r\n\r\n"), std::string::npos) << c.pending();
}

// Flushed chunks arrive while the handler still runs; when the client leaves, the request's context
// ends and writes fail, so a streaming handler stops.
TEST(HttpServer, StreamingFlushesAndNoticesTheClientLeaving) {
  std::latch second(1);
  std::atomic<bool> ctxEnded{false}, writeFailed{false}, done{false};
  Running srv([&](Request& req, Response& res) {
    res.headers().set("Content-Type", "text/event-stream");
    res.write(": hello\n\n");
    res.flush();
    second.wait();
    res.write("event: a\n");
    res.write("data: 1\n\n");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    req.ctx().waitUntil(cv, lock, after(10s), [] { return false; });
    ctxEnded = req.ctx().done();
    TimePoint end = after(10s);
    while (Clock::now() < end) {
      if (!res.write("data: more\n\n")) {
        writeFailed = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    done = true;
  });
  Client c(srv.port());
  c.send("GET /api/stream HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.fill([&] { return c.pending().find("\r\n\r\n") != std::string::npos; }));
  EXPECT_THAT(c.pending(), HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(c.pending(), HasSubstr("Content-Type: text/event-stream"));
  c.read(true);  // the head
  EXPECT_EQ(c.readChunk(), ": hello\n\n");
  second.count_down();
  EXPECT_EQ(c.readChunk(), "event: a\n");
  EXPECT_EQ(c.readChunk(), "data: 1\n\n");
  c.close();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(ctxEnded);
  EXPECT_TRUE(writeFailed);
}

// A declared length is sent as it is (files with ranges need it): no chunks, and no byte past it.
TEST(HttpServer, DeclaredLengthStreamsWithoutChunks) {
  std::atomic<bool> overrun{true};
  Running srv([&](Request&, Response& res) {
    res.headers().set("Content-Length", "10");
    res.write("01234");
    res.flush();
    res.write("56789");
    overrun = res.write("x");
  });
  Client c(srv.port());
  auto r = c.get("/file");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->headers.has("Transfer-Encoding"));
  EXPECT_EQ(r->body, "0123456789");
  // The connection is still good; its next request is read only after the handler above returned.
  ASSERT_TRUE(c.get("/again"));
  EXPECT_FALSE(overrun);
}

// Shutdown lets a short request finish, then ends an endless stream and returns within its bound;
// idle connections are closed at once and serve() ends with nothing.
TEST(HttpServer, ShutdownEndsStreamsWithinTheBound) {
  std::latch started(1), release(1);
  std::atomic<bool> streamEnded{false};
  auto srv = std::make_unique<Running>([&](Request& req, Response& res) {
    if (req.path() == "/idle") return;
    if (req.path() == "/short") {
      started.count_down();
      release.wait();
      res.write("finished");
      return;
    }
    res.write(": hello\n\n");
    res.flush();
    while (res.write(": ping\n\n")) sleepCtx(req.ctx(), 20ms);
    streamEnded = true;
  });
  Client idle(srv->port());
  ASSERT_TRUE(idle.get("/idle"));
  Client stream(srv->port());
  stream.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  stream.read(true);
  ASSERT_EQ(stream.readChunk(), ": hello\n\n");
  Client shortReq(srv->port());
  shortReq.send("GET /short HTTP/1.1\r\nHost: t\r\n\r\n");
  started.wait();

  bool inTime = true;
  auto stopping = std::async(std::launch::async, [&] { return srv->stop(300ms, &inTime); });
  EXPECT_TRUE(idle.waitClosed());
  release.count_down();
  auto r = shortReq.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->headers.get("Connection"), "close");

  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);  // a hang, not a timing check
  Status served = stopping.get();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_FALSE(inTime);  // the stream never ends by itself
  EXPECT_TRUE(stream.waitClosed());
  ASSERT_TRUE(eventually([&] { return streamEnded.load(); }));
  Client late(srv->port());
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, PortInUseGivesTheListeningError) {
  Running first(nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  HttpServer second(addr, nullptr);
  auto st = second.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  auto served = second.serve();  // serve gives the same error
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), st.error().message());

  HttpServer bad("127.0.0.1", nullptr);
  ASSERT_FALSE(bad.start());
  EXPECT_EQ(bad.start().error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// A handler that throws before answering gets a 500 and a log line; one that throws in the middle of
// a stream has its response cut short (no final chunk) and its connection closed.
TEST(HttpServer, ThrowingHandlerGets500) {
  LogCapture logs;
  Running srv([](Request& req, Response& res) {
    res.headers().set("X-Partial", "1");
    res.write("partial");
    if (req.path() == "/late") res.flush();
    throw std::runtime_error("boom");
  });
  Client c(srv.port());
  auto r = c.get("/early");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_FALSE(r->headers.has("X-Partial"));
  EXPECT_TRUE(c.get("/early"));  // the connection stays usable

  Client d(srv.port());
  d.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
  d.read(true);
  EXPECT_EQ(d.readChunk(), "partial");
  EXPECT_TRUE(d.waitClosed());
  EXPECT_EQ(d.pending(), "");  // no last chunk: the client knows the answer is incomplete
  std::vector<std::string> logged = logs.lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged[0], HasSubstr("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(logged[0], HasSubstr(": boom"));
}

// Requests that cannot be read get a short answer and a closed connection.
TEST(HttpServer, MalformedRequestsAreRefused) {
  Running srv(nullptr);
  struct Case {
    std::string request;
    int status;
  };
  for (const auto& tc : std::vector<Case>{
           {"NOT A REQUEST\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
           // One field longer than the parser can hold, in a head that is not much longer.
           {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
       }) {
    Client c(srv.port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.status;
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.waitClosed());
  }
}

}  // namespace
}  // namespace wv
