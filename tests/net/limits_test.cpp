// The HTTP server's limits, each made small: handler slots and their queue, body size, budget and rate,
// the write time-out, the connection limit, the long-lived budgets; and the answers the router gives
// from a request's head alone.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/signin.h"
#include "core/users.h"
#include "net/raw_http.h"
#include "net/api.h"
#include "core/router.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

const std::string kBusy = "{\"error\":\"the server is busy, try again in a moment\"}\n";
const std::string kTooLarge = "{\"error\":\"request body too large\"}\n";

// The text of a GET request for path, with extra header lines.
std::string getText(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Whether a whole response head has arrived, looking for at most `within`.
bool answered(Client& c, std::chrono::milliseconds within = 20ms) {
  return c.fill([&] { return c.pending().find("\r\n\r\n") != std::string::npos; }, within);
}

// Whether the server reset the connection (a dropped client, not a closed one).
bool wasReset(const Client& c) {
  pollfd p{c.fd(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

void expectBusy(const std::optional<Reply>& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->headers.get("Retry-After"), "5");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r->body, kBusy);
}

// One request runs, one waits in the queue, the next is refused at once; the waiting one runs when the
// slot is free.
TEST(HttpLimits, HandlerSlotsThenQueueThenBusy) {
  std::counting_semaphore<4> gate(0);
  std::atomic<int> started{0};
  Running srv(
      [&](Request& req, Response& res) {
        if (req.path() == "/block") {
          ++started;
          gate.acquire();
        }
        res.write(std::string(req.path()));
      },
      {.handlers = 1, .queue = 1});
  Client running(srv.port());
  running.send(getText("/block"));
  ASSERT_TRUE(eventually([&] { return started == 1; }));

  // Of two more, one is queued and one refused; which is which is up to the order they are read in.
  Client b(srv.port()), c(srv.port());
  b.send(getText("/block"));
  c.send(getText("/block"));
  ASSERT_TRUE(eventually([&] { return answered(b) || answered(c); }));
  bool bRefused = answered(b);
  Client& refused = bRefused ? b : c;
  Client& queued = bRefused ? c : b;
  expectBusy(refused.read());
  EXPECT_TRUE(refused.waitClosed());

  gate.release(2);
  auto first = running.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/block");
  auto later = queued.read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "/block");
  EXPECT_EQ(started, 2);
  auto again = running.get("/after");  // the slot is free again, on the same connection
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/after");
}

// A body over its route's limit is refused with 413 from the head (the client sends none of it, not
// even after asking first) or, when chunked, as soon as it passes the limit; no handler sees it.
TEST(HttpLimits, BodiesOverTheirLimitAreRefusedUnread) {
  std::atomic<int> calls{0};
  Running srv(
      [&](Request& req, Response& res) {
        ++calls;
        res.write(req.readBody(100).value_or("?"));
      },
      {}, [](Request&, Response&) { return Admission{.bodyLimit = 10}; });
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string post = "POST /up HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      {"length over, no byte sent", post + "Content-Length: 11\r\n\r\n", 413, kTooLarge},
      {"length over, asking first", post + "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n", 413, kTooLarge},
      {"chunked over", post + "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n", 413, kTooLarge},
      {"at the limit", post + "Content-Length: 10\r\n\r\n0123456789", 200, "0123456789"},
      {"chunked at the limit", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n", 200,
       "abcdefghij"},
  };
  for (const auto& tc : cases) {
    Client c(srv.port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    if (tc.status == 413) {
      EXPECT_EQ(r->headers.get("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.waitClosed()) << tc.name;
    } else {
      EXPECT_FALSE(r->headers.has("Connection")) << tc.name;
    }
  }
  EXPECT_EQ(calls, 2);
}

// Body bytes held at once have one budget for all requests: a request that cannot have its share is
// refused, and the share comes back when the holder is done.
TEST(HttpLimits, BodyBudgetIsShared) {
  Running srv([](Request& req, Response& res) { res.write(std::to_string(req.readBody(1 << 20)->size())); },
              {.memoryBudget = 100});
  const std::string sixty = "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\n";
  Client holder(srv.port());
  holder.send(sixty + "Expect: 100-continue\r\n\r\n");
  // The go-ahead comes once the share is counted.
  ASSERT_TRUE(holder.fill([&] { return holder.pending() == "HTTP/1.1 100 Continue\r\n\r\n"; }));

  Client refused(srv.port());
  refused.send(sixty + "\r\n" + std::string(60, 'x'));
  expectBusy(refused.read());

  holder.send(std::string(60, 'y'));
  auto r = holder.read();  // the 100 Continue
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  r = holder.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "60");
  Client after(srv.port());
  after.send(sixty + "\r\n" + std::string(60, 'x'));
  r = after.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "60");
}

// A body that stalls is dropped after the grace period, without an answer and without a handler; one
// that comes slowly but above the minimum rate goes through.
TEST(HttpLimits, StalledBodiesAreDroppedSlowOnesGoThrough) {
  std::atomic<int> calls{0};
  Running srv(
      [&](Request& req, Response& res) {
        ++calls;
        res.write(std::to_string(req.readBody(1 << 20)->size()));
      },
      {.bodyGrace = 200ms, .bodyRate = 100});
  Client stalled(srv.port());
  stalled.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789");

  Client slow(srv.port());
  slow.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 800\r\n\r\n");
  // 100 bytes every 50 ms: twenty times the minimum rate, so a busy machine's late wake-ups can't bring
  // it below; the stalled body's ten bytes are under it once the grace is over.
  for (int i = 0; i < 8; ++i) {
    slow.send(std::string(100, 'x'));
    std::this_thread::sleep_for(50ms);
  }
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "800");

  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_EQ(stalled.pending(), "");
  EXPECT_EQ(calls, 1);
}

// A client that stops reading is dropped once a send makes no progress for the write time-out: a
// streaming handler's write fails (and the handler ends), and the rest of a whole answer that the pool
// was sending is given up. Either way the connection is reset.
TEST(HttpLimits, ClientsThatStopReadingAreDropped) {
  std::atomic<bool> writeFailed{false}, done{false};
  Running srv(
      [&](Request& req, Response& res) {
        std::string chunk(64 << 10, 'x');
        if (req.path() == "/whole") return (void)res.write(std::string(900 << 10, 'x'));  // below auto-flush
        res.flush();
        for (int i = 0; i < 1000 && !writeFailed; ++i) writeFailed = !res.write(chunk);
        done = true;
      },
      {.writeTimeout = 200ms});
  Client streaming(srv.port(), 4096);
  streaming.send(getText("/stream"));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(writeFailed);
  EXPECT_TRUE(eventually([&] { return wasReset(streaming); }));

  // Whole answers go out without a handler; the socket takes the first ones, the pool holds the rest.
  Client whole(srv.port(), 4096);
  for (int i = 0; i < 8; ++i) whole.send(getText("/whole"));
  EXPECT_TRUE(eventually([&] { return wasReset(whole); }));
  Client other(srv.port());
  EXPECT_TRUE(other.get("/other"));
}

// At the connection limit the connection idle longest (kept alive after an answer, or new and silent)
// makes room for a new one. When none is idle, accepting waits, and goes on as soon as one is.
TEST(HttpLimits, ConnectionLimitEvictsTheOldestIdle) {
  std::counting_semaphore<8> gate(0);
  std::atomic<int> started{0};
  Running srv(
      [&](Request& req, Response& res) {
        if (req.path() == "/block") {
          ++started;
          gate.acquire();
        }
        res.write(std::string(req.path()));
      },
      {.connections = 3, .handlers = 4});
  {
    // (A connection becomes idle only after its answer has gone out, so the order below keeps a whole
    // round trip between the moments the connections became idle.)
    Client silent(srv.port());
    Client kept(srv.port());
    ASSERT_TRUE(kept.get("/a"));
    Client other(srv.port());
    ASSERT_TRUE(other.get("/b"));
    Client fresh(srv.port());
    ASSERT_TRUE(fresh.get("/c"));  // room made by closing `silent`, new and silent since before the others
    EXPECT_TRUE(silent.waitClosed());
    Client next(srv.port());
    ASSERT_TRUE(next.get("/d"));  // and now `kept`, idle since its answer, before `other`
    EXPECT_TRUE(kept.waitClosed());
    ASSERT_TRUE(other.get("/e"));
  }

  // Three connections with running handlers: none may go.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(srv.port()));
    busy.back()->send(getText("/block"));
    ASSERT_TRUE(eventually([&] { return started == i + 1; }));
  }
  Client waiting(srv.port());  // the system accepts it; the server does not take it yet
  waiting.send(getText("/late"));
  EXPECT_FALSE(answered(waiting, 300ms));
  gate.release(1);  // one handler ends: its connection is idle, so it goes for the waiting one
  auto late = waiting.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "/late");
  gate.release(2);
  int evicted = 0;
  for (auto& c : busy) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/block");
    evicted += !c->get("/again");
  }
  EXPECT_EQ(evicted, 1);
}

// ---- Long-lived answers and the router's admission ----

class FrontLimits : public AppFixture {
 protected:
  // A router whose guard takes the user from the X-User header.
  std::unique_ptr<Router> fakeUsers() {
    GuardHooks hooks;
    hooks.authenticate = [](CoreHost&, Request& req) -> std::optional<Auth> {
      if (req.header("X-User").empty()) return std::nullopt;
      Auth a;
      a.user.ID = std::string(req.header("X-User"));
      a.user.Role = "admin";
      a.session.kind = "device";
      a.via = "bearer";
      return a;
    };
    hooks.hasCredential = [](const Request& req) { return req.headers().has("X-User"); };
    return std::make_unique<Router>(app->host(), hooks);
  }
};

// Long-lived answers hold no handler slot; they have a budget of their own and one per user.
TEST_F(FrontLimits, LongLivedBudgets) {
  auto router = fakeUsers();
  router->route("GET /stream", "user", [](Route& r) {
    r.res.write(": hello\n\n");
    r.res.flush();
    r.req.ctx().wait();
  }, {.longLived = true});
  router->route("GET /plain", "user", [](Route& r) { r.res.write("plain"); });
  Running srv(securityHeaders(router->handler()), {.handlers = 1, .longLived = 2, .longLivedPerUser = 1},
              router->admitter());
  auto open = [&](const char* user) {
    auto c = std::make_unique<Client>(srv.port());
    c->send(getText("/stream", std::string("X-User: ") + user + "\r\n"));
    return c;
  };
  auto first = open("ann");
  auto r = first->read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  expectBusy(open("ann")->read());  // ann's own budget is used up
  auto second = open("bob");
  r = second->read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  expectBusy(open("cid")->read());  // the server's is used up
  expectBusy(open("cid")->read());

  Client plain(srv.port());  // the one handler slot is free all along
  r = plain.get("/plain", "X-User: ann\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "plain");

  // A stream whose client left gives its places back.
  first.reset();
  EXPECT_TRUE(eventually([&] {
    auto c = open("ann");
    auto a = c->read(true);
    return a && a->status == 200;
  }));
}

// What the head alone decides is answered before the body: a 404 for an API path no route takes, a 401
// for a guarded route without any credential, setup once someone exists, a body over the limit. With a
// body unsent, the connection closes instead of reading it; without one, it stays.
TEST_F(FrontLimits, EarlyAnswersFromTheHead) {
  User owner;
  owner.Username = "owner";
  owner.Role = "admin";
  ASSERT_TRUE(SaveUser(app->host(), owner, "a long enough password"));
  std::atomic<int> calls{0};
  Router router(app->host());
  routesSignIn(router, app->host());
  router.route("POST /api/things", "user", [&](Route& r) {
    ++calls;
    r.res.write("ran");
  });
  router.route("/", "", [&](Route& r) {
    ++calls;
    r.res.write("app");
  });
  Running srv(securityHeaders(router.handler()), {}, router.admitter());

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  auto post = [](const std::string& path, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
  };
  const std::vector<Case> cases = {
      {"no route", post("/api/nope", "Content-Length: 100000\r\n"), 404, "{\"error\":\"not found\"}\n", true},
      {"no route, no body", getText("/api/nope"), 404, "{\"error\":\"not found\"}\n", false},
      {"no credential", post("/api/things", "Content-Length: 1000\r\n"), 401, "{\"error\":\"please sign in\"}\n",
       true},
      {"bad credential, read first", post("/api/things", "Authorization: Bearer nope\r\nContent-Length: 2\r\n") + "{}",
       401, "{\"error\":\"please sign in\"}\n", false},
      {"setup done", post("/api/setup", "Content-Length: 100\r\n"), 400, "{\"error\":\"already set up\"}\n", true},
      {"sign-in too large", post("/api/auth/login", "Content-Length: 20000\r\n"), 413, kTooLarge, true},
      {"the application", getText("/live"), 200, "app", false},
  };
  for (const auto& tc : cases) {
    Client c(srv.port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    EXPECT_EQ(r->headers.get("Connection"), tc.closes ? "close" : "") << tc.name;
    EXPECT_EQ(r->headers.get("X-Frame-Options"), "SAMEORIGIN") << tc.name;
    if (tc.closes) {
      EXPECT_TRUE(c.waitClosed()) << tc.name;
    }
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace wv
