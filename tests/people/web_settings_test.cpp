// The people settings routes on a real App through its real router: reading and changing the settings
// while the feature is off, the AI check's account and consent, and deleting everything.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/clock.h"
#include "core/hub.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "people/people.h"
#include "route_fixture.h"
#include "store/db.h"

namespace wv::websettingstest {

using nlohmann::json;

// Drives the people settings and delete-all routes through the fixture's `call`, then checks each
// reply against what the app really holds: the stored config, the identities table and the "state"
// messages on the hub. SetUp subscribes to those messages, and `statesSent` drains them, so a test
// can tell how many a request caused. `connect` puts an AI account into the settings for the tests
// of the AI check.
class PeopleSettingsRoutes : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // Subscribed after the base SetUp, which provides `app`; the filter keeps other message types
    // out of the count.
    states = app->hub->SubscribeDev(std::nullopt, "", [](const hubMsg& m) { return m.Type == "state"; });
  }
  void TearDown() override {
    // Comes before the base TearDown because it still goes through `app` and its hub.
    app->hub->Unsubscribe(states);
    RouteFixture::TearDown();
  }

  // Connects one AI account as the only one.
  void connect(const std::string& kind, const std::string& baseURL = "") {
    AIProvider p;
    p.ID = "acc1";
    p.Kind = kind;
    p.APIKey = "sk-test";
    p.BaseURL = baseURL;
    p.Enabled = true;
    // Held from before the copy until the save, so no other settings write can slip in between and
    // be overwritten.
    auto held = app->writeSettings();
    Settings s = copySettings(*app->Settings());
    s.AI.Providers = {p};
    ASSERT_TRUE(app->SaveSettings(held, std::move(s)));
    // Reached only if the save succeeded; a failed ASSERT returns from this helper alone, and
    // `account` stays empty.
    account = p;
  }
  PeopleCfg stored() { return app->people->Cfg(); }
  // Empties the queue as it counts, so each call reports only the messages since the previous one.
  int statesSent() {
    int n = 0;
    while (states->queue.tryPop()) ++n;
    return n;
  }
  int64_t identities() {
    // A failed query throws from `value()`; -1 stands for no row, so neither passes for an empty
    // table.
    return app->db().queryOne<int64_t>("SELECT COUNT(*) FROM identities").value().value_or(-1);
  }
  // Throws on text that is not JSON, which fails the test.
  static json body(const Got& g) { return json::parse(g.body); }

  std::shared_ptr<hubSub> states;
  AIProvider account;
};

TEST_F(PeopleSettingsRoutes, ReadAndChangedWhileTheFeatureIsOff) {
  ASSERT_FALSE(stored().On);
  Got got = call("GET", "/api/people-settings");
  ASSERT_EQ(got.status, 200) << got.body;
  json out = body(got);
  EXPECT_EQ(out["settings"]["on"], false);
  EXPECT_EQ(out["identities"], 0);
  EXPECT_EQ(out["sightings"], 0);
  EXPECT_EQ(out["models"], json::object());  // no recogniser to ask
  EXPECT_EQ(out["recogniser"], false);
  EXPECT_EQ(out["notice"], "Recognising passers-by may be restricted by privacy laws where you live.");

  // A body that leaves fields out keeps their stored values.
  got = call("PUT", "/api/people-settings", R"({"on":true,"routineAlerts":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  out = body(got);
  EXPECT_EQ(out["settings"]["on"], true);
  // The request never mentions `decided`; switching the feature on set it.
  EXPECT_EQ(out["settings"]["decided"], true);
  EXPECT_EQ(out["settings"]["forgetDays"], 30);
  EXPECT_EQ(out["notice"], "Recognising passers-by may be restricted by privacy laws where you live.");
  EXPECT_TRUE(stored().On);
  EXPECT_TRUE(stored().RoutineAlerts);
  // Counts from SetUp on, so the GET before the PUT must have sent nothing.
  EXPECT_EQ(statesSent(), 1);

  EXPECT_EQ(call("GET", "/api/people-settings", "", as("user")).status, 403);
}

TEST_F(PeopleSettingsRoutes, RefusedChangesStoreNothing) {
  // 90 differs from the 30 a fresh config reports, so a refused change that reset the field would
  // show.
  ASSERT_EQ(call("PUT", "/api/people-settings", R"({"forgetDays":90})").status, 200);
  // Also drains this message, so the loop below can expect zero.
  ASSERT_EQ(statesSent(), 1);
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: any decoder's text
  };
  // The -1 case also carries a valid `on`: if fields were stored one by one, `On` would turn true.
  // The last case is refused with 400 because no account is connected; with a cloud account the
  // same body gets 409.
  const std::vector<Case> cases = {
      {R"({"forgetDays":4000})", 400, "forget after between 0 (never) and 3650 days"},
      {R"({"forgetDays":-1,"on":true})", 400, "forget after between 0 (never) and 3650 days"},
      {R"({"aiCheckPerDay":5000})", 400, "let the AI check between 1 and 1000 a day"},
      {R"({"on":"yes"})", 400, ""},
      {"{", 400, ""},
      {R"({"aiCheck":true})", 400, "Connect an AI account first (Settings › AI)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Got got = call("PUT", "/api/people-settings", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(got)["error"], c.error);
    }
    // Checked after every case, so a change that leaks through is reported under the body that
    // caused it.
    EXPECT_EQ(stored().ForgetDays, 90);
    EXPECT_FALSE(stored().On);
    EXPECT_FALSE(stored().AICheck);
    EXPECT_EQ(statesSent(), 0);
  }
}

TEST_F(PeopleSettingsRoutes, AICheckNeedsConsentForACloudAccount) {
  connect("openai");
  Got got = call("PUT", "/api/people-settings", R"({"aiCheck":true})");
  // The body must match whole, so an extra or missing key fails too.
  ASSERT_EQ(got.status, 409) << got.body;
  EXPECT_EQ(body(got), (json{{"error", "Confirm first that photos may be sent"},
                             {"needConsent", true},
                             {"notice", "Photos of people and cars will be sent to OpenAI to compare them."}}));
  EXPECT_FALSE(stored().AICheck);
  EXPECT_EQ(statesSent(), 0);

  // Consent is given for the same account `connect` saved; the identical request then passes.
  app->people->giveConsent(account);
  got = call("PUT", "/api/people-settings", R"({"aiCheck":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(body(got)["settings"]["aiCheck"], true);
  EXPECT_TRUE(stored().AICheck);
  EXPECT_EQ(statesSent(), 1);
}

TEST_F(PeopleSettingsRoutes, AICheckOnAHomeNetworkAccountNeedsNoConsent) {
  // A loopback address; `giveConsent` is never called here, yet the first request succeeds.
  connect("ollama", "http://127.0.0.1:11434");
  Got got = call("PUT", "/api/people-settings", R"({"aiCheck":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(stored().AICheck);
}

TEST_F(PeopleSettingsRoutes, DeleteAllOnlyWithTheExactWord) {
  {
    app->people->load();
    // `newIdentityLocked` runs under this lock; the block ends before the first request, which
    // releases it.
    auto held = app->people->lock();
    ASSERT_TRUE(app->people->newIdentityLocked("person", "", "", "", nowMs()));
  }
  ASSERT_EQ(identities(), 1);
  for (const std::string& refused :
       {std::string(R"({"confirm":"delete"})"), std::string(R"({"confirm":"DELETE "})"), std::string("{}"),
        std::string(""), std::string("DELETE"), std::string(R"({"confirm":true})")}) {
    // Wrong case, a trailing space, a non-string and bodies that are not JSON all get the same
    // message.
    SCOPED_TRACE(refused);
    Got got = call("POST", "/api/people-delete-all", refused);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(body(got)["error"], "type DELETE to confirm");
    EXPECT_EQ(identities(), 1);
  }
  // An admin whose people flag is off may not change identities, this way neither.
  Auth noFlag = as("admin");
  // The confirmation sent next is correct, so only the missing flag can explain the 403.
  noFlag.user.People = false;
  Got got = call("POST", "/api/people-delete-all", R"({"confirm":"DELETE"})", noFlag);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(identities(), 1);
  got = call("POST", "/api/people-delete-all", R"({"confirm":"DELETE"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(body(got), (json{{"ok", true}}));
  EXPECT_EQ(identities(), 0);
}

}  // namespace wv::websettingstest
