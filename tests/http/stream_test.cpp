// The live message streams end to end: a real HTTP server on loopback with the real router, guard and
// sessions, read by a plain socket client that decodes the chunked event stream.
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "core/router.h"
#include "sse_client.h"
#include "store/db.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

class StreamTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    router_ = std::make_unique<Router>(app->host());
    routesHub(*router_, app->host());
    // A stalled reader is the tests' own doing: the server must not give up on it while a loaded
    // machine runs the test slowly.
    HttpLimits limits;
    limits.streamWriteTimeout = std::chrono::minutes(10);
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", securityHeaders(router_->handler()), limits);
    auto st = server_->start();
    ASSERT_TRUE(st) << st.error().message();
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->shutdown(0s);
    if (serving_.valid()) serving_.wait();
    server_.reset();
    router_.reset();
    AppFixture::TearDown();
  }

  // Stores the user and gives the raw token of a new web session of theirs.
  std::string signIn(const std::string& id, const std::string& role, std::vector<std::string> cams = {}) {
    User u;
    u.ID = id;
    u.Username = id;
    u.Role = role;
    u.Cameras = std::move(cams);
    EXPECT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
    auto raw = NewSessionPerm(app->host(), u, "web", "test", 0, "");
    EXPECT_TRUE(raw);
    return raw.value_or("");
  }

  std::unique_ptr<StreamClient> open(const std::string& token, const std::string& target = "/api/stream",
                                     int rcvbuf = 0) {
    auto c = std::make_unique<StreamClient>(server_->port(), target, token, rcvbuf);
    EXPECT_EQ(c->frame(), std::string(": hello\n\n"));  // by then the stream is subscribed
    return c;
  }

  static std::string frame(const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  }

  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
};

TEST_F(StreamTest, HelloHeadersAndMessagesScopedByCamera) {
  std::string admin = signIn("a00000000001", "admin");
  std::string viewer = signIn("v00000000001", "viewer", {"front"});
  auto a = open(admin);
  auto a2 = open(admin);
  auto v = open(viewer);

  std::string head = a->head();
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-store\r\n",
                        "X-Accel-Buffering: no\r\n", "X-Content-Type-Options: nosniff\r\n"})
    EXPECT_NE(head.find(h), std::string::npos) << h;

  // Two streams of one session count twice under its device id.
  EXPECT_EQ(app->hub->Count(), 3);
  EXPECT_EQ(app->hub->Devices(), (std::map<std::string, int>{{sessionDeviceID(hashToken(admin)), 2},
                                                             {sessionDeviceID(hashToken(viewer)), 1}}));

  for (const char* type : {"event", "event_media", "camera"}) {
    app->hub->send(type, {R"({"id":"garage"})"}, "garage");
    app->hub->send(type, {R"({"id":"front"})"}, "front");
  }
  app->hub->send("peopletrain");
  for (const char* type : {"event", "event_media", "camera"}) {
    EXPECT_EQ(a->frame(), frame(type, R"({"id":"garage"})"));
    EXPECT_EQ(a->frame(), frame(type, R"({"id":"front"})"));
    EXPECT_EQ(v->frame(), frame(type, R"({"id":"front"})"));
  }
  EXPECT_EQ(a->frame(), frame("peopletrain", "null"));
  EXPECT_EQ(v->frame(), frame("peopletrain", "null"));

  // A stream whose client left is unsubscribed.
  a2.reset();
  TimePoint until = after(10s);
  while (app->hub->Count() != 2 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(app->hub->Count(), 2);
}

TEST_F(StreamTest, NotificationStreamPassesOnlyItsTypes) {
  std::string viewer = signIn("v00000000001", "viewer");
  auto n = open(viewer, "/api/notifications/stream");
  app->hub->send("camera", {R"({"id":"front","online":false})"}, "front");
  app->hub->send("problem", {"{}"});
  app->hub->send("notification", {R"({"id":"n1"})"}, "front",
                 [](std::string_view, const User*) -> std::optional<json::Raw> { return json::Raw{R"({"id":"n1"})"}; });
  app->hub->send("event", {"{}"}, "front");
  app->hub->send("mode", {R"({"mode":"away","by":"x"})"});
  app->hub->send("_ping");
  EXPECT_EQ(n->frame(), frame("notification", R"({"id":"n1"})"));
  EXPECT_EQ(n->frame(), frame("mode", R"({"mode":"away","by":"x"})"));
  EXPECT_EQ(n->frame(), std::string(": ping\n\n"));  // still signed in: the stream goes on
}

// At the next keep-alive a stream checks its sign-in: a revoked session, a deleted user or changed
// rights end it, while the streams of others go on.
TEST_F(StreamTest, StreamEndsWhenItsSignInEnds) {
  struct Case {
    const char* name;
    std::function<void(App&, const std::string& token)> change;
  };
  const std::vector<Case> cases = {
      {"session revoked", [](App& a, const std::string& t) { RevokeSession(a.host(), hashToken(t).substr(0, 16)); }},
      {"user deleted", [](App& a, const std::string&) { ASSERT_TRUE(a.db().DelDoc("user", "v00000000001")); }},
      {"cameras changed",
       [](App& a, const std::string&) {
         UserDoc u;
         ASSERT_TRUE(a.db().GetDoc("user", "v00000000001", u).value_or(false));
         u.Cameras = {"garage"};
         ASSERT_TRUE(a.db().PutDoc("user", u.ID, u));
       }},
  };
  std::string other = signIn("a00000000001", "admin");
  auto stays = open(other);
  for (const auto& c : cases) {
    std::string token = signIn("v00000000001", "viewer", {"front"});
    auto s = open(token);
    c.change(*app, token);
    app->hub->send("_ping");
    EXPECT_TRUE(s->ends()) << c.name;
    EXPECT_EQ(stays->frame(), std::string(": ping\n\n")) << c.name;
  }
}

// A stream whose client stops reading backs up to its 64 queued frames and then loses messages, while
// the publisher goes on without waiting and another stream receives every message.
TEST_F(StreamTest, ClientThatDoesNotReadLosesMessagesOthersGetAll) {
  std::string token = signIn("a00000000001", "admin");
  auto fast = open(token);
  auto stalled = open(token, "/api/stream", 4096);

  constexpr int kMessages = 200;
  const std::string pad(128 * 1024, 'x');  // so the socket buffers fill quickly
  auto data = [&](int i) { return R"({"i":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})"; };
  for (int i = 0; i < kMessages; ++i) {
    app->hub->send("big", {data(i)});
    ASSERT_EQ(fast->frame(), frame("big", data(i))) << i;
  }

  // Now read the stalled stream: what it kept, then (once its queue has room again) a marker.
  std::vector<int> got;
  bool marker = false;
  TimePoint until = after(120s);
  while (!marker && Clock::now() < until) {
    app->hub->send("done");
    ASSERT_EQ(fast->frame(), frame("done", "null"));
    while (auto f = stalled->frame(200ms)) {
      if (*f == frame("done", "null")) {
        marker = true;
        break;
      }
      ASSERT_EQ(f->rfind("event: big\ndata: {\"i\":", 0), 0u);
      got.push_back(std::stoi(f->substr(22)));
    }
  }
  ASSERT_TRUE(marker);
  EXPECT_GE(got.size(), hubSub::kQueue);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

}  // namespace
}  // namespace wv
