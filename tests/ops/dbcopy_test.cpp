// The daily database copy on a real App's database: one copy a day that is never rewritten, the 14
// newest kept, mode 0600, a whole readable database; a copy that fails part-way (the file-size limit
// reached) leaves no file and an activity line, and the leftovers of an interrupted copy go.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_rest.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "core/settings.h"
#include "fake_time.h"
#include "ops/backup.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

class DatabaseCopy : public AppFixture {
 protected:
  std::string backups() const { return cfg.DataDir + "/backups"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(backups(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string day(int n) const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2026-%02d-%02d", 1 + n / 28, 1 + n % 28);
    return buf;
  }
  std::vector<std::string> warnings() {
    auto rows = app->db().query<std::string>("SELECT msg FROM activity WHERE level='warn' AND area='backup'");
    return rows ? *rows : std::vector<std::string>{};
  }
};

TEST_F(DatabaseCopy, OneADayFourteenKept) {
  ASSERT_TRUE(app->db().PutDoc("layout", "hall", json::Raw{R"({"id":"hall"})"}));
  backupDatabase(app->db(), app->data(), "2026-01-01");
  const std::string first = backups() + "/wardvale-2026-01-01.db";
  ASSERT_EQ(files(), std::vector<std::string>{"wardvale-2026-01-01.db"});
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(backups().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);

  // A whole database holding what was stored.
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2(first.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT COUNT(*) FROM docs WHERE kind='layout'", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 1);
  sqlite3_finalize(q);
  sqlite3_close(copy);

  // The same day again: the copy stands as it is.
  ASSERT_TRUE(app->db().PutDoc("layout", "porch", json::Raw{R"({"id":"porch"})"}));
  const auto size = std::filesystem::file_size(first);
  { std::ofstream(first, std::ios::app) << "marker"; }
  backupDatabase(app->db(), app->data(), "2026-01-01");
  EXPECT_EQ(std::filesystem::file_size(first), size + 6) << "never rewritten";

  for (int n = 1; n < 14; ++n) backupDatabase(app->db(), app->data(), day(n));
  EXPECT_EQ(files().size(), 14u);
  EXPECT_EQ(files().front(), "wardvale-2026-01-01.db");
  // The 15th day: the oldest goes. Foreign files stay.
  { std::ofstream(backups() + "/notes.txt") << "mine"; }
  backupDatabase(app->db(), app->data(), day(14));
  std::vector<std::string> now = files();
  EXPECT_EQ(now.size(), 15u);
  EXPECT_EQ(now.front(), "notes.txt");
  EXPECT_EQ(now[1], "wardvale-" + day(1) + ".db");
  EXPECT_EQ(now.back(), "wardvale-" + day(14) + ".db");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DatabaseCopy, FailedCopyLeavesNoFile) {
  // A database of several MB, and a file-size limit the copy runs into part-way: a failure that no
  // permission bit can stage for a test running as root.
  std::string blob(4 << 20, 'x');
  ASSERT_TRUE(app->db().PutDoc("layout", "big", json::Raw{"\"" + blob + "\""}));
  ASSERT_TRUE(app->db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::filesystem::create_directories(backups());
  // What an interrupted copy of an earlier day left.
  { std::ofstream(backups() + "/.part-wardvale-2026-01-01.db") << "half"; }

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  backupDatabase(app->db(), app->data(), "2026-01-02");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(files(), std::vector<std::string>{}) << "no partial copy, and no leftover of the earlier one";
  std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("Settings backup failed: ")) << w[0];

  // The next pass of the day makes it.
  backupDatabase(app->db(), app->data(), "2026-01-02");
  EXPECT_EQ(files(), std::vector<std::string>{"wardvale-2026-01-02.db"});
}

// As retention calls it: named by the local date of the settings' zone, one a day as the clock runs.
class DatabaseCopyDays : public DatabaseCopy {
 protected:
  void SetUp() override {
    timeSource = &time;  // 2026-05-28 20:26:40 UTC
    DatabaseCopy::SetUp();
  }
  FakeTime time;
};

TEST_F(DatabaseCopyDays, LocalDateOfTheSettingsZone) {
  {
    auto held = app->writeSettings();
    Settings s = *app->Settings();
    s.Timezone = "Pacific/Auckland";  // 12 hours ahead: already the 29th
    ASSERT_TRUE(app->SaveSettings(held, std::move(s)));
  }
  backupDatabase(*app);
  backupDatabase(*app);
  time.advance(kHourMs);
  backupDatabase(*app);
  EXPECT_EQ(files(), std::vector<std::string>{"wardvale-2026-05-29.db"});
  time.advance(kDayMs);
  backupDatabase(*app);
  EXPECT_EQ(files(), (std::vector<std::string>{"wardvale-2026-05-29.db", "wardvale-2026-05-30.db"}));
}

}  // namespace
}  // namespace wv
