#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/secrets.h"
#include "events/automations.h"

namespace wv {
namespace {

const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022";

Camera storedCamera() {
  Camera c;
  c.ID = "front";
  c.Host = "10.0.0.2";
  c.Username = "admin";
  c.Password = "cam-pw";
  c.MainURL = "rtsp://admin:p@ss@10.0.0.2:554/main?token=t0k";
  c.SubURL = "rtsp://admin:p@ss@10.0.0.2:554/sub";
  return c;
}

TEST(SecretsCamera, EditorCopyHidesAndSaveRestores) {
  const Camera stored = storedCamera();
  Camera ui = cameraForEditor(stored);
  EXPECT_EQ(ui.Password, "");
  EXPECT_EQ(ui.MainURL, "rtsp://admin:xxxxx@10.0.0.2:554/main?token=xxxxx");
  EXPECT_EQ(ui.SubURL, "rtsp://admin:xxxxx@10.0.0.2:554/sub");
  EXPECT_EQ(stored.MainURL, storedCamera().MainURL);  // the original is untouched

  // Saved back unchanged: everything as stored, byte for byte.
  Camera same = ui;
  keepCameraSecrets(same, &stored);
  EXPECT_EQ(json::encode(same), json::encode(stored));

  // A new password and a link typed anew win; a changed address keeps the stored password.
  Camera edited = ui;
  edited.Password = "new-pw";
  edited.MainURL = "rtsp://admin:xxxxx@10.0.0.9:554/main?token=xxxxx";
  edited.SubURL = "rtsp://viewer:other@10.0.0.2/sub";
  keepCameraSecrets(edited, &stored);
  EXPECT_EQ(edited.Password, "new-pw");
  EXPECT_EQ(edited.MainURL, "rtsp://admin:p@ss@10.0.0.9:554/main?token=t0k");
  EXPECT_EQ(edited.SubURL, "rtsp://viewer:other@10.0.0.2/sub");

  // A new camera has nothing stored to restore from.
  Camera fresh = ui;
  keepCameraSecrets(fresh, nullptr);
  EXPECT_EQ(json::encode(fresh), json::encode(ui));
}

Settings storedSettings() {
  Settings s = defaultSettings();
  s.MQTT.Password = "mqtt-pw";
  s.HomeAssistant.Token = "ha-token";
  s.ALPR.Token = "alpr-token";
  s.AI.Providers = {AIProvider{.ID = "a1", .Kind = "openai", .APIKey = "sk-1"},
                    AIProvider{.ID = "a2", .Kind = "ollama"}};
  s.Storage.Backups = {BackupTarget{.ID = "b1", .Kind = "s3", .AccessKey = "AK", .SecretKey = "SK"}};
  s.Notifications.Channels = std::vector<Channel>{
      Channel{.ID = "c1", .Kind = "ntfy", .Config = {{"Token", "nt"}, {"url", "https://ntfy.sh/x"}, {"authHeader", ""}}},
      Channel{.ID = "c2", .Kind = "pushover", .Config = {{"user", "u1"}, {"apiKey", "k1"}}}};
  s.VAPID = {"public-key", "private-key"};
  return s;
}

TEST(SecretsSettings, ViewBlanksAndListsSecrets) {
  const Settings live = storedSettings();
  const std::string liveJSON = json::encode(live);
  SettingsView v = settingsForUI(live);

  EXPECT_EQ(json::encode(live), liveJSON);  // the live record is not touched
  EXPECT_EQ(v.VAPID.Private, "");
  EXPECT_EQ(v.VAPID.Public, "public-key");
  EXPECT_EQ(v.MQTT.Password, "");
  EXPECT_EQ(v.HomeAssistant.Token, "");
  EXPECT_EQ(v.ALPR.Token, "");
  EXPECT_EQ(v.AI.Providers[0].APIKey, "");
  EXPECT_EQ(v.Storage.Backups[0].SecretKey, "");
  EXPECT_EQ(v.Storage.Backups[0].AccessKey, "AK");  // not a secret
  const auto& ch = *v.Notifications.Channels;
  EXPECT_EQ(ch[0].Config.at("Token"), "");
  EXPECT_EQ(ch[0].Config.at("url"), "https://ntfy.sh/x");
  EXPECT_EQ(ch[1].Config.at("user"), "");
  EXPECT_EQ(ch[1].Config.at("apiKey"), "");

  // The JSON is the blanked settings object with one more key at its end.
  std::string want = json::encode(static_cast<const Settings&>(v));
  ASSERT_EQ(want.back(), '}');
  want.pop_back();
  want +=
      R"(,"secrets":{"ai.providers.a1.apiKey":true,"alpr.token":true,"homeAssistant.token":true,)"
      R"("mqtt.password":true,"notifications.channels.c1.config.Token":true,)"
      R"("notifications.channels.c2.config.apiKey":true,"notifications.channels.c2.config.user":true,)"
      R"("storage.backups.b1.secretKey":true}})";
  EXPECT_EQ(json::encode(v), want);

  // Nothing set: an empty map, and the private key still blanked.
  Settings bare = defaultSettings();
  bare.VAPID = {"pub", "priv"};
  auto bv = settingsForUI(bare);
  EXPECT_TRUE(bv.Secrets.empty());
  EXPECT_EQ(bv.VAPID.Private, "");
  EXPECT_NE(json::encode(bv).find(R"("secrets":{}})"), std::string::npos);
}

TEST(SecretsSettings, CopyIsIndependent) {
  Settings live = storedSettings();
  Settings copy = copySettings(live);
  (*copy.Notifications.Channels)[0].Config["Token"] = "changed";
  copy.AI.Providers.clear();
  EXPECT_EQ((*live.Notifications.Channels)[0].Config.at("Token"), "nt");
  EXPECT_EQ(live.AI.Providers.size(), 2u);
}

TEST(SecretsSettings, SaveKeepsBlankedOrBulletedSecrets) {
  const Settings stored = storedSettings();

  // The form sent back as received: every secret empty.
  Settings blank = settingsForUI(stored);
  keepSettingsSecrets(blank, stored);
  blank.VAPID = stored.VAPID;  // the save handler puts the stored key pair back itself
  EXPECT_EQ(json::encode(blank), json::encode(stored));

  // Bullets keep, new values replace, entries under a new id get nothing.
  Settings next = settingsForUI(stored);
  next.MQTT.Password = kBullets;
  next.HomeAssistant.Token = "new-ha";
  next.ALPR.Token = "";
  next.AI.Providers[0].APIKey = kBullets;
  next.AI.Providers.push_back(AIProvider{.ID = "a3", .APIKey = ""});
  next.AI.Providers.push_back(AIProvider{.ID = "", .APIKey = kBullets});
  next.Storage.Backups[0].SecretKey = "new-sk";
  next.Storage.Backups.push_back(BackupTarget{.ID = "b9", .SecretKey = kBullets});
  keepSettingsSecrets(next, stored);
  EXPECT_EQ(next.MQTT.Password, "mqtt-pw");
  EXPECT_EQ(next.HomeAssistant.Token, "new-ha");
  EXPECT_EQ(next.ALPR.Token, "alpr-token");
  EXPECT_EQ(next.AI.Providers[0].APIKey, "sk-1");
  EXPECT_EQ(next.AI.Providers[2].APIKey, "");
  EXPECT_EQ(next.AI.Providers[3].APIKey, "");  // the mask is never stored as an AI key
  EXPECT_EQ(next.Storage.Backups[0].SecretKey, "new-sk");
  EXPECT_EQ(next.Storage.Backups[1].SecretKey, kBullets);
}

TEST(SecretsSettings, PlateTokenStaysOnlyWithTheSameReader) {
  Settings stored = defaultSettings();
  stored.ALPR = {.Kind = "codeproject", .URL = "http://10.0.0.5:32168", .Token = "t0k", .Region = "au"};
  struct Case {
    const char* name;
    std::string kind, url, token, want;
  } cases[] = {
      {"same reader, empty", "codeproject", "http://10.0.0.5:32168", "", "t0k"},
      {"same reader, bullets", "codeproject", "http://10.0.0.5:32168", kBullets, "t0k"},
      {"same reader, new token", "codeproject", "http://10.0.0.5:32168", "new", "new"},
      {"another address", "codeproject", "http://evil.example:32168", "", ""},
      {"another address, bullets", "codeproject", "http://10.0.0.5:32169", kBullets, ""},
      {"another kind", "platerecognizer", "http://10.0.0.5:32168", "", ""},
      {"the cloud instead", "platerecognizer", "", kBullets, ""},
      {"another address, new token", "codeproject", "http://10.0.0.6", "typed", "typed"},
  };
  for (const Case& c : cases) {
    Settings next = settingsForUI(stored);
    next.ALPR.Kind = c.kind;
    next.ALPR.URL = c.url;
    next.ALPR.Token = c.token;
    keepSettingsSecrets(next, stored);
    EXPECT_EQ(next.ALPR.Token, c.want) << c.name;
  }
}

TEST(SecretsSettings, ChannelSecretsComeBackByID) {
  const Settings stored = storedSettings();
  struct Case {
    const char* name;
    Channel ch;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"dropped secret key is put back, other keys untouched",
       Channel{.ID = "c1", .Config = {{"url", "https://ntfy.sh/y"}}},
       {{"Token", "nt"}, {"authHeader", ""}, {"url", "https://ntfy.sh/y"}}},
      {"bullets and empty keep, a new value wins",
       Channel{.ID = "c2", .Config = {{"user", kBullets}, {"apiKey", "k2"}}},
       {{"apiKey", "k2"}, {"user", "u1"}}},
      {"empty value keeps", Channel{.ID = "c2", .Config = {{"user", ""}, {"apiKey", ""}}},
       {{"apiKey", "k1"}, {"user", "u1"}}},
      {"a new id gets nothing", Channel{.ID = "c3", .Config = {{"Token", ""}}}, {{"Token", ""}}},
      {"no id is left alone", Channel{.ID = "", .Config = {}}, {}},
  };
  for (auto c : cases) {
    keepChannelSecrets(c.ch, stored);
    EXPECT_EQ(c.ch.Config, c.want) << c.name;
  }

  Settings noChannels = stored;
  noChannels.Notifications.Channels.reset();
  Channel ch{.ID = "c1", .Config = {}};
  keepChannelSecrets(ch, noChannels);
  EXPECT_TRUE(ch.Config.empty());
}

TEST(SecretsRules, ViewersSeeNoWebhookSecrets) {
  std::vector<Automation> rules = {Automation{
      .ID = "r1",
      .Name = "porch",
      .Enabled = true,
      .Triggers = {{.Type = "webhook", .Token = "tok"}, {.Type = "event", .Token = ""}},
      .Actions = {{.Type = "webhook", .URL = "https://hook/x", .Headers = {{"Authorization", "Bearer s"}}},
                  {.Type = "http", .URL = "https://other/y", .Headers = {{"X-Key", "k"}}}}}};
  const std::string storedJSON = json::encode(rules);

  EXPECT_EQ(json::encode(automationsFor(rules, true)), storedJSON);
  EXPECT_EQ(json::encode(automationsFor(rules, false)),
            R"([{"id":"r1","name":"porch","enabled":true,"triggers":[{"type":"webhook"},{"type":"event"}],)"
            R"("conditions":[],"actions":[{"type":"webhook"},{"type":"http","url":"https://other/y"}],"cooldown":0}])");
  EXPECT_EQ(json::encode(rules), storedJSON);
}

TEST(SecretsUsers, CameraAndExportVisibility) {
  User admin{.ID = "a", .Role = "admin", .Cameras = {"back"}};
  User all{.ID = "v1", .Role = "viewer"};
  User front{.ID = "v2", .Role = "viewer", .Cameras = {"Front"}};
  struct Case {
    const User* user;
    std::string file;
    bool export_;
  };
  const std::vector<Case> cases = {
      {nullptr, "front-20260101-120000.mp4", false},
      {&admin, "front-20260101-120000.mp4", true},
      {&all, "anything", true},
      {&front, "front-20260101-120000.mp4", true},
      {&front, "FRONT-20260101-120000.mp4", true},
      {&front, "back-20260101-120000.mp4", false},
      {&front, "front", false},
      {&front, "-front-1.mp4", false},
      {&front, "frontdoor-1.mp4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userCanSeeExport(c.user, c.file), c.export_) << (c.user ? c.user->ID : "none") << " " << c.file;
  }

  EXPECT_FALSE(userCanSee(nullptr, "front"));
  EXPECT_TRUE(userCanSee(&admin, "front"));
  EXPECT_TRUE(userCanSee(&all, "front"));
  EXPECT_TRUE(userCanSee(&front, "front"));
  EXPECT_FALSE(userCanSee(&front, "fron"));
  EXPECT_FALSE(userCanSee(&front, "back"));
}

TEST(SecretsUsers, UserRecordJSON) {
  User u{.ID = "0123456789ab", .Username = "sam", .Role = "viewer", .Created = 1700000000000};
  EXPECT_EQ(json::encode(UserDoc{u}),
            R"({"id":"0123456789ab","username":"sam","role":"viewer","cameras":[],"created":1700000000000})");
  u.Hash = "$2b$10$x";
  u.People = false;
  u.AccountEmail = "sam@example.com";
  u.Cameras = {"front"};
  EXPECT_EQ(json::encode(UserDoc{u}),
            R"({"id":"0123456789ab","username":"sam","hash":"$2b$10$x","role":"viewer","cameras":["front"],)"
            R"("created":1700000000000,"people":false,"accountEmail":"sam@example.com"})");
  // What a browser gets of the same user: every key but the hash.
  EXPECT_EQ(json::encode(PublicUser::of(u)),
            R"({"id":"0123456789ab","username":"sam","role":"viewer","cameras":["front"],)"
            R"("created":1700000000000,"people":false,"accountEmail":"sam@example.com"})");
}

}  // namespace
}  // namespace wv
