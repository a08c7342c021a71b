// What the end-to-end tests of the engine share: the whole application with the stand-in streaming
// engine (App::Run starts the engine program as it would start go2rtc; its control port records every
// API request), raw HTTP and WebSocket clients on loopback, and real sign-in sessions. One App and one
// engine serve a whole suite; each test leaves the engine running.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/process.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "ops/problems.h"
#include "streams/streams.h"
#include "engine_world.h"
#include "json_value.h"
#include "loopback.h"
#include "settings_edit.h"
#include "testkit.h"

namespace wv {

using namespace std::chrono_literals;

// Reads what is there within the deadline; false when the peer closed or nothing came in time.
inline bool recvSome(int fd, std::string& into, TimePoint until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    into.append(b, static_cast<std::size_t>(n));
    return true;
  }
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFoldASCII(k, name)) return v;
    return {};
  }
};

// One request over its own connection ("Connection: close"); the answer read to its end (a minute of
// silence ends it: the stand-in engine may wait that long for its first segments), a chunked body
// decoded.
inline Answer request(int port, const std::string& method, const std::string& target, const std::string& extra = "") {
  Answer a;
  int fd = dialLoopback(port);
  if (fd < 0) return a;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra + "\r\n";
  std::string raw;
  if (sendAll(fd, req))
    while (recvSome(fd, raw, Clock::now() + 60s)) {
    }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string_view head(raw.data(), end);
  a.status = std::stoi(std::string(head.substr(9, 3)));
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    if (auto c = line.find(':'); c != std::string_view::npos) {
      std::string_view v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, c)), std::string(v));
    }
    pos = next;
  }
  std::string rest = raw.substr(end + 4);
  if (!equalFoldASCII(a.header("Transfer-Encoding"), "chunked")) {
    a.body = rest;
    return a;
  }
  for (std::size_t pos = 0;;) {
    auto eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    a.body += rest.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return a;
}

// ---- WebSocket frames (a client masks what it sends) ----

inline std::string wsFrame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

struct WsMessage {
  int opcode = -1;
  std::string payload;
};

// Takes one whole unmasked frame off the front of buf, if there is one.
inline std::optional<WsMessage> takeFrame(std::string& buf) {
  if (buf.size() < 2) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, at = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (static_cast<std::size_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
    at = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    at = 10;
  }
  if (buf.size() < at + len) return std::nullopt;
  WsMessage m{buf[0] & 0x0f, buf.substr(at, len)};
  buf.erase(0, at + len);
  return m;
}

// ---- The application with the stand-in engine ----

// The run of characters that `keep` accepts right after the first `marker` in text; "" when the marker
// is missing or nothing follows it.
template <class Pred>
inline std::string runAfter(std::string_view text, std::string_view marker, Pred keep) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  return std::string(rest.substr(0, std::find_if_not(rest.begin(), rest.end(), keep) - rest.begin()));
}

// An HLS session id named in an answer: the letters and digits after `marker` ("id=").
inline std::string hlsSessionID(std::string_view text, std::string_view marker) {
  return runAfter(text, marker, isAlnumASCII);
}

// Log lines (without their time prefix), and the port the web server reports.
class Logs {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    if (std::string port = runAfter(line, "web UI on http://127.0.0.1:", isDigitASCII); !port.empty()) {
      webPort = std::stoi(port);
    }
  }
  bool any(const std::function<bool(const std::string&)>& pred) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), pred);
  }
  std::atomic<int> webPort{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline Camera camera(std::string id, std::string mainURL, std::string subURL = {}) {
  Camera c;
  c.ID = id;
  c.Name = std::move(id);
  c.Enabled = true;
  c.MainURL = std::move(mainURL);
  c.SubURL = std::move(subURL);
  return c;
}

const std::string kFrontMain = "rtsp://fake.invalid/front?size=320x180&fps=10&gop=10&audio=aac";
const std::string kFrontSub = "rtsp://fake.invalid/front_sub?size=160x90&fps=5&audio=none";
const std::string kBackMain = "rtsp://admin:s3cret@fake.invalid/back?size=320x180&audio=none";
const std::string kDeadMain = "rtsp://fake.invalid/dead?offline=1";

struct World {
  std::string dir;
  Config cfg;
  Logs logs;
  std::unique_ptr<App> app;
  Ctx ctx = withCancel(Ctx());
  std::thread run;
  std::string adminToken, viewerToken;  // the viewer may see "front" only

  // The supervisor's waits between engine runs, as it asked for them. They are served a tenth as
  // long, so the back-off shows in a second; while holdDown is set the engine is not started again.
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  std::vector<Duration> waits;
  bool holdDown = false;

  int livePort = 0;  // the server's web port

  World() {
    setOutboundMode(OutboundMode::loopback);
    dir = makeTempDir("wv-e2e");
    setLogSink([this](std::string_view line) { logs.add(line); });
    cfg = fakeEngineConfig(dir);
    auto made = App::New(cfg);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    app = std::move(*made);
    EXPECT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
    Camera frontCam = camera("front", kFrontMain, kFrontSub);
    frontCam.Live.Transcode = "h264";
    for (const Camera& c : {frontCam, camera("back", kBackMain), camera("dead", kDeadMain)}) {
      auto st = app->SaveCamera(c);
      EXPECT_TRUE(st) << c.ID << ": " << (st ? "" : st.error().message());
    }
    User admin{.Username = "boss", .Role = "admin"};
    User viewer{.Username = "guest", .Role = "viewer", .Cameras = {"front"}};
    EXPECT_TRUE(SaveUser(app->host(), admin, "long-enough-password-1"));
    EXPECT_TRUE(SaveUser(app->host(), viewer, "long-enough-password-2"));
    adminToken = NewSessionPerm(app->host(), admin, "web", "e2e", 0, "").value_or("");
    viewerToken = NewSessionPerm(app->host(), viewer, "web", "e2e", 0, "").value_or("");

    app->streams->sleep = [this](const Ctx& c, Duration d) {
      std::unique_lock lock(waitMu);
      waits.push_back(d);
      c.waitUntil(waitCv, lock, [&] { return !holdDown; });
      lock.unlock();
      return sleepCtx(c, d / 10);
    };
    run = std::thread([this] { (void)app->Run(ctx); });
    EXPECT_TRUE(eventually([&] { return logs.webPort != 0; }, 15s)) << "the web server did not start";
    EXPECT_TRUE(eventually([&] { return app->streams->ping(); }, 15s)) << "the engine did not answer";

    livePort = logs.webPort;
  }

  ~World() {
    {
      std::lock_guard lock(waitMu);
      holdDown = false;
    }
    waitCv.notify_all();
    ctx.cancel();
    if (run.joinable()) run.join();
    app.reset();
    setLogSink({});
    std::filesystem::remove_all(dir);
  }

  void hold(bool on) {
    {
      std::lock_guard lock(waitMu);
      holdDown = on;
    }
    waitCv.notify_all();
  }

  // The running engine's control port, from the file it writes beside its configuration.
  int control() {
    int port = 0;
    eventually([&] {
      pid_t pid = app->streams->pid();
      Json j = Json::parse(readFile(cfg.DataDir + "/fake-go2rtc.json"));
      if (pid == 0 || j["pid"] != pid) return false;
      port = static_cast<int>(j["control"].integer());
      return port != 0 && app->streams->ping();
    }, 15s);
    return port;
  }
  void clearRequests() { EXPECT_EQ(request(control(), "POST", "/clear").status, 200); }
  // The API requests the engine got since the last clear: "METHOD target".
  std::vector<Json> requests() {
    std::vector<Json> out;
    std::istringstream in(request(control(), "GET", "/requests").body);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // The changes to the engine's stream list since the last clear: "PUT target" and "DELETE target".
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const Json& r : requests()) {
      std::string m = r["method"].str();
      if (m == "PUT" || m == "DELETE") out.push_back(m + " " + r["target"].str());
    }
    return out;
  }
  // The requests that came through the proxy from a test (they carry the header X-E2E), leaving out
  // the server's own calls to the engine.
  std::vector<Json> proxied() {
    std::vector<Json> out;
    for (const Json& r : requests())
      for (const Json& kv : r["headers"].items())
        if (kv.size() == 2 && equalFoldASCII(kv[0].str(), "X-E2E")) {
          out.push_back(r);
          break;
        }
    return out;
  }
  std::vector<std::string> proxiedTargets() {
    std::vector<std::string> out;
    for (const Json& r : proxied()) out.push_back(r["method"].str() + " " + r["target"].str());
    return out;
  }
};

class EngineE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w = new World(); }
  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(w->app);
    ASSERT_NE(w->control(), 0) << "the engine is not running";
  }

  static Answer live(const std::string& target, const std::string& extra) {
    return request(w->livePort, "GET", "/api/live/" + target, "X-E2E: 1\r\n" + extra);
  }
  static std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
  static std::string cookie(const std::string& token) { return "Cookie: wv_session=" + token + "\r\n"; }

  static World* w;
};
inline World* EngineE2E::w = nullptr;

}  // namespace wv
