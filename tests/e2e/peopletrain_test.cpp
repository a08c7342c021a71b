// A people training run in the real server survives a power cut: a "running" run with its units stored
// in a fresh database goes on when the server starts, asks the stand-in AI service, is killed with
// SIGKILL while a unit's question is unanswered, and after the next start asks that same unit again and
// finishes, each identity described once.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/clock.h"
#include "core/settings.h"
#include "e2e/server.h"
#include "fakes/fake_ai/fake_ai.h"
#include "people/people.h"
#include "people/trainer.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

// A person identity with one sighting and its picture (a plain grey frame).
int64_t personWithPicture(People& people, int64_t ts) {
  people.load();
  auto l = people.lock();
  auto id = people.newIdentityLocked("person", "", "", "", ts);
  EXPECT_TRUE(id) << id.error().message();
  if (!id) return 0;
  Sighting s;
  s.Identity = *id;
  s.Kind = "person";
  s.Camera = "front";
  s.TS = ts;
  s.Quality = 0.8;
  ObsIn in;
  in.Kind = "person";
  in.Camera = "front";
  in.TS = ts;
  in.Img = bgrImg{320, 240, std::vector<uint8_t>(320 * 240 * 3, 120)};
  in.ImgBox = normBox{.X = 0.3, .Y = 0.2, .W = 0.3, .H = 0.6};
  in.Box = in.ImgBox;
  EXPECT_TRUE(people.insertSightingLocked(s, in));
  people.afterChangeLocked(*id);
  EXPECT_TRUE(s.Picture) << "the sighting's picture was not written";
  return *id;
}

std::optional<TrainState> storedRun(const Server& server) {
  auto db = OpenDB(server.dataDir());
  if (!db) return std::nullopt;
  TrainState t;
  auto found = (*db)->GetDoc("peopletrain", "state", t);
  if (!found || !*found) return std::nullopt;
  return t;
}

TEST(PeopleTrainE2E, ARunKilledInTheMiddleOfAUnitResumesThereAndFinishes) {
  FakeAIService service;
  // The first question is never answered while the server lives; every later one describes.
  service.script({.body = FakeAIService::chatAnswer(R"({"description":"dark hoodie","confidence":0.9})"),
                  .delay = std::chrono::hours(1)});
  service.say(R"({"description":"dark hoodie, blue jeans","confidence":0.9})");

  Server server;
  std::vector<int64_t> ids;
  {
    auto app = openDataFolder(server, 8);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"ai":{"dailyLimit":0,"providers":[{"id":"box1","kind":"custom","name":"Box",)"
                                    R"("model":"m1","baseUrl":")" + service.url() + R"(/v1","enabled":true}]}})"));
    PeopleCfg cfg = app->people->Cfg();
    cfg.On = true;
    ASSERT_TRUE(app->people->SaveCfg(cfg));
    // Seen just now: identities seen once long ago are forgotten at start.
    const int64_t now = systemTime().wallMs();
    for (int i = 0; i < 3; ++i) ids.push_back(personWithPicture(*app->people, now - (3 - i) * 60'000));
    ASSERT_NE(ids.back(), 0);

    TrainState t;
    t.Run = "e2e0run1";
    t.Provider = "box1";
    t.Name = "Box";
    t.Kind = "custom";
    t.Steps = {"describe"};
    t.Status = "running";
    t.Units = std::vector<trainUnit>{};
    for (int64_t id : ids) t.Units->push_back(trainUnit{.A = id, .Kind = "person"});
    t.Started = now;
    ASSERT_TRUE(app->db().PutDoc("peopletrain", "state", t));
  }

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start";
  // The run goes on by itself: its first unit is asked, and held.
  const auto first = service.waitFor(1, 60s);
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(server.log());
  EXPECT_EQ(first[0].path, "/v1/chat/completions");
  server.kill(SIGKILL);

  auto killed = storedRun(server);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Status, "running");
  EXPECT_EQ(killed->Pos, 0);
  EXPECT_EQ(killed->Calls, 0);
  ASSERT_TRUE(killed->Units);
  EXPECT_EQ(killed->Units->size(), 3u);

  const std::size_t before = service.received().size();
  ASSERT_TRUE(server.start());
  std::optional<TrainState> last;
  ASSERT_TRUE(eventually(
      [&] {
        last = storedRun(server);
        return last && last->Status == "done";
      },
      90s))
      << (last ? last->Status + " " + last->LastError : "no state") << "\n"
      << ::testing::PrintToString(server.log());
  // The unit in flight at the kill was asked again, then the two after it: three questions, three
  // described, nothing failed.
  EXPECT_EQ(last->Run, "e2e0run1");
  EXPECT_EQ(last->Calls, 3);
  EXPECT_EQ(last->Described, 3);
  EXPECT_EQ(last->Errors, 0) << last->LastError;
  EXPECT_EQ(last->Phase, 1);
  EXPECT_EQ(service.received().size() - before, 3u);
  {
    auto db = OpenDB(server.dataDir());
    ASSERT_TRUE(db);
    for (int64_t id : ids) {
      auto desc = (*db)->queryOne<std::string>("SELECT json_extract(data,'$.aiDesc') FROM identities WHERE id=?", id);
      ASSERT_TRUE(desc && *desc) << id;
      EXPECT_EQ(**desc, "dark hoodie, blue jeans") << id;
    }
  }
  server.stop();
}

}  // namespace
}  // namespace wv::e2e
