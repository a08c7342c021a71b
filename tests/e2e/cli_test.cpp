// The command line and the first start of the real binary.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/server.h"

namespace wv::e2e {
namespace {

// Each test runs the server as a child process and judges it from outside: by exit code, by its
// output, and by what it leaves on disk. Commands that end by themselves go through runWardvale; a
// server that keeps running is held by Server, awaited through its log and stopped with a signal.
TEST(Cli, OneShotCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    // Compared as a prefix only, so the usage text after it may change; an empty one matches
    // whatever was written.
    std::string errStart;
  } cases[] = {
      {{"-version"}, 0, WV_VERSION "\n", ""},
      {{"--version", "-keeper"}, 0, WV_VERSION "\n", ""},  // the first switch in order of precedence acts
      {{"-keeper", "-keeper-version"}, 0, "1\n", ""},
      {{"-keeper"}, 2, "", "-keeper is only for the Linux container\n"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-version=perhaps"}, 2, "", "invalid boolean value \"perhaps\" for -version: parse error\nUsage of "},
      {{"-h"}, 0, "", "Usage of "},
  };
  for (const auto& c : cases) {
    ChildExit e = runWardvale(c.args);
    EXPECT_EQ(e.code, c.code) << c.args[0] << ": " << e.errTail;
    EXPECT_EQ(e.out, c.out) << c.args[0];
    EXPECT_EQ(e.errTail.substr(0, c.errStart.size()), c.errStart) << c.args[0];
  }
}

TEST(Cli, ResetWithoutAPasswordStartsNothing) {
  TempDir dir;
  ChildExit e = runWardvale({"-reset-admin-password", "-"}, {{"WV_DATA", dir / "data"}, {"WV_MEDIA", dir / "media"}},
                            std::string());
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.errTail.find("type the new admin password and press Enter:"), std::string::npos) << e.errTail;
  EXPECT_NE(e.errTail.find(" reset: no password given\n"), std::string::npos) << e.errTail;
  struct stat st;
  EXPECT_NE(::stat((dir / "data").c_str(), &st), 0);  // it ended before touching the data folder
}

int userVersion(const std::string& path) {
  sqlite3* db = nullptr;
  int v = -1;
  // Read-only without the create flag: a missing file fails here and leaves -1, rather than
  // becoming a new database with version 0.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  // SQLite can hand back a handle even when opening fails, so this runs on both paths, after the
  // statement is finalized.
  sqlite3_close(db);
  return v;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. A failed stat gives
  // 0, which matches none of the expected modes.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Cli, FirstStartCreatesTheDatabaseAndStopsOnSigterm) {
  Server s;
  ASSERT_TRUE(s.start());
  std::string db = s.dataDir() + "/wardvale.db";
  ASSERT_TRUE(eventually([&] { return s.logHas("data " + s.dataDir()); })) << ::testing::PrintToString(s.log());
  EXPECT_EQ(userVersion(db), 13);
  EXPECT_EQ(modeOf(s.dataDir()), 0700u);
  EXPECT_EQ(modeOf(db), 0600u);
  // Only the owner's bits count here, so 0755 passes too, while the data folder must be exactly
  // 0700.
  EXPECT_EQ(modeOf(s.mediaDir()) & 0700, 0700u);
  ChildExit e = s.stop(SIGTERM);
  EXPECT_EQ(e.code, 0) << ::testing::PrintToString(s.log());

  // A second start finds the database as it left it.
  Server again({{"WV_DATA", s.dataDir()}, {"WV_MEDIA", s.mediaDir()}});
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(eventually([&] { return again.logHas("data " + s.dataDir()); }));
  EXPECT_EQ(userVersion(db), 13);
  EXPECT_EQ(again.stop(SIGINT).code, 0);
}

TEST(Cli, StartFailureEndsWithStatusOne) {
  TempDir dir;
  // A regular file as the parent makes mkdir fail even for root, whom permission bits would not
  // stop.
  std::ofstream(dir / "file") << "not a folder";
  ChildExit e = runWardvale({}, {{"WV_DATA", dir / "file/data"}, {"WV_MEDIA", dir / "media"}});
  EXPECT_EQ(e.code, 1);
  std::string want = " start: create " + (dir / "file/data") + ": mkdir " + (dir / "file") + ": not a directory\n";
  EXPECT_NE(e.errTail.find(want), std::string::npos) << e.errTail;
}

}  // namespace
}  // namespace wv::e2e
