// The engine's configuration file: which texts are quoted, the file's bytes, where it is written.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "json_value.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// ---- Quoting --------------------------------------------------------------------------------------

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

// ---- Configuration file ------------------------------------------------------------------------

TEST_F(Engine, ConfigFileGolden) {
  cfg.PublicHost = "192.0.2.10";
  reopen();
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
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
  Json doc = Json::parseYAML(*bytes);
  EXPECT_EQ(doc["streams"]["123"][1], "ffmpeg:123#audio=opus");
  EXPECT_EQ(doc["srtp"]["listen"], "");
  EXPECT_TRUE(doc["api"].isObject());
  EXPECT_FALSE(doc["api"].contains("origin"));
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
    ASSERT_TRUE(editSettings(*app, Json::object({{"restream", Json::object({{"exposeRtsp", c.expose}})}}).dump()));
    auto bytes = mgr->configBytes();
    ASSERT_TRUE(bytes) << c.name;
    Json doc = Json::parseYAML(*bytes);
    EXPECT_EQ(doc["rtsp"]["listen"], c.rtspListen) << c.name;
    EXPECT_EQ(doc["webrtc"]["candidates"].strings(), c.candidates) << c.name;
    EXPECT_EQ(doc["webrtc"]["listen"], ":8655") << c.name;
  }
  EXPECT_EQ(outboundIP(), "");
}

}  // namespace
}  // namespace wv
