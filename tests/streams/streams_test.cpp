#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine_fixture.h"
#include "fake_time.h"
#include "ops/problems.h"
#include "json_value.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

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
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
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
    ASSERT_TRUE(editSettings(*app, Json::object({{"performance", Json::object({{"hwaccel", h.setting}})}}).dump()));
    mgr->hwKind = [&] { return h.found; };
    auto got = mgr->desiredStreams({transcode});
    EXPECT_EQ(got["front_h264"], std::vector<std::string>{h.want}) << h.setting << " " << h.found;
  }
}

// ---- Sync ----------------------------------------------------------------------------------------

TEST_F(Engine, SyncSendsOnlyTheDifferences) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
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

// The watch: a silent engine is a problem after 5 seconds (a shorter gap is not), a running one silent
// for 15 seconds is killed and started afresh, and the problem is fixed once the engine answers again.
TEST_F(Engine, SilentEngineIsRaisedRestartedAndClearedWhenItAnswers) {
  LogCapture logs;
  writeEngine("exec sleep 600\n");
  FakeTime time;
  mgr = std::make_unique<StreamManager>(*app, time);
  mgr->sleep = [](const Ctx& c, Duration) { return !c.done(); };
  std::atomic<int> parked{0};
  mgr->pollWait = [&](const Ctx& c, Duration) {  // the watch task makes its first step, then waits
    ++parked;
    c.wait();
    return false;
  };
  auto engineProblem = [&]() -> std::optional<Problem> {
    for (Problem& p : Problems(*app))
      if (p.Key == "system||go2rtc") return std::move(p);
    return std::nullopt;
  };

  ASSERT_TRUE(mgr->Start(Ctx()));
  ASSERT_TRUE(eventually([&] { return parked == 1 && mgr->pid() != 0; }));
  EXPECT_TRUE(mgr->answering());
  const pid_t first = mgr->pid();

  setAnswer([](Request&, Response& res) { res.setStatus(503); });
  const std::string addr = cfg.Go2RTCAPI;
  struct Step {
    int64_t advanceMs;
    int64_t count;  // reports of the problem so far
    bool restarted;
  } steps[] = {
      {0, 0, false},     // silent from now on
      {4000, 0, false},  // a short gap is no problem
      {1000, 1, false},  // 5 s
      {5000, 1, false},  // still the same outage: no new report
      {5000, 2, true},   // 15 s: killed, started afresh, reported again
  };
  for (const Step& st : steps) {
    time.advance(st.advanceMs);
    mgr->checkEngine(Ctx());
    auto p = engineProblem();
    SCOPED_TRACE(st.advanceMs);
    EXPECT_EQ(p ? p->Count : 0, st.count);
    if (p) {
      EXPECT_EQ(p->Status, "open");
    }
    EXPECT_EQ(logs.count("go2rtc stopped answering on "), st.restarted ? 1u : 0u);
  }
  auto p = engineProblem();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "Stream engine not answering");
  EXPECT_TRUE(p->Detail.starts_with("go2rtc stopped answering on " + addr + " (503). ")) << p->Detail;
  EXPECT_EQ(mgr->lastErr(), "go2rtc stopped answering on " + addr + " (503)");
  EXPECT_TRUE(logs.has("go2rtc stopped answering on " + addr + " (503): restarting it"));
  ASSERT_TRUE(eventually([&] { return mgr->pid() != 0 && mgr->pid() != first; }));
  const pid_t second = mgr->pid();

  // The new process is given its own 15 seconds.
  time.advance(14000);
  mgr->checkEngine(Ctx());
  EXPECT_EQ(mgr->pid(), second);

  setAnswer(nullptr);
  mgr->checkEngine(Ctx());
  EXPECT_TRUE(mgr->answering());
  p = engineProblem();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "fixed");
  EXPECT_EQ(p->Count, 2);
  mgr->Stop();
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
