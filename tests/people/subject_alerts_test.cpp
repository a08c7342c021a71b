// The alerts that recognised subjects call for, through the application's real notifier to an ntfy
// channel on a loopback recorder: an identity that always alerts gets the event its standard alert once,
// a subject outside its routine gets one alert of its own, each on the camera's channels only.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "events/automations.h"
#include "events/event.h"
#include "fakes/http_recorder/recorder.h"
#include "people/people.h"
#include "settings_edit.h"
#include "store/db.h"

namespace wv::subject_alerts_test {

constexpr int64_t kStart = 1'800'000'000'000;

class SubjectAlerts : public AppFixture {
 protected:
  void SetUp() override {
    ::setenv("WV_NTFY_URL", rec.url().c_str(), 1);
    AppFixture::SetUp();
    // Two channels; the camera alerts on "n" alone. Snapshots only: no wait for an animation.
    ASSERT_TRUE(editSettings(*app, R"({"notifications":{"media":"snapshot","channels":[
        {"id":"n","kind":"ntfy","name":"yard","enabled":true,"config":{"topic":"yard"}},
        {"id":"o","kind":"ntfy","name":"other","enabled":true,"config":{"topic":"other"}}]}})"));
    Camera cam{.ID = "front", .Name = "Front", .MainURL = "rtsp://127.0.0.1:8554/front"};
    cam.Notify.Enabled = true;
    cam.Notify.Channels = {"n"};
    ASSERT_TRUE(app->SaveCamera(cam));

    ann = identity("Ann", "always");
    bob = identity("Robert");
    cy = identity("Cy", "always");
    dee = identity("Dee", "never");

    // The application's own wiring, with each background send counted.
    SubjectServices s = subjectServices(*app);
    s.spawn = [this, spawn = s.spawn](std::function<void(const Ctx&)> job) {
      ++spawned;
      return spawn(std::move(job));
    };
    App* a = app.get();
    app->people = std::make_unique<People>(PeopleServices{
        .db = &app->db(),
        .time = &app->time(),
        .media = [a] { return a->media(); },
        .zone = [a] { return Loc(*a->Settings()); },
        .camera = [a](const std::string& id) -> std::optional<Camera> {
          auto c = a->Camera(id);
          return c ? std::optional<Camera>(*c) : std::nullopt;
        },
        .subjects = std::move(s),
    });
    ASSERT_TRUE(app->people->SaveCfg(PeopleCfg{.On = true}));
  }
  void TearDown() override {
    ::unsetenv("WV_NTFY_URL");
    app->tasks().stop();
    AppFixture::TearDown();
  }

  int64_t identity(const std::string& name, const std::string& alert = "") {
    auto r = app->db().execResult(
        "INSERT INTO identities(kind,name,named,alert,created) VALUES('person',?,1,?,0)", name, alert);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  // An event of the camera with its who list stored, as recognition leaves it.
  Event event(const std::vector<whoRef>& who, const std::string& camera = "front") {
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
        "starred,verdict) VALUES(?,'object','person','',0.9,?,0,'','','events/front/x.jpg','',?,0,0,'')",
        camera, kStart, R"({"who":)" + json::encode(who) + "}");
    EXPECT_TRUE(r);
    auto ev = GetEvent(eventServices(*app), r ? r->lastInsertId : 0);
    EXPECT_TRUE(ev);
    return ev ? *ev : Event{};
  }

  HttpRecorder rec;
  std::atomic<int> spawned{0};
  int64_t ann = 0, bob = 0, cy = 0, dee = 0;
};

TEST_F(SubjectAlerts, AnIdentityThatAlwaysAlertsGetsTheEventsAlertOnce) {
  const std::vector<whoRef> who{{.ID = ann, .Name = "Ann", .Kind = "person", .Alert = "always"},
                                {.ID = cy, .Name = "Cy", .Kind = "person", .Alert = "always"}};
  const Event ev = event(who);
  app->people->afterEvent("front", ev, who);
  EXPECT_EQ(spawned, 1) << "one alert for two subjects";
  auto got = rec.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/yard") << "the camera's channel only";
  EXPECT_EQ(got[0].header("Title").value_or(""), "Ann and Cy at Front");

  // Again for the same event: the rules engine's mark holds it back.
  app->people->afterEvent("front", ev, who);
  EXPECT_EQ(spawned, 1);
  EXPECT_FALSE(app->automation->markNoted(ev.ID));

  // An event its camera alert already had: nothing more (routine alerts are off).
  const Event noted = event(who);
  ASSERT_TRUE(app->automation->markNoted(noted.ID));
  app->people->afterEvent("front", noted, who);
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(rec.received().size(), 1u);
}

TEST_F(SubjectAlerts, ASubjectOutOfItsRoutineGetsOneAlertOfItsOwn) {
  ASSERT_TRUE(app->people->SaveCfg(PeopleCfg{.On = true, .RoutineAlerts = true}));
  const std::vector<whoRef> who{{.ID = dee, .Name = "Dee", .Kind = "person", .Alert = "never", .Unus = true},
                                {.ID = ann, .Name = "Ann", .Kind = "person", .Unus = false},
                                {.ID = bob, .Name = "Bob", .Kind = "person", .Unus = true},
                                {.ID = cy, .Name = "Cy", .Kind = "person", .Unus = true}};
  const Event ev = event(who);
  app->people->afterEvent("front", ev, who);
  EXPECT_EQ(spawned, 1);
  auto got = rec.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/yard");
  EXPECT_EQ(got[0].header("Title").value_or(""), "Robert out of routine at Front") << "the current name";
  const std::string clock =
      clockText(*app->Settings(), std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)), false);
  EXPECT_EQ(got[0].body, clock + " \u00b7 not their usual time");

  // An always-alert already given way to the camera's alert: the routine alert still comes.
  const std::vector<whoRef> loud{{.ID = ann, .Name = "Ann", .Kind = "person", .Alert = "always"},
                                 {.ID = 999, .Name = "Eve", .Kind = "person", .Unus = true}};
  const Event noted = event(loud);
  ASSERT_TRUE(app->automation->markNoted(noted.ID));
  app->people->afterEvent("front", noted, loud);
  got = rec.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].header("Title").value_or(""), "Eve out of routine at Front") << "the listed name when uncached";

  // A camera that does not alert, or one that is gone: nothing.
  Camera quiet{.ID = "back", .Name = "Back", .MainURL = "rtsp://127.0.0.1:8554/back"};
  ASSERT_TRUE(app->SaveCamera(quiet));
  app->people->afterEvent("back", event(who, "back"), who);
  app->people->afterEvent("gone", event(who, "gone"), who);
  // Routine alerts switched off.
  ASSERT_TRUE(app->people->SaveCfg(PeopleCfg{.On = true}));
  app->people->afterEvent("front", event(who), who);
  EXPECT_EQ(spawned, 2);
}

}  // namespace wv::subject_alerts_test
