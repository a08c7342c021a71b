/*
 * Calls the settings route handlers as plain functions and checks three things: the reply, what is
 * stored afterwards and what the rest of the app was told. The fixture's `call` builds the
 * request, sets the path parameters and attaches an admin; the last test goes through a router
 * instead, with nobody signed in. Recording fakes stand in for the notifier, device manager, rule
 * engine and AI manager. Settings tests seed the store with `editSettings`, save a body, then read
 * the result back with `settingsJSON`, which shows secrets in full where the reply hides them. The
 * webhook tests build on the same fixture, with devices and rules already in place.
 */
#include "app/settings_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "events/automations.h"
#include "events/notify.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "core/router.h"
#include "settings_edit.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// A std::string copy of the mask, so that it can be joined with + into the JSON bodies below.
const std::string kBullets(kSecretBullets);

// regex_match must cover the whole string, so the length is exact and capitals fail: with n = 4,
// "00ff" passes while "00FF" and "00ff0" do not.
bool isHex(const std::string& s, std::size_t n) {
  return std::regex_match(s, std::regex("[0-9a-f]{" + std::to_string(n) + "}"));
}

// Alerts are recorded instead of sent; the next delivery may be told to fail.
class RecordingNotifier : public Notifier {
 public:
  // The call is recorded before a failure is returned, so failed deliveries show up too.
  // channels[i] and sent[i] belong to the same call.
  Status deliver(const Channel& ch, const Notification& n) override {
    channels.push_back(ch);
    sent.push_back(n);
    if (!failWith.empty()) return fail(failWith);
    return {};
  }
  std::vector<Channel> channels;
  std::vector<Notification> sent;
  // Empty means that deliveries succeed. Once set, it applies to each delivery until a test clears
  // it.
  std::string failWith;
};

// Devices kept in memory; every save and state change is logged (state changes come from reset tasks
// too, so the log is safe from any thread).
class FakeDevices : public DeviceManager {
 public:
  // Returns copies, in ID order because std::map is sorted, so the caller can use them after the
  // lock is released.
  std::vector<Device> List() override {
    std::lock_guard lock(mu);
    std::vector<Device> out;
    for (auto& [id, d] : devs) out.push_back(d);
    return out;
  }
  std::optional<Device> Get(std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = devs.find(std::string(id));
    if (it == devs.end()) return std::nullopt;
    return it->second;
  }
  // The failure check comes first, so a refused save is neither logged nor stored. The device is
  // taken by value: a token filled in here reaches the caller only if it reads the device back.
  Status Save(Device d) override {
    if (!failSave.empty()) return fail(failSave);
    // Only a webhook device with no token gets this fixed text; a token that was sent is kept.
    if (d.Webhook && d.Webhook->Token.empty()) d.Webhook->Token = "made-by-the-manager";
    log.add("save " + d.ID);
    std::lock_guard lock(mu);
    devs[d.ID] = d;
    return {};
  }
  // Only logs the call. The stored device keeps its old State, so check state changes in the log
  // and not through Get. A call without attributes ends in "-", which sets it apart from an empty
  // object, logged as "{}".
  void SetState(std::string_view id, std::string_view state, std::optional<json::Raw> attrs) override {
    log.add("state " + std::string(id) + " " + std::string(state) + " " + (attrs ? attrs->text : "-"));
  }
  // Seeds a device without passing through Save, so it leaves nothing in the log and ignores
  // failSave.
  void put(Device d) {
    std::lock_guard lock(mu);
    devs[d.ID] = std::move(d);
  }

  // Guards devs. failSave is read without it, so set that only while no save can be running.
  std::mutex mu;
  std::map<std::string, Device> devs;
  std::string failSave;
  CallLog log;
};

// Keeps what the engine is told. Reload only counts and reads nothing from the database, so a test
// that needs rules must assign them itself.
class RecordingRules : public AutomationEngine {
 public:
  void Reload() override { ++reloads; }
  std::vector<Automation> Rules() override { return rules; }
  void Fire(TriggerCtx t) override { fired.push_back(std::move(t)); }
  std::vector<Automation> rules;
  std::vector<TriggerCtx> fired;
  int reloads = 0;
};

// Answers every question with `answer` (or fails with `failWith`) and keeps what it was asked.
class ScriptedAI : public AIManager {
 public:
  // The question is kept before the failure is returned, so a test can look at the prompt in both
  // cases. The string views are copied because they may not outlive the call.
  Result<std::string> AskModel(const Ctx&, std::string_view account, std::string_view model, std::string_view system,
                               std::string_view prompt, const std::vector<std::string>& pictures) override {
    asked.push_back({std::string(account), std::string(model), std::string(system), std::string(prompt)});
    picturesSeen = pictures.size();
    if (!failWith.empty()) return fail(failWith);
    return answer;
  }
  struct Ask {
    std::string account, model, system, prompt;
  };
  std::vector<Ask> asked;
  // Holds the picture count of the latest call only, unlike asked, which keeps them all.
  std::size_t picturesSeen = 0;
  // Has no cols or rows, so when a reply shows them they must have been added by the handler.
  std::string answer = R"({"name":"x","cells":[]})";
  std::string failWith;
};

class SettingsAPI : public AppFixture {
 protected:
  // The admin is filled in only in memory here; it takes effect because call() attaches it to each
  // route.
  void SetUp() override {
    AppFixture::SetUp();
    admin.ID = "a00000000001";
    admin.Username = "ann";
    admin.Role = "admin";
  }

  struct Got {
    int status;
    std::string body;
    // Parses the body again on each use. Tests that care about the exact bytes compare body
    // itself.
    Json json() const { return Json::parse(body); }
  };
  // Runs the handler directly, so no route pattern is matched: path parameters have to be passed
  // in params, and target matters only to a handler that reads the address or its query. The
  // request always counts as the admin's, so sign-in checks made by a router are not covered here.
  Got call(void (*h)(App&, Route&), std::string method, std::string body, std::map<std::string, std::string> params = {},
           std::string target = "/x") {
    Request req(method, target, {}, std::move(body));
    Response res;
    Route rt{req, res, "/x"};
    for (auto& [k, v] : params) rt.params.set(k, v);
    rt.user = &admin;
    h(*app, rt);
    return {res.status(), res.body()};
  }
  Got save(std::string body) { return call(hSettingsSave, "PUT", std::move(body)); }

  // The newest entry is the one with the highest id. The result has two layers, the query and then
  // the row, and an error in the first or nothing in the second both give "".
  std::string lastActivity() {
    auto msg = app->db().queryOne<std::string>("SELECT msg FROM activity WHERE area='settings' ORDER BY id DESC");
    return msg && *msg ? **msg : "";
  }

  User admin;
};

// ---- Settings save ----

TEST_F(SettingsAPI, SaveChecksAndNormalises) {
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"viewDays":45},"timezone":"Europe/Paris","clock":"24"})"));
  // Refusals leave key and sub null. That works because the loop moves on before reading them;
  // building a std::string from a null pointer would be undefined behaviour.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string err;          // the error text of a refusal
    const char* key;          // settings path checked after a success: group, then key ("" for top level)
    const char* sub;
    Json want;
  };
  const std::string tz = "That time zone isn't known. Pick one from the list, like Australia/Adelaide.";
  const std::string days = "Keep smooth playback copies for between 0 and 3650 days.";
  // Both ends of the range are allowed: 0 and 3650 pass, -1 and 3651 are refused. A time zone is
  // trimmed before it is checked, but the clock is not: only the exact text "24" gives 24, so "
  // 24" ends up as "12".
  const std::vector<Case> cases = {
      {"viewDays absent keeps it", R"({"storage":{"continuousDays":7}})", 200, "", "storage", "viewDays", 45},
      {"viewDays null keeps it", R"({"storage":{"viewDays":null}})", 200, "", "storage", "viewDays", 45},
      {"viewDays 0", R"({"storage":{"viewDays":0}})", 200, "", "storage", "viewDays", 0},
      {"viewDays 3650", R"({"storage":{"viewDays":3650}})", 200, "", "storage", "viewDays", 3650},
      {"viewDays 3651", R"({"storage":{"viewDays":3651}})", 400, days, nullptr, nullptr, {}},
      {"viewDays -1", R"({"storage":{"viewDays":-1}})", 400, days, nullptr, nullptr, {}},
      {"zone trimmed", R"({"timezone":"  Australia/Adelaide \t"})", 200, "", "", "timezone", "Australia/Adelaide"},
      {"empty zone", R"({"timezone":""})", 200, "", "", "timezone", ""},
      {"zone Local", R"({"timezone":"Local"})", 400, tz, nullptr, nullptr, {}},
      {"unknown zone", R"({"timezone":"Mars/Olympus_Mons"})", 400, tz, nullptr, nullptr, {}},
      {"path-like zone", R"({"timezone":"../../etc/passwd"})", 400, tz, nullptr, nullptr, {}},
      {"clock 24", R"({"clock":"24"})", 200, "", "", "clock", "24"},
      {"clock empty", R"({"clock":""})", 200, "", "", "clock", "12"},
      {"clock spaced", R"({"clock":" 24"})", 200, "", "", "clock", "12"},
      {"clock other", R"({"clock":"military"})", 200, "", "", "clock", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again for each case, because a successful save changes the values. The clock starts
    // at "24", so a case that expects "12" proves that the save wrote it.
    ASSERT_TRUE(editSettings(*app, R"({"storage":{"viewDays":45},"timezone":"Europe/Paris","clock":"24"})"));
    // Taken after the seeding, so that a refusal is compared with the whole of the settings and
    // not just the field that was sent.
    Json before = settingsJSON(*app);
    Got got = save(c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.json()["error"], c.err);
      EXPECT_EQ(settingsJSON(*app), before);  // nothing stored
      continue;
    }
    Json now = settingsJSON(*app);
    // An empty key means top level: "timezone" is read as now["timezone"], but viewDays as
    // now["storage"]["viewDays"].
    Json value = std::string(c.key).empty() ? now[c.sub] : now[c.key][c.sub];
    EXPECT_EQ(value, c.want);
    // The reply is the browser's view of what is stored.
    Json reply = got.json();
    EXPECT_EQ(std::string(c.key).empty() ? reply[c.sub] : reply[c.key][c.sub], c.want);
  }
}

TEST_F(SettingsAPI, SaveRefusesBodiesThatAreNotSettings) {
  Json before = settingsJSON(*app);
  // Covers an empty body, text that isn't JSON, a wrong type inside a group and at the top, and
  // valid JSON that is not an object.
  for (std::string body : {"", "not json", R"({"storage":{"viewDays":"many"}})", R"({"siteName":5})", "[1]"}) {
    Got got = save(body);
    EXPECT_EQ(got.status, 400) << body;
    // The wording is left open; there just has to be a message.
    EXPECT_FALSE(got.json()["error"].str().empty()) << body;
  }
  // One comparison after the loop is enough, as none of the bodies may change anything.
  EXPECT_EQ(settingsJSON(*app), before);
}

TEST_F(SettingsAPI, PartialBodyKeepsGroupsSecretsAndKeys) {
  // Seeds secrets in the three places they can sit here: a fixed field of a group, an entry of a
  // list found by its id, and a channel's free-form config.
  ASSERT_TRUE(editSettings(*app, R"({
    "mqtt":{"enabled":true,"host":"broker.lan","password":"mq-secret"},
    "homeAssistant":{"url":"http://ha.lan","token":"ha-secret"},
    "ai":{"providers":[{"id":"p1","kind":"openai","name":"GPT","apiKey":"k1"}],"default":"p1"},
    "notifications":{"channels":[{"id":"c1","kind":"ntfy","name":"n","enabled":true,
                                  "config":{"topic":"door","token":"t1"}}]}})"));
  Json before = settingsJSON(*app);

  Got got = save(R"({"siteName":"Beach house"})");
  ASSERT_EQ(got.status, 200) << got.body;
  Json now = settingsJSON(*app);
  EXPECT_EQ(now["siteName"], "Beach house");
  // Whole groups are compared, with secrets in full, so a password lost by a save that never
  // mentioned it would show up here.
  for (const char* group : {"mqtt", "homeAssistant", "ai", "notifications", "storage", "performance", "vapid"})
    EXPECT_EQ(now[group], before[group]) << group;
  EXPECT_EQ(lastActivity(), "Settings saved by ann");

  // What the browser sends back: secrets blanked or masked, new entries without ids, and keys it may
  // not change.
  got = save(R"({
    "mqtt":{"enabled":true,"host":"broker.lan","password":""},
    "homeAssistant":{"url":"http://ha.lan","token":")" + kBullets + R"("},
    "ai":{"providers":[{"id":"p1","kind":"openai","name":"GPT","apiKey":")" + kBullets + R"("},
                       {"kind":"ollama","name":"local"}]},
    "storage":{"backups":[{"name":"nas","kind":"folder","path":"/mnt/nas"}]},
    "notifications":{"channels":[{"id":"c1","kind":"ntfy","name":"n","enabled":true,"config":{"topic":"door","token":""}},
                                 {"kind":"email","name":"mail"}]},
    "vapid":{"public":"forged","private":"forged"}})");
  ASSERT_EQ(got.status, 200) << got.body;
  now = settingsJSON(*app);
  // Blank and masked both mean "unchanged": the MQTT password and channel token were sent empty,
  // the Home Assistant token and provider key as bullets, and each comes back as the stored value.
  // Without this, opening and saving the page would wipe the secrets or store the bullets in their
  // place.
  EXPECT_EQ(now["mqtt"]["password"], "mq-secret");
  EXPECT_EQ(now["homeAssistant"]["token"], "ha-secret");
  EXPECT_EQ(now["ai"]["providers"][0]["apiKey"], "k1");
  EXPECT_EQ(now["notifications"]["channels"][0]["config"]["token"], "t1");
  // The body sent "forged" for both halves of the key pair, and neither was taken.
  EXPECT_EQ(now["vapid"], before["vapid"]);
  EXPECT_EQ(now["ai"]["default"], "p1");  // left out of this body too
  // Entries sent without an id get one of 8 hex digits. The order of the list is kept, so the
  // known provider and channel stay at index 0 and the new ones are at index 1.
  std::string newProvider = now["ai"]["providers"][1]["id"].str();
  std::string newBackup = now["storage"]["backups"][0]["id"].str();
  std::string newChannel = now["notifications"]["channels"][1]["id"].str();
  EXPECT_TRUE(isHex(newProvider, 8)) << newProvider;
  EXPECT_TRUE(isHex(newBackup, 8)) << newBackup;
  EXPECT_TRUE(isHex(newChannel, 8)) << newChannel;
  // This channel was sent with no config at all and is stored with an empty object.
  EXPECT_EQ(now["notifications"]["channels"][1]["config"], Json::object());

  // The reply hides every secret and names the ones that are set.
  Json reply = got.json();
  EXPECT_EQ(reply["mqtt"]["password"], "");
  // The provider's key reads as null in the reply, unlike the two fixed fields, which come back as
  // empty text.
  EXPECT_EQ(reply["ai"]["providers"][0]["apiKey"], Json());
  EXPECT_EQ(reply["vapid"]["private"], "");
  EXPECT_EQ(reply["secrets"]["mqtt.password"], true);
  // List entries are named by id and not by position, so the name still fits after the list is
  // reordered.
  EXPECT_EQ(reply["secrets"]["ai.providers.p1.apiKey"], true);
  EXPECT_EQ(reply["secrets"]["notifications.channels.c1.config.token"], true);
  EXPECT_EQ(reply["ai"]["providers"][1]["id"], newProvider);
}

// The stored token goes with one kind and one address. If either changes, it is dropped unless a
// new one is typed, since a kept token would otherwise be sent to the new address. The region is
// not part of that check.
TEST_F(SettingsAPI, PlateTokenIsKeptOnlyWhileTheReaderStaysTheSame) {
  const std::string reader = R"({"alpr":{"kind":"codeproject","url":"http://10.0.0.5:32168","token":"t0k"}})";
  struct Case {
    const char* name;
    std::string body, token;
  } cases[] = {
      {"another group saved", R"({"siteName":"Beach house"})", "t0k"},
      {"the region changed", R"({"alpr":{"region":"au"}})", "t0k"},
      {"the token sent masked", R"({"alpr":{"token":")" + kBullets + R"("}})", "t0k"},
      {"the address changed", R"({"alpr":{"url":"http://203.0.113.9:32168"}})", ""},
      {"the address changed, token masked", R"({"alpr":{"url":"http://10.0.0.6","token":")" + kBullets + R"("}})", ""},
      {"the kind changed", R"({"alpr":{"kind":"platerecognizer"}})", ""},
      {"the kind changed, token typed", R"({"alpr":{"kind":"platerecognizer","url":"","token":"new"}})", "new"},
  };
  for (const Case& c : cases) {
    // Seeded in each round because some cases clear or replace the token, and the next case must
    // start from "t0k" again.
    ASSERT_TRUE(editSettings(*app, reader)) << c.name;
    Got got = save(c.body);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.body;
    EXPECT_EQ(settingsJSON(*app)["alpr"]["token"], c.token) << c.name;
    // The reply hides the token even when it was typed in this same request.
    EXPECT_EQ(got.json()["alpr"]["token"], "") << c.name;
  }
}

TEST_F(SettingsAPI, StorageFolderIsMadeOrRefused) {
  // Several levels deep, so the save has to make the parent folders as well as the last one.
  std::string folder = dir + "/disks/new/recordings";
  Got got = save(R"({"storage":{"path":")" + folder + R"("}})");
  ASSERT_EQ(got.status, 200) << got.body;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(settingsJSON(*app)["storage"]["path"], folder);

  // A path below a plain file can't be made into a folder whatever rights the test runs with, so
  // this also fails as it should for root. The inner block closes the file, so it is on disk
  // before the save.
  std::string file = dir + "/plain-file";
  { std::ofstream(file) << "x"; }
  got = save(R"({"storage":{"path":")" + file + R"(/sub"}})");
  ASSERT_EQ(got.status, 400);
  // Only the start of the message is fixed; the reason after it is left open.
  EXPECT_TRUE(got.json()["error"].str().starts_with("can't use that storage folder: ")) << got.body;
  // The refused path has not replaced the folder saved before.
  EXPECT_EQ(settingsJSON(*app)["storage"]["path"], folder);
}

// ---- Test buttons ----

TEST(SettingsTestButtons, StoredChannelSecretOnlyForTheSameDestination) {
  // testChannel works on plain values, so this test needs no app. The stored token is filled in
  // only when the id, the kind and all the other config entries match the stored channel.
  auto stored = settingsWith(R"({"notifications":{"channels":[
      {"id":"c1","kind":"ntfy","name":"Phone","config":{"server":"https://ntfy.lan","topic":"door","token":"t1"}}]}})");
  ASSERT_TRUE(stored);
  struct Case {
    const char* name;
    std::string id, kind;
    std::map<std::string, std::string> config;
    std::string wantToken;  // "(none)": the key is absent
  };
  const std::map<std::string, std::string> same = {{"server", "https://ntfy.lan"}, {"topic", "door"}};
  // Takes the map by value, so `same` is never changed and calls can be nested to alter two keys.
  auto with = [](std::map<std::string, std::string> m, std::string k, std::string v) {
    m[k] = v;
    return m;
  };
  // When the destination differs, the mask becomes "" and is not passed on as if it were a token,
  // while a typed token is used as it is. An added or absent key counts as a difference too:
  // {topic, token} without the server gives "". A token left out stays absent for another server,
  // but becomes "t1" for the same one.
  const std::vector<Case> cases = {
      {"masked", "c1", "ntfy", with(same, "token", kBullets), "t1"},
      {"blank", "c1", "ntfy", with(same, "token", ""), "t1"},
      {"left out", "c1", "ntfy", same, "t1"},
      {"typed", "c1", "ntfy", with(same, "token", "t2"), "t2"},
      {"other server", "c1", "ntfy", with(with(same, "server", "https://evil.example"), "token", kBullets), ""},
      {"other topic", "c1", "ntfy", with(with(same, "topic", "x"), "token", ""), ""},
      {"extra address key", "c1", "ntfy", with(with(same, "url", "https://evil.example"), "token", kBullets), ""},
      {"server left out", "c1", "ntfy", {{"topic", "door"}, {"token", kBullets}}, ""},
      {"other kind", "c1", "gotify", with(same, "token", kBullets), ""},
      {"other server, typed", "c1", "ntfy", with(with(same, "server", "https://new.lan"), "token", "t3"), "t3"},
      {"other server, left out", "c1", "ntfy", with(same, "server", "https://new.lan"), "(none)"},
      {"no id", "", "ntfy", with(same, "token", kBullets), ""},
      {"unknown id", "c9", "ntfy", with(same, "token", kBullets), ""},
  };
  for (const auto& c : cases) {
    Channel got = testChannel(Channel{.ID = c.id, .Kind = c.kind, .Name = "Phone", .Config = c.config}, *stored);
    // Uses find, because [] would add the key and hide the difference between an absent token and
    // a blank one.
    auto it = got.Config.find("token");
    EXPECT_EQ(it == got.Config.end() ? "(none)" : it->second, c.wantToken) << c.name;
    // The rest of the posted config passes through, so the alert tries out the topic in the form
    // and not the stored one.
    EXPECT_EQ(got.Config.at("topic"), c.config.at("topic")) << c.name;
  }
}

// The key is filled in when id, kind and base address all match; the model doesn't count. p1 is
// stored without an address, so posting none is a match, while posting one for p1 is a change and
// leaves the key empty.
TEST(SettingsTestButtons, StoredAIKeyOnlyForTheSameAccountAddress) {
  auto stored = settingsWith(R"({"ai":{"providers":[
      {"id":"p1","kind":"openai","name":"GPT","apiKey":"k1","model":"m"},
      {"id":"p2","kind":"ollama","name":"Box","apiKey":"k2","baseUrl":"http://box.lan:11434"}]}})");
  ASSERT_TRUE(stored);
  struct Case {
    const char* name;
    AIProvider posted;
    std::string wantKey;
  };
  const std::vector<Case> cases = {
      {"masked", {.ID = "p1", .Kind = "openai", .APIKey = kBullets}, "k1"},
      {"blank", {.ID = "p1", .Kind = "openai"}, "k1"},
      {"other model", {.ID = "p1", .Kind = "openai", .Model = "other"}, "k1"},
      {"typed", {.ID = "p1", .Kind = "openai", .APIKey = "k9"}, "k9"},
      {"same address", {.ID = "p2", .Kind = "ollama", .BaseURL = "http://box.lan:11434"}, "k2"},
      {"other address", {.ID = "p2", .Kind = "ollama", .APIKey = kBullets, .BaseURL = "http://evil.example"}, ""},
      {"address added", {.ID = "p1", .Kind = "openai", .APIKey = kBullets, .BaseURL = "http://evil.example"}, ""},
      {"other kind", {.ID = "p1", .Kind = "anthropic"}, ""},
      {"new account", {.Kind = "openai", .APIKey = kBullets}, ""},
      {"unknown id", {.ID = "p7", .Kind = "openai"}, ""},
  };
  for (const auto& c : cases) {
    AIProvider got = testProvider(c.posted, *stored);
    EXPECT_EQ(got.APIKey, c.wantKey) << c.name;
    // No case posts this flag, so it is testProvider that turns it on.
    EXPECT_TRUE(got.Enabled) << c.name;
  }
}

TEST_F(SettingsAPI, TestNotifyGoesThroughTheOneChannel) {
  // The reference is taken before the pointer is moved. Moving a unique_ptr leaves the object
  // where it is, so n stays valid for as long as the app holds the notifier. The other tests with
  // fakes do the same.
  auto notifier = std::make_unique<RecordingNotifier>();
  RecordingNotifier& n = *notifier;
  app->notify = std::move(notifier);
  ASSERT_TRUE(editSettings(*app, R"({"siteName":"Cabin","notifications":{"channels":[
      {"id":"c1","kind":"ntfy","name":"n","enabled":false,"config":{"topic":"door","token":"t1"}}]}})"));

  // A disabled channel, no events yet: a plain alert; the masked secret is the stored one.
  Got got = call(hTestNotify, "POST",
                 R"({"id":"c1","kind":"ntfy","name":"n","enabled":false,"config":{"topic":"door","token":")" + kBullets + R"("}})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"ok\":true}\n");
  ASSERT_EQ(n.sent.size(), 1u);
  EXPECT_EQ(n.channels[0].Config.at("token"), "t1");
  // The channel is passed on as switched off and the alert is delivered all the same, so a channel
  // can be tried before it is enabled.
  EXPECT_FALSE(n.channels[0].Enabled);
  // Refers into the vector, which may move its contents at the next delivery, so use it only
  // before the next call. The same goes for withPic below.
  const Notification& plain = n.sent[0];
  EXPECT_TRUE(isHex(plain.ID, 12)) << plain.ID;
  EXPECT_EQ(plain.Title, "Test alert from Cabin");
  EXPECT_EQ(plain.Body, "If you can read this, alerts work.");
  EXPECT_EQ(plain.URL, "/");
  EXPECT_EQ(plain.Priority, "normal");
  // Both times are in milliseconds, which allows a minute between the handler's clock reading and
  // this one.
  EXPECT_NEAR(static_cast<double>(plain.TS), static_cast<double>(nowMs()), 60000.0);
  EXPECT_EQ(plain.EventID, 0);
  EXPECT_EQ(plain.Image, "");

  // An ASSERT in a lambda leaves only the lambda, so a failed insert is reported but the test goes
  // on.
  auto addEvent = [&](const char* cam, int64_t start, const char* snap, const char* gif, const char* verdict) {
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera,kind,start,snapshot,gif,verdict) VALUES(?,?,?,?,?,?)",
                               cam, "motion", start, snap, gif, verdict));
  };
  int64_t now = nowMs();
  // The yard event is two seconds newer but marked as a false alarm, so the front event is the
  // newest one that counts.
  addEvent("front", now - 3000, "snapshots/front/a.jpg", "gifs/front/a.gif", "");
  addEvent("yard", now - 1000, "snapshots/yard/b.jpg", "", "auto-false");  // a hidden false alarm
  got = call(hTestNotify, "POST", R"({"id":"c1","kind":"ntfy","config":{"topic":"door"}})");
  ASSERT_EQ(got.status, 200) << got.body;
  const Notification& withPic = n.sent.back();
  // The database picks the id, so the expected addresses are built from the row. The two checks
  // below are for a failed query and for no row.
  auto id = app->db().queryOne<int64_t>("SELECT id FROM events WHERE camera='front'");
  ASSERT_TRUE(id && *id);
  std::string ev = std::to_string(**id);
  EXPECT_EQ(withPic.EventID, **id);
  EXPECT_EQ(withPic.Camera, "front");
  // The alert carries the app's own address for the picture, not the stored file path
  // "snapshots/front/a.jpg".
  EXPECT_EQ(withPic.Image, "/api/events/" + ev + "/snapshot.jpg");
  EXPECT_EQ(withPic.Gif, "/api/events/" + ev + "/preview.gif");
  EXPECT_EQ(withPic.URL, "/#/events/" + ev);

  // The newest event has no picture: the alert has none either.
  addEvent("side", now - 500, "", "", "");
  // The front event still has its picture in the database, but the handler looks at the newest
  // event only and does not go back to an older one.
  ASSERT_EQ(call(hTestNotify, "POST", R"({"id":"c1","kind":"ntfy"})").status, 200);
  EXPECT_EQ(n.sent.back().EventID, 0);
  EXPECT_EQ(n.sent.back().Image, "");
  EXPECT_EQ(n.sent.back().URL, "/");

  n.failWith = "ntfy answered 401 Unauthorized";
  // The body isn't JSON, yet the error is the notifier's: a broken body does not stop the delivery
  // from being tried.
  got = call(hTestNotify, "POST", "{broken");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.json()["error"], "ntfy answered 401 Unauthorized");
}

TEST_F(SettingsAPI, TestAIAnswersTheServiceErrorWithoutTheKey) {
  // Event pictures that cannot be read, one of them pointing out of the media folder: none is used and
  // the question still reaches the service, whose error is the answer. A service that echoes the
  // request's headers never shows the key through it.
  for (const char* snapshot : {"../../etc/passwd", "snapshots/none.jpg"})
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera,kind,start,snapshot) VALUES('front','motion',1,?)", snapshot));
  FakeAIService service;
  // The answer repeats the key twice, once bare and once in the header text, so masking just the
  // first place would fail the check below.
  service.always({.status = 401, .body = R"j({"error":"bad key sk-test-7f3a9 (Authorization: Bearer sk-test-7f3a9)"})j"});
  Got got = call(hTestAI, "POST",
                 R"({"id":"p1","kind":"openai","apiKey":"sk-test-7f3a9","model":"gpt-5-mini","baseUrl":")" +
                     service.url() + "/v1\"}");
  EXPECT_EQ(got.status, 400);
  // Only the key is replaced. The status and the rest of the service's answer stay, as they tell
  // the owner what went wrong.
  EXPECT_EQ(got.json()["error"], "401 Unauthorized: {\"error\":\"bad key •••••• (Authorization: Bearer ••••••)\"}");
  auto seen = service.received();
  // Exactly one request: a 401 is not tried again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // The service did get the real key, so the masking applies to the reply and not to the request.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test-7f3a9");
  EXPECT_EQ(seen[0].body.find("image_url"), std::string::npos);  // no picture could be read
}

// ---- Device, rule and layout saves ----

TEST_F(SettingsAPI, DeviceSave) {
  auto devices = std::make_unique<FakeDevices>();
  FakeDevices& d = *devices;
  app->devices = std::move(devices);
  // The state and the time of the last change are set to values that the PUT below tries to
  // overwrite.
  d.put(Device{.ID = "gate", .Name = "Gate", .Source = "webhook", .State = "open", .LastChange = 99});

  Got got = call(hDeviceSave, "POST", R"({"name":"Front gate","kind":"button","source":"webhook","webhook":{}})");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string id = got.json()["id"].str();
  // The id comes from the name, "Front gate" giving "front_gate_", plus four hex digits that the
  // test can't predict, hence the pattern.
  EXPECT_TRUE(std::regex_match(id, std::regex("front_gate_[0-9a-f]{4}"))) << id;
  EXPECT_EQ(got.json()["webhook"]["token"], "made-by-the-manager");  // the reply is the device as saved
  EXPECT_TRUE(d.Get(id));

  // A PUT keeps the live state whatever the body says.
  got = call(hDeviceSave, "PUT", R"({"id":"other","name":"Gate 2","state":"closed","lastChange":5})", {{"id", "gate"}});
  ASSERT_EQ(got.status, 200) << got.body;
  // The id in the path wins over the "other" in the body.
  EXPECT_EQ(got.json()["id"], "gate");
  EXPECT_EQ(got.json()["state"], "open");
  EXPECT_EQ(got.json()["lastChange"], 99);
  EXPECT_EQ(d.Get("gate")->Name, "Gate 2");
  // The id in the body has not created a second device.
  EXPECT_FALSE(d.Get("other"));

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string err;
  };
  // An empty err means that only the status is checked and the wording of the message is left
  // open.
  const std::vector<Case> cases = {
      {"no name", R"({"kind":"switch"})", 400, "give the device a name"},
      {"not JSON", "{", 400, ""},
      {"wrong type", R"({"name":5})", 400, ""},
  };
  for (const auto& c : cases) {
    got = call(hDeviceSave, "POST", c.body);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(got.json()["error"], c.err) << c.name;
    }
  }
  d.failSave = "disk I/O error";
  got = call(hDeviceSave, "POST", R"({"name":"Lamp"})");
  // A body the handler refuses gives 400, but a manager that can't save gives 500, with its error
  // text passed on.
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.json()["error"], "disk I/O error");
}

TEST_F(SettingsAPI, RuleSave) {
  auto rules = std::make_unique<RecordingRules>();
  RecordingRules& engine = *rules;
  app->automation = std::move(rules);

  struct Case {
    const char* name;
    std::string body;
    std::string err;
  };
  const std::string needs = "a rule needs at least one 'when' and one 'do'";
  // An empty list and an absent one are treated alike: "no trigger" sends [] and "no action"
  // leaves the key out, and both get the same message.
  const std::vector<Case> refused = {
      {"no name", R"({"triggers":[{"type":"event"}],"actions":[{"type":"notify"}]})", "give the rule a name"},
      {"no trigger", R"({"name":"r","triggers":[],"actions":[{"type":"notify"}]})", needs},
      {"no action", R"({"name":"r","triggers":[{"type":"event"}]})", needs},
      {"not JSON", "[", ""},
  };
  for (const auto& c : refused) {
    Got got = call(hAutomationSave, "POST", c.body);
    EXPECT_EQ(got.status, 400) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(got.json()["error"], c.err) << c.name;
    }
  }
  // A refused rule must not make the engine reload.
  EXPECT_EQ(engine.reloads, 0);

  // The body's own id should be replaced. The keys in "data" are sent as b then a, and are
  // expected back as a then b.
  Got got = call(hAutomationSave, "POST", R"({"id":"mine","name":"Porch","enabled":true,
      "triggers":[{"type":"webhook"},{"type":"event","cameras":["front"],"minScore":0.5}],
      "actions":[{"type":"notify","title":"Someone","data":{"b":1,"a":[true]}}],"cooldown":60})");
  ASSERT_EQ(got.status, 200) << got.body;
  Json rule = got.json();
  std::string id = rule["id"].str();
  std::string token = rule["triggers"][0]["token"].str();
  // "mine" has four letters and can't pass this check, so passing proves that the id was made by
  // the server.
  EXPECT_TRUE(isHex(id, 10)) << id;
  // The webhook trigger was sent without a token and gets one of 24 hex digits. The event trigger
  // gets none, as the exact body below shows.
  EXPECT_TRUE(isHex(token, 24)) << token;
  EXPECT_EQ(engine.reloads, 1);
  // Empty fields are left out, conditions are a list.
  EXPECT_EQ(got.body, R"({"id":")" + id + R"(","name":"Porch","enabled":true,)"
                          R"("triggers":[{"type":"webhook","token":")" + token + R"("},)"
                          R"({"type":"event","cameras":["front"],"minScore":0.5}],"conditions":[],)"
                          R"("actions":[{"type":"notify","title":"Someone","data":{"a":[true],"b":1}}],"cooldown":60})"
                          "\n");
  // value_or(false) makes a failed read and an absent document fail the same way.
  Automation stored;
  ASSERT_TRUE(app->db().GetDoc("automation", id, stored).value_or(false));
  // The reply is the stored document, byte for byte, plus a newline.
  EXPECT_EQ(json::encode(stored) + "\n", got.body);

  // Saved again under its id: the token stays.
  got = call(hAutomationSave, "PUT", json::encode(stored), {{"id", id}});
  ASSERT_EQ(got.status, 200) << got.body;
  // A new token here would break each caller that already uses the hook's address.
  EXPECT_EQ(got.json()["triggers"][0]["token"], token);
  EXPECT_EQ(got.json()["id"], id);
  EXPECT_EQ(engine.reloads, 2);
}

TEST_F(SettingsAPI, LayoutSaveStoresAndTellsEveryBrowser) {
  // Subscribed before the save, because the message is looked for in this subscriber's own queue.
  auto sub = app->hub->SubscribeDev(std::nullopt, "");
  // Each value here needs correcting: the id is replaced, the absent name becomes "Screen", and
  // cols 0 and rows -3 are both raised to 2.
  Got got = call(hLayoutSave, "POST", R"({"id":"chosen","cols":0,"rows":-3,"cells":[{"camera":"front","w":2,"h":1}]})");
  ASSERT_EQ(got.status, 200) << got.body;
  Json layout = got.json();
  std::string id = layout["id"].str();
  EXPECT_TRUE(isHex(id, 8)) << id;
  EXPECT_EQ(layout["name"], "Screen");
  EXPECT_EQ(layout["cols"], 2);
  EXPECT_EQ(layout["rows"], 2);
  EXPECT_EQ(layout["cells"][0]["camera"], "front");
  // Cuts the newline that ends the reply, leaving the bare JSON that is sent to the browsers.
  std::string doc = got.body.substr(0, got.body.size() - 1);
  // tryPop does not wait, so the message has to be in the queue by the time the handler returns.
  auto frame = sub->queue.tryPop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame->bytes, encodeSSE(hubMsg{"layout", json::Raw{doc}}));
  auto stored = app->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='layout' AND id=?", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(Json::parse(**stored), layout);

  // A PUT replaces the layout and does not merge with it: this body has no cells, so the front
  // camera's cell is gone afterwards. 12 is kept as sent.
  got = call(hLayoutSave, "PUT", R"({"name":"Hall","cols":12,"rows":12,"aspect":"16/10"})", {{"id", id}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["id"], id);
  EXPECT_EQ(got.json()["name"], "Hall");
  EXPECT_EQ(got.json()["cols"], 12);
  EXPECT_EQ(got.json()["cells"], Json::array());
  // Still one row, so the PUT wrote over the first layout and did not add another.
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='layout'").value().value_or(0), 1);

  EXPECT_EQ(call(hLayoutSave, "POST", R"({"cols":"wide"})").status, 400);
}

TEST_F(SettingsAPI, AILayoutPrompt) {
  auto ai = std::make_unique<ScriptedAI>();
  ScriptedAI& model = *ai;
  app->ai = std::move(ai);
  Camera front{.ID = "front", .Name = "Front door", .Enabled = true, .MainURL = "rtsp://front.invalid/main"};
  front.Features.Width = 2560;
  front.Features.Height = 1440;
  front.Features.SubWidth = 640;
  // The quotes in the name must come out escaped in the prompt's camera list. With no main size
  // set, the shape falls back to 16:9, although the smaller stream's 640 by 480 would give 4:3.
  Camera yard{.ID = "yard", .Name = "Yard \"west\"", .Enabled = true, .MainURL = "rtsp://yard.invalid/main"};
  yard.Features.SubWidth = 640;
  yard.Features.SubHeight = 480;  // only the main stream's size counts
  ASSERT_TRUE(app->SaveCamera(front));
  ASSERT_TRUE(app->SaveCamera(yard));

  // 100 units is out of range, so the prompt below speaks of a grid of 12 by 12.
  Got got = call(hAILayout, "POST", R"({"instruction":"Front door big","units":100})");
  ASSERT_EQ(model.asked.size(), 1u);
  // The handler names neither an account nor a model.
  EXPECT_EQ(model.asked[0].account, "");
  EXPECT_EQ(model.asked[0].model, "");
  EXPECT_EQ(model.asked[0].system, "You design camera wall layouts. Reply with JSON only.");
  // The prompt is compared in full, so a change to its wording in the handler has to be made here
  // as well.
  EXPECT_EQ(model.asked[0].prompt,
            "Design a wall-screen layout for a security camera system.\n"
            "Screen shape (width/height): 16/9. The screen is a grid of 12 columns x 12 rows; every box covers "
            "whole grid squares, boxes must not overlap, and together they should fill the screen.\n"
            R"(Cameras: [{"id":"front","name":"Front door","pictureShape":"2560:1440"},)"
            R"({"id":"yard","name":"Yard \"west\"","pictureShape":"16:9"}])"
            "\n"
            "Owner's wish: Front door big\n"
            "Give important cameras more space, keep each box roughly the shape of its camera picture, and use "
            "every camera the owner mentions (all cameras if they don't say).\n"
            R"(Reply with JSON only: {"name":"short name","cells":[{"camera":"id","x":0,"y":0,"w":6,"h":6,)"
            R"("quality":"main|sub|auto","audio":false,"fit":"cover|contain"}]})");
  EXPECT_EQ(model.picturesSeen, 0u);
  // The answer's object, with the grid's size.
  EXPECT_EQ(got.status, 200);
  // cols and rows are not in the scripted answer, so they were added from the grid that was asked
  // for. The keys come back in alphabetical order.
  EXPECT_EQ(got.body, R"({"cells":[],"cols":12,"name":"x","rows":12})" "\n");
  model.answer = "Here it is: no layout.";
  // The model call itself succeeds here; the 400 comes from finding no layout in the text.
  got = call(hAILayout, "POST", "{}");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.json()["error"], "the AI didn't return the expected format");
  model.answer = R"({"name":"x","cells":[]})";

  struct Case {
    std::string body;
    std::string grid;
    std::string shape;
  };
  // 4 and 48 are the ends of the allowed range. Outside it the grid goes back to 12 and not to the
  // nearest end: 3 gives 12, not 4. A body that isn't JSON also gets the defaults instead of a
  // refusal.
  const std::vector<Case> cases = {
      {R"({"units":4,"aspect":"9/16"})", "grid of 4 columns x 4 rows", "(width/height): 9/16."},
      {R"({"units":48})", "grid of 48 columns x 48 rows", "(width/height): 16/9."},
      {R"({"units":3})", "grid of 12 columns x 12 rows", "(width/height): 16/9."},
      {R"({"units":49})", "grid of 12 columns x 12 rows", "(width/height): 16/9."},
      {"not json", "grid of 12 columns x 12 rows", "(width/height): 16/9."},
  };
  for (const auto& c : cases) {
    call(hAILayout, "POST", c.body);
    EXPECT_NE(model.asked.back().prompt.find(c.grid), std::string::npos) << c.body;
    EXPECT_NE(model.asked.back().prompt.find(c.shape), std::string::npos) << c.body;
  }

  model.failWith = "the daily AI limit is used up";
  got = call(hAILayout, "POST", "{}");
  // The AI manager's message reaches the owner unchanged.
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.json()["error"], "the daily AI limit is used up");
}

// ---- The inbound webhook ----

class Webhook : public SettingsAPI {
 protected:
  // The fakes belong to the app once they are moved in; devs and engine are plain pointers that
  // are valid only while the app holds them.
  void SetUp() override {
    SettingsAPI::SetUp();
    auto devices = std::make_unique<FakeDevices>();
    devs = devices.get();
    app->devices = std::move(devices);
    auto rules = std::make_unique<RecordingRules>();
    engine = rules.get();
    app->automation = std::move(rules);

    devs->put(Device{.ID = "garage", .Kind = "sensor", .Source = "webhook", .Webhook = DevWebhook{kGarage}});
    devs->put(Device{.ID = "bell", .Kind = "doorbell", .Source = "webhook", .Webhook = DevWebhook{kBell}});
    // Has a token but another source, so a matching token alone must not be enough to set a
    // device.
    devs->put(Device{.ID = "plug", .Kind = "switch", .Source = "mqtt", .Webhook = DevWebhook{kNotHook}});
    // A blank token, like the second rule's trigger without one: a plain comparison would let a
    // request with an empty token match both.
    devs->put(Device{.ID = "blank", .Kind = "sensor", .Source = "webhook", .Webhook = DevWebhook{""}});
    // The webhook trigger comes second in r1, so the search has to go on past a rule's first
    // trigger.
    engine->rules = {Automation{.ID = "r1", .Triggers = {{.Type = "event"}, {.Type = "webhook", .Token = kRule}}},
                     Automation{.ID = "r2", .Triggers = {{.Type = "webhook"}}}};
  }
  void TearDown() override {
    // The wait function is not part of the app, so it would outlast the test. The doorbell test's
    // version refers to that test's local variables and must not be called after it.
    setHookResetWait({});
    SettingsAPI::TearDown();
  }

  // The token is passed twice: as the path parameter, which no router fills in here, and in the
  // target, which also carries the query.
  Got hook(std::string method, std::string token, std::string query = "", std::string body = "") {
    return call(hHook, method, std::move(body), {{"token", token}}, "/api/hooks/" + token + query);
  }

  // Contains letters, so its upper-case form is a different token, and has 32 characters, so
  // substr(0, 31) drops just the last one.
  static constexpr const char* kGarage = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kBell = "fedcba9876543210fedcba9876543210";
  static constexpr const char* kNotHook = "11111111111111111111111111111111";
  static constexpr const char* kRule = "aaaaaaaaaaaaaaaaaaaaaaaa";
  FakeDevices* devs = nullptr;
  RecordingRules* engine = nullptr;
};

TEST_F(Webhook, SetsDevicesAndFiresRules) {
  struct Case {
    const char* name;
    std::string method, token, query, body;
    std::vector<std::string> states;  // what the device manager was told
    std::string fired;                // the state the rules got; "(none)": not fired
    std::string payload;
  };
  const std::string g = kGarage;
  // The query beats the body, and the device gets the state in lower case while the rules get it
  // as sent: "?state=Up" with "Down" in the body gives "up" and "Up". With no usable state a
  // device's hook counts as "triggered", but a token that only a rule knows leaves it empty. The
  // payload is the body if that is a JSON object sent by POST, and "{}" otherwise.
  const std::vector<Case> cases = {
      {"query state", "GET", g, "?state=OPEN", "", {"state garage open {}"}, "OPEN", "{}"},
      {"body state", "POST", g, "", R"({"state":"Closed","temp":21.5})",
       {R"(state garage closed {"state":"Closed","temp":21.5})"}, "Closed", R"({"state":"Closed","temp":21.5})"},
      {"query before body", "POST", g, "?state=Up", R"({"state":"Down"})", {R"(state garage up {"state":"Down"})"}, "Up",
       R"({"state":"Down"})"},
      {"no state", "GET", g, "", "", {"state garage triggered {}"}, "triggered", "{}"},
      {"state not text", "POST", g, "", R"({"state":5})", {R"(state garage triggered {"state":5})"}, "triggered",
       R"({"state":5})"},
      {"body not JSON", "POST", g, "", "state=on", {"state garage triggered {}"}, "triggered", "{}"},
      {"body not an object", "POST", g, "", R"(["on"])", {"state garage triggered {}"}, "triggered", "{}"},
      {"GET ignores a body", "GET", g, "", R"({"state":"on"})", {"state garage triggered {}"}, "triggered", "{}"},
      {"only a rule knows it", "GET", kRule, "", "", {}, "", "{}"},
      {"only a rule, with state", "POST", kRule, "?state=Armed", R"({"a":1})", {}, "Armed", R"({"a":1})"},
      {"device of another source", "GET", kNotHook, "?state=on", "", {}, "(none)", ""},
      {"unknown", "GET", "deadbeef", "", "", {}, "(none)", ""},
      {"token cut short", "GET", g.substr(0, 31), "", "", {}, "(none)", ""},
      {"token in other case", "GET", upperASCII(g), "", "", {}, "(none)", ""},
      {"empty token", "GET", "", "", "", {}, "(none)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // take() empties the log as well as returning it, so each case sees only its own calls.
    devs->log.take();
    engine->fired.clear();
    Got got = hook(c.method, c.token, c.query, c.body);
    // Checked before the branch for unknown tokens, so those cases also prove that no device was
    // touched.
    EXPECT_EQ(devs->log.take(), c.states);
    if (c.fired == "(none)") {
      // The answer is the same for a wrong token, an empty one and one that belongs to a device of
      // another source, so it does not tell the caller which it was.
      EXPECT_EQ(got.status, 404);
      EXPECT_EQ(got.json()["error"], "unknown hook");
      EXPECT_TRUE(engine->fired.empty());
      continue;
    }
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{\"ok\":true}\n");
    // The garage token is in no rule, yet the engine is told once. Deciding which rules apply is
    // left to the engine.
    ASSERT_EQ(engine->fired.size(), 1u);
    const TriggerCtx& t = engine->fired[0];
    EXPECT_EQ(t.Type, "webhook");
    EXPECT_EQ(t.Token, c.token);
    EXPECT_EQ(t.State, c.fired);
    EXPECT_EQ(t.Payload.text, c.payload);
    // The fields for other kinds of trigger stay empty.
    EXPECT_TRUE(t.Camera.empty() && t.Mode.empty() && !t.Event && !t.Device);
  }
}

TEST_F(Webhook, DoorbellGoesBackToIdleAfterFiveSeconds) {
  // The reset waits are held until the test lets them go, as a clock would.
  std::mutex mu;
  // Guarded by mu, because the wait function is called from a task and not from the test's own
  // thread.
  std::vector<Duration> waits;
  WakeSignal release;
  setHookResetWait([&](const Ctx& ctx, Duration d) {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    // Waits with the lock already released. Holding it would block the test, which needs mu to see
    // that the wait has begun.
    return release.wait(ctx);
  });

  Got got = hook("POST", kBell, "", R"({"state":"Pressed"})");
  ASSERT_EQ(got.status, 200);
  // The hook answers without waiting for the reset, so the test has to poll until the task has
  // asked for its wait.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return waits.size() == 1;
  }));
  EXPECT_EQ(waits[0], std::chrono::seconds(5));
  // Only the press is logged so far; the reset is still held back. Taking the log here also
  // empties it for the next check.
  EXPECT_EQ(devs->log.take(), std::vector<std::string>{R"(state bell pressed {"state":"Pressed"})"});

  release.notify();
  // The log was emptied above, so a size of 1 means that the reset has arrived.
  ASSERT_TRUE(eventually([&] { return devs->log.size() == 1; }));
  EXPECT_EQ(devs->log.take(), std::vector<std::string>{"state bell idle -"});

  // A sensor does not go back by itself.
  ASSERT_EQ(hook("GET", kGarage, "?state=on").status, 200);
  // Ends the background tasks before the count is read, so a reset started for the sensor can't
  // turn up later. It also means that no task still uses this test's local variables.
  EXPECT_TRUE(app->tasks().stop(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(waits.size(), 1u);
}

TEST_F(Webhook, RoutesArePublicAndTheRestForAdmins) {
  // Registers the routes on a real router, because who may call them is decided there and not in
  // the handlers that `call` runs.
  Router r(app->host());
  routesSettingsAPI(r, *app);
  auto serve = [&](std::string method, std::string target) {
    // No user and no sign-in data are set, so each request is an anonymous one.
    Request req(method, target);
    Response res;
    r.serve(req, res);
    return Got{res.status(), res.body()};
  };
  Got got = serve("GET", "/api/hooks/nothing-here");
  EXPECT_EQ(got.status, 404);
  // The text shows that the hook handler itself answered, and not the router for a path it doesn't
  // know.
  EXPECT_EQ(got.json()["error"], "unknown hook");
  EXPECT_EQ(serve("GET", std::string("/api/hooks/") + kRule).status, 200);
  // One or two samples from each group of admin routes. The requests have no body, so a settings
  // save that got past the sign-in check would answer 400 instead of 401.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/settings"}, {"POST", "/api/devices"}, {"PUT", "/api/automations/r1"},
           {"POST", "/api/layouts"}, {"POST", "/api/ai/layout"}, {"POST", "/api/settings/test-ai"}})
    EXPECT_EQ(serve(method, path).status, 401) << method << " " << path;
}

}  // namespace
}  // namespace wv
