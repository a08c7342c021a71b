// The system figures and the activity log end to end: the real binary with the stand-in engine running
// or missing, and a stand-in ffmpeg that answers the version question or fails.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "json_value.h"
#include "loopback.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

Json getJSON(int port, const std::string& cookie, const std::string& path, int* status = nullptr) {
  auto a = parseAnswer(
      httpRaw(port, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n")
          .value_or(""));
  if (status) *status = a ? a->status : 0;
  return a ? Json::parse(a->body) : Json();
}

TEST(SystemInfo, EngineUpAndDown) {
  const std::vector<std::string> keys = {"version", "uptime",  "dataDir",      "docker",    "ffmpeg", "go2rtc",
                                         "go2rtcError", "hwaccel", "gpu",     "storage",  "health", "integrations",
                                         "processes",   "viewers", "aiUsageToday", "ports"};
  const Json noLinks = Json::parse(
      R"({"mqtt":{"connected":false,"error":""},"homeAssistant":{"connected":false,"error":""}})");
  TempDir tools;
  struct Case {
    const char* name;
    bool engine;
    const char* ffmpegScript;
    std::string ffmpeg;         // the version line expected
    std::string activityAfter;  // the activity line before "... started", empty when none
  };
  const std::vector<Case> cases = {
      {"engine up", true, "echo 'ffmpeg version 9.9-test Copyright (c) the authors'\necho 'built with cc'\n",
       "ffmpeg version 9.9-test Copyright (c) the authors", ""},
      {"engine missing, ffmpeg failing", false, "echo 'version?' >&2\nexit 1\n", "",
       "Stream engine (go2rtc) could not start: go2rtc not found (" + tools / "no-go2rtc" + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ffmpeg = tools / (std::string("ffmpeg-") + (c.engine ? "up" : "down"));
    writeArgsScript(ffmpeg, c.ffmpegScript);
    const int api = freeLoopbackPort(), rtsp = freeLoopbackPort(), webrtc = freeLoopbackPort();
    Server s({{"WV_GO2RTC", c.engine ? WV_FAKE_GO2RTC : tools / "no-go2rtc"},
              {"WV_GO2RTC_API", "127.0.0.1:" + std::to_string(api)},
              {"WV_RTSP_PORT", std::to_string(rtsp)},
              {"WV_WEBRTC_PORT", std::to_string(webrtc)},
              {"WV_FFMPEG", ffmpeg}});
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
    const OwnerSession owner = setupOwner(s.port());
    ASSERT_TRUE(owner.ok) << owner.cookie;
    if (c.engine) {
      ASSERT_TRUE(eventually([&] {
        auto a = parseAnswer(httpGet(api, "/api").value_or(""));
        return a && a->status == 200;
      })) << "the stand-in engine did not answer";
    }

    int status = 0;
    Json sys = getJSON(s.port(), owner.cookie, "/api/system", &status);
    // The page shows what the engine's watch saw last: it polls once a second.
    if (c.engine) {
      EXPECT_TRUE(eventually([&] {
        sys = getJSON(s.port(), owner.cookie, "/api/system", &status);
        return sys["go2rtc"] == true;
      }));
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sys.keys(), keys);
    EXPECT_EQ(sys["version"], WV_VERSION);
    EXPECT_TRUE(sys["uptime"].isNumber());
    EXPECT_GT(sys["uptime"].number(), 0);
    EXPECT_EQ(sys["dataDir"], s.dataDir());
    EXPECT_TRUE(sys["docker"].isBool());
    EXPECT_EQ(sys["ffmpeg"], c.ffmpeg);
    EXPECT_EQ(sys["go2rtc"], c.engine);
    if (c.engine) {
      EXPECT_EQ(sys["go2rtcError"], "");
    } else {
      EXPECT_EQ(sys["go2rtcError"], "go2rtc not found (" + tools / "no-go2rtc" + ")");
    }
    // This machine's hardware decides the kind; without any, no test runs.
    if (sys["hwaccel"] == "none") {
      EXPECT_EQ(sys["gpu"], "none found (using the CPU)");
    }
    EXPECT_TRUE(sys["storage"]["path"].isString());
    EXPECT_EQ(sys["health"], Json::object());
    EXPECT_EQ(sys["integrations"], noLinks);
    EXPECT_EQ(sys["processes"].keys(),
              (std::vector<std::string>{"threads", "heapMB", "cpus", "totalCpu", "totalMemMB"}));
    EXPECT_GT(sys["processes"]["threads"].integer(), 1);
    EXPECT_GT(sys["processes"]["heapMB"].number(), 0);
    EXPECT_GE(sys["processes"]["cpus"].integer(), 1);
    EXPECT_GE(sys["processes"]["totalCpu"].number(), 0);
    // Resident memory of the server and what it started: more than its heap alone.
    EXPECT_GT(sys["processes"]["totalMemMB"].number(), sys["processes"]["heapMB"].number());
    EXPECT_EQ(sys["viewers"], 0);
    EXPECT_EQ(sys["aiUsageToday"], 0);
    // The configured web port (0: whichever the system gave), not the one the request came in on.
    EXPECT_EQ(sys["ports"], Json::object({{"web", 0}, {"rtsp", rtsp}, {"webrtc", webrtc}}));

    // The start's line is written once the cameras are brought up, so it may come after the first answers.
    Json log;
    EXPECT_TRUE(eventually([&] {
      log = getJSON(s.port(), owner.cookie, "/api/activity", &status);
      return status == 200 && log[0]["msg"] == std::string("Wardvale ") + WV_VERSION + " started";
    })) << log;
    EXPECT_EQ(log[0]["level"], "info");
    EXPECT_EQ(log[0]["area"], "system");
    if (!c.activityAfter.empty()) {
      EXPECT_EQ(log[1]["msg"], c.activityAfter);
    }

    s.stop(SIGTERM);
  }
}

}  // namespace
}  // namespace wv::e2e
