// The voice settings: what a save refuses and how it normalises, the defaults a read fills in, and the
// clip-link key kept from 32 characters up.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/tasks.h"
#include "fakes/fake_registry.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Gives each test its own database in a fresh folder, so a document stored by one test is never
// read by another.
class VoiceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("voicecfg");
    auto opened = OpenDB(dir);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
  }
  void TearDown() override {
    // The database is let go before its folder is deleted from under it.
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<DB> db;
};

TEST_F(VoiceSettings, SaveRefusesAndNormalises) {
  struct Case {
    VoiceCfg in;
    std::string err;  // empty: stored
  };
  const std::string badURL = "the address speakers use should look like http://192.168.1.20:8600";
  // Two cases hold two bad values each and fix the order of the checks: the engine is reported
  // before the listening engine, and the speaker address before the wait. A wait of 0 is accepted
  // because it means unset, which a read turns into 6.
  for (const Case& c : std::vector<Case>{
           {{.Engine = ""}, ""},
           {{.Engine = "homeassistant"}, ""},
           {{.Engine = "Piper"}, R"(unknown speech engine "Piper")"},
           {{.Engine = "espeak"}, R"(unknown speech engine "espeak")"},
           {{.STT = "whisper"}, ""},
           {{.STT = "vosk"}, R"(unknown listening engine "vosk")"},
           {{.Engine = "x", .STT = "y"}, R"(unknown speech engine "x")"},
           {{.SpeakerURL = "https://wardvale.lan:8600"}, ""},
           {{.SpeakerURL = "192.168.1.20:8600"}, badURL},
           {{.SpeakerURL = "ftp://192.168.1.20"}, badURL},
           {{.SpeakerURL = "http://"}, badURL},
           {{.SpeakerURL = "http:///path"}, badURL},
           {{.AIWait = 0}, ""},
           {{.AIWait = 120}, ""},
           {{.AIWait = 121}, "wait between 1 and 120 seconds for the AI"},
           {{.AIWait = -1}, "wait between 1 and 120 seconds for the AI"},
           {{.SpeakerURL = "nope", .AIWait = 500}, badURL},
       }) {
    // The marker voice tells the outcomes apart. A stored case has no voice of its own, so reading
    // gives the default; a refused one still reads "before".
    ASSERT_TRUE(db->PutDoc("voice", "settings", VoiceCfg{.Voice = "before"}));
    Status st = SaveVoiceCfg(*db, c.in);
    const std::string shown = json::encode(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << shown << ": " << st.error().message();
      EXPECT_EQ(voiceCfg(*db).Voice, "en_GB-alba-medium") << shown << ": stored whole, replacing the old one";
    } else {
      ASSERT_FALSE(st) << shown;
      EXPECT_EQ(st.error().message(), c.err) << shown;
      EXPECT_EQ(voiceCfg(*db).Voice, "before") << shown << ": nothing stored";
    }
  }
}

TEST_F(VoiceSettings, StoredAsSentReadWithDefaults) {
  // Blank space around the default text must not make it count as the user's own instructions.
  std::string system = "\n  " + std::string(kDefaultVoiceSystem) + " \n\n";
  ASSERT_TRUE(SaveVoiceCfg(*db, VoiceCfg{.WhisperModel = "large", .SpeakerURL = "http://192.168.1.20:8600///",
                                         .Codecs = {{"porch", "PCMU"}}, .System = system,
                                         .Speakers = std::vector<std::string>{}}));
  VoiceCfg stored;
  ASSERT_TRUE(db->GetDoc("voice", "settings", stored));
  // Unset fields are omitted, and the address has lost its three trailing slashes. The empty
  // speaker list stays because it was set, which differs from having no list.
  EXPECT_EQ(json::encode(stored),
            R"({"whisperModel":"large","speakerUrl":"http://192.168.1.20:8600","codecs":{"porch":"PCMU"},)"
            R"("speakers":[]})")
      << "the default instructions are stored empty, the rest as sent";

  const VoiceCfg read = voiceCfg(*db);
  EXPECT_EQ(read.Engine, "auto");
  EXPECT_EQ(read.STT, "auto");
  EXPECT_EQ(read.Voice, "en_GB-alba-medium");
  // "large" is stored as sent but reads as the default model, while "small.en" below is kept, so
  // the fallback happens on reading and not on saving.
  EXPECT_EQ(read.WhisperModel, "base.en");
  EXPECT_EQ(read.System, kDefaultVoiceSystem);
  // Pins the length of the default instructions, so a change to that text has to be made here too.
  EXPECT_EQ(read.System.size(), 785u);
  EXPECT_EQ(read.AIWait, 6);
  ASSERT_TRUE(read.Speakers);
  EXPECT_TRUE(read.Speakers->empty());

  ASSERT_TRUE(SaveVoiceCfg(*db, VoiceCfg{.WhisperModel = "small.en", .System = "Say hello.", .AIWait = 9}));
  const VoiceCfg own = voiceCfg(*db);
  EXPECT_EQ(own.WhisperModel, "small.en");
  EXPECT_EQ(own.System, "Say hello.");
  EXPECT_EQ(own.AIWait, 9);
  // The second save had no speaker list, so the empty one from the first is gone: a save replaces
  // the document and does not merge into it.
  EXPECT_FALSE(own.Speakers);
}

TEST_F(VoiceSettings, TheClipKeyIsKeptFrom32Characters) {
  FakeRegistry reg;
  TaskGroup tasks;
  // Each call makes a new manager on the same database, which stands for a restart of the program.
  auto voice = [&] {
    return std::make_unique<VoiceManager>(
        VoiceServices{.reg = reg, .tasks = tasks, .time = systemTime(), .db = db.get(), .dataDir = dir});
  };
  struct Secret {
    std::string Key;
    static constexpr auto jsonFields() { return json::fields(json::field("Key", &Secret::Key)); }
  };
  // One character either side of the limit: 31 is replaced by a new key, 32 is kept.
  const std::string k31(31, 'a'), k32(32, 'b');
  ASSERT_TRUE(db->PutDoc("voice", "secret", Secret{k31}));
  const std::string made = voice()->key();
  // 48 hex digits carry 24 bytes.
  EXPECT_EQ(made.size(), 48u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  Secret stored;
  ASSERT_TRUE(db->GetDoc("voice", "secret", stored));
  // The new key must be written back, or links signed with it would stop working after a restart.
  EXPECT_EQ(stored.Key, made);
  auto again = voice();
  EXPECT_EQ(again->key(), made) << "a stored key lasts across restarts";

  ASSERT_TRUE(db->PutDoc("voice", "secret", Secret{k32}));
  auto kept = voice();
  EXPECT_EQ(kept->key(), k32);
  // "later" is also too short to be kept, so a manager that read the document again would answer
  // with a newly made key, not k32.
  ASSERT_TRUE(db->PutDoc("voice", "secret", Secret{"later"}));
  EXPECT_EQ(kept->key(), k32) << "read once per process";
}

}  // namespace
}  // namespace wv
