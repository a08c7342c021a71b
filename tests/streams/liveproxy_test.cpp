// The live-video proxy end to end: a real HTTP server with the real router and guard in front, a small
// stand-in for the stream engine behind it (recording what reached it), and a plain socket client.
#include "core/camera.h"
#include "settings_edit.h"
#include "streams/liveproxy.h"
#include "streams/streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "core/sessions.h"
#include "core/tables.h"
#include "fake_time.h"
#include "loopback.h"
#include "net/http.h"
#include "core/router.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

constexpr auto kWait = 10s;

// A door one side opens and the other waits for.
class ProxyGate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  bool wait(Duration within = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One connection to the front, speaking HTTP/1.1 by hand so that any target and any header can be
// sent, and decoding the answer as it comes: the head, then a body framed by length, by chunks or by
// the closing connection. After a 101 the bytes that follow are the relay's.
class Client {
 public:
  explicit Client(int port) {
    fd_ = dialLoopback(port);
    EXPECT_GE(fd_, 0) << "cannot connect to port " << port;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) { EXPECT_TRUE(sendAll(fd_, bytes)); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void headOnly() { headOnly_ = true; }

  int status() {
    fill([&] { return head_.has_value(); });
    return status_;
  }
  // The first value of a header of the answer (name without regard to case); empty when absent.
  std::string header(std::string_view name) {
    status();
    for (const auto& [k, v] : fields_)
      if (equalFoldASCII(k, name)) return v;
    return {};
  }
  int headerCount(std::string_view name) {
    status();
    int n = 0;
    for (const auto& [k, v] : fields_) n += equalFoldASCII(k, name);
    return n;
  }
  // The whole body, once the answer has ended.
  std::string body() {
    fill([&] { return done_; });
    EXPECT_TRUE(done_) << "the answer did not end; so far: " << body_;
    return body_;
  }
  // Waits until the body received so far equals want.
  bool bodySoFar(const std::string& want) { return fill([&] { return body_ == want; }); }
  // After a 101: waits until the relayed bytes received equal want.
  bool relayed(const std::string& want) { return fill([&] { return in_ == want; }); }
  const std::string& relayedSoFar() const { return in_; }
  bool waitClosed() { return fill([&] { return closed_; }); }

 private:
  template <class Pred>
  bool fill(Pred ok) {
    TimePoint until = after(kWait);
    while (!ok()) {
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        if (head_ && mode_ == Mode::close) done_ = true;
        continue;
      }
      in_.append(b, static_cast<std::size_t>(n));
      decode();
    }
    return true;
  }

  enum class Mode { none, length, chunked, close, relay };

  void decode() {
    if (!head_) {
      auto end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = in_.substr(0, end + 2);
      in_.erase(0, end + 4);
      status_ = std::stoi(head_->substr(9, 3));
      std::string_view h = *head_;
      h.remove_prefix(h.find("\r\n") + 2);
      while (!h.empty()) {
        auto eol = h.find("\r\n");
        auto line = h.substr(0, eol);
        auto colon = line.find(':');
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        fields_.emplace_back(std::string(line.substr(0, colon)), std::string(v));
        h.remove_prefix(eol + 2);
      }
      if (status_ == 101) {
        mode_ = Mode::relay;
      } else if (headOnly_ || status_ == 204 || status_ == 304) {
        mode_ = Mode::none;
        done_ = true;
      } else if (equalFoldASCII(header("Transfer-Encoding"), "chunked")) {
        mode_ = Mode::chunked;
      } else if (!header("Content-Length").empty()) {
        mode_ = Mode::length;
        left_ = std::stoul(header("Content-Length"));
      } else {
        mode_ = Mode::close;
      }
    }
    switch (mode_) {
      case Mode::length: {
        std::size_t n = std::min(left_, in_.size());
        body_ += in_.substr(0, n);
        in_.erase(0, n);
        left_ -= n;
        done_ = left_ == 0;
        break;
      }
      case Mode::chunked:
        while (!done_) {
          auto eol = in_.find("\r\n");
          if (eol == std::string::npos) return;
          std::size_t n = std::stoul(in_.substr(0, eol), nullptr, 16);
          if (n == 0) {
            done_ = true;
            return;
          }
          if (in_.size() < eol + 2 + n + 2) return;
          body_ += in_.substr(eol + 2, n);
          in_.erase(0, eol + 2 + n + 2);
        }
        break;
      case Mode::close:
        body_ += in_;
        in_.clear();
        break;
      default:
        break;
    }
  }

  int fd_ = -1;
  bool headOnly_ = false;
  std::string in_, body_;
  std::optional<std::string> head_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  Mode mode_ = Mode::none;
  std::size_t left_ = 0;
  bool done_ = false, closed_ = false;
};

// What reached the stand-in engine.
struct Seen {
  std::string method, target, body;
  Headers headers;
};

// The stand-in for the stream engine: answers the engine's live paths the way a test needs, and
// records every request. Every other path answers too, so a request that should never have been
// forwarded is seen.
class StubEngine {
 public:
  static constexpr std::string_view kGreeting = R"({"type":"hls","value":"hls/playlist.m3u8?id=wsid7"})";

  StubEngine() : server_("127.0.0.1:0", [this](Request& q, Response& s) { serve(q, s); }) {
    EXPECT_TRUE(server_.start());
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  ~StubEngine() {
    server_.shutdown(0s);
    serving_.wait();
  }
  int port() const { return server_.port(); }

  std::vector<Seen> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // The one request that arrived since the last take.
  Seen only() {
    auto all = take();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Seen{} : std::move(all.front());
  }

  static std::string playlist(const std::string& sid) {
    return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=192000\nhls/playlist.m3u8?id=" + sid + "\n";
  }

  ProxyGate playlistGate, mp4Gate, wsClosed;

 private:
  void serve(Request& q, Response& s) {
    Seen seen{q.method(), q.target(), q.readBody(1 << 20).value_or(""), q.headers()};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    std::string_view path = q.path();
    if (path == "/api/frame.jpeg") {
      if (q.queryValue("die") == "1") {  // goes away before answering
        if (auto t = s.takeConnection()) ::close(t->fd);
        return;
      }
      if (q.queryValue("src") == "side") {
        s.setStatus(404);
        s.write("stream not found");
        return;
      }
      s.headers().set("Content-Type", "image/jpeg");
      s.write("jpeg-bytes");
    } else if (path == "/api/stream.m3u8") {
      // The playlist in two pieces; the second only once the client has the first.
      std::string p = playlist(q.queryValue("sid"));
      std::size_t split = std::stoul(q.queryValue("split"));
      s.write(p.substr(0, split));
      s.flush();
      playlistGate.wait();
      s.write(p.substr(split));
    } else if (path == "/api/stream.mp4") {
      s.headers().set("Content-Type", "video/mp4");
      s.write("chunk-1");
      s.flush();
      mp4Gate.wait();
      s.write("chunk-2");
    } else if (path == "/api/stream.mjpeg") {
      // A raw answer that ends with the connection, with connection-level headers to be left out.
      auto t = s.takeConnection();
      if (!t) return;
      sendAll(t->fd,
              "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=f\r\n"
              "Connection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nX-Frame-Options: ALLOWALL\r\n"
              "X-End: 1\r\n\r\npart1");
      sendAll(t->fd, "part2");
      ::close(t->fd);
    } else if (path == "/api/webrtc") {
      s.setStatus(201);
      s.write("answer:" + seen.body);
    } else if (path == "/api/ws") {
      webSocket(q, s);
    } else if (path.starts_with("/api/hls/")) {
      s.write("segment " + q.queryValue("id"));
    } else {
      s.write("engine internals");
    }
  }

  // Answers the upgrade, greets with a message that names an HLS session, then echoes every byte.
  void webSocket(Request& q, Response& s) {
    auto t = s.takeConnection();
    if (!t) return;
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    sendAll(t->fd, head + std::string(kGreeting) + t->pending);
    for (;;) {
      pollfd p{t->fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (q.ctx().done()) break;
        continue;
      }
      char b[4096];
      ssize_t n = ::recv(t->fd, b, sizeof b, 0);
      if (n <= 0) break;
      sendAll(t->fd, std::string_view(b, static_cast<std::size_t>(n)));
    }
    ::close(t->fd);
    wsClosed.open();
  }

  HttpServer server_;
  std::future<Status> serving_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The signed-in callers, by token: the token names the user. A cookie, a bearer token or the query
// token "t" carries it, and the guard is told which.
std::optional<Auth> fakeAuth(CoreHost&, Request& req) {
  std::string tok, via;
  std::string_view cookie = req.header("Cookie"), bearer = req.header("Authorization");
  if (cookie.starts_with("wv_session=")) {
    tok = cookie.substr(11);
    via = "cookie";
  } else if (bearer.starts_with("Bearer ")) {
    tok = bearer.substr(7);
    via = "bearer";
  } else if (!(tok = req.queryValue("t")).empty()) {
    via = "query";
  }
  Auth a;
  a.user.ID = tok;
  a.user.Username = tok;
  if (tok == "admin") {
    a.user.Role = "admin";
  } else if (tok == "viewer") {
    a.user.Role = "viewer";
  } else if (tok == "backonly") {
    a.user.Role = "viewer";
    a.user.Cameras = {"back"};
  } else {
    return std::nullopt;
  }
  a.session.kind = "web";
  a.session.raw = tok;
  a.via = via;
  return a;
}

class LiveProxyTest : public AppFixture {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<StubEngine>();
    cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(engine_->port());
    AppFixture::SetUp();
    startFront();
  }
  void TearDown() override {
    stopFront();
    engine_.reset();
    AppFixture::TearDown();
  }

  void startFront() {
    // front has all three streams, back a sub stream, side only its main one.
    for (const char* id : {"front", "back", "side"}) {
      Camera c;
      c.ID = id;
      c.Name = id;
      c.Enabled = true;
      c.MainURL = std::string("rtsp://127.0.0.1:8554/") + id;
      if (c.ID != "side") c.SubURL = c.MainURL + "_sub";
      if (c.ID == "front") c.Live.Transcode = "h264";
      ASSERT_TRUE(app->SaveCamera(c));
    }
    // The names the proxy lets through are those the stream manager publishes.
    app->streams->setDesired(*app->Cameras());
    GuardHooks hooks;
    hooks.authenticate = fakeAuth;
    router_ = std::make_unique<Router>(app->host(), hooks);
    routesLive(*router_, *app);
    front_ = std::make_unique<HttpServer>("127.0.0.1:0", securityHeaders(router_->handler()));
    ASSERT_TRUE(front_->start());
    serving_ = std::async(std::launch::async, [this] { return front_->serve(); });
    host_ = "127.0.0.1:" + std::to_string(front_->port());
  }
  void stopFront() {
    if (front_) front_->shutdown(0s);
    if (serving_.valid()) serving_.wait();
    front_.reset();
    router_.reset();
  }

  // Sends a request to the front; extra is header lines ("Name: value\r\n" each).
  std::unique_ptr<Client> send(const std::string& method, const std::string& target, const std::string& extra = "",
                               const std::string& body = "") {
    auto c = std::make_unique<Client>(front_->port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c->send(req + "\r\n" + body);
    if (method == "HEAD") c->headOnly();
    return c;
  }
  std::unique_ptr<Client> get(const std::string& target, const std::string& token = "admin") {
    return send("GET", target, "Authorization: Bearer " + token + "\r\n");
  }

  static std::string errBody(const char* text) { return std::string("{\"error\":\"") + text + "\"}\n"; }

  std::unique_ptr<StubEngine> engine_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> front_;
  std::future<Status> serving_;
  std::string host_;
};

// The forwarded request: the token, the caller's credentials, compression and forwarding headers and
// connection-level headers stay behind; the query arrives re-encoded in name order; the engine's
// answer comes back with its length, its type and the server's security headers.
TEST_F(LiveProxyTest, ForwardsARewrittenRequest) {
  auto c = send("GET", "/api/live/frame.jpeg?t=admin&src=front&zeta=1&mode=mse%2Cwebrtc&alpha=a+b&alpha=%2Fz&bad=%zz",
                "Cookie: other=1\r\nAuthorization: Basic eDp5\r\nOrigin: http://elsewhere.example\r\n"
                "Accept-Encoding: gzip\r\nForwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\n"
                "X-Forwarded-Host: elsewhere.example\r\nX-Forwarded-Proto: https\r\n"
                "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
                "Proxy-Authorization: Basic eDp5\r\nX-Custom: kept\r\n");
  EXPECT_EQ(c->status(), 200);
  EXPECT_EQ(c->body(), "jpeg-bytes");
  EXPECT_EQ(c->header("Content-Length"), "10");
  EXPECT_EQ(c->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(c->header("X-Content-Type-Options"), "nosniff");

  Seen s = engine_->only();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/api/frame.jpeg?alpha=a+b&alpha=%2Fz&mode=mse%2Cwebrtc&src=front&zeta=1");
  EXPECT_EQ(s.headers.get("Host"), cfg.Go2RTCAPI);
  EXPECT_EQ(s.headers.get("X-Custom"), "kept");
  EXPECT_EQ(s.headers.get("Connection"), "close");
  for (const char* h : {"Cookie", "Authorization", "Origin", "Accept-Encoding", "Forwarded", "X-Forwarded-For",
                        "X-Forwarded-Host", "X-Forwarded-Proto", "X-Drop", "Keep-Alive", "TE",
                        "Proxy-Authorization"})
    EXPECT_FALSE(s.headers.has(h)) << h;
}

// The first "src" names the stream checked: the stream manager's table gives its camera, which must
// exist and be visible to the caller. A name the engine does not publish belongs to nobody, however it
// is spelt. Only that one "src" goes on; other stream-naming values pass the same check or the request
// is refused.
TEST_F(LiveProxyTest, CameraCheck) {
  struct Case {
    const char* user;
    const char* query;
    const char* forwarded;  // nullptr: 403 and nothing forwarded
  };
  const std::vector<Case> cases = {
      {"admin", "src=front", "src=front"},
      {"admin", "src=front_sub", "src=front_sub"},
      {"admin", "src=front_h264", "src=front_h264"},
      {"admin", "src=front_h264_sub", nullptr},
      {"admin", "src=side_sub", nullptr},
      {"admin", "src=side_h264", nullptr},
      {"admin", "src=%66ront", "src=front"},
      {"admin", "src=front_sub_h264", nullptr},
      {"admin", "src=nosuch", nullptr},
      {"admin", "src=Front", nullptr},
      {"admin", "src=", nullptr},
      {"admin", "mode=mse", nullptr},
      {"admin", "src=%zz&src=nosuch", nullptr},  // an undecodable value is no value
      {"viewer", "src=front", "src=front"},
      {"backonly", "src=front", nullptr},
      {"backonly", "src=back_sub", "src=back_sub"},
      {"backonly", "src=back&src=front", "src=back"},
      {"backonly", "src=front&src=back", nullptr},
      {"backonly", "src=back&dst=front", nullptr},
      {"backonly", "src=back&dst=back_sub&name=back", "dst=back_sub&name=back&src=back"},
      {"admin", "src=front&name=nosuch", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.user) + " " + tc.query);
    auto c = get(std::string("/api/live/frame.jpeg?") + tc.query, tc.user);
    int status = c->status();
    auto seen = engine_->take();
    if (!tc.forwarded) {
      EXPECT_EQ(status, 403);
      EXPECT_EQ(c->body(), errBody("no access to that camera"));
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(status, 200);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, std::string("/api/frame.jpeg?") + tc.forwarded);
  }
}

// Only the table's paths and plain file names under "hls/" are forwarded; whatever a path's spelling,
// dot segments, encoded slashes or characters that would change the engine's URL never get through.
TEST_F(LiveProxyTest, OnlyListedPathsReachTheEngine) {
  hlsRemember("trav1", "front");
  const std::vector<std::string> refused = {
      "/api/live/",
      "/api/live/api/streams",
      "/api/live/streams",
      "/api/live/FRAME.JPEG",
      "/api/live/frame.jpeg/x",
      "/api/live/hls",
      "/api/live/hls/",
      "/api/live/hls/../streams",
      "/api/live/hls/%2e%2e/streams",
      "/api/live/hls/%2E%2E/%2E%2E/api/streams",
      "/api/live/hls/.%2e/streams",
      "/api/live/hls/x/../../streams",
      "/api/live/hls//../streams",
      "/api/live/hls/./../streams",
      "/api/live/./hls/../../streams",
      "/api/live/hls/..%2fstreams",
      "/api/live/hls%2f..%2fstreams",
      "/api/live/hls/%2e%2e%2Fstreams",
      "/api/live/hls/%252e%252e/streams",
      "/api/live/hls/..%5cstreams",
      "/api/live/hls/playlist.m3u8%3fsrc=x",
      "/api/live/hls/playlist.m3u8%23x",
      "/api/live/hls/playlist.m3u8%00",
      "/api/live/hls/a%20b",
      "http://127.0.0.1/api/live/hls/../streams",
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto c = get(path + "?id=trav1&src=front");
    EXPECT_EQ(c->status(), 404);
    EXPECT_EQ(c->body(), errBody("not found"));
    EXPECT_TRUE(engine_->take().empty());
  }

  const std::vector<std::pair<std::string, std::string>> forwarded = {
      {"/api/live/frame.jpeg?src=front", "/api/frame.jpeg?src=front"},
      {"/api/live//frame.jpeg?src=front", "/api/frame.jpeg?src=front"},
      {"/api/live/hls/playlist.m3u8?id=trav1", "/api/hls/playlist.m3u8?id=trav1"},
      {"/api/live/hls/x/../segment.m4s?id=trav1&n=3", "/api/hls/segment.m4s?id=trav1&n=3"},
  };
  for (const auto& [path, want] : forwarded) {
    SCOPED_TRACE(path);
    auto c = get(path);
    EXPECT_EQ(c->status(), 200);
    EXPECT_EQ(engine_->only().target, want);
  }
}

// A cookie-signed caller must come from a page of this server; bearer and query tokens are not asked.
TEST_F(LiveProxyTest, OriginCheckAppliesToCookies) {
  struct Case {
    const char* headers;
    int want;
  };
  const std::vector<Case> cases = {
      {"Cookie: wv_session=admin\r\n", 200},
      {"Cookie: wv_session=admin\r\nOrigin: http://HOST\r\n", 200},
      {"Cookie: wv_session=admin\r\nOrigin: http://evil.example\r\n", 403},
      {"Authorization: Bearer admin\r\nOrigin: http://evil.example\r\n", 200},
  };
  for (const auto& tc : cases) {
    std::string h = tc.headers;
    if (auto at = h.find("HOST"); at != std::string::npos) h.replace(at, 4, host_);
    SCOPED_TRACE(h);
    auto c = send("GET", "/api/live/frame.jpeg?src=front", h);
    EXPECT_EQ(c->status(), tc.want);
    EXPECT_EQ(engine_->take().size(), tc.want == 200 ? 1u : 0u);
    if (tc.want == 403) {
      EXPECT_EQ(c->body(), errBody("this page may not open the live video"));
    }
  }
}

// The request's own host, a trusted proxy's forwarded host and the addresses of the settings are this
// site. What the forwarding headers say counts only when the connection comes from a trusted proxy.
TEST_F(LiveProxyTest, SameSiteOrigin) {
  ASSERT_TRUE(editSettings(*app, R"({"access":{"homeUrl":"  http://home.lan:8600/  ","awayUrl":"https://away.example.net"},
                                     "publicUrl":"https://pub.example.org:8443/x"})"));

  // Test requests come from 127.0.0.1.
  const auto viaProxy = parseNetworks("10.0.0.0/8, 127.0.0.1");
  const auto direct = parseNetworks("10.0.0.0/8");
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    bool want;
    bool wantDirect;  // the same from a peer that is no trusted proxy
  };
  const std::vector<Case> cases = {
      {{{"Host", "cam.lan:8600"}}, true, true},
      {{{"Host", "cam.lan:8600"}, {"Origin", "http://cam.lan:8600"}}, true, true},
      {{{"Host", "cam.lan:8600"}, {"Origin", "HTTP://CAM.lan:8600"}}, true, true},
      {{{"Host", "cam.lan:8600"}, {"Origin", "http://cam.lan:8601"}}, false, false},
      {{{"Host", "cam.lan:8600"}, {"Origin", "http://cam.lan"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "http://evil.example"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "null"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "file://"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "ftp://cam.lan"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "http://cam .lan"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "http://cam.lan"}, {"X-Forwarded-Proto", "https"}}, false, true},
      {{{"Host", "cam.lan"}, {"Origin", "http://cam.lan"}, {"X-Forwarded-Proto", "HTTPS"}}, false, true},
      {{{"Host", "cam.lan"}, {"Origin", "https://cam.lan"}, {"X-Forwarded-Proto", "https"}}, true, true},
      {{{"Host", "127.0.0.1:8600"}, {"Origin", "https://nvr.example"}, {"X-Forwarded-Host", " nvr.example , x"}},
       true, false},
      {{{"Host", "127.0.0.1:8600"}, {"Origin", "https://x"}, {"X-Forwarded-Host", "nvr.example, x"}}, false, false},
      {{{"Host", ", cam.lan"}, {"Origin", "http://cam.lan"}}, false, false},
      {{{"Host", "cam.lan"}, {"Origin", "http://home.lan:8600"}}, true, true},
      {{{"Host", "cam.lan"}, {"Origin", "https://away.example.net"}}, true, true},
      {{{"Host", "cam.lan"}, {"Origin", "https://pub.example.org:8443"}}, true, true},
      {{{"Host", "cam.lan"}, {"Origin", "https://pub.example.org"}}, false, false},
  };
  for (const auto& tc : cases) {
    Headers h;
    std::string trace;
    for (const auto& [k, v] : tc.headers) {
      h.add(k, v);
      trace += std::string(k) + ": " + v + "; ";
    }
    SCOPED_TRACE(trace);
    Request req("GET", "/api/live/ws", h);
    EXPECT_EQ(sameSiteOriginFrom(*app, req, viaProxy), tc.want);
    EXPECT_EQ(sameSiteOriginFrom(*app, req, direct), tc.wantDirect);
  }
}

// HLS follow-up requests name only a session id: it becomes usable once an answer to a playlist
// request for the camera carried it (here split across two pieces, in the marker and in the id), and
// then only for callers who may see that camera. Only the checked id and no stream name goes on.
TEST_F(LiveProxyTest, HlsSessionsAreBoundFromAnswers) {
  std::string pl = StubEngine::playlist("sess42");
  auto c = get("/api/live/hls/playlist.m3u8?id=sess42");
  EXPECT_EQ(c->status(), 403);
  EXPECT_EQ(c->body(), errBody("no access to that camera"));

  const std::vector<std::pair<std::string, std::size_t>> splits = {
      {"sess42", pl.find("hls/play") + 5},      // inside the marker
      {"sess43", pl.find("?id=sess42") + 7},    // inside the id
  };
  for (const auto& [sid, split] : splits) {
    SCOPED_TRACE(sid);
    std::string want = StubEngine::playlist(sid);
    auto p = get("/api/live/stream.m3u8?src=front&sid=" + sid + "&split=" + std::to_string(split));
    EXPECT_TRUE(p->bodySoFar(want.substr(0, split)));
    engine_->playlistGate.open();
    EXPECT_EQ(p->body(), want);
    engine_->playlistGate.close();
  }
  engine_->take();

  auto ok = get("/api/live/hls/playlist.m3u8?id=sess42&t=x&src=back&dst=back&id=other");
  EXPECT_EQ(ok->status(), 200);
  EXPECT_EQ(ok->body(), "segment sess42");
  EXPECT_EQ(engine_->only().target, "/api/hls/playlist.m3u8?id=sess42");
  EXPECT_EQ(get("/api/live/hls/segment.ts?id=sess43")->status(), 200);
  engine_->take();

  EXPECT_EQ(get("/api/live/hls/playlist.m3u8?id=sess42", "backonly")->status(), 403);
  EXPECT_EQ(get("/api/live/hls/playlist.m3u8?id=sess4", "admin")->status(), 403);
  EXPECT_EQ(get("/api/live/hls/playlist.m3u8", "admin")->status(), 403);
  EXPECT_TRUE(engine_->take().empty());
}

// Every piece of a streamed answer reaches the client while the engine is still sending.
TEST_F(LiveProxyTest, PiecesAreFlushedAsTheyCome) {
  auto c = get("/api/live/stream.mp4?src=front");
  EXPECT_EQ(c->status(), 200);
  EXPECT_EQ(c->header("Content-Type"), "video/mp4");
  EXPECT_TRUE(c->bodySoFar("chunk-1"));  // the engine waits for this before it sends more
  engine_->mp4Gate.open();
  EXPECT_EQ(c->body(), "chunk-1chunk-2");
}

// An answer that ends with the engine's connection is relayed whole; the engine's connection-level
// headers stay behind and it cannot replace the server's own security headers.
TEST_F(LiveProxyTest, CloseDelimitedAnswerWithoutHopHeaders) {
  auto c = get("/api/live/stream.mjpeg?src=front");
  EXPECT_EQ(c->status(), 200);
  EXPECT_EQ(c->body(), "part1part2");
  EXPECT_EQ(c->header("Content-Type"), "multipart/x-mixed-replace;boundary=f");
  EXPECT_EQ(c->header("X-End"), "1");
  EXPECT_EQ(c->header("X-Hop"), "");
  EXPECT_EQ(c->header("Keep-Alive"), "");
  EXPECT_EQ(c->headerCount("X-Frame-Options"), 1);
  EXPECT_EQ(c->header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(engine_->only().target, "/api/stream.mjpeg?src=front");
}

// A request body streams to the engine whether the client framed it by length or in chunks; a
// cookie-signed POST from this server's page needs no extra header here.
TEST_F(LiveProxyTest, RequestBodiesAreForwarded) {
  std::string cookie = "Cookie: wv_session=admin\r\nOrigin: http://" + host_ + "\r\n";
  auto a = send("POST", "/api/live/webrtc?src=front", cookie, "v=0 offer");
  EXPECT_EQ(a->status(), 201);
  EXPECT_EQ(a->body(), "answer:v=0 offer");
  Seen s = engine_->only();
  EXPECT_EQ(s.target, "/api/webrtc?src=front");
  EXPECT_EQ(s.body, "v=0 offer");

  auto b = send("POST", "/api/live/webrtc?src=front",
                cookie + "Transfer-Encoding: chunked\r\n\r\n4\r\nv=0 \r\n5\r\noffer\r\n0\r\n");
  EXPECT_EQ(b->status(), 201);
  EXPECT_EQ(b->body(), "answer:v=0 offer");
  EXPECT_EQ(engine_->only().body, "v=0 offer");

  auto h = send("HEAD", "/api/live/frame.jpeg?src=front", "Authorization: Bearer admin\r\n");
  EXPECT_EQ(h->status(), 200);
  EXPECT_EQ(h->header("Content-Length"), "10");
  EXPECT_EQ(engine_->only().method, "HEAD");
}

// The engine's own errors come back as they are; an engine that fails before answering gives 502
// with an empty body, and so does one that does not listen at all; the failure is logged.
TEST_F(LiveProxyTest, EngineFailures) {
  LogCapture logged;
  auto own = get("/api/live/frame.jpeg?src=side");
  EXPECT_EQ(own->status(), 404);
  EXPECT_EQ(own->body(), "stream not found");

  auto died = get("/api/live/frame.jpeg?src=front&die=1");
  EXPECT_EQ(died->status(), 502);
  EXPECT_EQ(died->body(), "");
  EXPECT_EQ(died->header("Content-Type"), "");

  // A port that is bound but does not listen: connecting is refused.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  stopFront();
  cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  open();
  startFront();
  auto down = get("/api/live/stream.mp4?src=front");
  EXPECT_EQ(down->status(), 502);
  EXPECT_EQ(down->body(), "");
  ::close(held);
  EXPECT_EQ(logged.count("live: "), 2u);
}

// An engine that takes the connection and the request but never answers gets the answer of one that
// cannot be reached once the head's deadline has passed. The proxy's socket to it is close-on-exec.
TEST_F(LiveProxyTest, SilentEngineTimesOut) {
  LogCapture logged;
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  stopFront();
  cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  open();
  startFront();
  setLiveHeadTimeout(300ms);

  for (const char* target : {"/api/live/frame.jpeg?src=front", "/api/live/ws?src=front"}) {
    SCOPED_TRACE(target);
    std::string extra = "Authorization: Bearer admin\r\n";
    if (std::string_view(target).starts_with("/api/live/ws"))
      extra += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n";
    auto c = send("GET", target, extra);

    // The proxy's end of the connection the engine stand-in took.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int taken = ::accept4(silent, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    int proxySide = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      sockaddr_in local{};
      socklen_t llen = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 && llen == sizeof local &&
          local.sin_family == AF_INET && local.sin_port == peer.sin_port && fd != taken)
        proxySide = fd;
    }
    if (proxySide >= 0) {
      EXPECT_TRUE(::fcntl(proxySide, F_GETFD) & FD_CLOEXEC);
    } else {
      ADD_FAILURE() << "the proxy's connection was gone before it was looked at";
    }

    EXPECT_EQ(c->status(), 502);
    EXPECT_EQ(c->body(), "");
    ::close(taken);
  }
  setLiveHeadTimeout(Duration::zero());
  ::close(silent);
  EXPECT_EQ(logged.count("live: stream engine at " + cfg.Go2RTCAPI + ": read answer: timed out after 300 ms"), 2u);
}

// A WebSocket upgrade answered with 101 becomes a byte relay both ways, including what the client
// sent along with its request; the engine's messages are read for HLS session ids as they pass; the
// relay ends when the client goes, and when the server shuts down.
TEST_F(LiveProxyTest, WebSocketRelay) {
  std::string upgrade = "GET /api/live/ws?src=front_sub&t=x HTTP/1.1\r\nHost: " + host_ +
                        "\r\nCookie: wv_session=admin\r\nOrigin: http://" + host_ +
                        "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
  {
    Client c(front_->port());
    c.send(upgrade + "first;");
    ASSERT_EQ(c.status(), 101);
    EXPECT_EQ(c.header("Upgrade"), "websocket");
    EXPECT_EQ(c.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::string greeting(StubEngine::kGreeting);
    EXPECT_TRUE(c.relayed(greeting + "first;")) << c.relayedSoFar();
    c.send("second");
    EXPECT_TRUE(c.relayed(greeting + "first;second")) << c.relayedSoFar();
    EXPECT_EQ(hlsCamera("wsid7"), "front");

    Seen s = engine_->only();
    EXPECT_EQ(s.target, "/api/ws?src=front_sub");
    EXPECT_EQ(s.headers.get("Upgrade"), "websocket");
    EXPECT_EQ(s.headers.get("Connection"), "Upgrade");
    EXPECT_EQ(s.headers.get("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
    for (const char* h : {"Cookie", "Origin", "Sec-WebSocket-Extensions"}) EXPECT_FALSE(s.headers.has(h)) << h;
  }
  EXPECT_TRUE(engine_->wsClosed.wait());  // the client left, so did the relay
  engine_->wsClosed.close();

  Client c(front_->port());
  c.send(upgrade);
  ASSERT_EQ(c.status(), 101);
  EXPECT_TRUE(c.relayed(std::string(StubEngine::kGreeting)));
  front_->shutdown(0s);
  EXPECT_TRUE(engine_->wsClosed.wait());
  EXPECT_TRUE(c.waitClosed());
}

// Bindings live 15 minutes from their last use, each lookup renews them, and stale ones are only
// removed once the table holds more than 500.
TEST(HlsBindings, LifetimeAndTrim) {
  // Far ahead of every binding made so far (also by an earlier run of this test), which are all stale.
  static FakeTime time;
  time.advance(systemTime().steadyMs() + 1000 * kDay);
  auto advance = [](Duration d) { time.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  setHlsClock(&time);

  hlsRemember("life1", "front");
  EXPECT_EQ(hlsCamera("life1"), "front");
  EXPECT_EQ(hlsCamera(""), std::nullopt);
  advance(14min);
  EXPECT_EQ(hlsCamera("life1"), "front");  // renewed
  advance(14min);
  EXPECT_EQ(hlsCamera("life1"), "front");
  hlsRemember("life1", "back");  // a new binding replaces the old one
  EXPECT_EQ(hlsCamera("life1"), "back");
  advance(15min);
  EXPECT_EQ(hlsCamera("life1"), "back");  // exactly 15 minutes is still valid
  advance(15min + 1ms);
  EXPECT_EQ(hlsCamera("life1"), std::nullopt);

  for (int i = 0; i < 501; ++i) hlsRemember("trim" + std::to_string(i), "front");
  EXPECT_GE(hlsBindingCount(), 501u);
  advance(16min);
  hlsRemember("fresh", "front");  // more than 500: every stale binding goes first
  EXPECT_EQ(hlsBindingCount(), 1u);
  advance(16min);
  hlsRemember("fresh2", "front");  // 500 or fewer: nothing is trimmed
  EXPECT_EQ(hlsBindingCount(), 2u);
  EXPECT_EQ(hlsCamera("fresh"), std::nullopt);
  setHlsClock(nullptr);
}

// A session id split anywhere between two reads (in the marker, in the id, or right behind it) is
// found whole, and a part of an id is never taken for the id.
TEST(HlsSniffing, SplitAnywhere) {
  for (std::size_t k = 0;; ++k) {
    std::string id = "Sp" + std::to_string(k) + "-x_Z9";
    std::string text = "#EXTM3U\nhls/playlist.m3u8?id=" + id + "\n";
    if (k > text.size()) break;
    sniffConn s("front");
    s.scan(std::string_view(text).substr(0, k));
    s.scan(std::string_view(text).substr(k));
    EXPECT_EQ(hlsCamera(id), "front") << "split at " << k;
    std::size_t at = text.find(id);
    if (k > at && k < at + id.size()) {
      EXPECT_EQ(hlsCamera(id.substr(0, k - at)), std::nullopt) << k;
    }
  }

  sniffConn two("back");
  two.scan(R"({"type":"hls","value":"hls/playlist.m3u8?id=m1"} hls/playlist.m3u8?id= x hls/playlist.m3u8?id=m2")");
  two.scan("\n");
  EXPECT_EQ(hlsCamera("m1"), "back");
  EXPECT_EQ(hlsCamera("m2"), "back");

  // Only the first 256 KiB are read for ids: a read that starts before that is scanned whole.
  sniffConn near("front"), past("front");
  near.scan(std::string(262143, 'x'));
  near.scan("hls/playlist.m3u8?id=lim1\n");
  past.scan(std::string(262144, 'x'));
  past.scan("hls/playlist.m3u8?id=lim2\n");
  EXPECT_EQ(hlsCamera("lim1"), "front");
  EXPECT_EQ(hlsCamera("lim2"), std::nullopt);
}

}  // namespace
}  // namespace wv
