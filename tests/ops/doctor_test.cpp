// The AI doctor against the stand-in AI service: which problems it asks about, what the question holds
// (never a camera's password or link), the stored diagnosis, the apply switch, and what each proposed
// action may change.
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_rest.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "ops/repair.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

class DoctorTest : public AppFixture {
 protected:
  void SetUp() override {
    timeSource = &clock;
    AppFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"ai":{{"providers":[{{"id":"a","kind":"custom","name":"A",)"
                                               R"("model":"m","baseUrl":"{}/v1","enabled":true}}]}}}})",
                                               ai.url())));
    Camera front;
    front.ID = "front";
    front.Name = "Front door";
    front.Enabled = true;
    front.Brand = "reolink";
    front.Host = "192.168.1.20";
    front.Username = "admin";
    front.Password = "s3cret-pw";
    front.MainURL = "rtsp://admin:s3cret-pw@192.168.1.20:554/h264Preview_01_main";
    front.SubURL = "rtsp://admin:s3cret-pw@192.168.1.20:554/h264Preview_01_sub";
    front.Features.Codec = "h264";
    front.Features.Width = 2560;
    front.Features.Height = 1440;
    ASSERT_TRUE(app->SaveCamera(front));
    Camera gate = front;
    gate.ID = "gate";
    gate.Name = "Gate";
    gate.Brand = "hikvision";
    gate.MainURL = "rtsp://admin:s3cret-pw@192.168.1.21:554/Streaming/Channels/101";
    gate.SubURL.clear();
    ASSERT_TRUE(app->SaveCamera(gate));

    s.emplace(repairServices(*app));
    s->server = [] { return std::string(R"({"processes":{"cpus":4},"hwaccel":"none","docker":true})"); };
    s->engineDo = [this](std::string_view method, std::string_view target) -> Status {
      engine.add(std::string(method) + " " + std::string(target));
      return {};
    };
    s->sync = [] {};
  }
  void TearDown() override {
    app->tasks().stop();
    AppFixture::TearDown();
  }

  // A problem as stored, reported `count` times, the last at the clock's time.
  void stored(const std::string& key, int64_t count, const std::string& status = "open", int64_t aiAt = 0) {
    Problem p;
    p.Key = key;
    auto bar = key.find('|');
    p.Area = key.substr(0, bar);
    p.Camera = key.substr(bar + 1, key.find('|', bar + 1) - bar - 1);
    p.Title = "t " + key;
    p.Count = count;
    p.First = p.Last = clock.wallMs();
    p.Recent = {p.Last};
    p.Status = status;
    p.AIAt = aiAt;
    ASSERT_TRUE(app->db().PutDoc("problem", key, p));
  }
  Problem get(const std::string& key) {
    Problem p;
    auto found = app->db().GetDoc("problem", key, p);
    EXPECT_TRUE(found && *found) << key;
    return p;
  }
  AIDiagnose diagnosisOf(const std::string& key) {
    AIDiagnose d;
    EXPECT_TRUE(json::decode(get(key).AI.text, d)) << get(key).AI.text;
    return d;
  }
  void reply(const std::string& text) { ai.script({.body = FakeAIService::chatAnswer(text)}); }
  // The prompt of the n-th question (the user message of the chat request).
  std::string prompt(std::size_t n) {
    auto got = ai.received();
    if (got.size() <= n) return {};
    Json body = Json::parse(got[n].body);
    for (const Json& m : body["messages"].items())
      if (m["role"].str() == "user") {
        if (m["content"].isString()) return m["content"].str();
        std::string text;  // a list of parts
        for (const Json& part : m["content"].items()) text += part["text"].str();
        return text;
      }
    return {};
  }

  FakeTime clock;
  FakeAIService ai;
  std::optional<RepairServices> s;
  CallLog engine;
};

const std::string kDiagnosis =
    R"(Here you go: ```json
{"summary":"Front freezes on the main stream; switch it to the sub stream.","actions":[
 {"type":"camera","camera":"front","changes":{"live":{"quality":"sub"}},"why":"lighter"}]}
```)";

TEST_F(DoctorTest, AsksAboutOpenRepeatedUndiagnosedProblemsOnceAndStoresTheDiagnosis) {
  stored("live|front|freeze", 2);                  // chosen
  stored("live|gate|error", 1);                    // reported once
  stored("recording|gate|recorder-main", 4, "fixed");  // not open
  stored("system||go2rtc", 3, "open", clock.wallMs());  // diagnosed since its last report
  reply(kDiagnosis);
  clock.advance(1000);
  aiDoctor(*s, Ctx(), false);

  ASSERT_EQ(ai.received().size(), 1u);
  const std::string text = prompt(0);
  EXPECT_NE(text.find("live|front|freeze"), std::string::npos);
  for (const char* absent : {"live|gate|error", "recorder-main", "system||go2rtc"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // The cameras are described without what reaches or unlocks them.
  for (const char* secret : {"s3cret-pw", "192.168.1.2", "rtsp:", "h264Preview"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  for (const char* piece : {"Goal: smooth live view that never freezes, reliable recording, and very low server CPU.\n"
                            "Open problems (with counts, recent timestamps and fixes already tried):\n[\n {\n  \"key\"",
                            "\nCameras (no passwords):\n[\n {\n  \"id\": \"front\",\n  \"name\": \"Front door\"",
                            "\"size\": \"2560x1440\"", "\"hasSub\": true",
                            "\nServer: {\"processes\":{\"cpus\":4},\"hwaccel\":\"none\",\"docker\":true}\n\nReply with "
                            "JSON only:\n{",
                            "If nothing should change, return an empty actions list."})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
  EXPECT_NE(ai.received()[0].body.find("You are a careful video-systems engineer. Reply with JSON only."),
            std::string::npos);

  AIDiagnose d = diagnosisOf("live|front|freeze");
  EXPECT_EQ(d.Summary, "Front freezes on the main stream; switch it to the sub stream.");
  ASSERT_EQ(d.Actions.size(), 1u);
  EXPECT_FALSE(d.Applied);
  EXPECT_EQ(get("live|front|freeze").AIAt, clock.wallMs());
  EXPECT_TRUE(get("live|gate|error").AI.text.empty());
  // Without the switch nothing is applied.
  EXPECT_EQ(app->Camera("front")->Live.Quality, "auto");
  EXPECT_TRUE(get("live|front|freeze").Fixes.empty());

  // Not asked again until it is reported again.
  aiDoctor(*s, Ctx(), false);
  EXPECT_EQ(ai.received().size(), 1u);
  clock.advance(1000);
  problem(*app, "live", "front", "freeze", "Live view froze", "again");
  reply(R"({"summary":"Nothing to change.","actions":[]})");
  aiDoctor(*s, Ctx(), true);
  EXPECT_EQ(ai.received().size(), 2u);
  EXPECT_EQ(diagnosisOf("live|front|freeze").Summary, "Nothing to change.");
  EXPECT_TRUE(get("live|front|freeze").Fixes.empty()) << "an empty list applies nothing";
}

// Error texts of the health report and of problems name the camera's link or address; the question
// carries neither.
TEST_F(DoctorTest, LinksAndAddressesInHealthAndDetailsAreMasked) {
  s->health = [] {
    return std::map<std::string, json::Raw>{
        {"front", json::Raw{R"({"status":"error: POST http://192.168.1.20/onvif/device_service: connection refused",)"
                            R"("engine":{"error":"dial tcp 192.168.1.20:554: i/o timeout"}})"}}};
  };
  stored("live|front|error", 2);
  Problem p = get("live|front|error");
  p.Detail = "main on Mac (rtsp://admin:***@192.168.1.20:554/h264Preview_01_main: 404; host 192.168.1.21)";
  ASSERT_TRUE(app->db().PutDoc("problem", p.Key, p));
  reply(R"({"summary":"Nothing to change.","actions":[]})");
  aiDoctor(*s, Ctx(), false);

  const std::string text = prompt(0);
  for (const char* secret : {"192.168.1.2", "http:", "rtsp:", "onvif/device_service", "h264Preview"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n---\n" << text;
  for (const char* kept : {"error: POST [link] connection refused", "dial tcp [camera address]:554: i/o timeout",
                           "main on Mac ([link] 404; host [camera address])"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n---\n" << text;
}

TEST_F(DoctorTest, TheApplySwitchAppliesOnceAndRecordsTheRepairOnEach) {
  stored("live|front|freeze", 3);
  stored("live|gate|freeze", 2);
  reply(kDiagnosis);
  clock.advance(1000);
  aiDoctor(*s, Ctx(), true);
  EXPECT_EQ(app->Camera("front")->Live.Quality, "sub");
  for (const char* key : {"live|front|freeze", "live|gate|freeze"}) {
    Problem p = get(key);
    ASSERT_EQ(p.Fixes.size(), 1u) << key;
    EXPECT_EQ(p.Fixes[0].By, "ai");
    EXPECT_EQ(p.Fixes[0].Action, "Front freezes on the main stream; switch it to the sub stream.");
    EXPECT_EQ(p.Fixes[0].Result, "Front door: live quality=sub");
    EXPECT_FALSE(diagnosisOf(key).Applied) << "only the owner marks a diagnosis applied";
  }
  auto lines = app->db().query<std::string>("SELECT msg FROM activity WHERE area='repair' ORDER BY id");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->at(0), "AI repair fixed t live|front|freeze: Front freezes on the main stream; switch it to the "
                          "sub stream.");
}

TEST_F(DoctorTest, AFailedQuestionStoresNothing) {
  stored("live|front|freeze", 2);
  reply("I am not sure what to do.");
  aiDoctor(*s, Ctx(), true);
  EXPECT_EQ(ai.received().size(), 1u);
  EXPECT_TRUE(get("live|front|freeze").AI.text.empty());
  EXPECT_EQ(get("live|front|freeze").AIAt, 0);
}

AIAction act(std::string type, std::string camera, std::string changes, std::string path = {},
             std::string value = {}) {
  return {.Type = std::move(type), .Camera = std::move(camera), .Changes = {std::move(changes)},
          .Path = std::move(path), .Value = {std::move(value)}};
}

TEST_F(DoctorTest, SettingActionsTakeOnlyCheckedValuesButAlwaysSave) {
  struct Case {
    std::string path, value;
    std::string hwaccel, liveDefault;
    int maxFFmpeg;
    std::string result;
  } cases[] = {
      {"performance.maxFFmpeg", "9", "auto", "auto", 2, "performance.maxFFmpeg"},
      {"performance.maxFFmpeg", "3.7", "auto", "auto", 3, "performance.maxFFmpeg"},
      {"performance.maxFFmpeg", "\"3\"", "auto", "auto", 2, "performance.maxFFmpeg"},
      {"performance.hwaccel", "\"VAAPI\"", "VAAPI", "auto", 2, "performance.hwaccel"},
      {"performance.hwaccel", "\"cuda\"", "auto", "auto", 2, "performance.hwaccel"},
      {"performance.liveDefault", "\"sub\"", "auto", "sub", 2, "performance.liveDefault"},
      {"performance.liveDefault", "\"low\"", "auto", "auto", 2, "performance.liveDefault"},
      {"performance.profile", "\"quality\"", "auto", "auto", 2, "nothing changed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"auto","liveDefault":"auto","maxFFmpeg":2}})"));
    EXPECT_EQ(applyAIActions(*s, {act("setting", "", "", c.path, c.value)}), c.result) << c.path << c.value;
    const auto st = app->Settings();
    EXPECT_EQ(st->Performance.HWAccel, c.hwaccel) << c.path << c.value;
    EXPECT_EQ(st->Performance.LiveDefault, c.liveDefault) << c.path << c.value;
    EXPECT_EQ(st->Performance.MaxFFmpeg, c.maxFFmpeg) << c.path << c.value;
    EXPECT_EQ(st->Performance.Profile, "ultralight");
  }
}

TEST_F(DoctorTest, CameraActionsTakeOnlyOfferedValues) {
  struct Case {
    std::string name;
    AIAction action;
    std::string result;
    std::function<void(const Camera& front, const Camera& gate)> check;
  } cases[] = {
      {"live and record changes", act("camera", "front", R"({"live":{"quality":"main","mode":"webrtc","audio":true},
        "record":{"audio":"aac","preSec":99},"detect":{"source":"server"}})"),
       "Front door: live quality=main mode=webrtc, record audio=aac, detect source=server",
       [](const Camera& f, const Camera&) {
         EXPECT_EQ(f.Live.Quality, "main");
         EXPECT_EQ(f.Live.Mode, "webrtc");
         EXPECT_FALSE(f.Live.Audio) << "not a key the doctor may change";
         EXPECT_EQ(f.Record.Audio, "aac");
         EXPECT_NE(f.Record.PreSec, 99);
         EXPECT_EQ(f.Detect.Source, "server");
       }},
      {"a number for quality skips the whole action",
       act("camera", "front", R"({"live":{"quality":5},"record":{"audio":"off"}})"), "nothing changed",
       [](const Camera& f, const Camera&) {
         EXPECT_EQ(f.Live.Quality, "auto");
         EXPECT_NE(f.Record.Audio, "off");
       }},
      {"a group that is not an object skips the action",
       act("camera", "front", R"({"live":"sub","record":{"audio":"off"}})"), "nothing changed",
       [](const Camera& f, const Camera&) { EXPECT_NE(f.Record.Audio, "off"); }},
      {"a value the template does not offer skips the action",
       act("camera", "front", R"({"live":{"mode":"rtsp"},"detect":{"source":"off"}})"), "nothing changed",
       [](const Camera& f, const Camera&) { EXPECT_NE(f.Detect.Source, "off"); }},
      {"the link style switch rebuilds both links", act("camera", "front", R"({"brand":"reolink-h265"})"),
       "Front door: brand=reolink-h265",
       [](const Camera& f, const Camera&) {
         EXPECT_EQ(f.Brand, "reolink-h265");
         EXPECT_EQ(f.MainURL, "rtsp://admin:s3cret-pw@192.168.1.20:554/Preview_01_main");
         EXPECT_EQ(f.SubURL, "rtsp://admin:s3cret-pw@192.168.1.20:554/Preview_01_sub");
       }},
      {"a brand for another make is left, the rest applies",
       act("camera", "gate", R"({"brand":"reolink-h265","live":{"quality":"sub"}})"), "Gate: live quality=sub",
       [](const Camera&, const Camera& g) {
         EXPECT_EQ(g.Brand, "hikvision");
         EXPECT_EQ(g.MainURL, "rtsp://admin:s3cret-pw@192.168.1.21:554/Streaming/Channels/101");
         EXPECT_EQ(g.Live.Quality, "sub");
       }},
      {"an unknown camera", act("camera", "attic", R"({"live":{"quality":"sub"}})"), "nothing changed", nullptr},
      {"another type", act("reboot", "front", ""), "nothing changed", nullptr},
  };
  for (auto& c : cases) {
    const Camera frontBefore = *app->Camera("front"), gateBefore = *app->Camera("gate");
    EXPECT_EQ(applyAIActions(*s, {c.action}), c.result) << c.name;
    if (c.check) c.check(*app->Camera("front"), *app->Camera("gate"));
    ASSERT_TRUE(app->SaveCamera(frontBefore));
    ASSERT_TRUE(app->SaveCamera(gateBefore));
  }
}

TEST_F(DoctorTest, RestartStreamReconnectsAKnownCameraAndResultsJoin) {
  const std::string result = applyAIActions(
      *s, {act("restart_stream", "front", ""), act("restart_stream", "attic", ""),
           act("setting", "", "", "performance.maxFFmpeg", "9")});
  EXPECT_EQ(result, "reconnected front; performance.maxFFmpeg");
  EXPECT_EQ(engine.take(),
            (std::vector<std::string>{"DELETE /api/streams?src=front", "DELETE /api/streams?src=front_sub"}));
}

}  // namespace
}  // namespace wv
