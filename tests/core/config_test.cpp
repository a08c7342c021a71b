#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/flags.h"

namespace wv {
namespace {

// A machine described by its environment, the paths that exist and whether /var/lib can be written.
struct FakeMachine {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  bool varLibWritable = false;
  std::string home = "/home/ann";
  std::string exe = "/opt/wv/wardvale";

  ConfigSource source() const {
    ConfigSource s;
    s.env = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    s.exists = [this](const std::string& p) { return files.count(p) > 0; };
    s.writable = [this](const std::string& d) { return d == "/var/lib" && varLibWritable; };
    s.home = home;
    s.executable = exe;
    return s;
  }
};

TEST(LoadConfig, DefaultsAndIntegerVariables) {
  FakeMachine m;
  Config c = LoadConfig(m.source());
  EXPECT_EQ(c.Port, 8600);
  EXPECT_EQ(c.Bind, "0.0.0.0");
  EXPECT_EQ(c.Go2RTCAPI, "127.0.0.1:1984");
  EXPECT_EQ(c.RTSPPort, 8654);
  EXPECT_EQ(c.WebRTCPort, 8655);
  EXPECT_EQ(c.FFmpeg, "ffmpeg");
  EXPECT_EQ(c.Go2RTC, "go2rtc");
  EXPECT_FALSE(c.InDocker);

  struct Case {
    const char* value;
    int port;
  } cases[] = {{"abc", 8600}, {"12x", 8600}, {"", 8600},      {" 80", 8600}, {"0", 0},
               {"9000", 9000}, {"+81", 81},  {"-5", -5},       {"+-5", 8600}, {"99999999999", 8600}};
  for (const auto& k : cases) {
    m.env["WV_PORT"] = k.value;
    EXPECT_EQ(LoadConfig(m.source()).Port, k.port) << '"' << k.value << '"';
  }
}

TEST(LoadConfig, ContainerMode) {
  struct Case {
    const char* docker;
    bool dockerenv;
    bool inDocker;
  } cases[] = {{"", false, false}, {"true", false, false}, {"yes", false, false},
               {"1", false, true}, {"", true, true},       {"0", true, true}};
  for (const auto& k : cases) {
    FakeMachine m;
    m.env["WV_DOCKER"] = k.docker;
    if (k.dockerenv) m.files.insert("/.dockerenv");
    Config c = LoadConfig(m.source());
    EXPECT_EQ(c.InDocker, k.inDocker) << k.docker << ' ' << k.dockerenv;
    if (k.inDocker) {
      EXPECT_EQ(c.DataDir, "/config");
      EXPECT_EQ(c.MediaDir, "/media");
    }
  }
}

TEST(LoadConfig, FolderRules) {
  struct Case {
    bool varLib;
    const char* home;
    const char* data;
    const char* media;
    const char* wantData;
    const char* wantMedia;
  } cases[] = {
      {true, "/home/ann", "", "", "/var/lib/wardvale", "/var/lib/wardvale/media"},
      {false, "/home/ann", "", "", "/home/ann/.local/share/wardvale", "/home/ann/.local/share/wardvale/media"},
      {false, "", "", "", ".local/share/wardvale", ".local/share/wardvale/media"},
      // Moving the data folder alone leaves the media at its default.
      {true, "/home/ann", "/srv/wv", "", "/srv/wv", "/var/lib/wardvale/media"},
      {true, "/home/ann", "", "/mnt/footage", "/var/lib/wardvale", "/mnt/footage"},
  };
  for (const auto& k : cases) {
    FakeMachine m;
    m.varLibWritable = k.varLib;
    m.home = k.home;
    m.env["WV_DATA"] = k.data;
    m.env["WV_MEDIA"] = k.media;
    Config c = LoadConfig(m.source());
    EXPECT_EQ(c.DataDir, k.wantData);
    EXPECT_EQ(c.MediaDir, k.wantMedia);
  }
}

TEST(FindBinary, BesideThenBinThenSearchPathThenOverride) {
  FakeMachine m;
  EXPECT_EQ(findBinary(m.source(), "ffmpeg"), "ffmpeg");
  m.files.insert("/opt/wv/bin/ffmpeg");
  EXPECT_EQ(findBinary(m.source(), "ffmpeg"), "/opt/wv/bin/ffmpeg");
  m.files.insert("/opt/wv/ffmpeg");
  EXPECT_EQ(findBinary(m.source(), "ffmpeg"), "/opt/wv/ffmpeg");
  m.env["WV_FFMPEG"] = "/usr/local/bin/ffmpeg";
  EXPECT_EQ(LoadConfig(m.source()).FFmpeg, "/usr/local/bin/ffmpeg");
  m.exe = "";
  EXPECT_EQ(findBinary(m.source(), "go2rtc"), "go2rtc");
}

TEST(IsAdminWritable, CreatesAndRemovesItsProbe) {
  char tmpl[] = "/tmp/wvcfgXXXXXX";
  std::string dir = mkdtemp(tmpl);
  EXPECT_TRUE(isAdminWritable(dir));
  EXPECT_FALSE(isAdminWritable(dir + "/missing"));
  EXPECT_EQ(std::remove(dir.c_str()), 0);  // empty again: the probe is gone
}

TEST(Flags, GoFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::string error;
    Flags want;
  } cases[] = {
      {{}, FlagParse::ok, "", {}},
      {{"-version"}, FlagParse::ok, "", {.version = true}},
      {{"--version"}, FlagParse::ok, "", {.version = true}},
      {{"-version=false"}, FlagParse::ok, "", {}},
      {{"-keeper", "-version"}, FlagParse::ok, "", {.version = true, .keeper = true}},
      {{"-reset-admin-password", "-"}, FlagParse::ok, "", {.resetAdminPassword = "-"}},
      {{"--reset-admin-password=s3cret=x"}, FlagParse::ok, "", {.resetAdminPassword = "s3cret=x"}},
      {{"-reset-admin-password", "-version"}, FlagParse::ok, "", {.resetAdminPassword = "-version"}},
      {{"run", "-version"}, FlagParse::ok, "", {}},  // flags end at the first other argument
      {{"--", "-version"}, FlagParse::ok, "", {}},
      {{"-h"}, FlagParse::help, "", {}},
      {{"--help"}, FlagParse::help, "", {}},
      {{"-nope"}, FlagParse::bad, "flag provided but not defined: -nope", {}},
      {{"-version=maybe"}, FlagParse::bad, "invalid boolean value \"maybe\" for -version: parse error", {}},
      {{"-reset-admin-password"}, FlagParse::bad, "flag needs an argument: -reset-admin-password", {}},
      {{"---version"}, FlagParse::bad, "bad flag syntax: ---version", {}},
      {{"-=x"}, FlagParse::bad, "bad flag syntax: -=x", {}},
  };
  for (const auto& k : cases) {
    FlagParse p = parseFlags(k.args);
    std::string label = k.args.empty() ? "(none)" : k.args[0];
    EXPECT_EQ(p.outcome, k.outcome) << label;
    EXPECT_EQ(p.error, k.error) << label;
    if (k.outcome != FlagParse::ok) continue;
    EXPECT_EQ(p.flags.version, k.want.version) << label;
    EXPECT_EQ(p.flags.keeper, k.want.keeper) << label;
    EXPECT_EQ(p.flags.keeperVersion, k.want.keeperVersion) << label;
    EXPECT_EQ(p.flags.resetAdminPassword, k.want.resetAdminPassword) << label;
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  EXPECT_EQ(flagUsage("wardvale"),
            "Usage of wardvale:\n"
            "  -keeper\n"
            "    \tcontainer use: run as the keeper that starts the newest build and hands recording over "
            "across updates\n"
            "  -keeper-version\n"
            "    \tprint the keeper's version and exit\n"
            "  -reset-admin-password string\n"
            "    \tset a new password for the first admin user and exit (\"-\": read it from "
            "WV_RESET_PASSWORD or the first line of stdin, so it isn't seen in the process list)\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

TEST(ResetPassword, WhereThePasswordComesFrom) {
  struct Case {
    const char* value;
    const char* env;
    const char* input;
    const char* want;  // nullptr: "no password given"
    bool prompted;
  } cases[] = {
      {"plain", "", "", "plain", false},
      {"-", "from-env", "from-stdin\n", "from-env", false},
      {"-", "", "from-stdin\r\nsecond line\n", "from-stdin", true},
      {"-", "", "no newline", "no newline", true},
      {"-", "", "", nullptr, true},
      {"-", "", "\n", nullptr, true},
  };
  for (const auto& k : cases) {
    std::FILE* in = std::tmpfile();
    std::FILE* prompt = std::tmpfile();
    std::fputs(k.input, in);
    std::rewind(in);
    auto env = [&](const std::string& name) { return name == "WV_RESET_PASSWORD" ? k.env : ""; };
    auto pw = readResetPassword(k.value, env, in, prompt);
    if (k.want) {
      ASSERT_TRUE(pw) << k.input;
      EXPECT_EQ(*pw, k.want);
    } else {
      ASSERT_FALSE(pw);
      EXPECT_EQ(pw.error().message(), "no password given");
    }
    // Nothing is read from standard input unless it was asked for.
    EXPECT_EQ(std::ftell(in) == 0, !k.prompted || !*k.input) << k.input;
    EXPECT_EQ(std::ftell(prompt) > 0, k.prompted);
    std::fclose(in);
    std::fclose(prompt);
  }
}

}  // namespace
}  // namespace wv
