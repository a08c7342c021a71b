// The people store in the real server: the first start of a household that already has events switches
// recognition on, says so in the activity log, and the signed-in administrator's state shows it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "e2e/server.h"
#include "json_value.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

TEST(PeopleE2E, TheFirstStartOfAHouseholdWithEventsSwitchesRecognitionOn) {
  Server server;
  std::string token;
  {
    auto app = openDataFolder(server, 8);
    ASSERT_TRUE(app);
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera,kind,start) VALUES('front','motion',1)"));
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start";

  std::string last;
  EXPECT_TRUE(eventually([&] {
    auto answer = tokenCall(server.port(), token, "GET", "/api/state");
    if (!answer || answer->status != 200) return false;
    last = answer->body;
    return Json::parse(answer->body)["user"]["people"].boolean();
  })) << last;
  auto db = OpenDB(server.dataDir());
  ASSERT_TRUE(db);
  auto line = (*db)->queryOne<std::string>("SELECT msg FROM activity WHERE area='people'");
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line,
            "People, Cars & Animals is on: people, cars and animals seen by the cameras are grouped and named "
            "(Settings \u203a People, Cars & Animals).");
  server.stop();
}

}  // namespace
}  // namespace wv::e2e
