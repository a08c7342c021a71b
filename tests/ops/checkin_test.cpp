// The install identity: made once on first use, stored, and kept beside the linked account.
#include <thread>

#include "app_fixture.h"
#include "ops/checkin.h"
#include "store/db.h"

namespace wv {
namespace {

using Install = AppFixture;

bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Install, IdIsMadeOnceAndSurvivesARestart) {
  auto first = installInfo(app->db());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(isHex32(first->ID)) << first->ID;

  auto raw = app->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='meta' AND id='install'");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "{\"id\":\"" + first->ID + "\"}");  // empty account, plan and e-mail are left out

  open();
  auto again = installInfo(app->db());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
}

TEST_F(Install, KeepsTheLinkedAccount) {
  InstallMeta linked{"", "tok", "pro", "a@b.c"};
  ASSERT_TRUE(app->db().PutDoc("meta", "install", linked));

  auto m = installInfo(app->db());
  ASSERT_TRUE(m);
  EXPECT_TRUE(isHex32(m->ID));
  EXPECT_EQ(m->Account, "tok");
  EXPECT_EQ(m->Plan, "pro");
  EXPECT_EQ(m->Email, "a@b.c");

  InstallMeta stored;
  ASSERT_TRUE(app->db().GetDoc("meta", "install", stored));
  EXPECT_EQ(stored.ID, m->ID);
  EXPECT_EQ(stored.Account, "tok");
}

TEST_F(Install, ConcurrentFirstUsesAgreeOnOneId) {
  std::vector<std::string> ids(8);
  {
    std::vector<std::jthread> threads;
    for (auto& id : ids) {
      threads.emplace_back([&] {
        auto m = installInfo(app->db());
        if (m) id = m->ID;
      });
    }
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_TRUE(isHex32(ids[0]));
}

TEST_F(Install, AReadFailureMakesNoNewId) {
  app->db().close();
  EXPECT_FALSE(installInfo(app->db()));
}

}  // namespace
}  // namespace wv
