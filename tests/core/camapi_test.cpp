// The camera API: reading the engine's probe answers, the camera test against the stand-in engine and
// the fake cameras, the camera save, and pan/tilt/zoom, presets and features against both fake
// cameras.
#include "streams/camera_routes.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app_fixture.h"
#include "base/outbound.h"
#include "core/camera.h"
#include "core/users.h"
#include "fakes/fake_onvif/control.h"
#include "fakes/fake_reolink/control.h"
#include "json_value.h"
#include "loopback.h"
#include "net/http.h"
#include "core/router.h"
#include "net/url.h"
#include "store/db.h"
#include "streams/engine_world.h"
#include "streams/streams.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

const std::string kNotAllowed =
    "Main stream link: that kind of link isn't allowed. Use the camera's link that starts with rtsp://, rtsps://, "
    "rtmp://, http://, https:// or onvif://";

const User kAdmin{.ID = "a00000000001", .Username = "ann", .Role = "admin"};

struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// One handler call as the router makes it for a signed-in user; id is the path's {id}.
Reply call(App& app, void (*h)(StreamsServices&, Route&), const std::string& method, const std::string& target,
           const std::string& body = {}, const std::string& id = {}, const User& user = kAdmin) {
  Request req(method, target, {}, body);
  Response res;
  Route rt{req, res, std::string(req.path())};
  if (!id.empty()) rt.params.set("id", id);
  rt.user = &user;
  h(app, rt);
  return {res.status(), res.body()};
}

// ---- Reading probe answers ----

TEST(SummarizeProbe, Table) {
  struct Case {
    const char* probe;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"producers":[{"medias":["video, recvonly, H264","audio, recvonly, PCMA/8000"]},
                        {"medias":["video, recvonly, JPEG"]}]})",
       {"video, recvonly, H264", "audio, recvonly, PCMA/8000", "video, recvonly, JPEG"}},
      {R"({"producers":[{"medias":[{"kind":"video"},7,null]}]})", {R"({"kind":"video"})", "7", "null"}},
      {R"({"producers":[{"url":"rtsp://x"},"text",{"medias":"video"},{"medias":[]}]})", {}},
      {R"({"producers":{"medias":["video"]}})", {}},
      {R"({"producers":null})", {}},
      {R"([{"producers":[{"medias":["video"]}]}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeProbe(ojson::parse(c.probe)), c.want) << c.probe;
}

TEST(CodecOf, Table) {
  struct Case {
    const char* probe;
    ProbeCodec want;
  } cases[] = {
      // Receivers first: the name as given, the size of its codec object (cut to whole numbers).
      {R"({"producers":[{"receivers":[{"codec":{"codec_name":"aac"}},
                                      {"codec":{"codec_name":"h265","width":1920,"height":1080}}],
                         "medias":["video, recvonly, H264"]}]})",
       {"h265", 1920, 1080}},
      {R"({"producers":[{"receivers":[{"codec":{"codec_name":"HEVC","width":639.9}}]}]})", {"HEVC", 639, 0}},
      {R"({"producers":[{"receivers":[{"codec":{"codec_name":"mjpeg","width":"640"}}]}]})", {"mjpeg", 0, 0}},
      // No usable receiver: the video media text, H265 before H264 before JPEG.
      {R"({"producers":[{"receivers":[{"codec":"h264"},{"codec":{"codec_name":""}},{"codec":{"codec_name":"opus"}}],
                         "medias":["audio, recvonly, H264","video, recvonly, H264"]}]})",
       {"H264", 0, 0}},
      {R"({"producers":[{"medias":["Video, sendonly, JPEG, H264, H265"]}]})", {"H265", 0, 0}},
      {R"({"producers":[{"medias":["video, recvonly, VP8"]},{"medias":["video, recvonly, JPEG"]}]})", {"JPEG", 0, 0}},
      // Nothing recognised anywhere.
      {R"({"producers":[{"medias":["audio, recvonly, OPUS/48000/2"]},"x"]})", {}},
      {R"({"producers":"h264"})", {}},
      {R"("h264")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codecOf(ojson::parse(c.probe)), c.want) << c.probe;
}

// ---- The camera test ----

// One application with the stand-in engine for the whole suite (a camera test saves nothing), and
// the engine's log of API requests.
class CameraTestRun : public ::testing::Test {
 protected:
  struct Shared {
    std::string dir;
    std::unique_ptr<App> app;
    int control = 0;
  };
  static inline Shared* s = nullptr;

  static void SetUpTestSuite() {
    setOutboundMode(OutboundMode::loopback);
    s = new Shared;
    s->dir = makeTempDir("wv-camtest");
    auto made = App::New(fakeEngineConfig(s->dir));
    ASSERT_TRUE(made) << made.error().message();
    s->app = std::move(*made);
    auto st = s->app->streams->Start(Ctx());
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(eventually([] {
      Json j = Json::parse(readFile(s->app->cfg().DataDir + "/fake-go2rtc.json"));
      s->control = static_cast<int>(j["control"].integer());
      return s->control != 0 && s->app->streams->ping();
    }, 15s));
  }
  static void TearDownTestSuite() {
    if (s->app) s->app->streams->Stop();
    s->app.reset();
    std::filesystem::remove_all(s->dir);
    delete s;
    s = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s && s->app && s->control != 0);
    engine("POST", "/clear");
  }

  static App& app() { return *s->app; }

  HttpResponse engine(const std::string& method, const std::string& target) {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(s->control) + target;
    auto r = HttpClient().Do(Ctx(), req);
    EXPECT_TRUE(r && r->status == 200) << target;
    return r ? *r : HttpResponse{};
  }

  // The engine's API requests since the test began, "METHOD target", with the temporary stream's
  // name (taken from the first PUT) written as "T"; the server's own polls of the stream list are left
  // out.
  std::vector<std::string> engineCalls() {
    std::vector<std::string> out;
    std::istringstream in(engine("GET", "/requests").body);
    std::string tmp;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      std::string t = j["target"].str();
      if (j["method"].str() == "GET" && t == "/api/streams") continue;  // the engine's watch, once a second
      if (tmp.empty() && j["method"].str() == "PUT") {
        auto at = t.find("name=") + 5;
        tmp = t.substr(at, t.find('&', at) - at);
      }
      out.push_back(j["method"].str() + " " + t);
    }
    for (auto& c : out) {
      for (std::size_t at; !tmp.empty() && (at = c.find(tmp)) != std::string::npos;) c.replace(at, tmp.size(), "T");
    }
    EXPECT_TRUE(tmp.empty() || (tmp.size() == 12 && tmp.starts_with("_test_"))) << tmp;
    return out;
  }

  static std::string q(const std::string& link) { return escapeQuery(link); }

  static Json test(const std::string& body) {
    Reply r = call(app(), hCameraTest, "POST", "/api/cameras/test", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

TEST_F(CameraTestRun, OnvifBrandFillsEverythingAndProbesOnlyTemporaryStreams) {
  FakeOnvif cam("admin", "secret");
  ASSERT_TRUE(cam.started());
  Json got = test(fmt::format(R"({{"name":"Porch","brand":"onvif","host":"127.0.0.1","httpPort":{},
                                  "username":"admin","password":"secret","mainUrl":"rtsp://old.invalid/x"}})",
                              cam.port()));
  ASSERT_TRUE(got["ok"].boolean()) << got;
  const std::string mainURL = "rtsp://admin:secret@127.0.0.1:554/live?profile=Profile_1&channel=1";
  const std::string subURL = "rtsp://admin:secret@127.0.0.1:554/live?profile=Profile_2&channel=1";

  // The success reply: ok, the camera as tested and the report side by side, keys in byte order.
  EXPECT_EQ(got.keys(), (std::vector<std::string>{"camera", "device", "main", "ok", "profiles", "snapshot", "sub"}));
  Json c = got["camera"];
  EXPECT_EQ(c["mainUrl"].str(), mainURL) << "brand onvif replaces a link it was given";
  EXPECT_EQ(c["subUrl"].str(), subURL);
  EXPECT_EQ(c["password"].str(), "secret") << "a new camera comes back as it was sent";
  EXPECT_EQ(c["model"], got["device"]["model"]);
  EXPECT_FALSE(c["model"].str().empty());
  EXPECT_EQ(got["device"].keys(), (std::vector<std::string>{"firmware", "manufacturer", "model", "serial"}));
  EXPECT_TRUE(c["ptz"].boolean());
  EXPECT_EQ(got["profiles"], Json::parse(R"([{"Token":"Profile_1","Name":"MainStream","Width":1920,"Height":1080,"Encoding":"H264"},
                                             {"Token":"Profile_2","Name":"SubStream","Width":640,"Height":360,"Encoding":"H264"}])"));
  EXPECT_EQ(got["main"], Json::parse(R"(["video, recvonly, H264","audio, recvonly, MPEG4-GENERIC/16000"])"));
  EXPECT_EQ(got["sub"], got["main"]);
  EXPECT_EQ(c["features"], Json::parse(R"({"codec":"h264","width":640,"height":360,"subCodec":"h264","subWidth":640,"subHeight":360})"));
  EXPECT_TRUE(got["snapshot"].str().starts_with("data:image/jpeg;base64,/9j/")) << got["snapshot"].str().substr(0, 40);

  // Each link went to the engine as a stream of its own: published, probed, the picture taken from
  // the main one, and both removed again. Nothing probed a raw link.
  EXPECT_EQ(engineCalls(), (std::vector<std::string>{
                               "PUT /api/streams?name=T&src=" + q(mainURL),
                               "GET /api/streams?src=T&video=all&audio=all&microphone",
                               "PUT /api/streams?name=T_sub&src=" + q(subURL),
                               "GET /api/streams?src=T_sub&video=all&audio=all&microphone",
                               "GET /api/frame.jpeg?src=T",
                               "DELETE /api/streams?src=T",
                               "DELETE /api/streams?src=T_sub",
                           }));
  auto streams = app().streams->Info();
  ASSERT_TRUE(streams);
  for (const auto& [name, _] : streams->items()) EXPECT_FALSE(name.starts_with("_test_")) << name;
}

// The failures end the test with one sentence; the report so far sits under "info", and the temporary
// stream of a link that could not be opened is removed all the same.
TEST_F(CameraTestRun, FailuresAndWhatTheyLeave) {
  const int closed = freeLoopbackPort();
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    std::string reason;  // empty: none given
    std::vector<std::string> calls;
  } cases[] = {
      {"onvif unreachable", fmt::format(R"({{"brand":"onvif","host":"127.0.0.1","httpPort":{}}})", closed), "ONVIF: ",
       "unreachable", {}},
      {"no link", R"({"brand":"generic"})", "no stream link — pick a brand or paste the link", "", {}},
      {"link refused", R"({"brand":"generic","mainUrl":"file:///etc/passwd"})", kNotAllowed, "notStream", {}},
      {"main offline", R"({"brand":"generic","mainUrl":"rtsp://fake.invalid/m?offline=1"})",
       "couldn't open the main stream: streams: dial tcp fake.invalid:554: connect: connection refused", "unreachable",
       {"PUT /api/streams?name=T&src=" + q("rtsp://fake.invalid/m?offline=1"),
        "GET /api/streams?src=T&video=all&audio=all&microphone", "GET /api", "DELETE /api/streams?src=T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine("POST", "/clear");
    Json got = test(c.body);
    if (c.reason.empty()) {
      EXPECT_EQ(got.keys(), (std::vector<std::string>{"camera", "error", "info", "ok"}));
    } else {
      EXPECT_EQ(got.keys(), (std::vector<std::string>{"camera", "error", "info", "ok", "reason"}));
      EXPECT_EQ(got["reason"], c.reason);
    }
    EXPECT_FALSE(got["ok"].boolean());
    if (c.error == "ONVIF: ") {
      EXPECT_TRUE(got["error"].str().starts_with(c.error)) << got["error"];
    } else {
      EXPECT_EQ(got["error"].str(), c.error);
    }
    EXPECT_EQ(got["info"].dump(), "{}");
    EXPECT_EQ(engineCalls(), c.calls);
  }
}

// The kind of a failure, from the words the engine, the camera clients and the network use for it.
TEST(TestFailureReason, Table) {
  struct Case {
    const char* error;
    const char* want;
  } cases[] = {
      {"couldn't open the main stream: streams: dial tcp 192.168.1.20:554: connect: connection refused",
       "unreachable"},
      {"couldn't open the main stream: streams: dial tcp 192.168.1.20:4011: i/o timeout", "unreachable"},
      {"couldn't open the main stream: streams: dial tcp 10.0.0.9:554: connect: no route to host", "unreachable"},
      {"ONVIF: http://10.0.0.9/onvif/device_service: Couldn't connect to server", "unreachable"},
      {"ONVIF: http://cam.lan/onvif/device_service: Could not resolve host: cam.lan", "unreachable"},
      {"couldn't open the main stream: context deadline exceeded", "unreachable"},
      {"couldn't open the main stream: streams: wrong user/pass", "login"},
      {"couldn't open the main stream: streams: user/pass not provided", "login"},
      {"ONVIF: wrong username or password", "login"},
      {"couldn't open the main stream: streams: wrong response on DESCRIBE", "notStream"},
      {"couldn't open the main stream: streams: unsupported scheme: htp://cam", "notStream"},
      {"couldn't open the main stream: go2rtc PUT /api/streams: 400", "notStream"},
      {"Main stream link: that kind of link isn't allowed.", "notStream"},
      {"no stream link — pick a brand or paste the link", ""},
      {"camera said: something odd", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(testFailureReason(c.error), c.want) << c.error;
}

// Without the engine's program nothing is opened: the test says so, with where to put it, whatever
// the link.
TEST(CameraTestWithoutEngine, SaysTheEngineIsMissingWithItsFix) {
  setOutboundMode(OutboundMode::loopback);
  const std::string dir = makeTempDir("wv-camtest-noengine");
  Config cfg = fakeEngineConfig(dir);
  cfg.Go2RTC = dir + "/bin/go2rtc";
  auto made = App::New(cfg);
  ASSERT_TRUE(made) << made.error().message();
  App& app = **made;
  EXPECT_FALSE(app.streams->Start(Ctx()));
  ASSERT_TRUE(app.streams->missing());
  Reply r = call(app, hCameraTest, "POST", "/api/cameras/test",
                 R"({"brand":"generic","mainUrl":"rtsp://fake.invalid/m"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = r.json();
  EXPECT_FALSE(got["ok"].boolean());
  EXPECT_EQ(got["reason"], "engine");
  EXPECT_EQ(got["error"], "couldn't open the main stream: the stream engine (go2rtc) is missing");
  EXPECT_NE(got["fix"].str().find("save it as " + dir + "/bin/go2rtc"), std::string::npos) << got["fix"];
  EXPECT_NE(got["fix"].str().find("https://github.com/AlexxIT/go2rtc/releases"), std::string::npos) << got["fix"];
  made->reset();
  std::filesystem::remove_all(dir);
}

// A brand whose cameras speak ONVIF but whose camera does not answer gets the brand's links.
TEST_F(CameraTestRun, TapoWithoutOnvifGetsItsTemplateLinks) {
  Json got = test(fmt::format(R"({{"brand":"tapo","host":"127.0.0.1","httpPort":{},"username":"admin",
                                  "password":"secret"}})",
                              freeLoopbackPort()));
  ASSERT_TRUE(got["ok"].boolean()) << got;
  EXPECT_EQ(got["camera"]["mainUrl"].str(), "rtsp://admin:secret@127.0.0.1:554/stream1");
  EXPECT_EQ(got["camera"]["subUrl"].str(), "rtsp://admin:secret@127.0.0.1:554/stream2");
  EXPECT_FALSE(got.contains("profiles"));
  EXPECT_FALSE(got["camera"]["ptz"].boolean());
  std::vector<std::string> calls = engineCalls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], "PUT /api/streams?name=T&src=" + q("rtsp://admin:secret@127.0.0.1:554/stream1"));
  EXPECT_EQ(calls[2], "PUT /api/streams?name=T_sub&src=" + q("rtsp://admin:secret@127.0.0.1:554/stream2"));
}

// The Reolink step: device information, the detection state, and the features its model implies.
TEST_F(CameraTestRun, ReolinkModelsSetFeatures) {
  FakeReolink rl;
  struct Case {
    std::string model;
    std::string password;
    bool doorbell, sirenAndLight;
  } cases[] = {
      {"Reolink Video Doorbell PoE", "secret", true, true},
      {"D340W", "secret", true, true},
      {"RLC-811A", "secret", false, true},
      {"RLC-811A", "wrong", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.password);
    rl.post("/devinfo?model=" + escapeQuery(c.model));
    rl.post("/alarm?md=1&people=1");
    Json got = test(fmt::format(R"({{"id":"rl_{}","brand":"reolink","host":"127.0.0.1","httpPort":{},
                                    "username":"admin","password":"{}"}})",
                                c.password, rl.http, c.password));
    ASSERT_TRUE(got["ok"].boolean()) << got;
    Json f = got["camera"]["features"];
    EXPECT_EQ(f["doorbell"].boolean(), c.doorbell);
    EXPECT_EQ(f["siren"].boolean(), c.sirenAndLight);
    EXPECT_EQ(f["spotlight"].boolean(), c.sirenAndLight);
    EXPECT_EQ(got["camera"]["mainUrl"].str(), "rtsp://admin:" + c.password + "@127.0.0.1:554/h264Preview_01_main");
    if (c.sirenAndLight) {
      EXPECT_EQ(got["camera"]["model"].str(), c.model);
      EXPECT_EQ(got["device"]["model"].str(), c.model);
      EXPECT_EQ(got["aiState"], Json::parse(R"({"Motion":true,"AI":{"people":true},"Visitor":false})"));
      EXPECT_FALSE(got.contains("apiError"));
    } else {
      EXPECT_EQ(got["apiError"].str(), "camera login refused: login failed");
      EXPECT_FALSE(got.contains("device"));
      EXPECT_FALSE(got.contains("aiState"));
    }
  }
}

// An H.265 main stream brings the note; a sub stream that cannot be opened is noted, not fatal.
TEST_F(CameraTestRun, HevcNoteAndSubStreamError) {
  Json got = test(R"({"brand":"generic","mainUrl":"rtsp://fake.invalid/m?codec=h265&size=1280x720&audio=none",
                      "subUrl":"rtsp://fake.invalid/s?offline=1"})");
  ASSERT_TRUE(got["ok"].boolean()) << got;
  EXPECT_EQ(got["hevcNote"].str(),
            "This camera sends H.265. Chrome, Edge and Safari play it; on other browsers turn on 'Make live view "
            "compatible' (uses some CPU only while watching).");
  EXPECT_EQ(got["main"], Json::parse(R"(["video, recvonly, H265"])"));
  EXPECT_EQ(got["camera"]["features"], Json::parse(R"({"codec":"hevc","width":1280,"height":720})"));
  EXPECT_TRUE(got["subError"].str().starts_with("streams: dial tcp")) << got["subError"];
  EXPECT_FALSE(got.contains("sub"));
  EXPECT_TRUE(got.contains("snapshot"));
  std::vector<std::string> calls = engineCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"DELETE /api/streams?src=T", "DELETE /api/streams?src=T_sub"}));
}

// A stored camera is tested with its stored secrets and comes back masked for the editor.
TEST_F(CameraTestRun, StoredCameraKeepsItsSecrets) {
  Camera stored;
  stored.ID = "gate";
  stored.Name = "Gate";
  stored.Password = "hunter2";
  stored.MainURL = "rtsp://admin:hunter2@fake.invalid/gate?audio=none";
  ASSERT_TRUE(app().SaveCamera(stored));
  Json got = test(R"({"id":"gate","name":"Gate","brand":"generic","mainUrl":"rtsp://admin:xxxxx@fake.invalid/gate?audio=none"})");
  ASSERT_TRUE(got["ok"].boolean()) << got;
  EXPECT_EQ(got["camera"]["mainUrl"].str(), "rtsp://admin:xxxxx@fake.invalid/gate?audio=none");
  EXPECT_FALSE(got["camera"].contains("password"));
  EXPECT_EQ(engineCalls().at(0), "PUT /api/streams?name=T&src=" + q(stored.MainURL));
  EXPECT_EQ(app().Camera("gate")->Features.Codec, "") << "the test saves nothing";
  ASSERT_TRUE(app().DeleteCamera("gate"));
}

TEST_F(CameraTestRun, BodyThatIsNotJSON) {
  Reply r = call(app(), hCameraTest, "POST", "/api/cameras/test", "{\"brand\":");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"].str(), "unexpected EOF");
  EXPECT_EQ(engineCalls(), std::vector<std::string>{});
}

// ---- Camera save ----

class CameraSave : public AppFixture {
 protected:
  Reply post(const std::string& body) { return call(*app, hCameraSave, "POST", "/api/cameras", body); }
  Reply put(const std::string& id, const std::string& body) {
    return call(*app, hCameraSave, "PUT", "/api/cameras/" + id, body, id);
  }
  void add(const std::string& id, int order = 0) {
    Camera c;
    c.ID = id;
    c.Name = id;
    c.Enabled = true;
    c.Order = order;
    c.MainURL = "rtsp://fake.invalid/" + id;
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::vector<std::string> activity() {
    auto rows = app->db().query<std::string>("SELECT msg FROM activity WHERE area='camera' ORDER BY id");
    return rows ? *rows : std::vector<std::string>{};
  }
};

TEST_F(CameraSave, NewCameraTakesTheNextFreeIdAndSortsLast) {
  add("front_door");
  add("front_door_2", 1);
  Reply r = post(R"({"id":"chosen","name":"Front door","enabled":false,"username":"admin","password":"pw",
                     "mainUrl":"rtsp://admin:pw@fake.invalid/x",
                     "zones":[{"name":"a","kind":"zone","points":[]},{"id":"keepme","name":"b","kind":"mask","points":[]}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = r.json();
  EXPECT_EQ(got["id"].str(), "front_door_3");
  EXPECT_EQ(got["order"].integer(), 2);
  EXPECT_TRUE(got["enabled"].boolean());
  EXPECT_EQ(got["record"]["mode"].str(), "events");
  EXPECT_EQ(got["mainUrl"].str(), "rtsp://admin:xxxxx@fake.invalid/x");
  EXPECT_FALSE(got.contains("password"));

  auto saved = app->Camera("front_door_3");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Password, "pw");
  ASSERT_EQ(saved->Zones.size(), 2u);
  EXPECT_EQ(saved->Zones[0].ID.size(), 8u);
  EXPECT_EQ(saved->Zones[0].ID.find_first_not_of("0123456789abcdef"), std::string::npos) << saved->Zones[0].ID;
  EXPECT_EQ(saved->Zones[1].ID, "keepme");
  EXPECT_EQ(activity(), std::vector<std::string>{"Saved camera Front door"});

  // A mode that was chosen stays; a brand fills the missing links.
  r = post(R"({"name":"Yard","record":{"mode":"continuous"},"brand":"hikvision","host":"yard.invalid",
               "username":"admin","password":"pw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["id"].str(), "yard");
  EXPECT_EQ(r.json()["record"]["mode"].str(), "continuous");
  EXPECT_EQ(app->Camera("yard")->MainURL, "rtsp://admin:pw@yard.invalid:554/Streaming/Channels/101");
}

TEST_F(CameraSave, SimultaneousSavesOfOneNameGetTheirOwnIds) {
  constexpr int kSaves = 8;
  std::vector<std::jthread> savers;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<Reply> replies(kSaves);
  for (int i = 0; i < kSaves; ++i) {
    savers.emplace_back([&, i] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      replies[i] = post(R"({"name":"Side gate","mainUrl":"rtsp://fake.invalid/side"})");
    });
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  savers.clear();
  std::set<std::string> ids;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(r.json()["id"].str());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSaves));
  EXPECT_TRUE(ids.contains("side_gate") && ids.contains("side_gate_8"));
  EXPECT_EQ(app->Cameras().size(), static_cast<std::size_t>(kSaves));
}

TEST_F(CameraSave, PutKeepsThePathsIdAndWhatTheEditorLeftOut) {
  Camera c;
  c.ID = "porch";
  c.Name = "Porch";
  c.Password = "pw";
  c.MainURL = "rtsp://admin:pw@fake.invalid/porch";
  c.Detect.Server.Ignore = {3, 4};
  c.Visits = VisitsCfg{.On = true, .Place = "drive"};
  ASSERT_TRUE(app->SaveCamera(c));

  Reply r = put("porch", R"({"id":"other","name":"Front porch","enabled":false,
                             "mainUrl":"rtsp://admin:xxxxx@fake.invalid/porch","detect":{"server":{"ignore":null}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["id"].str(), "porch");
  EXPECT_FALSE(app->Camera("other"));
  auto saved = app->Camera("porch");
  EXPECT_EQ(saved->Name, "Front porch");
  EXPECT_FALSE(saved->Enabled) << "a change keeps what the body says";
  EXPECT_EQ(saved->Password, "pw");
  EXPECT_EQ(saved->MainURL, "rtsp://admin:pw@fake.invalid/porch");
  EXPECT_EQ(saved->Detect.Server.Ignore, (std::vector<int>{3, 4}));
  ASSERT_TRUE(saved->Visits);
  EXPECT_EQ(saved->Visits->Place, "drive");

  // Sent, even empty, they replace the stored ones; keys match without regard to letter case.
  r = put("porch", R"({"Name":"Porch","MainURL":"rtsp://fake.invalid/porch","Detect":{"Server":{"Ignore":[]}},
                       "Visits":{"on":false}})");
  ASSERT_EQ(r.status, 200) << r.body;
  saved = app->Camera("porch");
  EXPECT_TRUE(saved->Detect.Server.Ignore.empty());
  ASSERT_TRUE(saved->Visits);
  EXPECT_FALSE(saved->Visits->On);
  EXPECT_EQ(activity(), (std::vector<std::string>{"Saved camera Front porch", "Saved camera Porch"}));
}

TEST_F(CameraSave, Refusals) {
  add("porch");
  struct Case {
    std::string name;
    std::string pathID;  // empty: POST
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "", "name: x", 400, "invalid character 'a' in literal null (expecting 'u')"},
      {"wrong type", "", R"({"name":"x","httpPort":"80"})", 400,
       "json: cannot unmarshal string into field httpPort of type int"},
      {"no name", "", R"({"mainUrl":"rtsp://fake.invalid/x"})", 400, "give the camera a name"},
      {"unknown id", "nosuch", R"({"name":"x","mainUrl":"rtsp://fake.invalid/x"})", 404, "not found"},
      {"no link", "", R"({"name":"x","brand":"generic"})", 400, "the camera needs a stream link"},
      {"no link on a change", "porch", R"({"name":"x"})", 400, "the camera needs a stream link"},
      {"link refused", "", R"({"name":"x","mainUrl":"file:///etc/passwd"})", 400, kNotAllowed},
      {"comma in a zone name", "porch",
       R"({"name":"x","mainUrl":"rtsp://fake.invalid/x","zones":[{"name":"Drive","kind":"zone","points":[[0,0],[1,0],[1,1]]},)"
       R"({"name":"Drive, north","kind":"mask","points":[[0,0],[1,0],[1,1]]}]})",
       400, "a zone name can't hold a comma"},
      {"sub link refused", "porch", R"({"name":"x","mainUrl":"rtsp://fake.invalid/x","subUrl":"rtsp://a b/"})", 400,
       "Sub stream link: the link can't contain spaces, line breaks or other hidden characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.pathID.empty() ? post(c.body) : put(c.pathID, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json(), Json::object({{"error", c.error}}));
  }
  EXPECT_EQ(app->Cameras().size(), 1u);
  EXPECT_EQ(app->Camera("porch")->Name, "porch");
  EXPECT_EQ(activity(), std::vector<std::string>{});

  // The registry itself refuses such a name, whoever saves (an import too).
  Camera comma = *app->Camera("porch");
  comma.Zones = {Zone{.Name = "a,b", .Kind = "zone", .Points = {{0, 0}, {1, 0}, {1, 1}}}};
  auto refused = app->SaveCamera(comma);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a zone name can't hold a comma");

  // A store that fails answers 500 with its text.
  app->db().close();
  Reply r = post(R"({"name":"x","mainUrl":"rtsp://fake.invalid/x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.json()["error"].str().empty()) << r.body;
  EXPECT_FALSE(app->Camera("x"));
}

// The routes and their roles, through the router and its guard.
TEST_F(CameraSave, RoutesAndRoles) {
  add("porch");
  add("yard");
  auto serve = [&](const std::string& role, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    GuardHooks hooks;
    hooks.authenticate = [role](CoreHost&, Request&) {
      return std::optional<Auth>(Auth{.user = {.ID = "u00000000001", .Username = "vic", .Role = role, .Cameras = {"porch"}},
                                      .session = {.kind = "web"},
                                      .via = "bearer"});
    };
    Router r(app->host(), hooks);
    routesCameraAPI(r, *app);
    Request req(method, target, {}, body);
    Response res;
    r.serve(req, res);
    return std::pair{res.status(), res.body()};
  };
  struct Case {
    std::string role, method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"viewer", "POST", "/api/cameras", R"({"name":"x"})", 403, ""},
      {"viewer", "PUT", "/api/cameras/porch", R"({"name":"x"})", 403, ""},
      {"viewer", "POST", "/api/cameras/test", "{}", 403, ""},
      {"viewer", "GET", "/api/cameras/yard/snapshot.jpg", "", 404, R"({"error":"camera not found"})"},
      {"viewer", "GET", "/api/cameras/nosuch/presets", "", 404, R"({"error":"camera not found"})"},
      {"viewer", "POST", "/api/cameras/yard/ptz", "{}", 404, R"({"error":"camera not found"})"},
      {"viewer", "POST", "/api/cameras/yard/feature", "{}", 404, R"({"error":"camera not found"})"},
      // No stream engine runs here: the engine's refusal comes back.
      {"viewer", "GET", "/api/cameras/porch/snapshot.jpg?w=480", "", 502, ""},
      {"viewer", "POST", "/api/cameras/porch/feature", R"({"feature":"siren","on":true})", 400,
       R"({"error":"siren control is available for Reolink cameras; for others add the siren/light as a device"})"},
      {"admin", "PUT", "/api/cameras/yard", R"({"name":"Yard","mainUrl":"rtsp://fake.invalid/y"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.method + " " + c.target);
    auto [status, body] = serve(c.role, c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << body;
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer + "\n");
    }
  }
  EXPECT_EQ(app->Camera("yard")->Name, "Yard");
}

// ---- Pan, tilt, zoom, presets and features at the cameras ----

class CameraControl : public AppFixture {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    AppFixture::SetUp();
    ASSERT_TRUE(onvif.started());
    Camera o = onvif.camera("dome", "admin", "secret");
    o.Name = "Dome";
    o.MainURL = "rtsp://fake.invalid/dome";
    ASSERT_TRUE(app->SaveCamera(o));
    // Reolink clients are kept per camera id and login for the process: each test's id is its own.
    static int run = 0;
    rlID = "rl_" + std::to_string(++run);
    Camera r = rl.camera(rl.http, rlID);
    r.MainURL = "rtsp://fake.invalid/rl";
    ASSERT_TRUE(app->SaveCamera(r));
  }
  void TearDown() override {
    setFeatureOffWait({});
    AppFixture::TearDown();
  }

  Reply ptz(const std::string& id, const std::string& body) {
    return call(*app, hPTZ, "POST", "/api/cameras/" + id + "/ptz", body, id);
  }
  Reply feature(const std::string& id, const std::string& body) {
    return call(*app, hFeature, "POST", "/api/cameras/" + id + "/feature", body, id);
  }
  Reply presets(const std::string& id) { return call(*app, hPresets, "GET", "/api/cameras/" + id + "/presets", {}, id); }

  FakeOnvif onvif{"admin", "secret"};
  FakeReolink rl;
  std::string rlID;
};

TEST_F(CameraControl, ReolinkMovesAndPresets) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string ptz;  // the camera's last PtzCtrl param afterwards
  } cases[] = {
      {R"({"dir":"left","speed":0.25})", 200, R"({"ok":true})", R"({"channel":0,"op":"Left","speed":16})"},
      {R"({"dir":"zoomin"})", 200, R"({"ok":true})", R"({"channel":0,"op":"ZoomInc","speed":32})"},
      {R"({"dir":"down","speed":-1})", 200, R"({"ok":true})", R"({"channel":0,"op":"Down","speed":32})"},
      {R"({"dir":"stop","speed":1})", 200, R"({"ok":true})", R"({"channel":0,"op":"Stop","speed":64})"},
      {R"({"preset":"3","dir":"left"})", 200, R"({"ok":true})", R"({"channel":0,"id":3,"op":"ToPos","speed":32})"},
      {R"({"preset":"gate"})", 200, R"({"ok":true})", R"({"channel":0,"id":0,"op":"ToPos","speed":32})"},
      {R"({"dir":"sideways"})", 400, R"({"error":"unknown direction"})", ""},
      {"not json", 400, R"({"error":"unknown direction"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = ptz(rlID, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), Json::parse(c.reply)) << r.body;
    if (!c.ptz.empty()) {
      EXPECT_EQ(rl.get("/state")["ptz"], Json::parse(c.ptz));
    }
  }
  Reply list = presets(rlID);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"id":1,"name":"Gate"},{"id":3,"name":"Drive"}])" "\n");

  rl.post("/fail?n=1&cmd=GetPtzPreset&how=error&detail=busy&rspCode=-12");
  list = presets(rlID);
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.json(), Json::parse(R"({"error":"camera said: busy"})"));
}

TEST_F(CameraControl, OnvifMovesAndPresets) {
  struct Case {
    std::string body;
    std::string op;
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {R"({"dir":"left"})", "ContinuousMove", {{"PanTilt.x", "-0.50"}, {"PanTilt.y", "0.00"}, {"Zoom.x", "0.00"}}},
      {R"({"dir":"up","speed":1})", "ContinuousMove", {{"PanTilt.x", "0.00"}, {"PanTilt.y", "1.00"}, {"Zoom.x", "0.00"}}},
      {R"({"dir":"zoomout","speed":0.3})", "ContinuousMove", {{"PanTilt.x", "0.00"}, {"Zoom.x", "-0.30"}}},
      {R"({"dir":"sideways","speed":1})", "Stop", {{"ProfileToken", "Profile_1"}}},
      {"not json", "Stop", {{"ProfileToken", "Profile_1"}}},
      {R"({"preset":"2"})", "GotoPreset", {{"PresetToken", "2"}, {"ProfileToken", "Profile_1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    onvif.clearRequests();
    Reply r = ptz("dome", c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto sent = onvif.requests(c.op);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["auth"].str(), "ok");
    for (const auto& [k, v] : c.values) EXPECT_EQ(sent[0]["values"][k].str(), v) << k;
  }

  Reply list = presets("dome");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"id":"1","name":"Door"},{"id":"2","name":"Gate \u0026 Drive"}])" "\n");

  onvif.failWith("GotoPreset", 400, "No such preset");
  Reply refused = ptz("dome", R"({"preset":"9"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.json()["error"].str().find("No such preset"), std::string::npos) << refused.body;

  onvif.config("ptz", "0");
  Reply none = call(*app, hPresets, "GET", "/api/cameras/dome/presets", {}, "dome");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json(), Json::parse(R"({"error":"camera has no PTZ"})"));
}

// The siren on for ten seconds: the reply comes at once, the switch-off when the (driven) wait ends.
TEST_F(CameraControl, FeaturesAndTheDelayedSwitchOff) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Duration> waits;
  bool release = false;
  setFeatureOffWait([&](const Ctx& ctx, Duration d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    return ctx.waitUntil(cv, lock, [&] { return release; });
  });
  auto state = [&](const char* key) { return rl.get("/state")[key].boolean(); };

  Reply on = feature(rlID, R"({"feature":"siren","on":true,"seconds":10})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"ok\":true}\n");
  EXPECT_TRUE(state("siren"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !waits.empty(); }));
    EXPECT_EQ(waits, std::vector<Duration>{10s});
  }
  EXPECT_TRUE(state("siren")) << "still on while the wait runs";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return !state("siren"); }));

  // Any other name is the spotlight; no seconds, no switch-off; a body that is not JSON switches it off.
  EXPECT_EQ(feature(rlID, R"({"feature":"light","on":true})").status, 200);
  EXPECT_TRUE(state("light"));
  EXPECT_EQ(feature(rlID, "not json").status, 200);
  EXPECT_FALSE(state("light"));
  EXPECT_EQ(waits.size(), 1u);

  // Other cameras refuse; a camera error is a 400.
  Reply refused = feature("dome", R"({"feature":"siren","on":true,"seconds":5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), Json::parse(
      R"({"error":"siren control is available for Reolink cameras; for others add the siren/light as a device"})"));
  rl.post("/fail?n=1&cmd=AudioAlarmPlay&how=error&detail=busy&rspCode=-12");
  Reply busy = feature(rlID, R"({"feature":"siren","on":true,"seconds":5})");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.json(), Json::parse(R"({"error":"camera said: busy"})"));
  EXPECT_EQ(waits.size(), 1u) << "no switch-off after a failure";
}

// The switch-off belongs to the application: stopping it ends the wait and still switches off.
TEST_F(CameraControl, StoppingTheApplicationSwitchesOff) {
  ASSERT_EQ(feature(rlID, R"({"feature":"siren","on":true,"seconds":3600})").status, 200);
  ASSERT_TRUE(rl.get("/state")["siren"].boolean());
  EXPECT_TRUE(app->tasks().stop(10s));
  EXPECT_FALSE(rl.get("/state")["siren"].boolean());
}

}  // namespace
}  // namespace wv
