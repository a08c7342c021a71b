#include "core/quotas.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "store/db.h"
#include "testkit.h"
#include "base/clock.h"
#include "core/sessions.h"
#include "core/users.h"

namespace wv {
namespace {

class QuotasTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    sam.ID = "u00000000001";
    sam.Username = "sam";
    sam.Role = "viewer";
    sam.Created = 1;
    ASSERT_TRUE(app->db().PutDoc("user", sam.ID, UserDoc{sam}));
  }
  // A session row of sam's, used last at lastUsed (ms before now); gives its token hash.
  std::string addSession(const std::string& kind, int64_t lastUsedAgo, int64_t expiresIn = kDay) {
    const std::string hash = hashToken(std::to_string(++made));
    const int64_t now = nowMs();
    EXPECT_TRUE(app->db().exec(
        "INSERT INTO sessions(token,user_id,kind,name,created,last_used,expires,perm) VALUES(?,?,?,?,?,?,?,'')", hash,
        sam.ID, kind, kind, now - lastUsedAgo, now - lastUsedAgo, now + expiresIn));
    return hash;
  }
  int64_t count(const std::string& sql) { return app->db().queryOne<int64_t>(sql).value().value_or(-1); }

  User sam;
  int made = 0;
};

// At the quota a new sign-in ends the least recently used browser or app sign-in, and the push
// subscriptions made under it; expired sessions do not count, and wall screens and assistant keys are
// never ended for it: when they alone fill the quota, a new session is refused.
TEST_F(QuotasTest, SessionsPerUser) {
  const std::string oldest = addSession("web", 5 * kHour);
  (void)addSession("kiosk", 9 * kHour);  // older, but a wall screen stays
  (void)addSession("web", 9 * kHour, -kSec);  // expired: counts for nothing
  for (int i = 0; i < kMaxSessionsPerUser - 2; ++i) (void)addSession(i % 2 ? "device" : "mcp", i * kSec);
  ASSERT_TRUE(app->db().exec("INSERT INTO push_subs(endpoint,user_id,data,created,session) VALUES(?,?,'{}',1,?)",
                             "https://push.example/old", sam.ID, sessionDeviceID(oldest)));
  ASSERT_TRUE(app->db().exec("INSERT INTO push_subs(endpoint,user_id,data,created,session) VALUES(?,?,'{}',1,'')",
                             "https://push.example/keep", sam.ID));

  auto raw = NewSessionPerm(app->host(), sam, "web", "Browser", 0, "");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE expires >= strftime('%s','now')*1000"), kMaxSessionsPerUser);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token='" + oldest + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE kind='kiosk'"), 1);
  EXPECT_EQ(*app->db().queryOne<std::string>("SELECT group_concat(endpoint) FROM push_subs").value(),
            "https://push.example/keep");
  EXPECT_TRUE(sessionFor(app->host(), *raw));

  // Only wall screens and assistant keys left: the next one is refused, and nothing is ended.
  ASSERT_TRUE(app->db().exec("UPDATE sessions SET kind='kiosk' WHERE kind IN ('web','device')"));
  auto refused = NewSessionPerm(app->host(), sam, "mcp", "AI assistant", 3650, "read");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Errc::limit));
  EXPECT_EQ(quotaStatus(refused.error()), 409);
  EXPECT_EQ(refused.error().message(),
            "this account has the most sign-ins, wall-screen links and assistant keys it may have (30): remove a "
            "wall-screen link or an assistant key first");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE expires >= strftime('%s','now')*1000"), kMaxSessionsPerUser);
  EXPECT_EQ(quotaStatus(Error("disk I/O error")), 500);
}

// A user keeps a bounded number of exports: those made and still there, and those being made, count;
// records of files that are gone are forgotten; another user has a quota of their own.
TEST_F(QuotasTest, ExportsPerUser) {
  const std::string dir = app->mediaPath({"exports"});
  std::filesystem::create_directories(dir);
  auto makeFile = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "mp4"; };

  std::vector<ExportPlace> under;
  for (int i = 0; i < kMaxExportsPerUser; ++i) {
    auto place = takeExportPlace(app->host(), sam);
    ASSERT_TRUE(place) << i << ": " << place.error().message();
    under.push_back(std::move(*place));
  }
  auto refused = takeExportPlace(app->host(), sam);
  ASSERT_FALSE(refused);
  EXPECT_EQ(quotaStatus(refused.error()), 409);
  EXPECT_EQ(refused.error().message(),
            "you already have 20 exports kept or being made, the most one person may have: old ones are removed in "
            "time, or an admin can delete them");
  User ann{.ID = "u00000000002", .Username = "ann", .Role = "admin"};
  EXPECT_TRUE(takeExportPlace(app->host(), ann));

  // Each made file is kept as sam's when its export ends; one place ended without a file.
  for (int i = 0; i < kMaxExportsPerUser - 1; ++i) {
    const std::string name = "front-2026-01-01_00-00-" + std::to_string(10 + i) + ".mp4";
    makeFile(name);
    under[i].keep(name);
  }
  under.clear();
  EXPECT_TRUE(takeExportPlace(app->host(), sam));  // 19 kept
  {
    auto last = takeExportPlace(app->host(), sam);
    ASSERT_TRUE(last);
    makeFile("front-2026-01-01_00-01-00.mp4");
    last->keep("front-2026-01-01_00-01-00.mp4");
  }
  EXPECT_FALSE(takeExportPlace(app->host(), sam));  // 20 kept

  // A deleted export no longer counts, and its record goes.
  std::filesystem::remove(dir + "/front-2026-01-01_00-00-10.mp4");
  EXPECT_TRUE(takeExportPlace(app->host(), sam));
  EXPECT_EQ(count("SELECT COUNT(*) FROM docs WHERE kind='export'"), kMaxExportsPerUser - 1);
}

}  // namespace
}  // namespace wv
