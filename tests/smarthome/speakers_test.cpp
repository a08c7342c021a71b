// Playing on speakers, against the stand-in streaming engine and the stand-in Home Assistant: results in
// request order while every speaker plays at once, the camera push with its exact source and the
// engine's fetch of the link, sound formats, media players' refusals and the Home Assistant voice
// fallbacks, synthesis failures, the apps' live message, the speaker list and the status map.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "fake_engine.h"
#include "fakes/fake_program.h"
#include "fakes/fake_registry.h"
#include "ha_standin.h"
#include "json_value.h"
#include "loopback.h"
#include "net/http.h"
#include "route_fixture.h"
#include "smarthome/cliplink.h"
#include "smarthome/devices.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "sse_client.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Seconds of 8-kHz mono silence as a WAV.
std::string silence(double seconds) {
  // 8000 samples a second at 2 bytes each make 16000 bytes a second. Clearing the lowest bit keeps
  // the length even, so no sample is cut in half: 0.05 seconds give 800 bytes, which is 400
  // samples.
  return wavPCM16(std::string(static_cast<std::size_t>(seconds * 16000) & ~std::size_t{1}, '\0'), 8000, 1);
}

Camera speakerCam(std::string id, std::string name, bool enabled, bool twoWay) {
  Camera c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Enabled = enabled;
  c.TwoWayAudio = twoWay;
  return c;
}

// The stand-in engine's streams: "door" and "porch" (the camera "gate" has none).
const std::vector<std::pair<std::string, std::string>> kSpeakStreams = {
    {"door", "rtsp://fake.invalid/cam?audio=pcmu"}, {"porch", "rtsp://fake.invalid/cam?audio=aac"}};

// A test calls start() for the two managers, settings() for the voice settings and then cached()
// for a clip, before it calls Speak. settings() must come before cached(), because the clip's name
// is made from the stored settings. The clip server runs from SetUp on, since start() hands its
// port to the voice manager.
class Speaking : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("speak");
    auto opened = OpenDB(dir);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    // The clip route as the engine and the players reach it: each fetch recorded, the clip's bytes
    // served from the cache.
    clips = std::make_unique<HttpServer>("127.0.0.1:0", [this](Request& req, Response& res) {
      {
        // The handler runs on the server's side while the test reads the list through fetches(),
        // hence the lock. The target is noted before the path is checked, so refused fetches are
        // listed too.
        std::lock_guard lock(mu);
        fetched.push_back(req.target());
      }
      const std::string path(req.path());
      const std::string name = path.substr(path.rfind('/') + 1);
      std::string wav;
      // The link's expiry and signature are not checked here. The camera push test compares them
      // itself, and SpeakingApp goes through the App's real route.
      if (!path.starts_with("/api/voice/clip/") || !readWholeFile(dir + "/voice/clips/" + name, wav, 1 << 24)) {
        res.setStatus(404);
        res.write("no such speech\n");
        return;
      }
      res.headers().set("Content-Type", "audio/wav");
      res.write(wav);
    });
    ASSERT_TRUE(clips->start());
    // serve() blocks until shutdown, so it gets a thread of its own. start() has already succeeded
    // by then, so the port is known.
    serving = std::async(std::launch::async, [this] { return clips->serve(); });
    // The cameras differ in what matters to speaking: "door" has everything, "porch" is switched
    // off but can talk, "yard" has no two-way talk, and "gate" looks fine but the engine has no
    // stream for it.
    reg.setCameras({speakerCam("door", "Front door", true, true), speakerCam("porch", "Porch", false, true),
                    speakerCam("yard", "Yard", true, false), speakerCam("gate", "Gate", true, true)});
  }
  void TearDown() override {
    // Shutdown comes first because only then does serve() return and the wait end. The tasks stop
    // before the managers that were given them go away, and the voice manager goes before the
    // device manager and the database, to which it holds plain pointers. The directory goes last,
    // as the database lives in it.
    clips->shutdown(0s);
    serving.wait();
    tasks.stop();
    voice.reset();
    dm.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // The speech service; Home Assistant at haURL with these entities ("<id>=<state>") when given.
  void start(int enginePort, const std::string& haURL = {}, const std::vector<std::string>& entities = {}) {
    Settings s = defaultSettings();
    // Without an address the section keeps its defaults, so a test about cameras alone has no Home
    // Assistant set up.
    if (!haURL.empty()) s.HomeAssistant = HACfg{.Enabled = true, .URL = haURL, .Token = "good-token"};
    reg.set(s);
    dm = std::make_unique<DeviceManager>(DeviceServices{.reg = reg, .tasks = tasks});
    std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs;
    for (const std::string& e : entities) {
      // "media_player.den=unavailable" becomes the id media_player.den, the domain media_player
      // and the state unavailable. With no "=" the whole text is the id and the state is "idle".
      const std::string id = e.substr(0, e.find('='));
      auto rec = std::make_shared<HARecord>();
      rec->entity = HAEntity{.ID = id, .Domain = id.substr(0, id.find('.')),
                             .Name = id == "media_player.kitchen" ? "Kitchen" : "",
                             .State = e.find('=') == std::string::npos ? "idle" : e.substr(e.find('=') + 1)};
      recs.emplace_back(id, rec);
    }
    dm->haStore(std::move(recs));
    voice = std::make_unique<VoiceManager>(VoiceServices{.reg = reg,
                                                         .tasks = tasks,
                                                         .time = systemTime(),
                                                         .db = db.get(),
                                                         .dataDir = dir,
                                                         .devices = dm.get(),
                                                         .port = clips->port(),
                                                         .hub = &hub,
                                                         .engineAPI = "127.0.0.1:" + std::to_string(enginePort)});
  }
  // Settings that make every clip with the Wyoming engine, whose server is not there: only clips put
  // in the cache play.
  void settings(VoiceCfg c = {}) {
    // Set over whatever the caller passed, so a test chooses only the other fields, such as the
    // codecs or the Home Assistant voice.
    c.Engine = "wyoming";
    c.WyomingTTS = "127.0.0.1:1";
    ASSERT_TRUE(db->PutDoc("voice", "settings", c));
  }
  // A clip of the text in the cache, as the Wyoming engine would have made it.
  std::string cached(std::string_view text, double seconds) {
    // Read back from the database, so the id is made from what the voice manager will read too.
    // Changing the voice or the Home Assistant voice afterwards gives another id, and this clip
    // would not be found.
    const VoiceCfg c = voiceCfg(*db);
    // The first 20 hex digits of the hash name the clip. The parts and their order must match the
    // manager's own key, or it would turn to the absent Wyoming server instead of using the file.
    const std::string id =
        sha256Hex("wyoming|" + c.Voice + "|" + c.WyomingVoice + "|" + c.HATTS + "|" + std::string(text)).substr(0, 20);
    std::filesystem::create_directories(dir + "/voice/clips");
    // An ASSERT can't be used in a function that returns a value, so a failed write is only
    // reported here.
    EXPECT_TRUE(writeFileAtomic(dir + "/voice/clips/" + id + ".wav", silence(seconds), false));
    return id;
  }
  // Returns a copy made under the lock, so the caller can look through it while more fetches
  // arrive.
  std::vector<std::string> fetches() {
    std::lock_guard lock(mu);
    return fetched;
  }

  std::string dir;
  std::unique_ptr<DB> db;
  FakeRegistry reg;
  TaskGroup tasks;
  Hub hub;
  std::unique_ptr<DeviceManager> dm;
  std::unique_ptr<VoiceManager> voice;
  std::unique_ptr<HttpServer> clips;
  std::future<Status> serving;
  // Guards fetched, which the clip server's handler fills.
  std::mutex mu;
  std::vector<std::string> fetched;
};

TEST_F(Speaking, EverySpeakerAtOnceAndResultsInRequestOrder) {
  FakeEngine engine(dir, kSpeakStreams);
  HAStandIn ha;
  start(engine.api, ha.url(), {"media_player.kitchen"});
  settings();
  // A long clip: the camera's speaker is busy until it has played, so the others can only have played
  // meanwhile if they play at the same time.
  const std::string id = cached("Someone is at the door", 600);
  // Subscribed before anything is spoken, so the apps' message can't go out before someone
  // listens.
  auto sub = hub.SubscribeDev(std::nullopt, "");

  // The context is what ends the ten-minute clip early; without the cancel below, the test would
  // wait for all of it.
  const Ctx ctx = withCancel(Ctx());
  auto spoken = std::async(std::launch::async, [&] {
    return voice->Speak(ctx, "Someone is at the door",
                        {"camera:door", "app", "ha:media_player.kitchen", "doorbell", "camera:nowhere"}, 0);
  });
  // One push and one service call show that both speakers have started. At volume 0 no volume call
  // is sent, so the single service call is the play request.
  ASSERT_TRUE(eventually([&] { return engine.pushes().size() == 1 && ha.services().size() == 1; }, 20s));
  EXPECT_EQ(spoken.wait_for(0s), std::future_status::timeout) << "the camera still plays";
  // Cancelling hits only the speaker still busy. The call as a whole succeeds, and the results of
  // speakers already done stay as they were.
  ctx.cancel();
  auto got = spoken.get();
  ASSERT_TRUE(got) << got.error().message();
  // The same id as the file put in the cache, so that clip was used and none was made.
  EXPECT_EQ(got->Clip, id);
  struct Want {
    std::string speaker;
    bool ok;
    std::string error;
  };
  // The camera is the last to finish but stays first in the list: the places follow the request.
  // Unknown speakers and cameras keep their place as well, each with an error of its own.
  const std::vector<Want> want = {
      {"camera:door", false, "context canceled"},
      {"app", true, ""},
      {"ha:media_player.kitchen", true, ""},
      {"doorbell", false, "unknown speaker \"doorbell\""},
      {"camera:nowhere", false, "camera not found"},
  };
  // Fatal, because the loop reads both lists by the same index.
  ASSERT_EQ(got->Results.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->Results[i].Speaker, want[i].speaker) << i;
    EXPECT_EQ(got->Results[i].OK, want[i].ok) << want[i].speaker;
    EXPECT_EQ(got->Results[i].Error, want[i].error) << want[i].speaker;
  }

  // The apps' message, as an event stream carries it: no camera, the text and a relative MP3 link.
  auto frame = hub.next(*sub, withTimeout(Ctx(), 5s));
  ASSERT_TRUE(frame);
  const std::string& bytes = *frame->bytes;
  ASSERT_TRUE(bytes.starts_with("event: automation\ndata: ")) << bytes;
  // The JSON starts 6 characters on, the length of "data: ". The check above has made sure that
  // the text is there.
  Json msg = Json::parse(bytes.substr(bytes.find("data: ") + 6));
  EXPECT_EQ(msg["say"]["text"].str(), "Someone is at the door");
  EXPECT_TRUE(msg["say"]["url"].str().starts_with("/api/voice/clip/" + id + ".mp3?exp=")) << msg["say"]["url"].str();
  // The time is in milliseconds; a count of seconds would be about a thousand times too small and
  // fail here.
  EXPECT_GT(msg["ts"].integer(), 1'700'000'000'000);
}

TEST_F(Speaking, CameraPushCarriesTheExactSourceAndTheEngineFetchesTheClip) {
  FakeEngine engine(dir, kSpeakStreams);
  start(engine.api);
  struct Case {
    std::string codec, format;
  };
  // Letter case does not matter; a format the engine can't feed a speaker with means G.711 A-law.
  const std::vector<Case> cases = {{"PCMU", "pcmu"}, {"Opus", "opus"}, {"", "pcma"}, {"g722", "pcma"}};
  for (const Case& c : cases) {
    VoiceCfg cfg;
    // An empty codec leaves the camera out of the map, which tests the default and not an empty
    // entry.
    if (!c.codec.empty()) cfg.Codecs["door"] = c.codec;
    settings(cfg);
    // Short, because Speak waits for the clip to play. The last two cases share the text "Hello
    // pcma" and so the same clip: the codec is no part of the id.
    const std::string id = cached("Hello " + c.format, 0.05);
    const int64_t before = systemTime().wallMs() / 1000;
    // The volume of 80 shows up nowhere in the push: the source compared below holds the link, the
    // format and the input kind and nothing else.
    auto got = voice->Speak(Ctx(), "Hello " + c.format, {"camera:door"}, 80);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->Results.size(), 1u);
    EXPECT_TRUE(got->Results[0].OK) << c.codec << ": " << got->Results[0].Error;

    const std::vector<Json> pushes = engine.pushes();
    ASSERT_FALSE(pushes.empty());
    // One engine serves all the cases and its list grows, so this case's push is the last one.
    const Json& p = pushes.back();
    EXPECT_EQ(p["stream"].str(), "door") << "dst is the camera's main stream";
    const std::string src = p["body"].str();
    const std::string link = p["target"].str();
    const std::string prefix = "http://127.0.0.1:" + std::to_string(clips->port()) + "/api/voice/clip/" + id + ".wav?";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    EXPECT_EQ(src, "ffmpeg:" + link + "#audio=" + c.format + "#input=file");
    EXPECT_EQ(p["status"].integer(), 200) << "the engine got the clip over loopback";
    // Valid for 300 seconds, signed with the voice key.
    const QueryParams q = parseQuery(link.substr(link.find('?') + 1));
    const int64_t exp = std::stoll(*queryFirst(q, "exp"));
    // The exact second isn't known, so the expiry is held between two clock readings. If Speak
    // runs while the clock goes from 1000 to 1001, anything from 1300 to 1301 passes.
    EXPECT_GE(exp, before + 300);
    EXPECT_LE(exp, systemTime().wallMs() / 1000 + 300);
    // Worked out again from the manager's own key, the clip id and the expiry in the link, so a
    // signature over other values would differ.
    EXPECT_EQ(*queryFirst(q, "sig"), clipSig(voice->key(), id, exp));
    // The engine asked for the link unchanged, query included; only the scheme, host and port are
    // cut off for the comparison.
    EXPECT_EQ(fetches().back(), link.substr(link.find("/api/")));
  }
}

TEST_F(Speaking, CameraFailuresAreThatSpeakersResult) {
  FakeEngine engine(dir, kSpeakStreams);
  start(engine.api);
  settings();
  // One clip does for every call in this test, since the text and the settings stay the same.
  cached("Hello", 0.05);
  // The yard fails on its own settings. The gate passes that check and fails at the engine, whose
  // reason, "stream not found", is carried in the message. Neither keeps the porch from playing.
  auto got = voice->Speak(Ctx(), "Hello", {"camera:yard", "camera:gate", "camera:porch"}, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Results.size(), 3u);
  EXPECT_EQ(got->Results[0].Error, "Yard: switch on Two-way talk in the camera's settings first");
  EXPECT_EQ(got->Results[1].Error,
            "Gate's speaker didn't take the sound (stream not found). The camera may not support two-way audio over "
            "its stream, or needs another sound format (Settings › Smart home › Voice and speakers)");
  EXPECT_TRUE(got->Results[2].OK) << "a camera switched off still plays: " << got->Results[2].Error;

  // An engine that is not there.
  start(1);
  auto none = voice->Speak(Ctx(), "Hello", {"camera:door"}, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Results.at(0).Error, "Front door: the stream engine didn't answer");
}

TEST_F(Speaking, MediaPlayersAndHomeAssistantsOwnVoice) {
  struct Case {
    std::string name;
    int volume;
    std::string haTts;
    std::vector<std::string> refuse;  // "<domain>/<service>[+announce]"
    std::vector<std::string> calls;   // after the link check, with "LINK" for the clip link
    bool ok = true;
  };
  // Left without its closing brace, so a case can end it with the announce member or with a plain
  // "}".
  const std::string play = R"({"entity_id":"media_player.kitchen","media_content_id":"LINK",)"
                           R"("media_content_type":"music")";
  // The calls are listed in the order they must arrive: the volume, the announced play, the plain
  // play, then Home Assistant's own voice, each step only after the one before was refused. A
  // volume of 150 is capped at 100 and sent as 1, and 40 becomes 0.4. A voice named like an entity
  // goes through tts/speak, while "google_translate" becomes the service google_translate_say,
  // with the player as its entity.
  const std::vector<Case> cases = {
      {"announced, volume capped", 150, "", {},
       {R"(media_player/volume_set {"entity_id":"media_player.kitchen","volume_level":1})",
        "media_player/play_media " + play + R"(,"announce":true})"}},
      {"no volume call at 0", 0, "", {}, {"media_player/play_media " + play + R"(,"announce":true})"}},
      {"announcement refused", 40, "", {"media_player/play_media+announce"},
       {R"(media_player/volume_set {"entity_id":"media_player.kitchen","volume_level":0.4})",
        "media_player/play_media " + play + R"(,"announce":true})", "media_player/play_media " + play + "}"}},
      {"play refused: tts.speak", 0, "tts.piper", {"media_player/play_media"},
       {"media_player/play_media " + play + R"(,"announce":true})", "media_player/play_media " + play + "}",
        R"(tts/speak {"entity_id":"tts.piper","media_player_entity_id":"media_player.kitchen","message":"Hello"})"}},
      {"play refused: the older form", 0, "google_translate", {"media_player/play_media"},
       {"media_player/play_media " + play + R"(,"announce":true})", "media_player/play_media " + play + "}",
        R"(tts/google_translate_say {"entity_id":"media_player.kitchen","message":"Hello"})"}},
      {"play refused, no voice", 0, "", {"media_player/play_media"},
       {"media_player/play_media " + play + R"(,"announce":true})", "media_player/play_media " + play + "}"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HAStandIn ha;
    for (const std::string& r : c.refuse) {
      // "media_player/play_media+announce" refuses only the announced form. Without the "+" part
      // the service is refused both ways.
      const std::size_t plus = r.find('+');
      ha.post("/service?status=500&name=" + r.substr(0, plus) + (plus == std::string::npos ? "" : "&announce=1"),
              R"({"message":"refused"})");
    }
    start(1, ha.url(), {"media_player.kitchen"});
    VoiceCfg cfg;
    cfg.HATTS = c.haTts;
    // The player's link must start with this address and not with the clip server's own, which is
    // on loopback.
    cfg.SpeakerURL = "http://192.168.1.20:8600";
    settings(cfg);
    const std::string id = cached("Hello", 0.05);
    auto got = voice->Speak(Ctx(), "Hello", {"ha:media_player.kitchen"}, c.volume);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->Results.size(), 1u);
    EXPECT_EQ(got->Results[0].OK, c.ok) << got->Results[0].Error;
    if (!c.ok) EXPECT_FALSE(got->Results[0].Error.empty());

    std::vector<std::string> calls = ha.services();
    // The expiry and signature change from run to run, so the link up to its closing quote becomes
    // "LINK". A link with another host or clip id isn't replaced, and the comparison below then
    // fails.
    for (std::string& call : calls) {
      const std::size_t at = call.find("http://192.168.1.20:8600/api/voice/clip/" + id + ".mp3?exp=");
      if (at == std::string::npos) continue;
      call.replace(at, call.find('"', at) - at, "LINK");
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(Speaking, WithoutAClipOnlyHomeAssistantSpeaks) {
  FakeEngine engine(dir, kSpeakStreams);
  HAStandIn ha;
  // The settings name no Home Assistant voice; tts.piper is found among the entities. The test
  // before has no such entity in its list, which is why its empty voice ends in a failure.
  start(engine.api, ha.url(), {"media_player.kitchen", "tts.piper"});
  settings();  // nothing cached: the Wyoming engine is asked and is not there

  // Neither of these can do without a clip, so the call itself fails instead of giving a result
  // for each speaker.
  auto cams = voice->Speak(Ctx(), "Hello", {"camera:door", "app"}, 50);
  ASSERT_FALSE(cams);
  EXPECT_TRUE(cams.error().message().starts_with("couldn't make the speech: ")) << cams.error().message();
  EXPECT_TRUE(engine.pushes().empty());

  // With a media player in the request the call succeeds, because Home Assistant can make the
  // speech itself. The asterisks must not be read out, so the message sent is "Hello there".
  auto mixed = voice->Speak(Ctx(), "Hello **there**", {"camera:door", "ha:media_player.kitchen"}, 50);
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->Clip, "");
  ASSERT_EQ(mixed->Results.size(), 1u) << "the camera is left out";
  EXPECT_EQ(mixed->Results[0].Speaker, "ha:media_player.kitchen");
  EXPECT_TRUE(mixed->Results[0].OK) << mixed->Results[0].Error;
  // No play_media call comes first, as there is no clip to link to. The volume is still set, with
  // 50 sent as 0.5.
  EXPECT_EQ(ha.services(),
            (std::vector<std::string>{
                R"(media_player/volume_set {"entity_id":"media_player.kitchen","volume_level":0.5})",
                R"(tts/speak {"entity_id":"tts.piper","media_player_entity_id":"media_player.kitchen",)"
                R"("message":"Hello there"})"}));
}

TEST_F(Speaking, TheSpeakerListAndTheStatus) {
  HAStandIn ha;
  start(1, ha.url(), {"media_player.kitchen", "media_player.den=unavailable", "tts.piper", "light.hall"});
  settings();
  std::vector<std::string> got;
  // Each speaker becomes one line of id, name, kind, note and state, so a failed comparison shows
  // the whole list at once.
  for (const Speaker& s : voice->Speakers())
    got.push_back(s.ID + "|" + s.Name + "|" + s.Kind + "|" + s.Note + "|" + (s.OK ? "ok" : "-") +
                  (s.Mic ? "+mic" : ""));
  // Media players come in the entity list's order (by group, then name).
  std::vector<std::string> players;
  for (const HAEntity& e : dm->haEntityList())
    if (e.Domain == "media_player") players.push_back(e.ID);
  ASSERT_EQ(players.size(), 2u);
  // The porch is not offered because it is switched off, although Speak would play on it. The yard
  // is offered with a note on what to do. The gate counts as ready even though no engine is
  // running here, so the list doesn't depend on the engine.
  std::vector<std::string> want = {
      "app|Phones and computers with Wardvale open|app||ok",
      "camera:door|Front door (camera speaker)|camera||ok+mic",
      "camera:yard|Yard (camera speaker)|camera|Switch on Two-way talk in this camera's settings first|-",
      "camera:gate|Gate (camera speaker)|camera||ok+mic",
  };
  // The places follow the entity list, and only the text for each player is fixed here. The den
  // has no name of its own, so its id is shown instead.
  for (const std::string& p : players)
    want.push_back(p == "media_player.kitchen"
                       ? "ha:media_player.kitchen|Kitchen|speaker||ok"
                       : "ha:media_player.den|media_player.den|speaker|Not available right now|-");
  EXPECT_EQ(got, want);

  const std::map<std::string, json::Raw> st = voice->Status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : st) keys.push_back(k);
  // A std::map hands out its keys sorted, so the expected names are in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ai", "canListen", "canSpeak", "engines", "haTts", "lanBase", "listen",
                                            "local", "localWhy", "models", "piper", "platform", "speakers", "voices",
                                            "whisper"}));
  // Nothing listens at the Wyoming address, yet the engine is listed: the map tells what is set
  // up, not what answers.
  EXPECT_EQ(st.at("engines").text, R"(["wyoming"])");
  EXPECT_EQ(st.at("canSpeak").text, "true");
  // Picked from the entities, as the setting itself is empty.
  EXPECT_EQ(st.at("haTts").text, R"("tts.piper")");
  EXPECT_EQ(st.at("ai").text, "false");
  for (const char* program : {"piper", "whisper"})  // always a download state, whatever it holds
    EXPECT_TRUE(Json::parse(st.at(program).text).contains("state")) << program;
  EXPECT_EQ(st.at("models").text, R"(["tiny.en","base.en","small.en"])");
  EXPECT_EQ(Json::parse(st.at("speakers").text).size(), want.size());
}

// The real server: the App's own wiring, its clip route behind the engine's fetch and its event stream.
class SpeakingApp : public RouteFixture {
 protected:
  void SetUp() override {
    engineDir = makeTempDir("speak-engine");
    engine = std::make_unique<FakeEngine>(engineDir, kSpeakStreams);
    // Listening before the App is made, so the App knows the port it serves on.
    server = std::make_unique<HttpServer>("127.0.0.1:0", [this](Request& req, Response& res) {
      // There is no router until the end of SetUp, and none while the App is made a second time.
      if (router) router->serve(req, res);
    });
    ASSERT_TRUE(server->start());
    serving = std::async(std::launch::async, [this] { return server->serve(); });
    RouteFixture::SetUp();
    // The base class has already opened an App with a router. The router goes first, then the App
    // is opened again with the two ports that are known only now.
    router.reset();
    cfg.Port = server->port();
    cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(engine->api);
    open();
    GuardHooks hooks;
    // Every request over the socket counts as coming from the user in who, so the page and the
    // engine need no sign-in.
    hooks.authenticate = [this](CoreHost&, Request&) { return who; };
    auto r = std::make_unique<Router>(app->host(), hooks);
    app->routes(*r);
    // Handed over only once its routes are in, so the server never sees a half-filled router.
    router = std::move(r);
    who = as("admin");
  }
  void TearDown() override {
    // The server stops before the base class takes the App and the router down, so no request can
    // reach them while they go. The engine outlives the App, which may still talk to it until
    // then.
    server->shutdown(0s);
    serving.wait();
    server.reset();
    RouteFixture::TearDown();
    engine.reset();
    std::filesystem::remove_all(engineDir);
  }

  std::string engineDir;
  std::unique_ptr<FakeEngine> engine;
  std::unique_ptr<HttpServer> server;
  std::future<Status> serving;
};

TEST_F(SpeakingApp, TheAppsHearItOnTheirStreamAndTheEngineFetchesTheSignedClip) {
  Camera c;
  c.ID = "door";
  c.Name = "Front door";
  c.Enabled = true;
  c.TwoWayAudio = true;
  c.MainURL = "rtsp://127.0.0.1:8554/door";
  ASSERT_TRUE(app->SaveCamera(c));
  ASSERT_TRUE(app->db().PutDoc("voice", "settings", VoiceCfg{.Engine = "wyoming", .WyomingTTS = "127.0.0.1:1"}));
  // The id is made from the settings as they are read back, including the defaults of fields not
  // set above.
  const VoiceCfg read = voiceCfg(app->db());
  const std::string text = "Someone is at the door";
  const std::string id =
      sha256Hex("wyoming|" + read.Voice + "|" + read.WyomingVoice + "|" + read.HATTS + "|" + text).substr(0, 20);
  std::filesystem::create_directories(cfg.DataDir + "/voice/clips");
  ASSERT_TRUE(writeFileAtomic(cfg.DataDir + "/voice/clips/" + id + ".wav", silence(0.1), false));

  // The page is connected, and its answer checked, before anything is spoken; a message sent
  // earlier could pass it by.
  StreamClient page(server->port(), "/api/stream", "x");
  ASSERT_TRUE(page.head().starts_with("HTTP/1.1 200")) << page.head();
  auto got = app->voice->Speak(Ctx(), text, {"app", "camera:door"}, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Results.size(), 2u);
  EXPECT_TRUE(got->Results[0].OK);
  EXPECT_TRUE(got->Results[1].OK) << got->Results[1].Error;

  std::optional<std::string> said;
  // Other events may come first on the same stream and are skipped. If the stream ends without the
  // message, said stays empty and the check below reports it.
  while (auto f = page.frame()) {
    if (f->starts_with("event: automation\n")) {
      said = *f;
      break;
    }
  }
  ASSERT_TRUE(said) << "no automation message on the event stream";
  Json msg = Json::parse(said->substr(said->find("data: ") + 6));
  EXPECT_EQ(msg["say"]["text"].str(), text);
  const std::string url = msg["say"]["url"].str();
  ASSERT_TRUE(url.starts_with("/api/voice/clip/" + id + ".mp3?exp=")) << url;

  const std::vector<Json> pushes = engine->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  const std::string link = pushes[0]["target"].str();
  // The port is the test server's, so the App built the link from the port in its configuration.
  // The engine gets the .wav form with a full address, while the page got a relative .mp3 link to
  // the same clip.
  EXPECT_TRUE(link.starts_with("http://127.0.0.1:" + std::to_string(server->port()) + "/api/voice/clip/" + id +
                               ".wav?exp="))
      << link;
  // No codec is set for this camera, so the format is the default, pcma.
  EXPECT_EQ(pushes[0]["body"].str(), "ffmpeg:" + link + "#audio=pcma#input=file");
  EXPECT_EQ(pushes[0]["status"].integer(), 200) << "the clip route served the engine the signed link";
}

}  // namespace
}  // namespace wv
