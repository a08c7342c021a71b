// The people store in the real server: the first start of a household that already has events switches
// recognition on, says so in the activity log, and the signed-in administrator's state shows it. With
// recognition on, a person (a red marker walking in a clip the stand-in engine serves, which the
// recogniser program takes for a person) becomes an identity with a sighting and its picture; the next
// event joins the same identity, and once the owner has named it the alert title names it.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "e2e/walk_clip.h"
#include "fakes/fake_program.h"
#include "json_value.h"
#include "people/people.h"
#include "settings_edit.h"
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

// The who list of the newest event of the camera after event `after` that has one, with its id.
struct whoSeen {
  int64_t event = 0;
  Json who;
};
std::optional<whoSeen> newestWho(const Server& server, int64_t after) {
  auto db = OpenDB(server.dataDir());
  if (!db) return std::nullopt;
  auto rows = (*db)->query<int64_t, std::string>(
      "SELECT id, data FROM events WHERE camera='yard' AND id>? AND json_extract(data,'$.who') IS NOT NULL "
      "ORDER BY id DESC LIMIT 1",
      after);
  if (!rows || rows->empty()) return std::nullopt;
  const auto& [id, data] = rows->front();
  return whoSeen{id, Json::parse(data)["who"]};
}

TEST(PeopleE2E, AWalkingPersonIsRecognisedJoinedAndNamedInItsAlert) {
  TempDir clips;
  const std::string clip = clips / "walk.h264";
  const std::string madeErr = makeWalkClip(clip);
  ASSERT_EQ(madeErr, "");
  FakeProgram recogniser(WV_FAKE_RECOGNISER);
  ASSERT_NE(recogniser.port("port"), 0) << "the recogniser did not start";
  Server server{engineEnv()};
  std::string token;
  {
    auto app = openDataFolder(server, 2);
    ASSERT_TRUE(app);
    const std::string url = "http://127.0.0.1:" + std::to_string(recogniser.port("port")) + "/";
    ASSERT_TRUE(editSettings(*app, R"({"local":{"url":")" + url + R"("}})"));
    ASSERT_TRUE(app->people->SaveCfg(PeopleCfg{.On = true}));
    Camera cam = continuousCamera("yard", "rtsp://fake.invalid/yard?audio=none&clip=" + clip);
    cam.Record.Mode = "off";
    cam.Zones = {Zone{.Name = "walk", .Kind = "zone", .Points = {{0, 0.5}, {1, 0.5}, {1, 0.8}, {0, 0.8}}}};
    cam.Detect.MaxEventSec = 15;  // the marker never stops: events of 15 s, one after the other
    cam.Notify.Enabled = true;
    cam.Notify.Kinds = std::vector<std::string>{};
    ASSERT_TRUE(app->SaveCamera(cam));
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start";
  auto logTail = [&] {
    std::string out;
    for (const std::string& l : server.log()) out += l + "\n";
    return out;
  };

  // The first event names the marker: an identity, and a sighting with its picture.
  std::optional<whoSeen> first;
  ASSERT_TRUE(eventually([&] { return (first = newestWho(server, 0)).has_value(); }, 180s))
      << "no event has a who list\n" << logTail();
  ASSERT_GE(first->who.size(), 1u) << first->who.dump();
  const Json one = first->who[0];
  EXPECT_EQ(one["kind"], "person") << one.dump();
  const int64_t identity = one["id"].integer(), sighting = one["sid"].integer();
  ASSERT_GT(identity, 0) << one.dump();
  ASSERT_GT(sighting, 0) << one.dump();
  {
    auto db = OpenDB(server.dataDir());
    ASSERT_TRUE(db);
    auto kind = (*db)->queryOne<std::string>("SELECT kind FROM identities WHERE id=?", identity);
    ASSERT_TRUE(kind && *kind) << "no identity row";
    EXPECT_EQ(**kind, "person");
    auto row = (*db)->queryOne<int64_t, std::string>("SELECT identity, picture FROM sightings WHERE id=?", sighting);
    ASSERT_TRUE(row && *row) << "no sighting row";
    EXPECT_EQ(std::get<0>(**row), identity);
    const std::string picture = std::get<1>(**row);
    ASSERT_FALSE(picture.empty());
    EXPECT_TRUE(std::filesystem::exists(server.mediaDir() + "/" + picture)) << picture;
  }

  // The next event of the same marker joins the same identity.
  std::optional<whoSeen> second;
  ASSERT_TRUE(eventually([&] { return (second = newestWho(server, first->event)).has_value(); }, 180s))
      << "no second event has a who list\n" << logTail();
  ASSERT_GE(second->who.size(), 1u);
  EXPECT_EQ(second->who[0]["id"].integer(), identity) << second->who.dump();
  EXPECT_FALSE(second->who[0]["new"].boolean()) << second->who.dump();
  server.stop();

  // Named by the owner, the marker is named in the next alert's title.
  {
    auto db = OpenDB(server.dataDir());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("UPDATE identities SET name='Zed Marker', named=1 WHERE id=?", identity));
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start again";
  std::string titles;
  EXPECT_TRUE(eventually(
      [&] {
        auto answer = tokenCall(server.port(), token, "GET", "/api/notifications/recent");
        if (!answer || answer->status != 200) return false;
        const Json list = Json::parse(answer->body);
        titles.clear();
        for (std::size_t i = 0; i < list.size(); ++i) {
          titles += list[i]["title"].str() + "\n";
          if (list[i]["eventId"].integer() > second->event && list[i]["title"].str().starts_with("Zed Marker"))
            return true;
        }
        return false;
      },
      180s))
      << "alert titles:\n" << titles << logTail();
  server.stop();
}

}  // namespace
}  // namespace wv::e2e
