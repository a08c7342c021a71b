// The smart-home routes through the real router on a real App: the entity list and its group filter,
// the connection test against the stand-in Home Assistant (tests/fakes/fake_homeassistant) with saved
// and typed addresses and tokens, and the owner's control line in the activity log.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/httpclient.h"
#include "base/json.h"
#include "ha_standin.h"
#include "json_value.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "smarthome/devices.h"
#include "smarthome/haentity.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Tests talk to the routes through call(). The two helpers set up what a route reads: cache()
// fills the entity list with no connection at all, and saveHA() stores the address and token that
// a request may leave out.
class SmartHomeRoutes : public RouteFixture {
 protected:
  // Puts state records into the device manager's cache, as a session's state list would.
  void cache(const std::vector<std::string>& records) {
    // The id is read from the same parsed text as the record, so the key and the record can't
    // disagree.
    std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs;
    for (const std::string& text : records) {
      json::Document doc;
      // A fatal assertion leaves only this helper: after an unreadable record nothing reaches
      // haStore, and the test itself runs on.
      ASSERT_TRUE(doc.parse(text));
      const std::string id = jsonText(doc.root(), "entity_id");
      recs.emplace_back(id, std::make_shared<const HARecord>(makeHARecord(id, doc.root())));
    }
    app->devices->haStore(std::move(recs));
  }
  // The section is always saved as enabled, and empty strings are passed on as they are, which is
  // how a case says that no address or no token is saved.
  void saveHA(const std::string& url, const std::string& token) {
    ASSERT_TRUE(editSettings(*app, Json::object({{"homeAssistant", Json::object({{"enabled", true},
                                                                                  {"url", url},
                                                                                  {"token", token}})}})
                                       .dump()));
  }
};

// Keeps the reply's order, so comparing the result checks the sorting as well as the filter.
std::vector<std::string> entityIDs(const Json& reply) {
  std::vector<std::string> ids;
  for (const Json& e : reply["entities"].items()) ids.push_back(e["id"].str());
  return ids;
}

TEST_F(SmartHomeRoutes, ListWithLinkStatesAndTheGroupFilter) {
  // Home Assistant never connected: both links down, an empty list rather than none.
  auto got = call("GET", "/api/smarthome");
  ASSERT_EQ(got.status, 200) << got.body;
  Json reply = Json::parse(got.body);
  // Compared as text, which also pins the order of the keys and the empty error strings.
  EXPECT_EQ(reply["status"].dump(),
            R"({"mqtt":{"connected":false,"error":""},"homeAssistant":{"connected":false,"error":""}})");
  EXPECT_TRUE(reply["entities"].isArray());
  EXPECT_EQ(reply["entities"].size(), 0u);
  EXPECT_EQ(reply["allowLocks"], Json(false));

  // Stored in another order than the one expected below, so the list has to be sorted by the App:
  // light, then lock, then sensor, and attic before porch.
  cache({R"({"entity_id":"light.porch","state":"on","attributes":{"friendly_name":"Porch"}})",
         R"({"entity_id":"sensor.temp","state":"21"})", R"({"entity_id":"light.attic","state":"off"})",
         R"({"entity_id":"lock.front","state":"locked"})"});
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // An empty group filters nothing, letter case is ignored, and a group that nothing belongs to
  // gives an empty list with status 200, not an error.
  for (const Case& c : std::vector<Case>{
           {"", {"light.attic", "light.porch", "lock.front", "sensor.temp"}},
           {"?group=", {"light.attic", "light.porch", "lock.front", "sensor.temp"}},
           {"?group=LIGHT", {"light.attic", "light.porch"}},
           {"?group=Lock", {"lock.front"}},
           {"?group=garden", {}},
       }) {
    got = call("GET", "/api/smarthome" + c.query);
    ASSERT_EQ(got.status, 200) << c.query;
    reply = Json::parse(got.body);
    EXPECT_EQ(entityIDs(reply), c.ids) << c.query;
    // For "garden" the ids are empty either way; this check tells an empty array from a null.
    EXPECT_TRUE(reply["entities"].isArray()) << c.query;
  }
  // Administrators only.
  EXPECT_EQ(call("GET", "/api/smarthome", "", as("viewer")).status, 403);
}

TEST_F(SmartHomeRoutes, ConnectionTestWithSavedAndTypedValues) {
  HAStandIn ha;
  const std::string bad = "The address should look like http://192.168.1.10:8123";
  const std::string noToken = "Paste a long-lived access token first";
  struct Case {
    std::string name;
    std::string savedURL, savedToken;  // what the settings hold
    std::string body;
    int status;
    std::string error;       // the 400's text
    std::string authorized;  // the token Home Assistant was asked with; empty: nothing was asked
  };
  const std::string url = ha.url();
  // An address left out is replaced by the saved one, but one typed as spaces is an error. The
  // saved token stands in for an empty one only when the tested address is the saved server. A
  // space before and a slash after the saved address still name that server, so "good-token" is
  // sent; another port is another server, so the answer is noToken and nothing is asked.
  const std::vector<Case> cases = {
      {"the saved token for an empty one", url, "good-token", Json::object({{"url", url}, {"token", ""}}).dump(), 200,
       "", "good-token"},
      {"everything saved, an empty body", url, "good-token", "", 200, "", "good-token"},
      {"an unreadable body counts as empty", url, "good-token", "{not json", 200, "", "good-token"},
      {"spaces around the address", "", "", Json::object({{"url", "  " + url + "/ "}, {"token", "good-token"}}).dump(),
       200, "", "good-token"},
      {"an address of spaces is not replaced", url, "good-token", R"({"url":"   "})", 400, bad, ""},
      {"not http", "", "good-token", R"({"url":"ftp://192.168.1.10"})", 400, bad, ""},
      {"no host", "", "good-token", R"({"url":"http:///api"})", 400, bad, ""},
      {"the address is checked before the token", "", "", R"({"url":"192.168.1.10:8123"})", 400, bad, ""},
      {"no token typed or saved", url, "", "{}", 400, noToken, ""},
      {"the saved token for the saved server written otherwise", url, "good-token",
       Json::object({{"url", " " + url + "/"}}).dump(), 200, "", "good-token"},
      {"the saved token never goes to another address", url, "good-token", R"({"url":"http://127.0.0.1:9"})", 400,
       noToken, ""},
      {"a wrong token", url, "good-token", R"({"token":"stale"})", 400,
       "Home Assistant refused the token (make a new long-lived access token in your Home Assistant profile)",
       "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes both values again. Saving an empty token has to clear the one before it,
    // or "no token typed or saved" would still find the "good-token" of "no host".
    saveHA(c.savedURL, c.savedToken);
    // Forgets the requests of the case before, so calls[0] below belongs to this one.
    ha.clear();
    auto got = call("POST", "/api/smarthome/ha-test", c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    Json reply = Json::parse(got.body);
    if (c.status == 200) {
      EXPECT_EQ(reply["ok"], Json(true));
      // Neither the version nor the name is in the request or the settings, so both must have been
      // read from the server's answer.
      EXPECT_EQ(reply["version"].str(), "2026.12.0");
      EXPECT_EQ(reply["name"].str(), "Home");
    } else {
      EXPECT_EQ(reply["error"].str(), c.error);
    }
    const std::vector<std::string> calls = ha.calls();
    // A 400 alone doesn't tell whether Home Assistant was asked. The wrong token is refused by the
    // server, so a request is expected there; the other 400s must come before any request.
    if (c.authorized.empty()) {
      EXPECT_TRUE(calls.empty()) << calls.size();
    } else {
      ASSERT_FALSE(calls.empty());
      // Only the first request is pinned; a successful test may go on to ask for more.
      EXPECT_EQ(calls[0], "GET /api/config Bearer " + c.authorized);
    }
  }
  // The test saves nothing: the settings are as the last case left them.
  EXPECT_EQ(settingsJSON(*app)["homeAssistant"]["token"].str(), "good-token");
}

// No settings are saved, so the address and the token both come from the request's body.
TEST_F(SmartHomeRoutes, ConnectionTestCountsAcceptedEntitiesByGroupAndEveryRecord) {
  HAStandIn ha;
  for (const char* rec : {R"({"entity_id":"light.a","state":"on"})", R"({"entity_id":"switch.b","state":"off"})",
                          R"({"entity_id":"light.c","state":"off"})",
                          R"({"entity_id":"binary_sensor.door","state":"off","attributes":{"device_class":"door"}})",
                          R"({"entity_id":"media_player.kitchen","state":"idle"})",
                          R"({"entity_id":"nodot","state":"on"})", R"({"entity_id":"sensor.","state":"1"})"}) {
    ha.state(rec);
  }
  const std::string body = Json::object({{"url", ha.url()}, {"token", "good-token"}}).dump();
  auto got = call("POST", "/api/smarthome/ha-test", body);
  ASSERT_EQ(got.status, 200) << got.body;
  Json reply = Json::parse(got.body);
  // Seven records went in and five have a group: 2 lights, 1 sensor, 1 speaker and 1 switch.
  // "nodot" has no domain and "sensor." has nothing after the dot, which makes up the other two.
  EXPECT_EQ(reply["entities"].integer(), 7);
  std::map<std::string, int64_t> groups;
  for (const std::string& k : reply["groups"].keys()) groups[k] = reply["groups"][k].integer();
  // The two records without a usable entity id count in "entities" alone.
  EXPECT_EQ(groups, (std::map<std::string, int64_t>{{"light", 2}, {"sensor", 1}, {"speaker", 1}, {"switch", 1}}));
}

TEST_F(SmartHomeRoutes, ControlSwitchesForTheOwnerAndLogsWhoDidIt) {
  HAStandIn ha;
  saveHA(ha.url(), "good-token");  // the voice settings keep rules away from locks
  // The unlock goes through although allowLocks is false on a fresh App, as the list test shows:
  // that switch does not bind a person using this route.
  auto got = call("POST", "/api/smarthome/control", R"({"entity":"lock.front","command":"unlock"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Json::parse(got.body), Json::object({{"ok", true}}));
  const std::vector<std::string> calls = ha.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The service path is the entity's domain followed by the command: lock.front with "unlock"
  // gives lock/unlock.
  EXPECT_EQ(calls[0], "POST /api/services/lock/unlock Bearer good-token");
  // Limited to the device area, so lines that other parts of the App write can't upset the count.
  auto lines = app->db().query<std::string, std::string, std::string>(
      "SELECT level, area, msg FROM activity WHERE area='device' ORDER BY id");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], std::make_tuple(std::string("info"), std::string("device"),
                                         std::string("lock.front: unlock (by admin-user)")));

  struct Case {
    std::string body, error;
  };
  // The first body fails as JSON and the parser's own message is the reply; the second is
  // readable, but "front" has no domain before a dot.
  for (const Case& c : std::vector<Case>{
           {"{", "unexpected EOF"},
           {R"({"entity":"front","command":"on"})", "pick a Home Assistant entity"},
       }) {
    got = call("POST", "/api/smarthome/control", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(Json::parse(got.body)["error"].str(), c.error) << c.body;
  }
  // A refused command leaves no line.
  auto after = app->db().query<std::string>("SELECT msg FROM activity WHERE area='device'");
  ASSERT_TRUE(after);
  // The one line left is the unlock from above.
  EXPECT_EQ(after->size(), 1u);
}

}  // namespace
}  // namespace wv
