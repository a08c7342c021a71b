// The Reolink client against the stand-in camera: where it logs in, how long a token is kept, how a
// camera that asks for a login again is answered (once, never in a loop), the older state commands,
// the commands it sends, and that the token stays out of every error text and log line.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/random.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "fake_time.h"
#include "fakes/fake_reolink/control.h"
#include "json_value.h"
#include "loopback.h"
#include "streams/reolink.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

Ctx testCtx() { return withTimeout(Ctx(), 30s); }

int logins(const FakeReolink& cam) {
  int n = 0;
  for (const Json& r : cam.requests()) n += r["cmd"] == "Login";
  return n;
}

// The param of the first command of the last request.
Json lastParam(const FakeReolink& cam) {
  auto reqs = cam.requests();
  return reqs.empty() ? Json() : Json::parse(reqs.back()["body"].str())[0]["param"];
}

TEST(Reolink, BaseCandidates) {
  struct Case {
    std::string host;
    int port;
    std::string known;
    std::vector<std::string> want;
  } cases[] = {
      {"cam.lan", 0, "", {"http://cam.lan", "https://cam.lan"}},
      {"cam.lan", 80, "", {"http://cam.lan", "https://cam.lan"}},
      {"cam.lan", 443, "", {"http://cam.lan:443", "https://cam.lan:443"}},
      {"10.0.0.5", 8000, "https://10.0.0.5:8000", {"https://10.0.0.5:8000", "http://10.0.0.5:8000"}},
      {"cam.lan", 0, "http://cam.lan", {"http://cam.lan", "https://cam.lan"}},
      {"fd00::7", 0, "", {"http://[fd00::7]", "https://[fd00::7]"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reolinkBases(c.host, c.port, c.known), c.want) << c.host << " port " << c.port << " known " << c.known;
}

TEST(Reolink, TokenLife) {
  EXPECT_EQ(reolinkTokenLife(0), 3540s);
  EXPECT_EQ(reolinkTokenLife(-1), 3540s);
  EXPECT_EQ(reolinkTokenLife(3600), 3540s);
  EXPECT_EQ(reolinkTokenLife(100), 40s);
}

TEST(Reolink, ErrorWords) {
  auto replies = [](std::vector<rlResp> r) { return Result<std::vector<rlResp>>(std::move(r)); };
  rlResp ok{"GetDevInfo", 0, {}, {}};
  rlResp said{"PtzCtrl", 1, {}, rlError{"not support", -9}};
  rlResp bare{"PtzCtrl", 1, {}, {}};
  EXPECT_TRUE(rlErr(replies({ok})));
  EXPECT_TRUE(rlErr(replies({ok, said})));  // the first entry decides
  EXPECT_EQ(rlErr(replies({})).error().message(), "no reply from camera");
  EXPECT_EQ(rlErr(replies({said, ok})).error().message(), "camera said: not support");
  EXPECT_EQ(rlErr(replies({bare})).error().message(), "camera refused the command");
  EXPECT_EQ(rlErr(Result<std::vector<rlResp>>(std::unexpected(Error("connection refused")))).error().message(),
            "connection refused");

  EXPECT_TRUE(alarmOn(R"({"alarm_state":1,"support":1})"));
  for (const char* v : {R"({"alarm_state":0})", R"({"alarm_state":"1"})", "1", "null", "", "{"})
    EXPECT_FALSE(alarmOn(v)) << v;
}

TEST(Reolink, LogsInOverHttpAndSendsTheCommand) {
  FakeReolink cam;
  Reolink rl(cam.camera());
  auto info = rl.Info(testCtx());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(Json::parse((*info)["model"].text), "RLC-811A");
  EXPECT_EQ(cam.trail(), "http:Login http:GetDevInfo");

  auto reqs = cam.requests();
  EXPECT_EQ(reqs[0]["target"], "/api.cgi?cmd=Login");
  EXPECT_EQ(Json::parse(reqs[0]["body"].str()),
            Json::parse(R"([{"cmd":"Login","param":{"User":{"Version":"0","userName":"admin","password":"secret"}}}])"));
  EXPECT_EQ(reqs[1]["target"], "/api.cgi?cmd=GetDevInfo&token=" + reqs[1]["token"].str());
  EXPECT_EQ(cam.get("/state")["tokens"][0]["name"], reqs[1]["token"]);
  EXPECT_EQ(Json::parse(reqs[1]["body"].str()), Json::parse(R"([{"cmd":"GetDevInfo","action":0,"param":{}}])"));

  // The token is kept: the next command logs in no more.
  ASSERT_TRUE(rl.Info(testCtx()));
  EXPECT_EQ(logins(cam), 1);
}

TEST(Reolink, TriesHttpsOnTheSamePortAndKeepsIt) {
  FakeReolink cam;
  Reolink rl(cam.camera(cam.https));
  ASSERT_TRUE(rl.State(testCtx()));
  EXPECT_EQ(cam.trail(), "http:Login https:Login https:GetEvents");

  // The camera forgets the token: -6, a fresh login that tries the HTTPS base first, and the repeat.
  cam.clear();
  cam.post("/expire");
  auto st = rl.State(testCtx());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(cam.trail(), "https:GetEvents https:Login https:GetEvents");
}

TEST(Reolink, EveryCandidateUnreachableGivesTheLastError) {
  int nobody = freeLoopbackPort();
  Camera rec;
  rec.ID = "gone";
  rec.Host = "127.0.0.1";
  rec.HTTPPort = nobody;
  Reolink rl(rec);
  auto r = rl.State(testCtx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("https://127.0.0.1:" + std::to_string(nobody))) << r.error().message();
}

TEST(Reolink, LoginRefused) {
  struct Case {
    std::string order;
    std::string want;
  } cases[] = {
      {"/login?refuse=1", "camera login refused: login failed"},
      {"/fail?how=empty&cmd=Login", "camera login refused"},
  };
  for (const Case& c : cases) {
    FakeReolink cam;
    cam.post(c.order);
    Reolink rl(cam.camera());
    auto r = rl.Siren(testCtx(), true);
    ASSERT_FALSE(r) << c.order;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(cam.trail(), "http:Login") << "a refusal ends the login: " << c.order;
    // No token was kept: once the camera lets it in, the next command logs in again.
    cam.post("/login?refuse=0");
    EXPECT_TRUE(rl.Siren(testCtx(), true)) << c.order;
    EXPECT_EQ(logins(cam), 2) << c.order;
  }
}

TEST(Reolink, TokenLeaseDrivenByTheClock) {
  struct Case {
    long long lease;
    std::chrono::seconds stillValid, expired;
  } cases[] = {{0, 3539s, 3541s}, {3600, 3539s, 3541s}, {100, 39s, 41s}};
  for (const Case& c : cases) {
    FakeReolink cam({"-password", "secret", "-lease", std::to_string(c.lease)});
    Reolink rl(cam.camera());
    FakeTime time;
    rl.time = &time;
    ASSERT_TRUE(rl.State(testCtx()));
    time.advance(std::chrono::milliseconds(c.stillValid).count());
    ASSERT_TRUE(rl.State(testCtx()));
    EXPECT_EQ(logins(cam), 1) << "lease " << c.lease;
    time.advance(std::chrono::milliseconds(c.expired - c.stillValid).count());
    ASSERT_TRUE(rl.State(testCtx()));
    EXPECT_EQ(logins(cam), 2) << "lease " << c.lease;
  }
}

TEST(Reolink, AskedToLogInAgainOnceThenRefused) {
  FakeReolink cam;
  Reolink rl(cam.camera());
  ASSERT_TRUE(rl.State(testCtx()));

  // A detail that mentions a login counts as much as rspCode -6.
  cam.clear();
  cam.post("/fail?how=error&cmd=GetEvents&detail=please%20login%20again&rspCode=-1");
  ASSERT_TRUE(rl.State(testCtx()));
  EXPECT_EQ(cam.trail(), "http:GetEvents http:Login http:GetEvents");

  // A camera that keeps asking: one fresh login, one repeat, then the refusal; no loop.
  cam.post("/ask-login?on=1");
  cam.clear();
  auto r = rl.State(testCtx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "camera login refused");
  EXPECT_EQ(cam.trail(), "http:GetEvents http:Login http:GetEvents");

  // A login made by this very command is not repeated: the camera is asked once more at most.
  cam.clear();
  r = rl.State(testCtx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "camera login refused");
  EXPECT_EQ(cam.trail(), "http:Login http:GetEvents");

  cam.post("/ask-login?on=0");
  EXPECT_TRUE(rl.State(testCtx()));
}

TEST(Reolink, ConcurrentCallersShareOneLogin) {
  FakeReolink cam;
  Reolink rl(cam.camera());
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { ok += rl.State(testCtx()).has_value(); });
  callers.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(logins(cam), 1);
}

// A camera that takes the login and never answers holds up its own caller only: another caller waiting
// for that login leaves when its own context ends, without a login of its own.
TEST(Reolink, ACallerWaitingForAnotherLoginLeavesWithItsContext) {
  SilentPeer peer;
  ASSERT_GT(peer.port(), 0);
  Camera cam;
  cam.ID = "door";
  cam.Host = "127.0.0.1";
  cam.HTTPPort = peer.port();
  cam.Username = "admin";
  cam.Password = "secret";
  Reolink rl(cam);

  Ctx hung = withCancel(Ctx());
  std::jthread first([&] { (void)rl.State(hung); });
  ASSERT_TRUE(eventually([&] { return peer.taken() == 1; }));  // the first login is under way
  auto second = rl.State(withTimeout(Ctx(), 100ms));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "context deadline exceeded");
  EXPECT_EQ(peer.taken(), 1) << "a second login was tried";
  hung.cancel();
}

TEST(Reolink, StateFromGetEvents) {
  FakeReolink cam;
  Reolink rl(cam.camera());
  auto st = rl.State(testCtx());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Motion);
  EXPECT_TRUE(st->AI.empty());
  EXPECT_FALSE(st->Visitor);
  EXPECT_EQ(rl.hasEvents(), 1);

  cam.post("/alarm?md=1&vehicle=1&dog_cat=0&visitor=1");
  st = rl.State(testCtx());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Motion);
  EXPECT_EQ(st->AI, (std::map<std::string, bool>{{"vehicle", true}}));
  EXPECT_TRUE(st->Visitor);

  // A press is seen by one poll.
  cam.post("/alarm?md=0&vehicle=0&visitor=0");
  cam.post("/press");
  EXPECT_TRUE(rl.State(testCtx())->Visitor);
  EXPECT_FALSE(rl.State(testCtx())->Visitor);

  // A camera that answered GetEvents once keeps it through a failed answer.
  cam.post("/fail?how=error&cmd=GetEvents&detail=camera%20busy");
  auto failed = rl.State(testCtx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "camera said: camera busy");
  EXPECT_EQ(rl.hasEvents(), 1);
  cam.clear();
  ASSERT_TRUE(rl.State(testCtx()));
  EXPECT_EQ(cam.trail(), "http:GetEvents");
}

TEST(Reolink, StateOfOlderCameras) {
  FakeReolink cam({"-password", "secret", "-legacy"});
  cam.post("/alarm?md=1&people=1&visitor=1");
  Reolink rl(cam.camera());
  auto st = rl.State(testCtx());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Motion);
  EXPECT_EQ(st->AI, (std::map<std::string, bool>{{"people", true}}));  // never "channel"
  EXPECT_FALSE(st->Visitor);
  EXPECT_EQ(rl.hasEvents(), -1);
  EXPECT_EQ(cam.trail(), "http:Login http:GetEvents http:GetMdState");
  auto reqs = cam.requests();
  EXPECT_EQ(Json::parse(reqs.back()["body"].str()),
            Json::parse(R"([{"cmd":"GetMdState","action":0,"param":{"channel":0}},)"
                        R"({"cmd":"GetAiState","action":0,"param":{"channel":0}}])"));

  // From now on only the older pair is asked, even once the camera would answer GetEvents.
  cam.post("/legacy?on=0");
  cam.post("/alarm?md=0&people=0");
  cam.clear();
  st = rl.State(testCtx());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Motion);
  EXPECT_TRUE(st->AI.empty());
  EXPECT_FALSE(st->Visitor);
  EXPECT_EQ(cam.trail(), "http:GetMdState");

  // Refusing both is a failure, not a calm scene.
  cam.post("/fail?how=error&cmd=GetMdState&detail=camera%20busy");
  auto failed = rl.State(testCtx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "camera said: camera busy");
}

TEST(Reolink, PresetsEnabledOnlyInTheCamerasOrder) {
  FakeReolink cam;
  Reolink rl(cam.camera());
  auto p = rl.Presets(testCtx());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].at("id").text, "1");
  EXPECT_EQ((*p)[0].at("name").text, R"("Gate")");
  EXPECT_EQ((*p)[1].at("id").text, "3");

  cam.post("/presets", R"([{"enable":1.0,"id":9,"name":"Porch"},{"enable":"1","id":5,"name":"b"},)"
                       R"({"id":6,"name":"c"},{"enable":true,"id":7,"name":"d"},{"enable":1,"id":4,"name":"Gate"}])");
  p = rl.Presets(testCtx());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].at("id").text, "9");
  EXPECT_EQ((*p)[1].at("id").text, "4");
  EXPECT_EQ(json::encode((*p)[1]), R"({"id":4,"name":"Gate"})");
}

TEST(Reolink, ErrorWordsFromTheCamera) {
  FakeReolink cam;
  Reolink rl(cam.camera());
  ASSERT_TRUE(rl.Info(testCtx()));
  struct Case {
    std::string order;
    std::string info, siren, presets;
  } cases[] = {
      {"/fail?how=garbage", "unexpected reply from camera", "unexpected reply from camera", "unexpected reply from camera"},
      {"/fail?how=status", "unexpected reply from camera", "unexpected reply from camera", "unexpected reply from camera"},
      {"/fail?how=empty", "camera did not return device info", "no reply from camera", "no reply from camera"},
      {"/fail?how=error&detail=not%20support&rspCode=-9", "camera did not return device info",
       "camera said: not support", "camera said: not support"},
  };
  for (const Case& c : cases) {
    cam.post(c.order);
    auto info = rl.Info(testCtx());
    ASSERT_FALSE(info) << c.order;
    EXPECT_EQ(info.error().message(), c.info) << c.order;
    cam.post(c.order);
    auto siren = rl.Siren(testCtx(), true);
    ASSERT_FALSE(siren) << c.order;
    EXPECT_EQ(siren.error().message(), c.siren) << c.order;
    cam.post(c.order);
    auto presets = rl.Presets(testCtx());
    ASSERT_FALSE(presets) << c.order;
    EXPECT_EQ(presets.error().message(), c.presets) << c.order;
  }
}

TEST(Reolink, CommandsAndTheirParams) {
  FakeReolink cam;
  Camera rec = cam.camera();
  rec.Channel = 3;  // the camera counts channels from 0
  Reolink rl(rec);
  Ctx ctx = testCtx();

  ASSERT_TRUE(rl.Siren(ctx, true));
  EXPECT_EQ(lastParam(cam), Json::parse(R"({"alarm_mode":"manul","manual_switch":1,"channel":2})"));
  EXPECT_TRUE(cam.get("/state")["siren"].boolean());
  ASSERT_TRUE(rl.Siren(ctx, false));
  EXPECT_FALSE(cam.get("/state")["siren"].boolean());

  ASSERT_TRUE(rl.Spotlight(ctx, true));
  EXPECT_EQ(lastParam(cam), Json::parse(R"({"WhiteLed":{"channel":2,"state":1,"mode":0}})"));
  EXPECT_TRUE(cam.get("/state")["light"].boolean());

  ASSERT_TRUE(rl.PTZ(ctx, "Left", 32, 5));
  EXPECT_EQ(lastParam(cam), Json::parse(R"({"channel":2,"op":"Left","speed":32})"));
  ASSERT_TRUE(rl.PTZ(ctx, "ToPos", 32, 0));
  EXPECT_EQ(lastParam(cam), Json::parse(R"({"channel":2,"op":"ToPos","speed":32,"id":0})"));
  EXPECT_EQ(cam.get("/state")["ptz"]["op"], "ToPos");

  // Three hours east of UTC: the camera is told -10800 and its wall clock there.
  const date::time_zone* zone = loadZone("Etc/GMT-3");
  ASSERT_NE(zone, nullptr);
  ASSERT_TRUE(rl.SetClock(ctx, zone));
  auto reqs = cam.requests();
  Json body = Json::parse(reqs.back()["body"].str());
  EXPECT_FALSE(body[0].contains("action"));
  EXPECT_EQ(body[0]["param"]["Dst"], Json::parse(R"({"enable":0})"));
  EXPECT_EQ(body[0]["param"]["Time"]["timeZone"], -10800);
  Json clock = cam.get("/clock");
  EXPECT_EQ(clock["timeZone"], -10800);
  EXPECT_LE(std::abs(clock["unix"].integer() - nowMs() / 1000), 5) << "the camera's clock is set to now";

  // Channel 0 (or below) is channel 0.
  rec.Channel = 0;
  Reolink first(rec);
  ASSERT_TRUE(first.Siren(ctx, true));
  EXPECT_EQ(lastParam(cam)["channel"], 0);
}

TEST(Reolink, TokenNeverInErrorsOrLog) {
  LogCapture log;
  FakeReolink cam;
  Reolink rl(cam.camera());
  ASSERT_TRUE(rl.State(testCtx()));
  std::string token = cam.get("/state")["tokens"][0]["name"].str();
  ASSERT_FALSE(token.empty());

  std::vector<std::string> errors;
  // A closed connection twice: a client may try a kept-alive connection once more by itself.
  for (std::string order : std::vector<std::string>{"/fail?how=close&n=2", "/fail?how=garbage", "/fail?how=error&detail=bad%20token%20" + token}) {
    cam.post(order);
    auto r = rl.State(testCtx());
    ASSERT_FALSE(r) << order;
    errors.push_back(r.error().message());
  }
  EXPECT_EQ(errors[2], "camera said: bad token xxxxx");
  for (const std::string& e : errors) EXPECT_EQ(e.find(token), std::string::npos) << e;
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST(Reolink, SharedClientPerCameraAddressAndLogin) {
  FakeReolink cam;
  Camera rec = cam.camera(cam.http, "cache_" + randID(6));  // the cache lives as long as the process
  auto a = reolinkFor(rec);
  ASSERT_TRUE(a->Siren(testCtx(), true));
  EXPECT_EQ(reolinkFor(rec), a);

  for (auto change : {+[](Camera& c) { c.Password = "other"; }, +[](Camera& c) { c.Username = "viewer"; },
                      +[](Camera& c) { c.Host = "127.0.0.2"; }, +[](Camera& c) { c.ID += "_other"; },
                      +[](Camera& c) { c.HTTPPort += 1; }, +[](Camera& c) { c.Channel = 4; }}) {
    Camera changed = rec;
    change(changed);
    EXPECT_NE(reolinkFor(changed), a);
  }

  // A camera whose port and channel were mended is reached there, not where its first client went.
  Camera wrong = cam.camera(cam.http, "mended_" + randID(6));
  wrong.HTTPPort = freeLoopbackPort();
  EXPECT_FALSE(reolinkFor(wrong)->Siren(testCtx(), true));
  Camera mended = wrong;
  mended.HTTPPort = cam.http;
  mended.Channel = 4;
  cam.clear();
  ASSERT_TRUE(reolinkFor(mended)->Siren(testCtx(), true));
  EXPECT_EQ(cam.trail(), "http:Login http:AudioAlarmPlay");
  EXPECT_EQ(lastParam(cam)["channel"], 3);
}

}  // namespace
}  // namespace wv
