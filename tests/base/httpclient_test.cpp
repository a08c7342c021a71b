// The shared HTTP client against a small loopback server: what it sends and reads, its limits (time,
// reply size, cancellation), the links it refuses, and the outbound policy applied before anything
// leaves the machine.
#include "base/httpclient.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/outbound.h"
#include "loopback.h"
#include "net/http.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : server_("127.0.0.1:0", [this](Request& req, Response& res) { handle(req, res); }) {}

  void SetUp() override {
    ASSERT_TRUE(server_.start());
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    server_.shutdown(0s);
    serving_.wait();
  }

  void handle(Request& req, Response& res) {
    {
      std::lock_guard lock(mu_);
      paths_.emplace_back(req.path());
      ports_.push_back(req.remotePort());
    }
    std::string_view path = req.path();
    if (path == "/echo") {
      res.headers().set("X-Method", req.method());
      res.headers().set("X-Seen", req.header("X-Token"));
      res.headers().add("X-Twice", "one");
      res.headers().add("X-Twice", "two");
      std::string status = req.queryValue("status");
      res.setStatus(status.empty() ? 200 : std::stoi(status));
      res.write(*req.readBody(1 << 20));
    } else if (path == "/big") {
      if (req.queryValue("chunked") == "1") res.flush();  // no length: the cap must hold mid-stream
      std::string piece(1000, 'x');
      for (int n = std::stoi(req.queryValue("n")); n > 0; n -= 1000) res.write(std::string_view(piece).substr(0, std::min(n, 1000)));
    } else if (path == "/slow") {
      sleepCtx(req.ctx(), 10s);
    } else if (path == "/redirect") {
      res.setStatus(302);
      res.headers().set("Location", base_ + "/target");
    } else {
      res.setStatus(404);
    }
  }

  int hits(std::string_view path) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
  }
  std::vector<int> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

  HttpServer server_;
  std::future<Status> serving_;
  std::string base_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<int> ports_;
};

std::string errText(const Result<HttpResponse>& r) { return r ? std::string("ok") : r.error().message(); }

TEST_F(HttpClientTest, SendsTheRequestAndReadsStatusHeadersAndBody) {
  HttpClient c;
  HttpRequest req;
  req.method = "PUT";
  req.url = base_ + "/echo?status=503";
  req.headers = {{"X-Token", "abc"}, {"Content-Type", "text/plain"}};
  req.body = "hello";
  auto r = c.Do(Ctx(), req);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->status, 503);  // any status is a success of the exchange
  EXPECT_EQ(r->reason, "Service Unavailable");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-method"), "PUT");
  EXPECT_EQ(r->header("X-SEEN"), "abc");
  EXPECT_EQ(r->header("X-Twice"), "one");  // the first of two
  EXPECT_EQ(r->header("X-Absent"), "");

  auto p = c.Post(Ctx(), base_ + "/echo", "application/soap+xml", std::string(5000, 'b'));
  ASSERT_TRUE(p) << errText(p);
  EXPECT_EQ(p->header("X-Method"), "POST");
  EXPECT_EQ(p->body.size(), 5000u);
  auto g = c.Get(Ctx(), base_ + "/echo");
  ASSERT_TRUE(g) << errText(g);
  EXPECT_EQ(g->header("X-Method"), "GET");
  EXPECT_EQ(g->status, 200);
}

TEST_F(HttpClientTest, KeepsTheConnectionForTheNextRequestToTheSameServer) {
  HttpClient c;
  ASSERT_TRUE(c.Get(Ctx(), base_ + "/echo"));
  ASSERT_TRUE(c.Get(Ctx(), base_ + "/echo"));
  auto p = ports();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], p[1]);
}

TEST_F(HttpClientTest, CapsTheReply) {
  HttpClient c;
  c.maxBody = 3000;
  for (std::string chunked : {"0", "1"}) {
    SCOPED_TRACE(chunked);
    auto fits = c.Get(Ctx(), base_ + "/big?n=3000&chunked=" + chunked);
    ASSERT_TRUE(fits) << errText(fits);
    EXPECT_EQ(fits->body.size(), 3000u);
    EXPECT_EQ(errText(c.Get(Ctx(), base_ + "/big?n=3001&chunked=" + chunked)),
              base_ + "/big: reply too large");
    HttpClient cut = c;
    cut.truncateBody = true;
    auto r = cut.Get(Ctx(), base_ + "/big?n=100000&chunked=" + chunked);
    ASSERT_TRUE(r) << errText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(3000, 'x'));
  }
}

// A streamed body goes to the sink in pieces instead of into the reply, whatever its length; a sink that
// says stop ends the transfer and the reply's head still comes back, as a success.
TEST_F(HttpClientTest, StreamsTheBodyToASink) {
  HttpClient c;
  c.maxBody = 3000;  // not for streamed bodies
  for (std::string chunked : {"0", "1"}) {
    SCOPED_TRACE(chunked);
    std::string got;
    HttpRequest req;
    req.url = base_ + "/big?n=1000000&chunked=" + chunked;
    req.onBody = [&](const HttpResponse& head, std::string_view piece) {
      EXPECT_EQ(head.status, 200);
      EXPECT_LE(piece.size(), kHttpBodyPiece);
      got += piece;
      return true;
    };
    auto r = c.Do(Ctx(), req);
    ASSERT_TRUE(r) << errText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(got, std::string(1000000, 'x'));
  }

  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/echo?status=503";
  req.body = std::string(100000, 'b');
  int pieces = 0;
  req.onBody = [&](const HttpResponse& head, std::string_view) {
    ++pieces;
    EXPECT_EQ(head.status, 503);
    EXPECT_EQ(head.header("X-Method"), "POST");
    return false;
  };
  auto r = c.Do(Ctx(), req);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->reason, "Service Unavailable");
  EXPECT_EQ(pieces, 1);
  // The cap still holds for a body that is not streamed.
  EXPECT_EQ(errText(c.Get(Ctx(), base_ + "/big?n=3001")), base_ + "/big: reply too large");
}

// "/slow" answers after 10 s: an error is the client's own limit or context ending it first.
TEST_F(HttpClientTest, EndsAtTheTimeLimitOrTheContext) {
  HttpClient c;
  c.timeout = 300ms;
  EXPECT_EQ(errText(c.Get(Ctx(), base_ + "/slow?x=1")), base_ + "/slow: timed out after 300ms");

  c.timeout = 30s;
  Ctx ctx = withCancel(Ctx());
  std::thread canceller([&] {
    eventually([&] { return hits("/slow") == 2; });
    ctx.cancel();
  });
  auto r = c.Get(ctx, base_ + "/slow");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base_ + "/slow: context canceled");
  EXPECT_TRUE(r.error().is(Errc::canceled));

  auto d = c.Get(withTimeout(Ctx(), 200ms), base_ + "/slow");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(Errc::deadlineExceeded)) << d.error().message();
  // An ended context sends nothing at all.
  EXPECT_EQ(errText(c.Get(ctx, base_ + "/echo")), base_ + "/echo: context canceled");
  EXPECT_EQ(hits("/echo"), 0);
}

// A peer that goes quiet ends a transfer that has no time limit: the stall guard, not the clock, ends it.
TEST(HttpClient, EndsAStalledTransferWithoutATimeLimit) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  HttpClient c;
  c.timeout = 0ms;
  c.stallTime = 1s;
  const std::string link = "http://127.0.0.1:" + std::to_string(peer.port()) + "/file";
  EXPECT_EQ(errText(c.Get(Ctx(), link)), link + ": stalled for 1s");
}

TEST_F(HttpClientTest, FollowsNoRedirect) {
  auto r = HttpClient().Get(Ctx(), base_ + "/redirect");
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), base_ + "/target");
  EXPECT_EQ(hits("/target"), 0);
}

TEST_F(HttpClientTest, RefusesWhatItMustNotSend) {
  HttpClient c;
  HttpRequest injected;
  injected.url = base_ + "/echo";
  injected.headers = {{"X-Token", "a\r\nX-Evil: 1"}};
  EXPECT_EQ(errText(c.Do(Ctx(), injected)), base_ + "/echo: invalid header");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "file:///etc/passwd: unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1:70/x?secret=1", "gopher://127.0.0.1:70/x: unsupported protocol scheme \"gopher\""},
      {"not a link", "not a link: invalid link"},
  };
  for (const auto& k : cases) EXPECT_EQ(errText(c.Get(Ctx(), k.url)), k.want);
  EXPECT_EQ(hits("/echo"), 0);
}

TEST(HttpClient, ErrorTextsHoldNoQueryOrCredentials) {
  int port = freeLoopbackPort();  // nobody listens
  std::string base = "127.0.0.1:" + std::to_string(port);
  auto r = HttpClient().Get(Ctx(), "http://admin:s3cret@" + base + "/cgi?token=t0ken&user=admin#frag");
  EXPECT_EQ(errText(r), "http://" + base + "/cgi: connection refused");

  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:p@host:80/a/b?q=1#f", "http://host:80/a/b"},
      {"https://host/p#x", "https://host/p"},
      {"http://u@[::1]:8080?x", "http://[::1]:8080"},
      {"http://host/p/with@sign?x", "http://host/p/with@sign"},
      {"rtsp://a:b@c:d@cam/live", "rtsp://cam/live"},
      {"plain text?secret", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedURL(c.in), c.out) << c.in;
}

// In loopback mode a host outside loopback is refused before a name is looked up or a connection
// opened: the refusal is the policy's own, at once.
TEST(HttpClient, OutboundPolicyRefusesBeforeSending) {
  OutboundMode before = outboundMode();
  setOutboundMode(OutboundMode::loopback);
  struct Case {
    std::string url, host;
  } cases[] = {
      {"http://192.0.2.1:8000/onvif/device_service", "192.0.2.1"},
      {"https://camera.example/api.cgi?cmd=Login&token=x", "camera.example"},
      {"http://[2001:db8::1]/", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto r = HttpClient().Get(Ctx(), c.url);
    EXPECT_EQ(errText(r), redactedURL(c.url) + ": outbound connection to " + c.host +
                              " refused: WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1");
  }
  setOutboundMode(before);
}

}  // namespace
}  // namespace wv
