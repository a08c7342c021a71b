// Speech synthesis and the clip cache: WAV bytes read and mended, the engines tried in order with each
// one's reason kept, cache hits that run no engine, the Wyoming and Home Assistant engines against their
// stand-ins (which links carry the Home Assistant token), the sweep on a driven clock, and racing
// syntheses that never hand out half a clip.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/httpclient.h"
#include "base/tasks.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_program.h"
#include "fakes/fake_registry.h"
#include "fakes/fake_wyoming/fake_wyoming.h"
#include "fakes/http_recorder/recorder.h"
#include "json_value.h"
#include "loopback.h"
#include "smarthome/devices.h"
#include "smarthome/haentity.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "smarthome/voicedl.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// A Wyoming event as a speech server sends it.
std::string spokenEvent(std::string_view type, std::string_view data, std::string_view payload = {}) {
  // A length field appears only for a part that has bytes, so an event with neither is just its
  // header line: {"type":"audio-stop"} and a line feed. The data follows that line feed directly
  // and the payload follows the data, with no separator, so the two lengths are what mark where
  // each ends.
  std::string h = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) h += ",\"data_length\":" + std::to_string(data.size());
  if (!payload.empty()) h += ",\"payload_length\":" + std::to_string(payload.size());
  return h + "}\n" + std::string(data) + std::string(payload);
}

// A whole synthesis answer: 16-kHz mono samples in one chunk.
std::string spokenReply(const std::string& samples) {
  // The format goes with the start event and again with the chunk. At 16,000 two-byte mono samples
  // a second, 32,000 bytes of samples make one second; the durations expected below are worked out
  // from that.
  const std::string fmt = R"({"channels":1,"rate":16000,"width":2})";
  return spokenEvent("audio-start", fmt) + spokenEvent("audio-chunk", fmt, samples) + spokenEvent("audio-stop", "");
}

// Each byte goes through unsigned char first: where char is signed, 0xff would widen to 0xffffffff
// and its set bits would swamp the other three bytes. Indexing is unchecked, so the caller must
// know that at + 4 bytes are there.
uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Both size fields of a WAV with every bit set, as a writer that can't seek back leaves them.
std::string pipedWAV(std::string wav) {
  // Offsets 4 and 40 hold for the plain 44-byte header, where the data chunk starts at 36. A WAV
  // that is to get another chunk before its data has to come through here first, since the
  // insertion moves the second field.
  for (std::size_t at : {std::size_t{4}, std::size_t{40}}) wav.replace(at, 4, "\xff\xff\xff\xff");
  return wav;
}

// Last modification in whole milliseconds, the unit of FakeTime's wallMs(), so the two compare
// directly. A missing file gives -1, which matches no clock reading.
int64_t mtimeMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

TEST(WavBytes, BuiltReadAndMended) {
  // 32,000 bytes are 16,000 two-byte samples, one second at 16 kHz mono.
  const std::string oneSecond(32000, '\x01');
  const std::string wav = wavPCM16(oneSecond, 16000, 1);
  ASSERT_EQ(wav.size(), 44u + 32000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight bytes, the tag and the size field: 44 of header less 8
  // is 36, plus the samples.
  EXPECT_EQ(le32(wav, 4), 36u + 32000u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  // The length is passed because the bytes contain zeros; without it the string would end at the
  // first one and compare as a single byte.
  EXPECT_EQ(wav.substr(20, 4), std::string("\x01\x00\x01\x00", 4)) << "PCM, one channel";
  EXPECT_EQ(le32(wav, 24), 16000u);
  // Byte rate: 16,000 samples times 1 channel times 2 bytes. The next four bytes are the 2-byte
  // frame size and 0x10, 16 bits a sample.
  EXPECT_EQ(le32(wav, 28), 32000u);
  EXPECT_EQ(wav.substr(32, 4), std::string("\x02\x00\x10\x00", 4));
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), 32000u);

  std::string listed = wav;  // an odd-sized chunk before the data is padded by one byte
  // Twelve bytes go in: tag, size 3, three bytes of content and the pad, which the size doesn't
  // count. The data chunk moves from 36 to 48. The literal is split because "\x00abc" would be
  // read as one long hex escape.
  listed.insert(36, std::string("LIST\x03\x00\x00\x00" "abc\x00", 12));
  std::string tooBig = wav;
  tooBig.replace(40, 4, std::string("\x00\x00\x01\x00", 4));  // 65,536 bytes declared, 32,000 there
  // With its tag renamed the chunk keeps its size, so the data after it can still be reached, but
  // the byte rate has nowhere to come from and the duration is 0.
  std::string noFmt = wav;
  noFmt.replace(12, 4, "junk");
  struct Case {
    std::string name, bytes;
    double seconds;
  };
  // Seconds are the sample bytes really present over the byte rate: 16,000 / 32,000 is 0.5, and
  // 88,200 / (22,050 * 2 channels * 2 bytes) is 1. A declared size beyond the end doesn't count;
  // taken at its word, 65,536 bytes would give 2.048 seconds. Bytes that can't be read as a WAV
  // give 0 rather than an error.
  for (const Case& c : std::vector<Case>{
           {"plain", wav, 1.0},
           {"piped", pipedWAV(wav), 1.0},
           {"declared past the end", tooBig, 1.0},
           {"after an odd chunk", listed, 1.0},
           {"half the samples", wavPCM16(std::string(16000, '\0'), 16000, 1), 0.5},
           {"stereo 22,050 Hz", wavPCM16(std::string(88200, '\0'), 22050, 2), 1.0},
           {"no byte rate", noFmt, 0},
           {"not RIFF", "RIFX" + wav.substr(4), 0},
           {"short", wav.substr(0, 43), 0},
           {"no data chunk", wav.substr(0, 36) + "abcd", 0},
       })
    EXPECT_DOUBLE_EQ(wavDuration(c.bytes), c.seconds) << c.name;

  // The sizes are blanked before the LIST chunk goes in, because pipedWAV works at fixed offsets.
  // Afterwards the data chunk starts at 48 and its size sits at 52, so a mend that wrote blindly
  // at 40 would damage the LIST chunk instead.
  std::string pipedListed = pipedWAV(wav);
  pipedListed.insert(36, listed.substr(36, 12));
  const std::string mended = mendWAVSizes(pipedListed);
  EXPECT_EQ(le32(mended, 4), mended.size() - 8);
  EXPECT_EQ(le32(mended, 52), 32000u) << "the data chunk after the LIST chunk";
  EXPECT_EQ(mended.substr(36, 12), listed.substr(36, 12)) << "other chunks untouched";
  // Input too short to hold a chunk comes back byte for byte.
  EXPECT_EQ(mendWAVSizes("RIFF1234"), "RIFF1234");

}

TEST(WavBytes, ToWAVConvertsAndWritesTrueSizes) {
  // Conversion needs no registry, database or data directory, so a manager built without services
  // will do.
  VoiceManager v;
  // Half a second of sound whose size fields are useless, as a program writing to a pipe leaves
  // them. The checks below want both fields true in the result.
  auto out = v.toWAV(Ctx(), pipedWAV(wavPCM16(std::string(16000, '\x10'), 16000, 1)));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_GT(out->size(), 44u);
  EXPECT_EQ(out->substr(0, 4), "RIFF");
  EXPECT_EQ(le32(*out, 4), out->size() - 8);
  EXPECT_EQ(le32(*out, 24), 22050u) << "resampled";
  // The data chunk is searched for, not assumed at 36, since the converter may put other chunks
  // before it. The search starts past the 12 bytes of RIFF tag, size and WAVE tag.
  const std::size_t data = out->find("data", 12);
  ASSERT_NE(data, std::string::npos);
  // The size equals all that follows the chunk's 8-byte header, so the data chunk must also be the
  // last one.
  EXPECT_EQ(le32(*out, data + 4), out->size() - data - 8);
  // Resampling may add or drop a few samples at the edges, hence the tolerance.
  EXPECT_NEAR(wavDuration(*out), 0.5, 0.01);

  auto bad = v.toWAV(Ctx(), "not audio at all");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("converting the speech: exit status ")) << bad.error().message();

  // What ffmpeg makes of the audio is bounded: a clip past the cap fails rather than filling memory.
  v.clipLimit = out->size() - 1;
  // The same input gives the same output length, so the first result's size marks the cap exactly:
  // one byte less fails, and the size itself passes below, which makes the limit inclusive.
  auto big = v.toWAV(Ctx(), pipedWAV(wavPCM16(std::string(16000, '\x10'), 16000, 1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "converting the speech: the speech is too long");
  v.clipLimit = out->size();
  EXPECT_TRUE(v.toWAV(Ctx(), pipedWAV(wavPCM16(std::string(16000, '\x10'), 16000, 1))));
}

// Each test gets a directory and database of its own. SetUp builds no speech service: a test calls
// start() for that, once any fake server whose address it needs is up, and settings() to choose
// the engines. The clock is a FakeTime and moves when the test advances it.
class Synth : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("synth");
    auto opened = OpenDB(dir);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    // Piper's downloads come from a table of the test's own: none, unless a test serves some.
    table("{}");
  }
  void TearDown() override {
    ::unsetenv("WV_VOICE_TABLE");
    ::unsetenv("WV_FAKE_PIPER_LOG");
    // Background work is stopped first, while what it may be using still exists. Then the speech
    // service goes before the device manager and the database, because it holds plain pointers to
    // both, and the directory goes last, once the database in it is closed.
    tasks.stop();
    voice.reset();
    dm.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // The speech service, with a device manager bound to Home Assistant at haURL when one is given.
  void start(const std::string& haURL = {}, std::vector<std::string> ttsEntities = {}) {
    Settings s = defaultSettings();
    // The address is given with a slash at its end. The Home Assistant tests expect the path
    // /api/tts_get_url exactly, so a join that doubled the slash would show up there.
    if (!haURL.empty()) s.HomeAssistant = HACfg{.Enabled = true, .URL = haURL + "/", .Token = "good-token"};
    reg.set(s);
    dm = std::make_unique<DeviceManager>(DeviceServices{.reg = reg, .tasks = tasks});
    std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs;
    for (const std::string& id : ttsEntities) {
      auto rec = std::make_shared<HARecord>();
      // The domain is what stands before the dot, "tts" for "tts.piper"; it tells speech entities
      // from others such as lights.
      rec->entity = HAEntity{.ID = id, .Domain = id.substr(0, id.find('.'))};
      recs.emplace_back(id, rec);
    }
    // The entities are put straight into the device manager, so no connection to Home Assistant
    // has to be made and synced first.
    dm->haStore(std::move(recs));
    voice = std::make_unique<VoiceManager>(VoiceServices{
        .reg = reg, .tasks = tasks, .time = time, .db = db.get(), .dataDir = dir, .devices = dm.get()});
  }
  // Written to the database rather than handed to the service, which reads its settings anew for
  // each synthesis; a test can therefore change them between two calls without another start().
  void settings(const VoiceCfg& c) { ASSERT_TRUE(db->PutDoc("voice", "settings", c)); }
  // Replaces the whole table and points the environment at it. The variable belongs to the
  // process, not the fixture, which is why TearDown clears it.
  void table(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(dir + "/voice-table.json", text, false));
    ::setenv("WV_VOICE_TABLE", (dir + "/voice-table.json").c_str(), 1);
  }
  // The ID a clip must have: the first 20 hex digits of a SHA-256 over engine, all three voice
  // settings and the cleaned text. The settings have to be those with defaults filled in, as
  // voiceCfg returns them; an empty Voice gives another ID than the default voice's name.
  static std::string clipID(std::string_view engine, const VoiceCfg& c, std::string_view text) {
    return sha256Hex(std::string(engine) + "|" + c.Voice + "|" + c.WyomingVoice + "|" + c.HATTS + "|" +
                     std::string(text))
        .substr(0, 20);
  }

  std::string dir;
  std::unique_ptr<DB> db;
  FakeRegistry reg;
  TaskGroup tasks;
  FakeTime time;
  std::unique_ptr<DeviceManager> dm;
  std::unique_ptr<VoiceManager> voice;
};

// An address where nothing listens.
std::string closedAddress() {
  // The server takes a free port and gives it up when the function returns, after its address was
  // copied out. Connections there are then refused at once instead of timing out.
  FakeWyoming gone("synthesize", "");
  return gone.address();
}

TEST_F(Synth, EnginesInOrderAndEveryReasonKept) {
  // Of the two entities the light comes first, so the expectation on haTTSEntity below fails if
  // the domain isn't looked at.
  start("http://" + closedAddress(), {"light.x", "tts.piper"});
  const std::string wy = closedAddress();
  settings({.WyomingTTS = wy});
  // Piper is missing from the list because the fixture's empty table offers no program for this
  // computer.
  EXPECT_EQ(voice->engines(voiceCfg(*db)), (std::vector<std::string>{"wyoming", "homeassistant"}));
  EXPECT_EQ(voice->haTTSEntity(voiceCfg(*db)), "tts.piper");
  auto r = voice->Synthesize(Ctx(), "Hello there");
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  const std::string head = "couldn't make the speech: can't reach the speech server at " + wy + ": ";
  EXPECT_TRUE(msg.starts_with(head)) << msg;
  // Searching from the end of the first reason proves the order as well: Home Assistant's reason
  // comes after the speech server's, joined by a semicolon.
  EXPECT_NE(msg.find("; can't reach Home Assistant: ", head.size()), std::string::npos) << msg;

  struct Case {
    VoiceCfg cfg;
    std::string text, err;
  };
  // Text that cleans down to nothing fails before an engine is chosen, so its message lacks the
  // "couldn't make the speech" prefix. The other two name one engine outright and get that
  // engine's reason alone, even though the first of them has a target set: without Home Assistant
  // the target is no use.
  for (const Case& c : std::vector<Case>{
           {{}, "🙂 # *\n**", "nothing to say"},
           {{.Engine = "homeassistant", .HATTS = "tts.cloud"}, "Hi",
            "couldn't make the speech: Home Assistant has no text-to-speech set up"},
           {{.Engine = "wyoming"}, "Hi", "couldn't make the speech: no speech server address"},
       }) {
    // A new service without Home Assistant, replacing the one that had it.
    start();
    settings(c.cfg);
    auto got = voice->Synthesize(Ctx(), c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // "auto" with no speech server, no Home Assistant and no Piper program leaves an empty list, not
  // an engine that is bound to fail.
  settings({.Engine = "auto", .WyomingTTS = ""});
  EXPECT_EQ(voice->engines(voiceCfg(*db)), std::vector<std::string>{});
}

TEST_F(Synth, ACachedClipRunsNoEngineAndGetsFreshTimes) {
  // 8,000 bytes at 32,000 a second: the 0.25 seconds expected below.
  const std::string samples(8000, '\x02');
  FakeWyoming wy("synthesize", spokenReply(samples));
  start();
  VoiceCfg cfg{.WyomingTTS = wy.address(), .WyomingVoice = "alan"};
  settings(cfg);
  // Cleaning trims the ends, turns the line feed into a space and drops the asterisks. The ID is
  // taken from the cleaned text, so the tidy "Hello, friend" further down finds this same clip.
  auto first = voice->Synthesize(Ctx(), "  Hello,\n*friend*  ");
  ASSERT_TRUE(first) << first.error().message();
  cfg.Voice = std::string(kDefaultPiperVoice);  // read with defaults
  EXPECT_EQ(first->ID, clipID("wyoming", cfg, "Hello, friend"));
  EXPECT_EQ(first->Text, "Hello, friend");
  EXPECT_EQ(first->Engine, "wyoming");
  EXPECT_DOUBLE_EQ(first->Dur, 0.25);
  EXPECT_EQ(first->path, dir + "/voice/clips/" + first->ID + ".wav");
  // The server's samples are stored as they came under a WAV header, at their own rate and not
  // resampled.
  EXPECT_EQ(readFile(first->path), wavPCM16(samples, 16000, 1));
  ASSERT_EQ(wy.frames().size(), 1u);
  EXPECT_EQ(wy.frames()[0].data, R"({"text":"Hello, friend","voice":{"name":"alan"}})");

  // The clip is made 40 hours old, still young enough to survive a sweep, and the clock then moves
  // five seconds. The hit must stamp the file with the service's clock; the computer's own time
  // would not match wallMs() below.
  setMtimeMs(first->path, time.wallMs() - 40 * 3'600'000);
  time.advance(5000);
  auto again = voice->Synthesize(Ctx(), "Hello, friend");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_DOUBLE_EQ(again->Dur, 0.25);
  EXPECT_EQ(wy.frames().size(), 1u) << "a cache hit runs no engine";
  EXPECT_EQ(mtimeMs(first->path), time.wallMs()) << "a clip in use stays";

  // Another Piper voice makes another clip, even of another engine.
  settings({.Voice = "en_GB-cori-medium", .WyomingTTS = wy.address(), .WyomingVoice = "alan"});
  auto other = voice->Synthesize(Ctx(), "Hello, friend");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->ID, first->ID);
  EXPECT_EQ(wy.frames().size(), 2u);

  // A damaged clip is made again.
  ASSERT_TRUE(writeFileAtomic(first->path, "RIFF0000WAVE", false));
  // Back to the first settings, so the ID points at the file just overwritten. Twelve bytes with
  // no chunks have no duration, and the lookup treats that as a miss.
  settings({.WyomingTTS = wy.address(), .WyomingVoice = "alan"});
  auto remade = voice->Synthesize(Ctx(), "Hello, friend");
  ASSERT_TRUE(remade) << remade.error().message();
  EXPECT_EQ(wy.frames().size(), 3u);
  EXPECT_EQ(readFile(first->path), wavPCM16(samples, 16000, 1));
}

// The stand-in Home Assistant speaks; the Wyoming server before it only ever fails.
class SynthHA : public Synth {
 protected:
  std::string haURL() const { return "http://127.0.0.1:" + std::to_string(ha.port("port")); }
  // Sends a command to the fake's control port, which is separate from the port the service talks
  // to.
  void control(const std::string& target, const std::string& body = {}) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(ha.port("control")) + target;
    req.body = body;
    auto r = HttpClient().Do(Ctx(), req);
    ASSERT_TRUE(r && r->status == 200) << target;
  }
  // The log holds one JSON object a line, oldest first. A failed read gives an empty list, just
  // like no requests, so tests check the count before they index.
  std::vector<Json> requests() {
    std::vector<Json> out;
    auto r = HttpClient().Get(Ctx(), "http://127.0.0.1:" + std::to_string(ha.port("control")) + "/requests");
    if (!r) return out;
    for (std::size_t pos = 0; pos < r->body.size();) {
      const std::size_t end = r->body.find('\n', pos);
      out.push_back(Json::parse(std::string_view(r->body).substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }

  // Started anew for each test and ended after TearDown, so the service is gone before the Home
  // Assistant it talks to.
  FakeProgram ha{WV_FAKE_HOMEASSISTANT};
};

TEST_F(SynthHA, EachEngineLooksUpItsOwnClipInItsOwnRound) {
  // The server can be reached but answers with an error event, so the round passes on to Home
  // Assistant.
  FakeWyoming wy("synthesize", spokenEvent("error", R"({"text":"no voice"})"));
  start(haURL(), {"tts.home_cloud"});
  settings({.WyomingTTS = wy.address()});
  auto made = voice->Synthesize(Ctx(), "Parcel at the door");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Engine, "homeassistant");
  // The clip is named for the engine that made it, not for the first one tried.
  EXPECT_EQ(made->ID, clipID("homeassistant", voiceCfg(*db), "Parcel at the door"));
  EXPECT_GT(made->Dur, 0);
  // One request asks for the clip's address and a second fetches the clip.
  ASSERT_EQ(requests().size(), 2u);

  control("/clear");
  auto again = voice->Synthesize(Ctx(), "Parcel at the door");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, made->ID);
  // The lookup belongs to each engine's turn: no "wyoming" clip exists, so that server is asked
  // and fails a second time; then the "homeassistant" clip is found and no request is sent.
  EXPECT_EQ(wy.frames().size(), 2u) << "the Wyoming server is asked again before the later engine's clip is found";
  EXPECT_TRUE(requests().empty());
}

TEST_F(SynthHA, TheTokenGoesOnlyToHomeAssistant) {
  HttpRecorder other;
  // 2,205 bytes at 44,100 a second are 0.05 seconds, enough to tell the clip from an empty one.
  other.answer({.body = wavPCM16(std::string(2205, '\0'), 22050, 1)});
  start(haURL(), {"tts.home_cloud"});
  const std::string own = haURL() + "/api/tts_proxy/speech.wav";
  const std::string elsewhere = other.url() + "/speech.wav";
  struct Case {
    std::string answer;  // of /api/tts_get_url; empty: the stand-in's own url and path
    std::string fetched;  // the path fetched from Home Assistant, empty when none
    bool otherHost = false;
    std::string err;
  };
  // With both a path and an address, the path wins and is fetched from Home Assistant itself, so
  // the other host sees nothing. An address alone is followed wherever it leads, but the token
  // goes along only when it begins with the configured host.
  for (const Case& c : std::vector<Case>{
           {"", "/api/tts_proxy/speech.wav"},
           {R"({"url":")" + own + R"("})", "/api/tts_proxy/speech.wav"},
           {R"({"url":")" + elsewhere + R"(","path":"/api/tts_proxy/speech.wav"})", "/api/tts_proxy/speech.wav"},
           {R"({"url":")" + elsewhere + R"("})", "", true},
           // Another name for the same machine is another host: no token, so Home Assistant refuses it.
           {R"({"url":"http://localhost:)" + std::to_string(ha.port("port")) + R"(/api/tts_proxy/speech.wav"})",
            "/api/tts_proxy/speech.wav", false, "Home Assistant speech: 401 Unauthorized"},
           {R"({"url":"","path":""})", "", false, "Home Assistant made no speech"},
       }) {
    control("/tts", c.answer);
    // The log is emptied after the answer is set, so the counts below cover haSay's own requests;
    // the answer outlives the clearing.
    control("/clear");
    other.clear();
    // Called directly, past the clip cache: through Synthesize the second case would find the
    // first one's clip for "Hi" and send nothing.
    auto wav = voice->haSay(Ctx(), "Hi", voiceCfg(*db));
    if (c.err.empty()) {
      ASSERT_TRUE(wav) << c.answer << ": " << wav.error().message();
      EXPECT_GT(wavDuration(*wav), 0) << c.answer;
    } else {
      ASSERT_FALSE(wav) << c.answer;
      EXPECT_EQ(wav.error().message(), c.err) << c.answer;
    }
    auto reqs = requests();
    ASSERT_GE(reqs.size(), 1u) << c.answer;
    EXPECT_EQ(reqs[0]["path"].str(), "/api/tts_get_url");
    EXPECT_EQ(reqs[0]["authorization"].str(), "Bearer good-token");
    ASSERT_EQ(reqs.size(), c.fetched.empty() ? 1u : 2u) << c.answer;
    if (!c.fetched.empty()) {
      EXPECT_EQ(reqs[1]["path"].str(), c.fetched) << c.answer;
      // The localhost address reaches the same program, so its request is in this log too, with an
      // empty authorization.
      EXPECT_EQ(reqs[1]["authorization"].str(), c.err.empty() ? "Bearer good-token" : "") << c.answer;
    }
    auto got = other.received();
    ASSERT_EQ(got.size(), c.otherHost ? 1u : 0u) << c.answer;
    if (c.otherHost) {
      EXPECT_FALSE(got[0].header("Authorization")) << "the token never leaves for another host";
    }
  }

  // The target names an entity or an older platform.
  control("/tts");
  // A target with the tts. prefix is sent as engine_id, a bare name as platform.
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"tts.piper", R"({"message":"Hi","cache":true,"engine_id":"tts.piper"})"},
           {"google_translate", R"({"message":"Hi","cache":true,"platform":"google_translate"})"}}) {
    control("/clear");
    ASSERT_TRUE(voice->haSay(Ctx(), "Hi", VoiceCfg{.HATTS = target}));
    EXPECT_EQ(requests()[0]["body"].str(), body);
  }
}

TEST_F(Synth, TheSweepRemovesOldClipsAtMostHourly) {
  start();
  const std::string clips = dir + "/voice/clips/";
  std::filesystem::create_directories(clips);
  // Ages are counted back from the fake clock, the one the sweep goes by.
  auto put = [&](const std::string& name, int64_t ageMs) {
    ASSERT_TRUE(writeFileAtomic(clips + name, "x", false));
    setMtimeMs(clips + name, time.wallMs() - ageMs);
  };
  const int64_t hour = 3'600'000;
  put("old.wav", 48 * hour + 1000);
  put("old.mp3", 60 * hour);
  // Chosen to cross the 48-hour line late: 59 minutes 59 seconds on it is still half a second
  // short, and one more second puts it half a second past.
  put("kept.wav", 47 * hour + 500);
  voice->sweep();
  // The sweep runs on the task group, not in the caller, so its effect can be checked once the
  // group is idle.
  ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(clips + "old.wav"));
  EXPECT_FALSE(std::filesystem::exists(clips + "old.mp3"));
  EXPECT_TRUE(std::filesystem::exists(clips + "kept.wav"));

  time.advance(hour - 1000);
  voice->sweep();
  ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
  EXPECT_TRUE(std::filesystem::exists(clips + "kept.wav")) << "not due within the hour";
  time.advance(1000);
  // Exactly an hour after the first sweep, which is already enough for the next to be due.
  voice->sweep();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(clips + "kept.wav"); }));
}

TEST_F(Synth, RacingSynthesesNeverHandOutHalfAClip) {
  // Four MiB, so that writing the file takes long enough for a reader to catch it half done if it
  // were written in place.
  std::string samples(4 << 20, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 7);
  const std::string whole = wavPCM16(samples, 16000, 1);
  FakeWyoming wy("synthesize", spokenReply(samples));
  start();
  settings({.WyomingTTS = wy.address()});
  const std::string text = "Someone is at the gate";
  // Worked out beforehand so that the watcher can read the path before any caller has its answer.
  const std::string path = dir + "/voice/clips/" + clipID("wyoming", voiceCfg(*db), text) + ".wav";
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, seen{0};
  std::jthread watcher([&] {
    while (!stop) {
      std::string got;
      // A missing file is no failure, as each round starts by removing it. What counts is that a
      // file which can be read is whole.
      if (!readWholeFile(path, got, 64 << 20)) continue;
      ++seen;
      if (got != whole) ++partial;
    }
  });
  for (int round = 0; round < 3; ++round) {
    // Without this the later rounds would be cache hits and nothing would race.
    std::filesystem::remove(path);
    std::vector<std::jthread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        auto c = voice->Synthesize(Ctx(), text);
        if (!c || readFile(c->path) != whole) ++failed;
      });
    // Destroying the threads joins them. That has to happen before the count is read, and before
    // failed, declared after callers and so destroyed first, goes out of scope under a running
    // thread.
    callers.clear();
    EXPECT_EQ(failed.load(), 0) << "round " << round;
  }
  // The watcher looks at this flag and not at the thread's stop token, so a join without it would
  // wait forever.
  stop = true;
  watcher.join();
  EXPECT_EQ(partial.load(), 0) << "of " << seen.load() << " reads";
}

TEST_F(Synth, PiperInstalledFromTheMirrorAndRunWithItsArguments) {
  // The program archive as the project publishes it (a piper/ folder), and the voice's two files, each
  // on a mirror of its own with its real digest.
  const std::string pkg = dir + "/pkg";
  std::filesystem::create_directories(pkg + "/piper");
  std::filesystem::copy_file(WV_FAKE_PIPER, pkg + "/piper/piper");
  const std::string log = dir + "/piper.log";
  ::setenv("WV_FAKE_PIPER_LOG", log.c_str(), 1);
  // Packed from inside pkg, so the entries begin with piper/ and carry none of the temporary path.
  ChildSpec tar{.program = "tar", .args = {"czf", pkg + "/piper.tar.gz", "-C", pkg, "piper"}};
  auto packed = runChild(Ctx(), tar);
  ASSERT_TRUE(packed && packed->ok());
  const std::string archive = readFile(pkg + "/piper.tar.gz");
  struct Served {
    std::string key, bytes;
    HttpRecorder mirror;
  };
  Served files[] = {{"piper_linux_x86_64.tar.gz", archive, {}},
                    {"en_GB-alba-medium.onnx", std::string(3000, 'm'), {}},
                    {"en_GB-alba-medium.onnx.json", R"({"audio":{"sample_rate":22050}})", {}}};
  // Sets the mirror's answer and returns the table entry for it. Digest and size are taken from
  // the very bytes served, so the download's checks have something true to match.
  auto entry = [](Served& f) {
    f.mirror.answer({.body = f.bytes});
    return R"({"url":")" + f.mirror.url() + "/" + f.key + R"(","sum":")" + sha256Hex(f.bytes) +
           R"(","size":)" + std::to_string(f.bytes.size()) + "}";
  };
  // Programs are keyed by platform and voices by file name. Using platformKey() lets the test run
  // on whatever machine builds it.
  table(R"({"piper":{")" + platformKey() + R"(":)" + entry(files[0]) + R"(},"voices":{"en_GB-alba-medium.onnx":)" +
        entry(files[1]) + R"(,"en_GB-alba-medium.onnx.json":)" + entry(files[2]) + "}}");

  // Piper comes first but is not there yet: the first call starts its download, and the speech server
  // speaks meanwhile, its clip named for its own engine.
  FakeWyoming wy("synthesize", spokenReply(std::string(3200, '\x04')));
  start();
  settings({.WyomingTTS = wy.address()});
  EXPECT_EQ(localSpeechWhy(), "");
  EXPECT_EQ(voice->engines(voiceCfg(*db)), (std::vector<std::string>{"piper", "wyoming"}));
  auto meanwhile = voice->Synthesize(Ctx(), "Hello there");
  ASSERT_TRUE(meanwhile) << meanwhile.error().message();
  EXPECT_EQ(meanwhile->Engine, "wyoming");
  EXPECT_EQ(meanwhile->ID, clipID("wyoming", voiceCfg(*db), "Hello there"));
  ASSERT_TRUE(eventually([&] { return voice->dl.get("piper").state == "ready"; }, 30s))
      << voice->dl.get("piper").error;
  EXPECT_TRUE(voice->piperReady(voiceCfg(*db)));
  // The middle folder is the archive's own, unpacked under voice/piper, and the last part is the
  // program in it.
  const std::string exe = dir + "/voice/piper/piper/piper";
  EXPECT_EQ(voice->piperExe(), exe);
  EXPECT_EQ(readFile(dir + "/voice/voices/en_GB-alba-medium.onnx"), files[1].bytes);
  EXPECT_EQ(readFile(dir + "/voice/voices/en_GB-alba-medium.onnx.json"), files[2].bytes);
  // One request a file: the download that the first synthesis started was not repeated.
  for (Served& f : files) EXPECT_EQ(f.mirror.received().size(), 1u) << f.key;

  settings({.Engine = "piper", .Voice = "no-such-voice"});
  auto clip = voice->Synthesize(Ctx(), "Hello there, this is the gate");  // 30 bytes and a line feed
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ(clip->Engine, "piper");
  EXPECT_NEAR(clip->Dur, 0.2, 1e-9) << "the text and its line feed reached the program";
  const std::string model = dir + "/voice/voices/en_GB-alba-medium.onnx";  // an unknown voice: the first
  const std::string run = readFile(log);
  const std::string head = "--model " + model + " --output_file " + dir + "/voice/say-";
  // The log has the arguments on one line. No further space after "say-" means the output file is
  // the last of them.
  EXPECT_TRUE(run.starts_with(head) && run.ends_with(".wav\n") && run.find(' ', head.size()) == std::string::npos)
      << run;
  // Cuts the output path out of the log line: from after the last space, and 2 shorter than the
  // rest to leave out that space and the line feed.
  EXPECT_FALSE(std::filesystem::exists(run.substr(run.rfind(' ') + 1, run.size() - run.rfind(' ') - 2)))
      << "the temporary output goes";

  auto cached = voice->Synthesize(Ctx(), "Hello there, this is the gate");
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->ID, clip->ID);
  EXPECT_EQ(readFile(log), run) << "a cache hit runs no engine";
  EXPECT_EQ(wy.frames().size(), 1u);

  // A failed run tells why in its last lines, and leaves no temporary file.
  ::setenv("WV_FAKE_PIPER_FAIL", "voice model is broken", 1);
  // Called directly, so neither the cache nor another engine can step in and the message comes
  // without Synthesize's prefix.
  auto broken = voice->piperSay(Ctx(), "Other words", voiceCfg(*db));
  ::unsetenv("WV_FAKE_PIPER_FAIL");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "piper: exit status 1 voice model is broken");
  for (const auto& e : std::filesystem::directory_iterator(dir + "/voice"))
    EXPECT_FALSE(e.path().filename().string().starts_with("say-")) << e.path();
}

// While Piper downloads, each synthesis fails at once and starts no second install: the one running is
// enough, and a thread per request waiting for it would pile up.
TEST_F(Synth, OneBackgroundInstallWhilePiperIsNotReady) {
  SilentPeer mirror;  // takes the download's connection and never answers
  ASSERT_NE(mirror.port(), 0);
  // The digest and size are never put to the test here, as no byte of the archive arrives.
  table(R"({"piper":{")" + platformKey() + R"(":{"url":"http://127.0.0.1:)" + std::to_string(mirror.port()) +
        R"(/piper.tar.gz","sum":")" + sha256Hex("archive") + R"(","size":100}}})");
  start();
  settings({.Engine = "piper"});
  ASSERT_FALSE(voice->Synthesize(Ctx(), "Hello there"));
  // The clip sweep has ended and only the install runs, stuck in its download.
  ASSERT_TRUE(eventually([&] { return mirror.taken() == 1 && tasks.running() == 1; }));
  EXPECT_TRUE(voice->dl.running("piper"));
  // The clock stands still, so these calls aren't due another sweep either, and the count of
  // running tasks below stays at the one install.
  for (std::string text : {"Hello again", "Anyone home?", "Goodbye"}) {
    auto r = voice->Synthesize(Ctx(), text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("the voice is still downloading"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(tasks.running(), 1u);
  EXPECT_EQ(mirror.taken(), 1);
}

// Without a database the settings are the defaults, as with a database that holds none.
TEST_F(Synth, SettingsWithoutADatabaseAreTheDefaults) {
  // Compared as JSON, so every field that is stored takes part, including ones added later.
  EXPECT_EQ(json::encode(withVoiceDefaults({})), json::encode(voiceCfg(*db)));
  EXPECT_EQ(withVoiceDefaults({}).Voice, kDefaultPiperVoice);
  EXPECT_EQ(withVoiceDefaults({}).AIWait, 6);
}

TEST_F(Synth, PiperWithoutAProgramForThisComputer) {
  start();
  settings({.Engine = "piper"});
  const std::string why = "The speech programs aren't available for this kind of computer (" + platformKey() +
                          "). Use a speech server instead (below).";
  EXPECT_EQ(localSpeechWhy(), why);
  // Asked for Piper outright, the service gives the same reason as localSpeechWhy, with the
  // platform named, instead of starting a download that has no source.
  auto st = voice->EnsurePiper(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), why);
  auto r = voice->Synthesize(Ctx(), "Hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "couldn't make the speech: the voice is still downloading to this server (Settings › Smart home › Voice "
            "and speakers)");
}

}  // namespace
}  // namespace wv
