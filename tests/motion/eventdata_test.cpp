// Merging keys into an event's data through a real App and open-event table: the row and the open copy
// agree afterwards, other keys stay, broken data is replaced, and keys of another shape are refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/log.h"
#include "core/camera.h"
#include "events/events.h"
#include "events/idle_handoffs.h"
#include "motion/eventdata.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Fixture with a saved camera and a real open-event table, so a test can compare an event's row in
// the database with its open copy in memory. Rows made with addRow bypass the event manager and
// have no open copy.
class EventData : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Camera c;
    c.ID = "porch";
    c.Name = "Porch";
    c.Enabled = true;
    c.MainURL = "rtsp://cam.invalid/porch";
    ASSERT_TRUE(app->SaveCamera(c));
    // A real open-event table whose capture work does nothing.
    EventManager::Options o;
    o.handoffs = idleHandoffs();
    o.handoffs.liveGIF = [](const Ctx&, const Camera&, const std::string&, int64_t) -> Status { return {}; };
    app->events = std::make_unique<EventManager>(eventServices(*app), std::move(o));
  }
  void TearDown() override {
    // The tasks stop first, so none of them is still running when the base class begins its own
    // teardown.
    app->tasks().stop();
    AppFixture::TearDown();
  }
  std::string dataOf(int64_t id) {
    auto v = app->db().queryOne<std::string>("SELECT data FROM events WHERE id=?", id);
    return v && *v ? **v : "<none>";
  }
  // Returns 0 when the insert fails, after recording a non-fatal failure. The text is bound as
  // given, so a case can store broken JSON.
  int64_t addRow(const std::string& data) {
    auto r = app->db().execResult("INSERT INTO events(camera,kind,label,start,end,data) VALUES('porch','motion','motion',1,2,?)",
                                  data);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
};

TEST_F(EventData, TheOpenEventAndItsRowCarryTheSameKeys) {
  app->events->Trigger(EventIn{.Camera = "porch", .Kind = "motion", .Label = "motion", .Source = "test",
                               .Box = std::vector<double>{0.1, 0.2, 0.3, 0.4}});
  auto active = app->events->Active();
  ASSERT_EQ(active.size(), 1u);
  const int64_t id = active[0].ID;

  setEventData(motionServices(*app), id, {{"mfeat", json::Raw{R"({"area":0.1,"frames":12})"}}, {"mbox", json::Raw{"[0.1,0.2,0.3,0.4]"}}});

  EXPECT_EQ(dataOf(id), R"({"box":[0.1,0.2,0.3,0.4],"mbox":[0.1,0.2,0.3,0.4],"mfeat":{"area":0.1,"frames":12}})");
  Event open = app->events->Active().at(0);
  EXPECT_EQ(json::encode(open.Data), dataOf(id));
  // Each later save of the open event writes its copy over the row: the keys stay.
  app->events->save(open);
  EXPECT_EQ(dataOf(id), R"({"box":[0.1,0.2,0.3,0.4],"mbox":[0.1,0.2,0.3,0.4],"mfeat":{"area":0.1,"frames":12}})");
}

TEST_F(EventData, StoredEvents) {
  struct Case {
    const char* name;
    std::string before;
    // A std::map hands over its keys sorted by name, whatever order a case lists them in. Keys
    // already in the row hold their place and new ones follow: judge lands after said. Broken data
    // starts from nothing, so mbox comes before mfeat.
    std::map<std::string, json::Raw> set;
    std::string after;
  } cases[] = {
      {"replaces and adds, keeps the rest", R"({"box":[0,0,1,1],"mbox":[1,2,3,4],"said":"hi"})",
       {{"mbox", json::Raw{"[0.5,0.5,0.1,0.1]"}}, {"judge", json::Raw{R"({"junk":0.2})"}}},
       R"({"box":[0,0,1,1],"mbox":[0.5,0.5,0.1,0.1],"said":"hi","judge":{"junk":0.2}})"},
      {"data that is not JSON", "{broken", {{"mfeat", json::Raw{"{\"frames\":3}"}}, {"mbox", json::Raw{"[1]"}}},
       R"({"mbox":[1],"mfeat":{"frames":3}})"},
      {"a value that is not JSON is stored as null", "{}", {{"owner", json::Raw{"not json"}}}, R"({"owner":null})"},
      {"texts and numbers", "{}", {{"reason", json::Raw{R"("web")"}}, {"stillAt", json::Raw{"0.5"}}},
       R"({"reason":"web","stillAt":0.5})"},
      {"nothing to set", R"({"a":1})", {}, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    int64_t id = addRow(c.before);
    setEventData(motionServices(*app), id, c.set);
    EXPECT_EQ(dataOf(id), c.after) << c.name;
  }
  setEventData(motionServices(*app), 0, {{"mbox", json::Raw{"[1]"}}});  // no event: nothing happens
}

TEST_F(EventData, KeysOfAnotherShapeAreRefused) {
  std::vector<std::string> logged;
  // The sink holds a reference to the local vector, so it has to be taken off again before the
  // test ends. Filtering on the prefix keeps unrelated log lines out of the count.
  setLogSink([&](std::string_view line) {
    if (line.find("event data:") != std::string_view::npos) logged.emplace_back(line);
  });
  const int64_t id = addRow(R"({"box":[0,0,1,1]})");
  for (std::string key : {"a.b", "mfeat') WHERE 1=1 --", "", "x y", "mbox[0]", "café", "judge1"}) {
    // A valid mbox travels with each bad key: the unchanged row shows that one bad key refuses the
    // whole call, not just itself.
    setEventData(motionServices(*app), id, {{"mbox", json::Raw{"[1]"}}, {key, json::Raw{"1"}}});
    EXPECT_EQ(dataOf(id), R"({"box":[0,0,1,1]})") << key;
  }
  setLogSink({});
  // Seven keys, one line each. The check also guards the index below, which picks the second key.
  ASSERT_EQ(logged.size(), 7u);
  EXPECT_NE(logged[1].find(R"(refused the key "mfeat') WHERE 1=1 --" for event)"), std::string::npos) << logged[1];
}

}  // namespace
}  // namespace wv
