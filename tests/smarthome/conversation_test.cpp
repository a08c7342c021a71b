// A doorbell conversation on the real App, end to end: a doorbell event on a camera with two-way audio
// runs the rule's conversation step, which speaks through the stand-in engine (the camera push and the
// engine's fetch of the signed clip), listens to the camera's audio re-stream through ffmpeg, has
// whisper.cpp (the stand-in, installed from loopback mirrors) write down what it heard, asks the
// stand-in AI service for the reply and speaks it; the transcript reaches the activity log.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/outbound.h"
#include "base/process.h"
#include "core/camera.h"
#include "events/automations.h"
#include "events/event.h"
#include "events/events.h"
#include "fake_engine.h"
#include "fakes/fake_ai/fake_ai.h"
#include "fakes/fake_wyoming/fake_wyoming.h"
#include "fakes/http_recorder/recorder.h"
#include "json_value.h"
#include "net/http.h"
#include "route_fixture.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "smarthome/voicedl.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// A Wyoming event as a speech server sends it.
std::string wyomingFrame(std::string_view type, std::string_view data, std::string_view payload = {}) {
  std::string h = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) h += ",\"data_length\":" + std::to_string(data.size());
  if (!payload.empty()) h += ",\"payload_length\":" + std::to_string(payload.size());
  return h + "}\n" + std::string(data) + std::string(payload);
}

// A speech server's whole answer to a synthesis: 0.1 s of 16-kHz mono sound.
std::string synthesized() {
  const std::string fmt = R"({"channels":1,"rate":16000,"width":2})";
  return wyomingFrame("audio-start", fmt) + wyomingFrame("audio-chunk", fmt, std::string(3200, '\x04')) +
         wyomingFrame("audio-stop", "");
}

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class DoorConversation : public RouteFixture {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    work = makeTempDir("door-talk");
    // The door camera's stream: a loud tick every 2 s with silence between, which the detector takes
    // for a short utterance.
    engine = std::make_unique<FakeEngine>(work, std::vector<std::pair<std::string, std::string>>{{"door", kDoorLink}});
    whisperMirrors();
    // ffmpeg, each run's arguments kept on a line of their own.
    ffmpeg = work + "/ffmpeg";
    {
      std::ofstream f(ffmpeg);
      f << "#!/bin/sh\necho \"$*\" >> \"$0.runs\"\nexec /usr/bin/ffmpeg \"$@\"\n";
    }
    std::filesystem::permissions(ffmpeg, std::filesystem::perms(0755));
    // Listening before the App is made, so the App knows the port it serves on and the engine can
    // fetch the clips from the App's own clip route.
    server = std::make_unique<HttpServer>("127.0.0.1:0", [this](Request& req, Response& res) {
      if (router) router->serve(req, res);
    });
    ASSERT_TRUE(server->start());
    serving = std::async(std::launch::async, [this] { return server->serve(); });
    RouteFixture::SetUp();
    router.reset();
    cfg.Port = server->port();
    cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(engine->api);
    cfg.RTSPPort = engine->rtsp;
    cfg.FFmpeg = ffmpeg;
    open();
    GuardHooks hooks;
    hooks.authenticate = [this](CoreHost&, Request&) { return who; };
    auto r = std::make_unique<Router>(app->host(), hooks);
    app->routes(*r);
    router = std::move(r);
  }
  void TearDown() override {
    if (app) app->tasks().stop(std::chrono::seconds(30));
    server->shutdown(0s);
    serving.wait();
    server.reset();
    RouteFixture::TearDown();
    engine.reset();
    ::unsetenv("WV_VOICE_TABLE");
    ::unsetenv("WV_FAKE_WHISPER_LOG");
    std::filesystem::remove_all(work);
  }

  // whisper.cpp (the stand-in as build/bin/whisper-cli in its archive) and its model, each on a mirror
  // of its own with its real digest, named by the download table; Piper's entry makes this a computer
  // with speech programs.
  void whisperMirrors() {
    const std::string pkg = work + "/pkg";
    std::filesystem::create_directories(pkg + "/build/bin");
    std::filesystem::copy_file(WV_FAKE_WHISPER, pkg + "/build/bin/whisper-cli");
    ChildSpec tar{.program = "tar", .args = {"czf", pkg + "/whisper.tar.gz", "-C", pkg, "build"}};
    auto packed = runChild(Ctx(), tar);
    ASSERT_TRUE(packed && packed->ok());
    const std::string archive = readFile(pkg + "/whisper.tar.gz");
    const std::string weights(5000, 'w');
    program.answer({.body = archive});
    model.answer({.body = weights});
    auto entry = [](const HttpRecorder& at, const std::string& file, const std::string& bytes) {
      return R"({"url":")" + at.url() + "/" + file + R"(","sum":")" + sha256Hex(bytes) + R"(","size":)" +
             std::to_string(bytes.size()) + "}";
    };
    const std::string piper = R"({"url":"http://127.0.0.1:9/p.tar.gz","sum":")" + sha256Hex("p") + R"(","size":1})";
    const std::string table = R"({"piper":{")" + platformKey() + R"(":)" + piper + R"(},"whisper":{")" +
                              platformKey() + R"(":)" + entry(program, "whisper-bin.tar.gz", archive) +
                              R"(},"models":{"tiny.en":)" + entry(model, "ggml-tiny.en.bin", weights) + "}}";
    ASSERT_TRUE(writeFileAtomic(work + "/voice-table.json", table, false));
    ::setenv("WV_VOICE_TABLE", (work + "/voice-table.json").c_str(), 1);
    whisperLog = work + "/whisper.log";
    ::setenv("WV_FAKE_WHISPER_LOG", whisperLog.c_str(), 1);
  }

  static constexpr char kDoorLink[] = "rtsp://fake.invalid/cam?audio=aac&wave=ticks&size=320x180&fps=5";

  std::string work, ffmpeg, whisperLog;
  std::unique_ptr<FakeEngine> engine;
  HttpRecorder program, model;
  std::unique_ptr<HttpServer> server;
  std::future<Status> serving;
};

TEST_F(DoorConversation, ADoorbellRuleTalksWithTheVisitorAndLogsTheTranscript) {
  FakeAIService ai;
  ai.say("Thank you, I will pass that on. Goodbye! [END]");
  FakeWyoming tts("synthesize", synthesized());

  Camera door;
  door.ID = "door";
  door.Name = "Front door";
  door.Enabled = true;
  door.TwoWayAudio = true;
  door.MainURL = kDoorLink;
  ASSERT_TRUE(app->SaveCamera(door));
  const Got saved =
      call("PUT", "/api/settings",
           R"({"ai":{"providers":[{"id":"box1","kind":"custom","name":"Box","model":"m1","baseUrl":")" + ai.url() +
               R"(/v1","enabled":true,"apiKey":"sk-door-0123456789"}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(app->db().PutDoc("voice", "settings",
                               VoiceCfg{.Engine = "wyoming", .WyomingTTS = tts.address(), .STT = "whisper",
                                        .WhisperModel = "tiny.en"}));
  // Listening is installed first, as the voice settings' install button does.
  ASSERT_TRUE(app->voice->EnsureWhisper(Ctx()));
  ASSERT_TRUE(app->voice->whisperReady(voiceCfg(app->db())));

  Automation rule{.ID = "doorbell", .Name = "Answer the door", .Enabled = true};
  rule.Triggers = {Trigger{.Type = "event", .Cameras = {"door"}, .Kinds = {"doorbell"}}};
  rule.Actions = {Action{.Type = "ai_talk", .Message = "Hello, who is it?", .Seconds = 10, .Turns = 1}};
  ASSERT_TRUE(app->db().PutDoc("automation", rule.ID, rule));
  app->automation->Reload();

  app->events->Trigger(EventIn{.Camera = "door", .Kind = "doorbell", .Label = "doorbell", .Source = "camera"});

  const std::string heard = "Hello there, is anyone home?";  // the stand-in's transcript, its tags gone
  const std::string reply = "Thank you, I will pass that on. Goodbye!";
  const std::string want = "Answer the door › conversation at Front door:\nHouse: Hello, who is it?\nVisitor: " +
                           heard + "\nHouse: " + reply;
  auto logged = [&] {
    auto rows = app->db().query<std::string, std::string>(
        "SELECT level,msg FROM activity WHERE area='automation' AND msg LIKE '%conversation at%' ORDER BY id");
    return rows ? *rows : std::vector<std::tuple<std::string, std::string>>{};
  };
  ASSERT_TRUE(eventually([&] { return !logged().empty(); }, 90s)) << "the conversation was never logged";
  EXPECT_EQ(logged(), (std::vector<std::tuple<std::string, std::string>>{{"info", want}}));

  // Both lines were made by the speech server, in order, and pushed into the camera; each time the
  // engine fetched the signed clip link from the App's clip route.
  std::vector<std::string> spoken;
  for (const FakeWyoming::Frame& f : tts.frames())
    if (f.type == "synthesize") spoken.push_back(Json::parse(f.data)["text"].str());
  EXPECT_EQ(spoken, (std::vector<std::string>{"Hello, who is it?", reply}));
  const std::vector<Json> pushes = engine->pushes();
  ASSERT_EQ(pushes.size(), 2u);
  for (const Json& p : pushes) {
    EXPECT_EQ(p["stream"].str(), "door");
    const std::string link = p["target"].str();
    EXPECT_TRUE(link.starts_with("http://127.0.0.1:" + std::to_string(server->port()) + "/api/voice/clip/") &&
                link.find(".wav?exp=") != std::string::npos)
        << link;
    EXPECT_EQ(p["body"].str(), "ffmpeg:" + link + "#audio=pcma#input=file");
    EXPECT_EQ(p["status"].integer(), 200) << "the clip route served the engine the signed link";
  }
  EXPECT_NE(pushes[0]["target"].str(), pushes[1]["target"].str());

  // The visitor was heard through the camera's audio re-stream, and whisper.cpp wrote it down once.
  const std::string listen = "-hide_banner -loglevel error -nostdin -rtsp_transport tcp -i rtsp://127.0.0.1:" +
                             std::to_string(engine->rtsp) + "/door?audio -vn -ac 1 -ar 16000 -t 11 -f s16le pipe:1";
  const std::vector<std::string> runs = fileLines(ffmpeg + ".runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), listen), 1) << ::testing::PrintToString(runs);
  const std::vector<std::string> transcribed = fileLines(whisperLog);
  ASSERT_EQ(transcribed.size(), 1u);
  EXPECT_NE(transcribed[0].find("\t-m " + cfg.DataDir + "/voice/models/ggml-tiny.en.bin -f " + cfg.DataDir +
                                "/voice/heard-"),
            std::string::npos)
      << transcribed[0];

  // The AI was asked once, with what the visitor said, for the last reply.
  const std::vector<Recorded> asked = ai.received();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/v1/chat/completions");
  EXPECT_NE(asked[0].body.find("Visitor: " + heard), std::string::npos) << asked[0].body;
  EXPECT_NE(asked[0].body.find("This is your last reply"), std::string::npos) << asked[0].body;

  // The event keeps the conversation.
  auto data = app->db().query<std::string>("SELECT data FROM events WHERE camera='door'");
  ASSERT_TRUE(data && data->size() == 1u);
  Json conv = Json::parse((*data)[0])["conversation"];
  ASSERT_EQ(conv.size(), 3u);
  EXPECT_EQ(conv[1]["who"], "visitor");
  EXPECT_EQ(conv[1]["text"], heard);
}

}  // namespace
}  // namespace wv
