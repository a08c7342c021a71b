// The stream engine manager against a stub of the engine's HTTP API (an HttpServer on 127.0.0.1:0 that
// records every request) and, for supervision, a shell script standing in for the engine program.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "app_fixture.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/sync.h"
#include "core/app.h"
#include "core/camera.h"
#include "core/http.h"
#include "core/settings.h"
#include "streams/streams.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

Camera streamCamera(std::string id, std::string mainURL, std::string subURL = {}) {
  Camera c;
  c.ID = std::move(id);
  c.Enabled = true;
  c.MainURL = std::move(mainURL);
  c.SubURL = std::move(subURL);
  return c;
}

// A real App on a temporary folder whose engine API address points at a recording stub.
class Engine : public AppFixture {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    AppFixture::SetUp();
    stub = std::make_unique<HttpServer>("127.0.0.1:0", [this](Request& req, Response& res) {
      {
        std::lock_guard lock(mu);
        requests.push_back(req.method() + " " + req.target());
      }
      std::function<void(Request&, Response&)> h;
      {
        std::lock_guard lock(mu);
        h = answer;
      }
      if (h) {
        h(req, res);
      } else {
        res.write("{}");
      }
    });
    ASSERT_TRUE(stub->start());
    serving = std::thread([this] { (void)stub->serve(); });
    cfg.Go2RTCAPI = fmt::format("127.0.0.1:{}", stub->port());
    cfg.Go2RTC = dir + "/go2rtc";
    cfg.FFmpeg = "/usr/bin/ffmpeg";
    cfg.RTSPPort = 8654;
    cfg.WebRTCPort = 8655;
    cfg.PublicHost.clear();
    cfg.InDocker = true;  // no outbound address in the candidates unless a test sets a public host
    reopen();
  }
  void TearDown() override {
    mgr.reset();
    stub->shutdown(1s);
    serving.join();
    AppFixture::TearDown();
  }
  void reopen() {
    mgr.reset();
    open();
    mgr = std::make_unique<StreamManager>(*app);
  }
  void setAnswer(std::function<void(Request&, Response&)> h) {
    std::lock_guard lock(mu);
    answer = std::move(h);
  }
  std::vector<std::string> takeRequests() {
    std::lock_guard lock(mu);
    return std::exchange(requests, {});
  }
  // Writes the stand-in engine program.
  void writeEngine(const std::string& script) {
    std::ofstream(cfg.Go2RTC) << "#!/bin/sh\n" << script;
    ::chmod(cfg.Go2RTC.c_str(), 0755);
  }
  std::string dataFile(const std::string& name) { return cfg.DataDir + "/" + name; }

  std::mutex mu;
  std::vector<std::string> requests;
  std::function<void(Request&, Response&)> answer;
  std::unique_ptr<HttpServer> stub;
  std::thread serving;
  std::unique_ptr<StreamManager> mgr;
};

// ---- Names and the stream list ------------------------------------------------------------------

TEST(StreamNames, ByKind) {
  Camera plain = streamCamera("front", "rtsp://10.0.0.2/main");
  Camera withSub = streamCamera("front", "rtsp://10.0.0.2/main", "rtsp://10.0.0.2/sub");
  Camera hevc = plain;
  hevc.Features.Codec = "hevc";
  Camera h265 = plain;
  h265.Features.Codec = "H.265";
  Camera transcode = plain;
  transcode.Live.Transcode = "h264";
  struct Case {
    const Camera& cam;
    std::string kind;
    std::string want;
  } cases[] = {
      {plain, "main", "front"},          {plain, "sub", "front"},          {withSub, "sub", "front_sub"},
      {plain, "h264", "front"},          {hevc, "h264", "front_h264"},     {h265, "h264", "front_h264"},
      {transcode, "h264", "front_h264"}, {withSub, "other", "front"},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamName(c.cam, c.kind), c.want) << c.kind;
  EXPECT_TRUE(isHEVC(hevc));
  EXPECT_FALSE(isHEVC(plain));
  EXPECT_EQ(restreamURL(8654, "front"), "rtsp://127.0.0.1:8654/front");
  EXPECT_EQ(restreamURL(8654, "front_sub", "video"), "rtsp://127.0.0.1:8654/front_sub?video");
}

// The table of published names answers who owns a name; names nobody publishes belong to nobody,
// however they are spelt.
TEST_F(Engine, OwnersOfPublishedNames) {
  Camera front = streamCamera("front", "rtsp://10.0.0.2/main", "rtsp://10.0.0.2/sub");
  front.Live.Transcode = "h264";
  Camera back = streamCamera("back", "rtsp://10.0.0.3/main");
  Camera off = streamCamera("off", "rtsp://10.0.0.4/main");
  off.Enabled = false;
  mgr->setDesired({front, back, off});
  struct Case {
    std::string name, camera, kind;  // camera empty: nobody's
  } cases[] = {
      {"front", "front", "main"}, {"front_sub", "front", "sub"}, {"front_h264", "front", "h264"},
      {"back", "back", "main"},   {"back_sub", "", ""},          {"back_h264", "", ""},
      {"off", "", ""},            {"front_h264_sub", "", ""},    {"front_sub_h264", "", ""},
      {"Front", "", ""},          {"", "", ""},
  };
  for (const auto& c : cases) {
    auto o = mgr->owner(c.name);
    if (c.camera.empty()) {
      EXPECT_FALSE(o) << c.name;
      continue;
    }
    ASSERT_TRUE(o) << c.name;
    EXPECT_EQ(o->camera.str(), c.camera) << c.name;
    EXPECT_EQ(o->kind, c.kind) << c.name;
  }
  // The table follows the cameras.
  mgr->setDesired({back});
  EXPECT_FALSE(mgr->owner("front"));
  EXPECT_TRUE(mgr->owner("back"));
}

// Whatever the spelling, a text a YAML reader would take for a number, a truth value, null or a date
// is quoted, and nothing else is. The forms are those of the regular expression the file writer used
// before, which stays here as the reference: every text up to three characters over the characters
// that matter, and many longer ones made of the pieces of those forms, get the same answer from both.
TEST(YamlQuoting, MatchesTheReferenceForm) {
  static const std::regex kRef(
      "|~|y|yes|n|no|true|false|on|off|null"
      "|[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-f_]+|[0-9][0-9_]*|[1-9][0-9_]*(:[0-5]?[0-9])+)"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*(e[-+]?[0-9]+)?|[-+]?[0-9][0-9_]*e[-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.inf|\\.nan"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?",
      std::regex::icase | std::regex::optimize);
  auto check = [](const std::string& s) {
    EXPECT_EQ(yamlNeedsQuotes(s), std::regex_match(s, kRef)) << "\"" << s << "\"";
  };
  const std::string chars = "0159_.:-+eExXbBoOinfNAtTyY \n";
  check("");
  for (char a : chars) {
    check(std::string{a});
    for (char b : chars) {
      check(std::string{a, b});
      for (char c : chars) check(std::string{a, b, c});
    }
  }
  const std::vector<std::string> pieces = {"0", "1", "7", "9", "12", "60", "_", ".", ":", ":5", ":59", ":60", ":7",
                                           "-", "+", "e", "e5", "E-3", "0b", "0o", "0x", "1f", "a", ".inf", ".nan",
                                           "2026", "-12", "-1", "-31", "T", " ", "t10:00", "\n", "\r", "x", "yes",
                                           "No", "ON", "null", "~"};
  std::mt19937 rng(20261214);
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) s += pieces[rng() % pieces.size()];
    check(s);
  }
}

TEST(YamlQuoting, Examples) {
  for (const char* q : {"", "~", "Yes", "OFF", "null", "0", "-12", "+0x1F", "0o17", "0b1_0", "017", "1_000",
                        "1:30", "190:20:30", "1.5", ".5", "-.5e3", "1e9", "1:30.5", ".Inf", "-.inf", ".NaN",
                        "2026-12-14", "2026-1-1", "2026-12-14T10:00:00Z", "2026-12-14 10:00"}) {
    EXPECT_TRUE(yamlNeedsQuotes(q)) << q;
  }
  for (const char* plain : {"front", "front_sub", "rtsp://10.0.0.2/main", "ffmpeg:front#audio=opus", "127.0.0.1:8654",
                            ":8655", "stun:8655", "video&audio", "yess", "0x", "1:60", "1:7:", "0b2", "-", "+.nan",
                            "2026-12-1x", "20261-12-14", "1.2.3", "e5"}) {
    EXPECT_FALSE(yamlNeedsQuotes(plain)) << plain;
  }
  // Long texts are read in one pass: a million digits is an integer, a million of anything else a
  // string, and neither runs out of stack.
  EXPECT_TRUE(yamlNeedsQuotes(std::string(1'000'000, '7')));
  EXPECT_FALSE(yamlNeedsQuotes(std::string(1'000'000, '7') + "x"));
  EXPECT_TRUE(yamlNeedsQuotes("2026-12-14T" + std::string(1'000'000, 'x')));
}

TEST_F(Engine, DesiredStreams) {
  Camera plain = streamCamera("front", "rtsp://10.0.0.2/main", "rtsp://10.0.0.2/sub");
  Camera off = plain;
  off.Enabled = false;
  Camera noMain = streamCamera("front", "");
  Camera badMain = streamCamera("front", "exec:/bin/sh", "rtsp://10.0.0.2/sub");
  Camera badSub = streamCamera("front", "rtsp://10.0.0.2/main", "file:/etc/passwd");
  Camera talk = streamCamera("front", "rtsp://10.0.0.2/main");
  talk.Brand = "hikvision";
  talk.TwoWayAudio = true;
  talk.Username = "ad min";
  talk.Password = "p@ss:w/rd#1";
  talk.Host = "fe80::1";
  talk.HTTPPort = 8080;
  Camera talkNoUser = talk;
  talkNoUser.Username.clear();
  Camera talkOtherBrand = talk;
  talkOtherBrand.Brand = "Hikvision";
  Camera talkBadHost = talk;
  talkBadHost.Host = "10.0.0.2/x@evil";
  Camera talkV4 = talk;
  talkV4.Host = "10.0.0.2";
  talkV4.HTTPPort = 0;
  Camera hevc = streamCamera("front", "rtsp://10.0.0.2/main");
  hevc.Features.Codec = "hevc";

  const std::vector<std::string> main{"rtsp://10.0.0.2/main", "ffmpeg:front#audio=opus"};
  const std::vector<std::string> sub{"rtsp://10.0.0.2/sub", "ffmpeg:front_sub#audio=opus"};
  auto with = [&](std::string extra) {
    auto v = main;
    v.push_back(std::move(extra));
    return v;
  };
  struct Case {
    std::string name;
    Camera cam;
    StreamMap want;
  } cases[] = {
      {"main and sub", plain, {{"front", main}, {"front_sub", sub}}},
      {"disabled", off, {}},
      {"no main link", noMain, {}},
      {"refused main link drops every name", badMain, {}},
      {"refused sub link", badSub, {{"front", main}}},
      {"two-way audio", talk, {{"front", with("isapi://ad%20min:p%40ss%3Aw%2Frd%231@[fe80::1]:8080/")}}},
      {"two-way audio, IPv4, default port", talkV4, {{"front", with("isapi://ad%20min:p%40ss%3Aw%2Frd%231@10.0.0.2:80/")}}},
      {"two-way audio without user", talkNoUser, {{"front", main}}},
      {"two-way audio of another brand", talkOtherBrand, {{"front", main}}},
      {"two-way audio with a bad address", talkBadHost, {{"front", main}}},
      {"hevc", hevc, {{"front", main}, {"front_h264", {"ffmpeg:front#video=h264#width=1920#audio=copy"}}}},
  };
  auto s = *app->Settings();
  s.Performance.HWAccel = "none";
  ASSERT_TRUE(app->SaveSettings(s));
  for (const auto& c : cases) EXPECT_EQ(mgr->desiredStreams({c.cam}), c.want) << c.name;

  // An id the rules refuse gets no name. A name is never given two cameras' sources: the second
  // camera to ask for one goes without it (ids are unique in the registry; this is the guard).
  LogCapture logs;
  EXPECT_EQ(mgr->desiredStreams({streamCamera("gate_sub", "rtsp://10.0.0.9/main")}), StreamMap{});
  Camera first = streamCamera("twin", "rtsp://10.0.0.7/main");
  Camera second = streamCamera("twin", "rtsp://10.0.0.8/main", "rtsp://10.0.0.8/sub");
  EXPECT_EQ(mgr->desiredStreams({first, second}),
            (StreamMap{{"twin", {"rtsp://10.0.0.7/main", "ffmpeg:twin#audio=opus"}}}));
  EXPECT_EQ(logs.count("camera twin: main stream not started: its name twin is camera twin's already"), 1u);

  // The H.264 conversion by the hardware setting; "auto" follows what the machine has.
  struct HW {
    std::string setting;
    std::string found;
    std::string want;
  } hw[] = {
      {"none", "vaapi", "ffmpeg:front#video=h264#width=1920#audio=copy"},
      {"vaapi", "none", "ffmpeg:front#video=h264#width=1920#audio=copy#hardware=vaapi"},
      {"qsv", "none", "ffmpeg:front#video=h264#width=1920#audio=copy#hardware=vaapi"},
      {"auto", "vaapi", "ffmpeg:front#video=h264#width=1920#audio=copy#hardware=vaapi"},
      {"auto", "none", "ffmpeg:front#video=h264#width=1920#audio=copy#hardware"},
      {"nvidia", "nvidia", "ffmpeg:front#video=h264#width=1920#audio=copy#hardware"},
  };
  Camera transcode = streamCamera("front", "rtsp://10.0.0.2/main");
  transcode.Live.Transcode = "h264";
  for (const auto& h : hw) {
    s.Performance.HWAccel = h.setting;
    ASSERT_TRUE(app->SaveSettings(s));
    mgr->hwKind = [&] { return h.found; };
    auto got = mgr->desiredStreams({transcode});
    EXPECT_EQ(got["front_h264"], std::vector<std::string>{h.want}) << h.setting << " " << h.found;
  }
}

// ---- Configuration file ------------------------------------------------------------------------

TEST_F(Engine, ConfigFileGolden) {
  cfg.PublicHost = "192.0.2.10";
  reopen();
  auto s = *app->Settings();
  s.Performance.HWAccel = "none";
  ASSERT_TRUE(app->SaveSettings(s));
  Camera front = streamCamera("front", "rtsp://admin:secret@10.0.0.2/main", "rtsp://10.0.0.2/sub");
  Camera back = streamCamera("back", "rtsp://10.0.0.3/main");
  back.Features.Codec = "hevc";
  Camera digits = streamCamera("123", "rtsp://10.0.0.4/main");
  mgr->Sync({front, back, digits});

  std::string path = dataFile("go2rtc.yaml");
  std::string want = fmt::format(R"(api:
    listen: 127.0.0.1:{}
ffmpeg:
    bin: /usr/bin/ffmpeg
log:
    format: text
    level: warn
rtsp:
    default_query: video&audio
    listen: 127.0.0.1:8654
srtp:
    listen: ""
streams:
    "123":
        -   rtsp://10.0.0.4/main
        -   ffmpeg:123#audio=opus
    back:
        -   rtsp://10.0.0.3/main
        -   ffmpeg:back#audio=opus
    back_h264:
        -   ffmpeg:back#video=h264#width=1920#audio=copy
    front:
        -   rtsp://admin:secret@10.0.0.2/main
        -   ffmpeg:front#audio=opus
    front_sub:
        -   rtsp://10.0.0.2/sub
        -   ffmpeg:front_sub#audio=opus
webrtc:
    candidates:
        -   192.0.2.10:8655
        -   stun:8655
    listen: :8655
)",
                                 stub->port());
  EXPECT_EQ(readFile(path), want);
  auto bytes = mgr->configBytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want);

  // It holds camera passwords: only the server's user may read it, and no temporary file is left.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(cfg.DataDir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".go2rtc")) << e.path();
  }
  // A reader gets back exactly the texts written.
  YAML::Node doc = YAML::Load(*bytes);
  EXPECT_EQ(doc["streams"]["123"][1].as<std::string>(), "ffmpeg:123#audio=opus");
  EXPECT_EQ(doc["srtp"]["listen"].as<std::string>(), "");
  EXPECT_FALSE(doc["api"]["origin"]);
}

// The file is written by walking the data folder: a link planted under its name is replaced, and what
// it pointed to is never written.
TEST_F(Engine, ConfigFileReplacesALinkNotItsTarget) {
  const std::string elsewhere = dir + "/elsewhere.yaml";
  std::ofstream(elsewhere) << "theirs\n";
  std::filesystem::create_symlink(elsewhere, dataFile("go2rtc.yaml"));
  mgr->Sync({streamCamera("front", "rtsp://10.0.0.2/main")});
  EXPECT_FALSE(std::filesystem::is_symlink(dataFile("go2rtc.yaml")));
  EXPECT_NE(readFile(dataFile("go2rtc.yaml")).find("ffmpeg:front#audio=opus"), std::string::npos);
  EXPECT_EQ(readFile(elsewhere), "theirs\n");
}

TEST_F(Engine, ConfigAddresses) {
  struct Case {
    std::string name;
    std::string publicHost;
    bool inDocker;
    bool expose;
    std::string rtspListen;
    std::vector<std::string> candidates;
  } cases[] = {
      {"public host", "cams.example.net", true, false, "127.0.0.1:8654", {"cams.example.net:8655", "stun:8655"}},
      {"container without public host", "", true, false, "127.0.0.1:8654", {"stun:8655"}},
      // Outside a container the outbound address would come first; the loopback policy gives none.
      {"no outbound address", "", false, false, "127.0.0.1:8654", {"stun:8655"}},
      {"restream exposed", "", true, true, ":8654", {"stun:8655"}},
  };
  for (const auto& c : cases) {
    cfg.PublicHost = c.publicHost;
    cfg.InDocker = c.inDocker;
    reopen();
    auto s = *app->Settings();
    s.Restream.ExposeRTSP = c.expose;
    ASSERT_TRUE(app->SaveSettings(s));
    auto bytes = mgr->configBytes();
    ASSERT_TRUE(bytes) << c.name;
    YAML::Node doc = YAML::Load(*bytes);
    EXPECT_EQ(doc["rtsp"]["listen"].as<std::string>(), c.rtspListen) << c.name;
    EXPECT_EQ(doc["webrtc"]["candidates"].as<std::vector<std::string>>(), c.candidates) << c.name;
    EXPECT_EQ(doc["webrtc"]["listen"].as<std::string>(), ":8655") << c.name;
  }
  EXPECT_EQ(outboundIP(), "");
}

// ---- Sync ----------------------------------------------------------------------------------------

TEST_F(Engine, SyncSendsOnlyTheDifferences) {
  auto s = *app->Settings();
  s.Performance.HWAccel = "none";
  ASSERT_TRUE(app->SaveSettings(s));
  Camera front = streamCamera("front", "rtsp://admin:secret@10.0.0.2/main");
  front.Brand = "hikvision";
  front.Username = "admin";
  front.Password = "secret";
  front.Host = "10.0.0.2";
  Camera back = streamCamera("back", "rtsp://10.0.0.3/main");
  back.Features.Codec = "hevc";
  Camera side = streamCamera("side", "rtsp://10.0.0.4/main");

  mgr->Sync({front, back, side});
  EXPECT_EQ(takeRequests(),
            (std::vector<std::string>{
                "GET /api",
                "PUT /api/streams?name=back&src=rtsp%3A%2F%2F10.0.0.3%2Fmain&src=ffmpeg%3Aback%23audio%3Dopus",
                "PUT /api/streams?name=back_h264&src=ffmpeg%3Aback%23video%3Dh264%23width%3D1920%23audio%3Dcopy",
                "PUT /api/streams?name=front&src=rtsp%3A%2F%2Fadmin%3Asecret%4010.0.0.2%2Fmain"
                "&src=ffmpeg%3Afront%23audio%3Dopus",
                "PUT /api/streams?name=side&src=rtsp%3A%2F%2F10.0.0.4%2Fmain&src=ffmpeg%3Aside%23audio%3Dopus",
            }));
  EXPECT_EQ(mgr->applied(), mgr->desired());

  // Nothing changed: no request but the ping.
  mgr->Sync({front, back, side});
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api"});

  // Two-way audio on adds a source to one stream; a removed camera loses both its names.
  front.TwoWayAudio = true;
  mgr->Sync({front, side});
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{
                                "GET /api",
                                "DELETE /api/streams?src=back",
                                "DELETE /api/streams?src=back_h264",
                                "DELETE /api/streams?src=front",
                                "PUT /api/streams?name=front&src=rtsp%3A%2F%2Fadmin%3Asecret%4010.0.0.2%2Fmain"
                                "&src=ffmpeg%3Afront%23audio%3Dopus&src=isapi%3A%2F%2Fadmin%3Asecret%4010.0.0.2%3A80%2F",
                            }));
  EXPECT_EQ(mgr->applied(), mgr->desired());

  // Engine down: the file is rewritten, nothing is pushed and applied stays as it was.
  StreamMap before = mgr->applied();
  setAnswer([](Request&, Response& res) { res.setStatus(503); });
  mgr->Sync({side});
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api"});
  EXPECT_EQ(mgr->applied(), before);
  EXPECT_EQ(readFile(dataFile("go2rtc.yaml")).find("front"), std::string::npos);
}

TEST_F(Engine, RefusedPushIsRetriedAndLoggedOnce) {
  LogCapture logs;
  Camera front = streamCamera("front", "rtsp://admin:secret@10.0.0.2/main");
  std::atomic<bool> refuse{true};
  setAnswer([&](Request& req, Response& res) {
    if (req.method() == "PUT" && refuse) {
      res.setStatus(400);
      res.write("unsupported scheme: rtsp://admin:secret@10.0.0.2/main");
    }
  });
  const std::string put = "PUT /api/streams?name=front&src=rtsp%3A%2F%2Fadmin%3Asecret%4010.0.0.2%2Fmain"
                          "&src=ffmpeg%3Afront%23audio%3Dopus";

  mgr->Sync({front});
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"GET /api", put}));
  EXPECT_NE(mgr->applied(), mgr->desired());
  // The engine may hold anything under that name now: the next pass replaces it.
  mgr->Sync({front});
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"GET /api", "DELETE /api/streams?src=front", put}));
  EXPECT_EQ(logs.count("go2rtc refused stream front"), 1u);
  EXPECT_TRUE(logs.has("go2rtc refused stream front: go2rtc PUT /api/streams: 400"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  refuse = false;
  mgr->Sync({front});
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"GET /api", "DELETE /api/streams?src=front", put}));
  EXPECT_EQ(mgr->applied(), mgr->desired());
  mgr->Sync({front});
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api"});
}

// ---- API calls -----------------------------------------------------------------------------------

TEST_F(Engine, StreamStats) {
  setAnswer([](Request&, Response& res) {
    res.write(R"({
      "front": {"producers": [
                  {"url": "rtsp://10.0.0.2/main", "remote_addr": "10.0.0.2:554", "bytes_recv": 1000,
                   "receivers": [{"codec": {"codec_name": "h264"}}, {"codec": {"codec_name": "pcma"}}]},
                  {"url": "ffmpeg:front#audio=opus", "bytes_recv": 24.5,
                   "receivers": [{"codec": {"codec_name": "h264"}}, {"codec": "x"}, 3]}],
                "consumers": [{}, {}]},
      "idle": {"producers": [{"url": "rtsp://10.0.0.3/main"}], "consumers": null},
      "starting": {"producers": [{"state": "connecting"}]},
      "odd": {"producers": [{"state": 5, "remote_addr": null, "receivers": "x", "bytes_recv": "12"}, 7],
              "consumers": {}},
      "junk": 5
    })");
  });
  auto stats = mgr->StreamStats(Ctx());
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api/streams"});
  ASSERT_EQ(stats.size(), 5u);
  EXPECT_TRUE(stats["front"].online);
  EXPECT_EQ(stats["front"].consumers, 2);
  EXPECT_EQ(stats["front"].codecs, (std::vector<std::string>{"h264", "pcma", "h264"}));
  EXPECT_EQ(stats["front"].bytes, 1024.5);
  EXPECT_FALSE(stats["idle"].online);
  EXPECT_TRUE(stats["starting"].online);
  for (const char* name : {"idle", "odd", "junk"}) {
    EXPECT_FALSE(stats[name].online) << name;
    EXPECT_EQ(stats[name].consumers, 0) << name;
    EXPECT_TRUE(stats[name].codecs.empty()) << name;
    EXPECT_EQ(stats[name].bytes, 0) << name;
  }

  setAnswer([](Request&, Response& res) { res.write("[1, 2]"); });
  EXPECT_FALSE(mgr->Info());
  EXPECT_TRUE(mgr->StreamStats(Ctx()).empty());
}

TEST_F(Engine, FrameAnswers) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of the picture";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantErr;  // empty: the body comes back
  } cases[] = {
      {"picture", 200, jpeg, ""},
      {"engine error, masked and trimmed", 500, "  streams: can't open rtsp://admin:secret@10.0.0.2/x \n",
       "snapshot failed: streams: can't open rtsp://admin:xxxxx@10.0.0.2/x"},
      {"long error", 404, std::string(400, 'a'), "snapshot failed: " + std::string(300, 'a')},
      {"empty 200", 200, "", "snapshot failed: empty picture"},
      {"not a JPEG", 200, "<html>busy</html>", "snapshot failed: not a JPEG picture"},
  };
  for (const auto& c : cases) {
    setAnswer([&](Request&, Response& res) {
      res.setStatus(c.status);
      res.write(c.body);
    });
    auto got = mgr->Frame(Ctx(), "front sub");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
  }
  EXPECT_EQ(takeRequests().front(), "GET /api/frame.jpeg?src=front+sub");
}

TEST_F(Engine, FrameEndsWithItsContext) {
  // Shared with the stub's handlers, which may still be running when the test body ends.
  auto arrived = std::make_shared<WakeSignal>();
  setAnswer([arrived](Request& req, Response&) {
    arrived->notify();
    req.ctx().wait();  // until the client goes away
  });
  Ctx ctx = withCancel(Ctx());
  std::thread canceller([&] {
    if (arrived->waitFor(Ctx(), 10s)) ctx.cancel();
  });
  auto got = mgr->Frame(ctx, "front");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::canceled));
  EXPECT_EQ(got.error().message(), "go2rtc GET /api/frame.jpeg: context canceled");

  // A deadline ends it the same way.
  auto late = mgr->Frame(withTimeout(Ctx(), 50ms), "front");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Errc::deadlineExceeded)) << late.error().message();
}

TEST_F(Engine, ProbeAndApiDo) {
  setAnswer([](Request& req, Response& res) {
    if (req.method() == "PUT") {
      res.setStatus(404);
    } else if (req.queryValue("src") == "rtsp://10.0.0.9/x") {
      res.setStatus(500);
      res.write("streams: dial tcp 10.0.0.9:554: i/o timeout\n");
    } else if (req.queryValue("src") == "list") {
      res.write("[]");
    } else {
      res.write(R"({"producers": [{"medias": ["video, recvonly, H264"]}]})");
    }
  });
  auto probe = mgr->Probe(Ctx(), "rtsp://admin:p w@10.0.0.2/main");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ((*probe)["producers"][0]["medias"][0], "video, recvonly, H264");
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api/streams?src=rtsp%3A%2F%2Fadmin%3Ap+w%4010.0.0.2%2Fmain"
                                                     "&video=all&audio=all&microphone"});
  auto refused = mgr->Probe(Ctx(), "rtsp://10.0.0.9/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "streams: dial tcp 10.0.0.9:554: i/o timeout");
  auto notObject = mgr->Probe(Ctx(), "list");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message(), "decode go2rtc answer: not a JSON object");

  EXPECT_TRUE(mgr->apiDo("DELETE", "/api/streams?src=_test_abc123"));
  auto put = mgr->apiDo("PUT", "/api/streams?name=x&src=rtsp%3A%2F%2Fadmin%3Asecret%40h%2F");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "go2rtc PUT /api/streams: 404");
  EXPECT_TRUE(mgr->ping());

  // Engine gone: the transport error.
  stub->shutdown(1s);
  serving.join();
  serving = std::thread([] {});
  EXPECT_FALSE(mgr->ping());
  auto down = mgr->Frame(Ctx(), "front");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "go2rtc GET /api/frame.jpeg: connection refused");
  EXPECT_FALSE(mgr->Info());
}

// ---- Supervision ---------------------------------------------------------------------------------

TEST(LineLogger, TwentyLinesPerMinute) {
  LogCapture logs;
  TimePoint t{};
  auto log = lineLogger("go2rtc", [&] { return t; });
  for (int i = 1; i <= 25; ++i) log(fmt::format("line {} rtsp://admin:secret@10.0.0.2/x", i));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "[go2rtc] line 1 rtsp://admin:xxxxx@10.0.0.2/x");
  EXPECT_EQ(lines.back(), "[go2rtc] line 20 rtsp://admin:xxxxx@10.0.0.2/x");

  t += 60s;  // not yet more than a minute: still dropped
  log("late");
  EXPECT_EQ(logs.lines().size(), 20u);
  t += 1s;
  for (int i = 0; i < 21; ++i) log("next window");
  EXPECT_EQ(logs.count("[go2rtc] next window"), 20u);
}

TEST_F(Engine, SupervisorBacksOffAndRestarts) {
  LogCapture logs;
  // Quick failures at first; from the eighth run on the engine stays up until it is killed.
  writeEngine(R"(n=$(cat runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > runs
if [ "$n" = 1 ]; then echo "$@" > args; pwd > cwd; fi
echo "run $n: rtsp://admin:secret@10.0.0.2/x"
if [ "$n" -ge 8 ]; then exec sleep 600; fi
exit 3
)");
  std::atomic<int64_t> clockOffset{0};
  std::mutex waitsMu;
  std::vector<int> waits;
  mgr->now = [&] { return TimePoint{} + std::chrono::seconds(clockOffset.load()); };
  mgr->sleep = [&](const Ctx& ctx, Duration d) {
    std::size_t n;
    {
      std::lock_guard lock(waitsMu);
      waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      n = waits.size();
    }
    if (n >= 8) ctx.wait();
    return !ctx.done();
  };
  auto waitCount = [&] {
    std::lock_guard lock(waitsMu);
    return waits.size();
  };

  ASSERT_TRUE(mgr->Start(Ctx()));
  ASSERT_TRUE(eventually([&] { return waitCount() == 7 && mgr->pid() != 0; }));
  EXPECT_EQ(mgr->lastErr(), "stream engine stopped: exit status 3");
  EXPECT_TRUE(logs.has("go2rtc exited: exit status 3"));
  EXPECT_TRUE(logs.has("[go2rtc] run 1: rtsp://admin:xxxxx@10.0.0.2/x"));
  EXPECT_EQ(readFile(dataFile("args")), "-config " + dataFile("go2rtc.yaml") + "\n");
  EXPECT_EQ(readFile(dataFile("cwd")), cfg.DataDir + "\n");

  // A run of more than 30 seconds starts the waits over; Restart kills the running engine.
  clockOffset += 31;
  pid_t running = mgr->pid();
  mgr->Restart();
  ASSERT_TRUE(eventually([&] { return waitCount() == 8; }));
  EXPECT_EQ(mgr->lastErr(), "stream engine stopped: signal: killed");
  EXPECT_NE(::kill(running, 0), 0);
  {
    std::lock_guard lock(waitsMu);
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 32, 1}));
  }
  mgr->Stop();
  EXPECT_EQ(mgr->pid(), 0);
}

TEST_F(Engine, StopKillsTheEngine) {
  writeEngine("exec sleep 600\n");
  std::atomic<int> sleeps{0};
  mgr->sleep = [&](const Ctx&, Duration) {
    ++sleeps;
    return true;
  };
  ASSERT_TRUE(mgr->Start(Ctx()));
  ASSERT_TRUE(eventually([&] { return mgr->pid() != 0; }));
  pid_t running = mgr->pid();
  mgr->Stop();
  EXPECT_NE(::kill(running, 0), 0);  // killed and reaped
  EXPECT_EQ(mgr->pid(), 0);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(mgr->lastErr(), "");
  struct stat st{};
  ASSERT_EQ(::stat(dataFile("go2rtc.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Engine, StartWithoutTheEngine) {
  auto st = mgr->Start(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "go2rtc not found (" + cfg.Go2RTC + ")");
  EXPECT_EQ(mgr->lastErr(), st.error().message());
  mgr->Stop();  // nothing to stop
  EXPECT_FALSE(StreamManager().Start(Ctx()));
}

}  // namespace
}  // namespace wv
