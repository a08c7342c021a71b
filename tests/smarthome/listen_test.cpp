// Listening and transcription: the voice-activity detector on synthetic PCM, listens through ffmpeg
// wrappers and against the stand-in engine's audio re-streams, the transcription engines in their
// order, and whisper.cpp installed from a loopback mirror (the stand-in program) and run with its
// arguments.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/outbound.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fake_engine.h"
#include "fake_time.h"
#include "fakes/fake_registry.h"
#include "fakes/fake_wyoming/fake_wyoming.h"
#include "fakes/http_recorder/recorder.h"
#include "json_value.h"
#include "loopback.h"
#include "smarthome/listen.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "smarthome/voicedl.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// ---- The detector ----

// A run of frames at one level: samples of ±level, so each frame's RMS is exactly level.
struct LevelRun {
  int frames;
  int16_t level;
};

// Feeds the runs (the last one repeated while needed) until the detector stops: the frame it stopped at
// and whether it heard speech; frame 0 when it never stopped within 2,000 frames.
std::pair<int, bool> detect(int seconds, const std::vector<LevelRun>& runs) {
  vad v = newVAD(seconds);
  std::array<int16_t, kVADSamples> frame;
  for (int n = 0, run = 0, inRun = 0; n < 2000; ++n) {
    if (inRun == runs[run].frames && run + 1 < static_cast<int>(runs.size())) {
      ++run;
      inRun = 0;
    }
    ++inRun;
    const int16_t level = runs[run].level;
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i % 2 ? level : -level);
    if (v.feed(frame)) return {v.frames, v.heard};
  }
  return {0, v.heard};
}

TEST(VoiceActivity, WhenAListenEnds) {
  struct Case {
    const char* name;
    int seconds;
    std::vector<LevelRun> runs;
    int stopAt;
    bool heard;
  };
  const Case cases[] = {
      {"steady room noise waits 200 frames", 10, {{1, 300}}, 200, false},
      {"a 5-s listen ends at its frame limit", 5, {{1, 300}}, 166, false},
      {"0 s never comes here: 1 s is 33 frames", 1, {{1, 0}}, 33, false},
      {"two seconds of speech, then 43 quiet frames", 10, {{10, 100}, {67, 5000}, {1, 100}}, 10 + 67 + 43, true},
      {"speech that runs to the frame limit", 3, {{5, 0}, {1, 5000}}, 100, true},
      {"a door slam of three loud frames", 10, {{10, 100}, {3, 9000}, {1, 100}}, 200, false},
      {"slams 11 quiet frames apart never add up", 10,
       {{10, 0}, {3, 9000}, {11, 0}, {3, 9000}, {11, 0}, {3, 9000}, {1, 0}}, 200, false},
      {"bursts 10 quiet frames apart do", 10, {{10, 0}, {3, 9000}, {10, 0}, {3, 9000}, {1, 0}}, 10 + 3 + 10 + 3 + 43,
       true},
      {"a silent room: 399 is below the 400 floor", 10, {{20, 0}, {1, 399}}, 200, false},
      {"a silent room: 401 is speech", 10, {{20, 0}, {30, 401}, {1, 0}}, 20 + 30 + 43, true},
      {"a loud first frame sets the noise: the same loudness is not speech", 10, {{1, 5000}}, 200, false},
      // 22 quiet frames pull the noise from 5,000 below a third of it (5,000 × 0.95^22 ≈ 1,617).
      {"until quiet frames have pulled the noise down", 10, {{1, 5000}, {22, 0}, {6, 5000}, {1, 0}},
       1 + 22 + 6 + 43, true},
      {"21 quiet frames are not enough", 10, {{1, 5000}, {21, 0}, {6, 5000}, {1, 0}}, 200, false},
  };
  for (const Case& c : cases) {
    const auto [at, heard] = detect(c.seconds, c.runs);
    EXPECT_EQ(at, c.stopAt) << c.name;
    EXPECT_EQ(heard, c.heard) << c.name;
  }
}

TEST(VoiceActivity, LevelsAndTheFirstFrame) {
  EXPECT_EQ(frameRMS({}), 0);
  const int16_t ramp[] = {3, -4, 0, 0};
  EXPECT_DOUBLE_EQ(frameRMS(ramp), 2.5);
  const int16_t extreme[] = {-32768, -32768};
  EXPECT_DOUBLE_EQ(frameRMS(extreme), 32768);
  EXPECT_EQ(newVAD(10).frameLimit, 333);
  EXPECT_EQ(newVAD(30).frameLimit, 1000);

  // A quiet first frame is the noise level; quiet frames move it a twentieth of the way; loud ones don't.
  vad v = newVAD(10);
  EXPECT_EQ(v.noise, -1);
  std::vector<int16_t> frame(kVADSamples, 200);
  EXPECT_FALSE(v.feed(frame));
  EXPECT_DOUBLE_EQ(v.noise, 200);
  std::fill(frame.begin(), frame.end(), 0);
  v.feed(frame);
  EXPECT_DOUBLE_EQ(v.noise, 190);
  std::fill(frame.begin(), frame.end(), 8000);
  v.feed(frame);
  EXPECT_DOUBLE_EQ(v.noise, 190);
  EXPECT_EQ(v.loud, 1);
  EXPECT_EQ(v.quiet, 0);
}

TEST(VoiceActivity, TranscriptsCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"[BLANK_AUDIO]", ""},
      {" (wind blowing)\n", ""},
      {"Hello (laughs) there", "Hello there"},
      {" [BLANK_AUDIO]\n Hello there,\tis anyone\n home? ", "Hello there, is anyone home?"},
      {"a [b (c] d) e", "a e"},   // one depth for both kinds
      {"a ) b ] c", "a b c"},     // unmatched closing brackets are dropped
      {"before [never closed", "before"},
      {"caf\xc3\xa9\xc2\xa0ol\xc3\xa9", "caf\xc3\xa9 ol\xc3\xa9"},  // a no-break space is white space too
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanTranscript(in), want) << in;
}

// ---- The speech service ----

// A Wyoming event as a speech server sends it.
std::string wyomingEvent(std::string_view type, std::string_view data) {
  std::string h = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) h += ",\"data_length\":" + std::to_string(data.size());
  return h + "}\n" + std::string(data);
}

class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    dir = makeTempDir("listen");
    auto opened = OpenDB(dir);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    table("{}");
  }
  void TearDown() override {
    ::unsetenv("WV_VOICE_TABLE");
    ::unsetenv("WV_FAKE_WHISPER_LOG");
    ::unsetenv("WV_FAKE_WHISPER_FAIL");
    tasks.stop();
    voice.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  void start(int rtspPort = 0, std::string ffmpeg = "ffmpeg") {
    reg.set(defaultSettings());
    voice = std::make_unique<VoiceManager>(VoiceServices{.reg = reg,
                                                         .tasks = tasks,
                                                         .time = time,
                                                         .db = db.get(),
                                                         .dataDir = dir,
                                                         .ffmpeg = std::move(ffmpeg),
                                                         .rtspPort = rtspPort});
  }
  void settings(const VoiceCfg& c) { ASSERT_TRUE(db->PutDoc("voice", "settings", c)); }
  void table(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(dir + "/voice-table.json", text, false));
    ::setenv("WV_VOICE_TABLE", (dir + "/voice-table.json").c_str(), 1);
  }
  static Camera camera(const std::string& id, const std::string& name) {
    Camera c;
    c.ID = id;
    c.Name = name;
    return c;
  }
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Files of the voice folder whose names begin with prefix.
  std::vector<std::string> voiceFiles(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/voice", ec))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    return out;
  }

  std::string dir;
  std::unique_ptr<DB> db;
  FakeRegistry reg;
  TaskGroup tasks;
  FakeTime time;
  std::unique_ptr<VoiceManager> voice;
};

// ffmpeg stand-ins: what a listen keeps of each way the stream can end.
TEST_F(Listening, WhatAListenKeepsWhenTheStreamEnds) {
  const std::string wrapper = dir + "/ffmpeg";
  start(8554, wrapper);
  struct Case {
    const char* name;
    std::string body;
    std::size_t bytes;  // recorded; with none, the error
    std::string error;
  };
  const Case cases[] = {
      {"two frames and a partial third", "head -c 2500 /dev/zero\n", 1920, ""},
      {"nothing, and ffmpeg says why",
       "echo 'first line' >&2\necho '  rtsp://127.0.0.1:8554/front?audio: Invalid data  ' >&2\nexit 1\n", 0,
       "Front door's microphone didn't send sound rtsp://127.0.0.1:8554/front?audio: Invalid data"},
      {"less than one frame", "head -c 959 /dev/zero\n", 0, "Front door's microphone didn't send sound"},
  };
  for (const Case& c : cases) {
    writeArgsScript(wrapper, c.body);
    auto got = voice->Listen(Ctx(), camera("front", "Front door"), 5);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Audio.size(), c.bytes) << c.name;
      EXPECT_FALSE(got->Speech) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // A program that can't be started is the runner's own failure.
  start(8554, dir + "/no-such-ffmpeg");
  auto missing = voice->Listen(Ctx(), camera("front", "Front door"), 5);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such-ffmpeg"), std::string::npos) << missing.error().message();
}

// The stand-in engine serves the camera's audio: a loud tick every 2 s with silence between, which the
// detector takes for a short utterance; and a camera without audio.
class ListeningToTheEngine : public Listening {
 protected:
  void SetUp() override {
    Listening::SetUp();
    engine.emplace(dir, std::vector<std::pair<std::string, std::string>>{
                            {"door", "rtsp://fake.invalid/cam?audio=aac&wave=ticks&size=320x180&fps=5"},
                            {"mute", "rtsp://fake.invalid/cam?audio=none&size=320x180&fps=5"}});
    ASSERT_TRUE(engine->ok());
    rtsp = engine->rtsp;
    wrapper = dir + "/ffmpeg";
    writeArgsScript(wrapper, "exec /usr/bin/ffmpeg \"$@\"\n");
    start(rtsp, wrapper);
  }
  void TearDown() override {
    engine.reset();
    Listening::TearDown();
  }
  std::vector<std::string> args(const std::string& id, int seconds) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
            "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/" + id + "?audio", "-vn", "-ac", "1", "-ar", "16000", "-t",
            std::to_string(seconds), "-f", "s16le", "pipe:1"};
  }

  std::optional<FakeEngine> engine;
  int rtsp = 0;
  std::string wrapper;
};

TEST_F(ListeningToTheEngine, ATickIsHeardAndTheListenEndsAfterIt) {
  auto got = voice->Listen(Ctx(), camera("door", "Doorbell"), 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lines(wrapper + ".args"), args("door", 11));
  EXPECT_TRUE(got->Speech);
  EXPECT_EQ(got->Audio.size() % kVADFrameBytes, 0u);
  // Heard, then 43 quiet frames: well before the 333-frame limit (ticks are 2 s apart).
  EXPECT_GE(got->Audio.size(), (6u + 43u) * kVADFrameBytes);
  EXPECT_LT(got->Audio.size(), 333u * kVADFrameBytes);
}

TEST_F(ListeningToTheEngine, ACameraWithoutAudioAndTheClampedSeconds) {
  const std::string prefix = "Garage side's microphone didn't send sound ";
  for (const auto& [asked, ffmpegSeconds] : {std::pair{0, 11}, std::pair{45, 31}, std::pair{1, 2}}) {
    auto got = voice->Listen(Ctx(), camera("mute", "Garage side"), asked);
    ASSERT_FALSE(got) << asked;
    EXPECT_TRUE(got.error().message().starts_with(prefix) && got.error().message().size() > prefix.size())
        << got.error().message();
    EXPECT_EQ(lines(wrapper + ".args"), args("mute", ffmpegSeconds)) << asked;
  }
}

// ---- Transcription ----

TEST_F(Listening, EnginesInOrder) {
  start();
  // This computer has no speech programs (the test table is empty).
  FakeWyoming heard("audio-stop", wyomingEvent("transcript", R"({"text":" [noise] Parcel (thud) for you "})"));
  std::string closed;
  {
    FakeWyoming gone("audio-stop", "");
    closed = gone.address();
  }
  struct Case {
    VoiceCfg cfg;
    std::vector<std::string> engines;
    std::string text, error;
  };
  const std::string setUp = "listening isn't set up: Settings › Smart home › Voice and speakers";
  const Case cases[] = {
      {{.STT = "auto"}, {}, "", setUp},
      {{.STT = "auto", .WyomingSTT = heard.address()}, {"wyoming"}, "Parcel for you", ""},
      {{.STT = "wyoming", .WyomingSTT = heard.address()}, {"wyoming"}, "Parcel for you", ""},
      {{.STT = "whisper", .WyomingSTT = heard.address()},
       {"whisper"},
       "",
       "couldn't understand the speech: listening is still downloading to this server"},
  };
  for (const Case& c : cases) {
    settings(c.cfg);
    EXPECT_EQ(sttEngines(voiceCfg(*db)), c.engines) << c.cfg.STT;
    auto got = voice->Transcribe(Ctx(), std::string(9600, '\0'));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_FALSE(heard.frames().empty());
  // The Wyoming server's failure is the one reason given.
  settings({.STT = "wyoming", .WyomingSTT = closed});
  auto down = voice->Transcribe(Ctx(), std::string(960, '\0'));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("couldn't understand the speech: ")) << down.error().message();
  EXPECT_EQ(down.error().message().find(';'), std::string::npos) << down.error().message();
}

// The whisper.cpp archive (the stand-in as build/bin/whisper-cli) and the model, each on a mirror of its
// own with its real digest; the Piper entry makes this a computer with speech programs.
class Whisper : public Listening {
 protected:
  void SetUp() override {
    Listening::SetUp();
    const std::string pkg = dir + "/pkg";
    std::filesystem::create_directories(pkg + "/build/bin");
    std::filesystem::copy_file(WV_FAKE_WHISPER, pkg + "/build/bin/whisper-cli");
    ChildSpec tar{.program = "tar", .args = {"czf", pkg + "/whisper.tar.gz", "-C", pkg, "build"}};
    auto packed = runChild(Ctx(), tar);
    ASSERT_TRUE(packed && packed->ok());
    archive = readFile(pkg + "/whisper.tar.gz");
    program.answer({.body = archive});
    model.answer({.body = std::string(5000, 'w')});
    log = dir + "/whisper.log";
    ::setenv("WV_FAKE_WHISPER_LOG", log.c_str(), 1);
  }
  std::string entry(const HttpRecorder& at, const std::string& file, const std::string& bytes) {
    return R"({"url":")" + at.url() + "/" + file + R"(","sum":")" + sha256Hex(bytes) + R"(","size":)" +
           std::to_string(bytes.size()) + "}";
  }
  // The tables: Piper's program, and whisper's when given.
  void tables(bool withWhisper) {
    const std::string piper = R"({"url":"http://127.0.0.1:9/p.tar.gz","sum":")" + sha256Hex("p") + R"(","size":1})";
    std::string t = R"({"piper":{")" + platformKey() + R"(":)" + piper + "}";
    if (withWhisper)
      t += R"(,"whisper":{")" + platformKey() + R"(":)" + entry(program, "whisper-bin.tar.gz", archive) +
           R"(},"models":{"tiny.en":)" + entry(model, "ggml-tiny.en.bin", std::string(5000, 'w')) + "}";
    table(t + "}");
  }
  std::vector<std::string> activity() {
    auto rows = db->query<std::string>("SELECT msg FROM activity WHERE area='voice' ORDER BY id");
    return rows ? *rows : std::vector<std::string>{};
  }

  std::string archive, log;
  HttpRecorder program, model;
};

TEST_F(Whisper, InstalledInTheBackgroundThenRunWithItsArguments) {
  tables(true);
  FakeWyoming server("audio-stop", wyomingEvent("transcript", R"({"text":"From the server"})"));
  start();
  settings({.STT = "auto", .WyomingSTT = server.address(), .WhisperModel = "tiny.en"});
  EXPECT_EQ(sttEngines(voiceCfg(*db)), (std::vector<std::string>{"whisper", "wyoming"}));
  EXPECT_FALSE(voice->whisperReady(voiceCfg(*db)));

  // Not there yet: the first transcription starts the install and the server answers meanwhile.
  auto first = voice->Transcribe(Ctx(), std::string(9600, '\0'));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "From the server");
  ASSERT_TRUE(eventually([&] { return voice->dl.get("whisper").state == "ready"; }, 30s))
      << voice->dl.get("whisper").error;
  const std::string exe = dir + "/voice/whisper/build/bin/whisper-cli";
  EXPECT_EQ(voice->whisperExe(), exe);
  EXPECT_EQ(voice->whisperModelPath("tiny.en"), dir + "/voice/models/ggml-tiny.en.bin");
  EXPECT_EQ(voice->whisperModelPath("../../etc/x"), dir + "/voice/models/ggml-base.en.bin");
  EXPECT_TRUE(voice->whisperReady(voiceCfg(*db)));
  EXPECT_EQ(activity(), std::vector<std::string>{"Listening (speech to text) is ready on this server"});
  EXPECT_EQ(program.received().size(), 1u);
  EXPECT_EQ(model.received().size(), 1u);

  // Now whisper.cpp comes first: its canned transcript without the tags, run from its own folder.
  auto text = voice->Transcribe(Ctx(), std::string(16000, '\x01'));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hello there, is anyone home?");
  const std::vector<std::string> runs = lines(log);
  ASSERT_EQ(runs.size(), 1u);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  const std::string head = dir + "/voice/whisper/build/bin\t-m " + dir + "/voice/models/ggml-tiny.en.bin -f " + dir +
                           "/voice/heard-";
  const std::string tail = ".wav -l en -nt -np -t " + std::to_string(threads);
  EXPECT_TRUE(runs[0].starts_with(head) && runs[0].ends_with(tail) &&
              runs[0].size() == head.size() + 6 + tail.size())
      << runs[0];
  EXPECT_TRUE(voiceFiles("heard-").empty()) << "the recording handed over goes";
  EXPECT_EQ(server.frames().size(), 4u) << "the server was asked only the first time";

  // A failed run: the program's last two lines, and the server is tried next.
  ::setenv("WV_FAKE_WHISPER_FAIL", "out of memory", 1);
  settings({.STT = "whisper", .WhisperModel = "tiny.en"});
  auto broken = voice->Transcribe(Ctx(), std::string(960, '\0'));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "couldn't understand the speech: whisper: exit status 1 whisper_full: processing | out of memory");
  settings({.STT = "auto", .WyomingSTT = server.address(), .WhisperModel = "tiny.en"});
  auto fallback = voice->Transcribe(Ctx(), std::string(960, '\0'));
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, "From the server");
  EXPECT_TRUE(voiceFiles("heard-").empty());

  // Installed is installed: a second install fetches nothing and says ready again.
  ASSERT_TRUE(voice->EnsureWhisper(Ctx()));
  EXPECT_EQ(program.received().size(), 1u);
  EXPECT_EQ(model.received().size(), 1u);
}

// While whisper.cpp downloads, each transcription fails at once and no second download starts.
TEST_F(Whisper, OneDownloadForManyTranscriptions) {
  SilentPeer mirror;  // takes the download's connection and never answers
  ASSERT_NE(mirror.port(), 0);
  const std::string piper = R"({"url":"http://127.0.0.1:9/p.tar.gz","sum":")" + sha256Hex("p") + R"(","size":1})";
  table(R"({"piper":{")" + platformKey() + R"(":)" + piper + R"(},"whisper":{")" + platformKey() +
        R"(":{"url":"http://127.0.0.1:)" + std::to_string(mirror.port()) + R"(/whisper.tar.gz","sum":")" +
        sha256Hex("archive") + R"(","size":100}}})");
  start();
  settings({.STT = "whisper"});
  const std::string want = "couldn't understand the speech: listening is still downloading to this server";
  auto first = voice->Transcribe(Ctx(), std::string(960, '\0'));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), want);
  ASSERT_TRUE(eventually([&] { return mirror.taken() == 1 && voice->dl.running("whisper"); }));
  for (int i = 0; i < 5; ++i) {
    auto r = voice->Transcribe(Ctx(), std::string(960, '\0'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(tasks.running(), 1u);
  EXPECT_EQ(mirror.taken(), 1);
  EXPECT_EQ(voice->dl.get("whisper").state, "downloading");
}

TEST_F(Whisper, WhereListeningCantBeInstalled) {
  start();
  // No speech programs for this computer at all: the note of the voice settings.
  auto none = voice->EnsureWhisper(Ctx());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), localSpeechWhy());
  // Piper but no whisper.cpp for this computer: that is the download's error too.
  tables(false);
  auto st = voice->EnsureWhisper(Ctx());
  ASSERT_FALSE(st);
  const std::string why = "listening isn't available for " + platformKey();
  EXPECT_EQ(st.error().message(), why);
  EXPECT_EQ(voice->dl.get("whisper").state, "error");
  EXPECT_EQ(voice->dl.get("whisper").error, why);
  EXPECT_TRUE(activity().empty());
  // A transcription then tells why, not that listening is still on its way.
  settings({.STT = "whisper"});
  auto heard = voice->Transcribe(Ctx(), std::string(960, '\0'));
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message(), "couldn't understand the speech: " + why);
}

}  // namespace
}  // namespace wv
