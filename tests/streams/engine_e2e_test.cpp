// The whole application with the stand-in streaming engine: App::Run starts the engine program as it
// would start go2rtc, and the tests look at what the engine got (its control port records every API
// request), at the restream over RTSP with ffmpeg, and at the live proxy from a real loopback socket
// with real sign-in sessions. One App and one engine serve the whole suite; each test leaves the
// engine running.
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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/log.h"
#include "base/outbound.h"
#include "base/process.h"
#include "base/text.h"
#include "core/app.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "core/users.h"
#include "ops/problems.h"
#include "streams/streams.h"
#include "engine_world.h"
#include "json_value.h"
#include "loopback.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Reads what is there within the deadline; false when the peer closed or nothing came in time.
bool recvSome(int fd, std::string& into, TimePoint until) {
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

// One request over its own connection ("Connection: close"); the answer read to its end, a chunked
// body decoded.
Answer request(int port, const std::string& method, const std::string& target, const std::string& extra = "") {
  Answer a;
  int fd = dialLoopback(port);
  if (fd < 0) return a;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra + "\r\n";
  std::string raw;
  if (sendAll(fd, req))
    while (recvSome(fd, raw, Clock::now() + 20s)) {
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

std::string wsFrame(int opcode, std::string_view payload) {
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
std::optional<WsMessage> takeFrame(std::string& buf) {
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

// Log lines (without their time prefix), and the port the web server reports.
class Logs {
 public:
  void add(std::string_view line) {
    static const std::regex kPort("web UI on http://127\\.0\\.0\\.1:([0-9]+)");
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, kPort)) webPort = std::stoi(m[1].str());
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

Camera camera(std::string id, std::string mainURL, std::string subURL = {}) {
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
    auto s = *app->Settings();
    s.Performance.HWAccel = "none";
    EXPECT_TRUE(app->SaveSettings(s));
    Camera frontCam = camera("front", kFrontMain, kFrontSub);
    frontCam.Live.Transcode = "h264";
    for (const Camera& c : {frontCam, camera("back", kBackMain), camera("dead", kDeadMain)}) {
      auto st = app->SaveCamera(c);
      EXPECT_TRUE(st) << c.ID << ": " << (st ? "" : st.error().message());
    }
    User admin{.Username = "boss", .Role = "admin"};
    User viewer{.Username = "guest", .Role = "viewer", .Cameras = {"front"}};
    EXPECT_TRUE(SaveUser(*app, admin, "long-enough-password-1"));
    EXPECT_TRUE(SaveUser(*app, viewer, "long-enough-password-2"));
    adminToken = NewSessionPerm(*app, admin, "web", "e2e", 0, "").value_or("");
    viewerToken = NewSessionPerm(*app, viewer, "web", "e2e", 0, "").value_or("");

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
World* EngineE2E::w = nullptr;

// ---- The engine's configuration and supervision ----

TEST_F(EngineE2E, ConfigFile) {
  std::string path = w->cfg.DataDir + "/go2rtc.yaml";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds camera passwords";

  YAML::Node doc = YAML::LoadFile(path);
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"api", "ffmpeg", "log", "rtsp", "srtp", "streams", "webrtc"}));
  EXPECT_EQ(doc["api"].size(), 1u) << "no origin: browsers reach the engine only through the proxy";
  EXPECT_EQ(doc["api"]["listen"].as<std::string>(), w->cfg.Go2RTCAPI);
  EXPECT_FALSE(doc["api"]["origin"]);
  EXPECT_EQ(doc["rtsp"]["listen"].as<std::string>(), "127.0.0.1:" + std::to_string(w->cfg.RTSPPort));
  EXPECT_EQ(doc["rtsp"]["default_query"].as<std::string>(), "video&audio");
  EXPECT_EQ(doc["ffmpeg"]["bin"].as<std::string>(), "/usr/bin/ffmpeg");

  using L = std::vector<std::string>;
  std::map<std::string, L> streams;
  for (const auto& kv : doc["streams"]) streams[kv.first.as<std::string>()] = kv.second.as<L>();
  EXPECT_EQ(streams, (std::map<std::string, L>{
                         {"back", {kBackMain, "ffmpeg:back#audio=opus"}},
                         {"dead", {kDeadMain, "ffmpeg:dead#audio=opus"}},
                         {"front", {kFrontMain, "ffmpeg:front#audio=opus"}},
                         {"front_h264", {"ffmpeg:front#video=h264#width=1920#audio=copy"}},
                         {"front_sub", {kFrontSub, "ffmpeg:front_sub#audio=opus"}},
                     }));

  // The engine was started on exactly this file and took every stream from it.
  auto api = request(std::stoi(w->cfg.Go2RTCAPI.substr(10)), "GET", "/api");
  ASSERT_EQ(api.status, 200);
  EXPECT_EQ(Json::parse(api.body)["config_path"], path);
  Json list = Json::parse(request(std::stoi(w->cfg.Go2RTCAPI.substr(10)), "GET", "/api/streams").body);
  for (const auto& [name, sources] : streams) EXPECT_TRUE(list.contains(name)) << name;
}

TEST_F(EngineE2E, EngineIsStartedAgainWithAGrowingWait) {
  {
    std::lock_guard lock(w->waitMu);
    w->waits.clear();
  }
  for (int round = 0; round < 3; ++round) {
    pid_t before = w->app->streams->pid();
    ASSERT_NE(before, 0);
    ASSERT_EQ(request(w->control(), "POST", "/exit?code=" + std::to_string(3 + round)).status, 200);
    ASSERT_TRUE(eventually([&] {
      pid_t now = w->app->streams->pid();
      return now != 0 && now != before && w->app->streams->ping();
    }, 15s)) << "round " << round;
  }
  {
    std::lock_guard lock(w->waitMu);
    EXPECT_EQ(w->waits, (std::vector<Duration>{1s, 2s, 4s}));
  }
  EXPECT_EQ(w->app->streams->lastErr(), "stream engine stopped: exit status 5");
  for (int code : {3, 4, 5}) {
    std::string want = "go2rtc exited: exit status " + std::to_string(code);
    EXPECT_TRUE(w->logs.any([&](const std::string& l) { return l == want; })) << want;
  }
}

TEST_F(EngineE2E, SyncSendsOnlyTheDifferences) {
  auto wait = [&](const std::function<bool(const StreamMap&)>& want) {
    return eventually([&] {
      StreamMap d = w->app->streams->desired();
      return want(d) && w->app->streams->applied() == d;
    }, 15s);
  };
  w->clearRequests();
  // A new camera: its one stream is added, nothing else is touched.
  ASSERT_TRUE(w->app->SaveCamera(camera("side", "rtsp://fake.invalid/side?audio=none")));
  ASSERT_TRUE(wait([](const StreamMap& d) { return d.contains("side"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"PUT /api/streams?name=side&src=rtsp%3A%2F%2Ffake.invalid%2Fside%3Faudio%3Dnone"
                                      "&src=ffmpeg%3Aside%23audio%3Dopus"}));

  // A changed sub link replaces that one stream; then the camera goes and takes its names along.
  w->clearRequests();
  ASSERT_TRUE(w->app->SaveCamera(camera("side", "rtsp://fake.invalid/side?audio=none", "rtsp://fake.invalid/s2")));
  ASSERT_TRUE(wait([](const StreamMap& d) { return d.contains("side_sub"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"PUT /api/streams?name=side_sub&src=rtsp%3A%2F%2Ffake.invalid%2Fs2"
                                      "&src=ffmpeg%3Aside_sub%23audio%3Dopus"}));
  w->clearRequests();
  ASSERT_TRUE(w->app->SaveCamera(camera("side", "rtsp://fake.invalid/side?audio=aac", "rtsp://fake.invalid/s2")));
  ASSERT_TRUE(wait([](const StreamMap& d) { return d.at("side")[0].ends_with("aac"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"DELETE /api/streams?src=side",
                                      "PUT /api/streams?name=side&src=rtsp%3A%2F%2Ffake.invalid%2Fside%3Faudio%3Daac"
                                      "&src=ffmpeg%3Aside%23audio%3Dopus"}));
  w->clearRequests();
  ASSERT_TRUE(w->app->DeleteCamera("side"));
  ASSERT_TRUE(wait([](const StreamMap& d) { return !d.contains("side"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"DELETE /api/streams?src=side", "DELETE /api/streams?src=side_sub"}));

  Json list = Json::parse(request(std::stoi(w->cfg.Go2RTCAPI.substr(10)), "GET", "/api/streams").body);
  EXPECT_FALSE(list.contains("side"));
  EXPECT_FALSE(list.contains("side_sub"));
  EXPECT_TRUE(list.contains("front"));
}

// ---- Reading the restream and pictures ----

TEST_F(EngineE2E, FFmpegReadsTheRestream) {
  ChildSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner", "-rtsp_transport", "tcp", "-i", restreamURL(w->cfg.RTSPPort, "front"),
               "-t", "1", "-f", "null", "-"};
  spec.errLimit = 1 << 16;
  auto ran = runChild(withTimeout(Ctx(), 30s), spec);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->ok()) << ran->errTail;
  EXPECT_NE(ran->errTail.find("Video: h264"), std::string::npos) << ran->errTail;
  EXPECT_NE(ran->errTail.find("Audio: aac"), std::string::npos) << ran->errTail;
}

TEST_F(EngineE2E, FrameGivesAJPEGOrTheEnginesReason) {
  auto got = w->app->streams->Frame(Ctx(), "front");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_GT(got->size(), 4u);
  EXPECT_EQ(got->substr(0, 3), std::string("\xFF\xD8\xFF", 3));
  EXPECT_EQ(got->substr(got->size() - 2), std::string("\xFF\xD9", 2));

  auto dead = w->app->streams->Frame(Ctx(), "dead");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().message().starts_with("snapshot failed: ")) << dead.error().message();
  EXPECT_NE(dead.error().message().find("connection refused"), std::string::npos) << dead.error().message();

  auto unknown = w->app->streams->Frame(Ctx(), "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "snapshot failed: stream not found");
}

// ---- The live proxy in front of the engine ----

TEST_F(EngineE2E, ProxyOriginAndCameraChecks) {
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(w->livePort) + "\r\n";
  const std::string foreign = "Origin: http://evil.example\r\n";
  const std::string admin = w->adminToken, viewer = w->viewerToken;
  struct Case {
    std::string name, target, extra;
    int status;
    std::string error;  // the JSON error text of a refusal
  } cases[] = {
      {"cookie, no origin", "frame.jpeg?src=front", cookie(admin), 200, ""},
      {"cookie, own origin", "frame.jpeg?src=front", cookie(admin) + own, 200, ""},
      {"cookie, foreign origin", "frame.jpeg?src=front", cookie(admin) + foreign, 403,
       "this page may not open the live video"},
      {"bearer, foreign origin", "frame.jpeg?src=front", bearer(admin) + foreign, 200, ""},
      {"query token, foreign origin", "frame.jpeg?src=front&t=" + admin, foreign, 200, ""},
      {"nobody signed in", "frame.jpeg?src=front", "", 401, ""},
      {"viewer, own camera", "frame.jpeg?src=front", bearer(viewer), 200, ""},
      {"viewer, sub name", "frame.jpeg?src=front_sub", bearer(viewer), 200, ""},
      {"viewer, h264 name", "frame.jpeg?src=front_h264", bearer(viewer), 200, ""},
      {"viewer, another camera", "frame.jpeg?src=back", bearer(viewer), 403, "no access to that camera"},
      {"viewer, another camera's sub name", "stream.mp4?src=back_sub", bearer(viewer), 403,
       "no access to that camera"},
      {"unknown camera", "frame.jpeg?src=nobody", bearer(admin), 403, "no access to that camera"},
      {"no src", "frame.jpeg", bearer(admin), 403, "no access to that camera"},
      {"not a live path", "streams?src=front", bearer(admin), 404, "not found"},
  };
  for (const auto& c : cases) {
    w->clearRequests();
    Answer a = live(c.target, c.extra);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), "image/jpeg") << c.name;
      EXPECT_EQ(a.body.substr(0, 2), "\xFF\xD8") << c.name;
      EXPECT_EQ(w->proxiedTargets().size(), 1u) << c.name;
    } else {
      if (!c.error.empty()) {
        EXPECT_EQ(Json::parse(a.body)["error"], c.error) << c.name;
      }
      EXPECT_TRUE(w->proxiedTargets().empty()) << c.name << ": a refused request reached the engine";
    }
  }
}

TEST_F(EngineE2E, ProxyRewritesHeadersAndQuery) {
  w->clearRequests();
  Answer a = live("frame.jpeg?zeta=1&t=" + w->adminToken + "&src=front_sub&alpha=b&alpha=a",
                  cookie(w->adminToken) + bearer(w->adminToken) +
                      "Origin: http://127.0.0.1:" + std::to_string(w->livePort) + "\r\n" +
                      "Accept-Encoding: gzip\r\nX-Forwarded-For: 10.9.9.9\r\nX-Custom: kept\r\n");
  EXPECT_EQ(a.status, 200) << a.body;
  auto reqs = w->proxied();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["target"], "/api/frame.jpeg?alpha=b&alpha=a&src=front_sub&zeta=1");
  std::map<std::string, std::string> h;
  for (const Json& kv : reqs[0]["headers"].items()) {
    std::string k = kv[0].str();
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    h[k] = kv[1].str();
  }
  EXPECT_EQ(h["host"], w->cfg.Go2RTCAPI);
  EXPECT_EQ(h["x-custom"], "kept");
  for (const char* gone : {"cookie", "authorization", "origin", "accept-encoding", "x-forwarded-for"})
    EXPECT_FALSE(h.contains(gone)) << gone;
  EXPECT_EQ(reqs[0].dump().find(w->adminToken), std::string::npos) << "the token reached the engine";
}

TEST_F(EngineE2E, ProxyRelaysAWebSocketBothWays) {
  int fd = dialLoopback(w->livePort);
  ASSERT_GE(fd, 0);
  // A foreign Origin with a bearer token: the proxy lets it through and leaves the Origin behind, so
  // the engine's own origin check (no origin "*" in its file) does not refuse the upgrade.
  ASSERT_TRUE(sendAll(fd, "GET /api/live/ws?src=front HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(w->adminToken) +
                              "Origin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string in;
  auto until = Clock::now() + 10s;
  while (in.find("\r\n\r\n") == std::string::npos && recvSome(fd, in, until)) {
  }
  ASSERT_NE(in.find("\r\n\r\n"), std::string::npos) << in;
  EXPECT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
  EXPECT_NE(in.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << in;
  in.erase(0, in.find("\r\n\r\n") + 4);

  auto next = [&]() -> std::optional<WsMessage> {
    auto until = Clock::now() + 10s;
    for (;;) {
      if (auto m = takeFrame(in)) return m;
      if (!recvSome(fd, in, until)) return std::nullopt;
    }
  };
  std::string big(70000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(sendAll(fd, wsFrame(1, "hello") + wsFrame(2, std::string("\0\1\2", 3))));
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 1);
  EXPECT_EQ(m->payload, "echo: hello");
  m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->payload, std::string("\0\1\2", 3));

  // A session named over the WebSocket is bound to the camera of the connection.
  ASSERT_TRUE(sendAll(fd, wsFrame(1, R"({"type":"hls","value":"avc1.640029"})")));
  m = next();
  ASSERT_TRUE(m);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(m->payload, id, std::regex("playlist\\.m3u8\\?id=([A-Za-z0-9]+)"))) << m->payload;
  Answer seg = live("hls/playlist.m3u8?id=" + id[1].str(), bearer(w->viewerToken));
  EXPECT_EQ(seg.status, 200) << seg.body;

  ASSERT_TRUE(sendAll(fd, wsFrame(8, std::string("\x03\xe8", 2))));
  m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 8);
  ::close(fd);
}

TEST_F(EngineE2E, ProxyBindsHLSSessions) {
  // The playlist comes in two writes split inside the marker, or inside the id.
  for (std::string split : {"", "&split=id", "&split=none"}) {
    Answer pl = live("stream.m3u8?src=front_sub" + split, bearer(w->viewerToken));
    ASSERT_EQ(pl.status, 200) << split;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(pl.body, id, std::regex("hls/playlist\\.m3u8\\?id=([A-Za-z0-9]+)"))) << pl.body;
    const std::string sid = id[1].str();
    w->clearRequests();
    for (std::string path : {"hls/playlist.m3u8", "hls/init.mp4", "hls/segment.m4s"}) {
      Answer a = live(path + "?id=" + sid, bearer(w->viewerToken));
      EXPECT_EQ(a.status, 200) << split << " " << path << ": " << a.body;
    }
    EXPECT_EQ(w->proxiedTargets(), (std::vector<std::string>{"GET /api/hls/playlist.m3u8?id=" + sid,
                                                      "GET /api/hls/init.mp4?id=" + sid,
                                                      "GET /api/hls/segment.m4s?id=" + sid}));
  }

  // A session of a camera the viewer may not see, and ids no answer named, go nowhere.
  Answer other = live("stream.m3u8?src=back", bearer(w->adminToken));
  std::smatch id;
  ASSERT_TRUE(std::regex_search(other.body, id, std::regex("id=([A-Za-z0-9]+)"))) << other.body;
  w->clearRequests();
  struct Case {
    std::string target, token;
  } refused[] = {
      {"hls/playlist.m3u8?id=" + id[1].str(), w->viewerToken},
      {"hls/playlist.m3u8?id=AAAAAAAAAAAAAAAA", w->adminToken},
      {"hls/segment.ts", w->adminToken},
      {"hls/segment.ts?src=front", w->adminToken},
  };
  for (const auto& c : refused) {
    Answer a = live(c.target, bearer(c.token));
    EXPECT_EQ(a.status, 403) << c.target;
    EXPECT_EQ(Json::parse(a.body)["error"], "no access to that camera") << c.target;
  }
  EXPECT_TRUE(w->proxiedTargets().empty());
  EXPECT_EQ(live("hls/playlist.m3u8?id=" + id[1].str(), bearer(w->adminToken)).status, 200);
}

TEST_F(EngineE2E, ProxyTraversalNeverReachesOtherEnginePaths) {
  Answer pl = live("stream.m3u8?src=front", bearer(w->adminToken));
  std::smatch id;
  ASSERT_TRUE(std::regex_search(pl.body, id, std::regex("id=([A-Za-z0-9]+)"))) << pl.body;
  const std::string q = "?id=" + id[1].str() + "&src=front";
  w->clearRequests();
  for (std::string path : {"hls/../streams", "hls/%2e%2e/streams", "hls/%2E%2E/streams", "hls/..%2fstreams",
                           "hls%2f..%2fstreams", "hls/%2e%2e%2fstreams", "hls/x/../../streams", "..",
                           "../streams", "%2e%2e/streams", "hls/..", "hls/%2e%2e", "hls/.%2e/streams",
                           "hls/..\\streams", "hls/%5c..%5cstreams", "hls//../streams", "hls/%00/../streams",
                           "ws/../streams", "frame.jpeg/../../streams"}) {
    Answer a = live(path + q, bearer(w->adminToken));
    EXPECT_EQ(a.body.find("producers"), std::string::npos) << path << ": the engine's stream list came back";
  }
  auto reached = w->proxiedTargets();
  for (const std::string& t : reached) {
    EXPECT_TRUE(t.starts_with("GET /api/hls/")) << "reached the engine: " << t;
    EXPECT_EQ(t.find(".."), std::string::npos) << t;
    EXPECT_EQ(t.find("%2"), std::string::npos) << t;
  }
}

TEST_F(EngineE2E, ProxyRelaysAStreamAsItComes) {
  int fd = dialLoopback(w->livePort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /api/live/stream.mp4?src=front&chunks=3&every=300&size=64 HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nConnection: close\r\n" +
                              bearer(w->adminToken) + "\r\n"));
  // The first chunk is there long before the last one is sent.
  std::string in;
  auto until = Clock::now() + 10s;
  while (in.find("chunk 0 ") == std::string::npos && recvSome(fd, in, until)) {
  }
  EXPECT_NE(in.find("chunk 0 "), std::string::npos) << in;
  EXPECT_EQ(in.find("chunk 2 "), std::string::npos) << "the answer was held back";
  while (recvSome(fd, in, until)) {
  }
  EXPECT_NE(in.find("chunk 2 "), std::string::npos);
  ::close(fd);
}

// Last: the engine is kept down for a while.
TEST_F(EngineE2E, ProxyAnswers502WhileTheEngineIsDown) {
  w->hold(true);
  pid_t before = w->app->streams->pid();
  ASSERT_EQ(request(w->control(), "POST", "/exit?code=0").status, 200);
  ASSERT_TRUE(eventually([&] { return w->app->streams->pid() == 0 && !w->app->streams->ping(); }, 15s));
  for (std::string target : {"frame.jpeg?src=front", "stream.mp4?src=front", "stream.m3u8?src=front_sub"}) {
    Answer a = live(target, bearer(w->adminToken));
    EXPECT_EQ(a.status, 502) << target;
    EXPECT_EQ(a.body, "") << target;
  }
  int fd = dialLoopback(w->livePort);
  ASSERT_TRUE(sendAll(fd, "GET /api/live/ws?src=front HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(w->adminToken) +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string in;
  auto until = Clock::now() + 10s;
  while (in.find("\r\n\r\n") == std::string::npos && recvSome(fd, in, until)) {
  }
  EXPECT_TRUE(in.starts_with("HTTP/1.1 502")) << in;
  ::close(fd);
  auto frame = w->app->streams->Frame(Ctx(), "front");
  EXPECT_FALSE(frame);

  w->hold(false);
  EXPECT_TRUE(eventually([&] {
    pid_t now = w->app->streams->pid();
    return now != 0 && now != before && w->app->streams->ping();
  }, 15s));
  EXPECT_EQ(live("frame.jpeg?src=front", bearer(w->adminToken)).status, 200);
}

}  // namespace
}  // namespace wv

namespace wv {
namespace {

// An engine missing at the start is a problem for the owner; put in place later, it is found at the
// next settings save and runs.
TEST(EngineLate, FoundAtTheNextSettingsSave) {
  setOutboundMode(OutboundMode::loopback);
  const std::string dir = makeTempDir("wv-late");
  Config cfg = fakeEngineConfig(dir);
  cfg.Go2RTC = dir + "/bin/go2rtc";  // nothing there yet
  auto made = App::New(cfg);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<App> app = std::move(*made);
  Ctx ctx = withCancel(Ctx());
  std::thread run([&] { (void)app->Run(ctx); });

  auto engineProblem = [&]() -> std::optional<Problem> {
    for (Problem& p : Problems(*app))
      if (p.Key == "system||go2rtc") return std::move(p);
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return engineProblem().has_value(); }, 15s));
  EXPECT_EQ(engineProblem()->Status, "open");
  EXPECT_NE(engineProblem()->Detail.find("WV_GO2RTC"), std::string::npos) << engineProblem()->Detail;
  EXPECT_FALSE(app->streams->ping());

  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_symlink(WV_FAKE_GO2RTC, cfg.Go2RTC);
  EXPECT_TRUE(app->SaveSettings(*app->Settings()));
  EXPECT_TRUE(eventually([&] { return app->streams->ping(); }, 15s)) << "the engine was not started";

  ctx.cancel();
  run.join();
  app.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wv
