// The question through the real notifier: an alert about an event with a recognised person stores its
// question once, a second alert about the event carries the same one, and each device's web push
// (decrypted by the stand-in push service) holds the question that device should get.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "base/outbound.h"
#include "core/camera.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "events/notify.h"
#include "fake_time.h"
#include "fakes/fake_push/control.h"
#include "json_value.h"
#include "people/people.h"
#include "settings_edit.h"
#include "store/db.h"
#include "teaching/ask.h"
#include "testkit.h"

namespace wv {
namespace {

// Recognition switched on with a cache of one named person, in place of the real identity store.
class OnePersonPeople : public People {
 public:
  PeopleCfg Cfg() override { return PeopleCfg{.On = true, .Decided = true}; }
  std::optional<PeopleEntry> entry(int64_t id) override {
    if (id != 1) return std::nullopt;
    return PeopleEntry{.Name = "Ann", .Named = true, .Kind = "person"};
  }
};

class AskAlerts : public AppFixture {
 protected:
  void SetUp() override {
    timeSource = &clock;
    AppFixture::SetUp();
    setOutboundMode(OutboundMode::loopback);
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC","clock":"24","notifications":{"media":"snapshot",
      "channels":[{"id":"app","kind":"app","name":"Apps","enabled":true}]}})"));
    Camera c;
    c.ID = "front";
    c.Name = "Front door";
    c.MainURL = "rtsp://127.0.0.1:8554/front";
    ASSERT_TRUE(app->SaveCamera(c));
    app->people = std::make_unique<OnePersonPeople>();
    app->notify->http().caFile = push.caFile();
    // No waiting for pictures that never come.
    app->notify->sleep = [](Duration) { return false; };
  }
  void TearDown() override {
    app->tasks().stop();
    AppFixture::TearDown();
  }

  void addUser(const std::string& id, const std::string& role, std::optional<bool> people = std::nullopt) {
    User u;
    u.ID = id;
    u.Username = id;
    u.Role = role;
    u.People = people;
    ASSERT_TRUE(app->db().PutDoc("user", id, UserDoc{u}));
  }
  // A push subscription of the user; with ask, the device's own choices asking that.
  Json device(const std::string& user, const std::string& ask = "") {
    Json sub = push.subscribe();
    EXPECT_TRUE(app->db().exec("INSERT INTO push_subs(endpoint,user_id,data,name,created,session) VALUES(?,?,?,?,?,?)",
                               sub["endpoint"].str(), user, sub.dump(), "phone", clock.wallMs(), ""));
    if (!ask.empty())
      EXPECT_TRUE(app->alerts->save(pushDeviceID(sub["endpoint"].str()),
                                    DeviceAlerts{.Enabled = true, .Rules = "camera", .Picture = "still", .Ask = ask}));
    return sub;
  }
  // The question in the newest push to the subscription ("none" without one).
  std::string askIn(const Json& sub, std::size_t nth) {
    std::vector<Json> hits;
    for (const Json& r : push.received().items())
      if (r["id"].str() == sub["id"].str()) hits.push_back(r);
    if (hits.size() <= nth) return "missing";
    EXPECT_EQ(hits[nth]["error"].str(), "") << hits[nth].dump();
    Json ask = Json::parse(hits[nth]["payload"].str())["ask"];
    return ask.isNull() ? "none" : ask.dump();
  }
  void alert(int64_t id) {
    app->notify->Send(Notification{.Title = "Person at Front door", .Camera = "front", .EventID = id, .Cat = "person"});
  }

  FakeTime clock{1'797'000'000'000};
  FakePush push;
};

TEST_F(AskAlerts, OneQuestionPerEventEachDeviceItsOwn) {
  addUser("ann", "admin");
  addUser("flo", "admin", false);  // an administrator kept out of People
  addUser("vic", "viewer");
  const Json annPhone = device("ann");
  const Json annTablet = device("ann", "people");
  const Json floPhone = device("flo", "on");
  const Json floDefault = device("flo");
  const Json vicPhone = device("vic", "on");
  const Json vicDefault = device("vic");

  auto r = app->db().execResult(
      "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
      "starred,verdict) VALUES('front','object','person','',0.9,?,?,'','','','',?,0,0,'')",
      clock.wallMs() - 5000, clock.wallMs(), R"({"who":[{"id":1,"name":"Ann","kind":"person","sid":11}]})");
  ASSERT_TRUE(r);
  const int64_t ev = r->lastInsertId;

  alert(ev);
  ASSERT_TRUE(eventually([&] { return push.received().size() >= 6; })) << push.received().dump();
  const std::string confirm = fmt::format(
      R"({{"kind":"confirm","event":{},"identity":1,"sighting":11,"name":"Ann","question":"Is this Ann?","quick":[{{"id":"yes","label":"Yes, it’s Ann"}},{{"id":"other","label":"Someone else","open":true}},{{"id":"legit","label":"Legit"}}]}})",
      ev);
  const std::string useful = fmt::format(
      R"({{"kind":"useful","event":{},"question":"Was this alert useful?","quick":[{{"id":"legit","label":"Legit"}}]}})",
      ev);
  EXPECT_EQ(Json::parse(askIn(annPhone, 0)).dump(), Json::parse(confirm).dump());
  EXPECT_EQ(askIn(annTablet, 0), askIn(annPhone, 0));
  EXPECT_EQ(Json::parse(askIn(floPhone, 0)).dump(), Json::parse(useful).dump());
  EXPECT_EQ(askIn(floDefault, 0), "none");
  EXPECT_EQ(Json::parse(askIn(vicPhone, 0)).dump(), Json::parse(useful).dump());
  EXPECT_EQ(askIn(vicDefault, 0), "none");

  auto stored = app->db().query<std::string, std::string>("SELECT kind,data FROM alert_questions WHERE event_id=?", ev);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(std::get<0>(stored->at(0)), "confirm");
  EXPECT_EQ(Json::parse(std::get<1>(stored->at(0))).dump(), Json::parse(confirm).dump());

  // A minute later Ann was asked about too recently for a new question: the stored one goes out again.
  clock.advance(60'000);
  alert(ev);
  ASSERT_TRUE(eventually([&] { return push.received().size() >= 12; })) << push.received().dump();
  EXPECT_EQ(askIn(annPhone, 1), askIn(annPhone, 0));
  EXPECT_EQ(askIn(annTablet, 1), askIn(annPhone, 0));
  EXPECT_EQ(askIn(vicPhone, 1), askIn(vicPhone, 0));
  EXPECT_EQ(askIn(floDefault, 1), "none");
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT count(*) FROM alert_questions")->value_or(0), 1);
}

}  // namespace
}  // namespace wv
