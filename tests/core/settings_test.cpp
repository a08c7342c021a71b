/*
 * Holds the settings record to exact JSON text, then follows it through loading, saving and the
 * restarts a save sets off, and ends with the time zone and clock helpers that take their zone and
 * format from it. The record tests need no application. The SettingsStore tests share a fixture: a
 * document may be put in a temporary database first, then the application starts on the same
 * directory, and logging doubles replace its running parts so that a save can be judged by the
 * calls it causes. The zone tests use fixed names and instants, except where they compare with the
 * server's own zone or change TZ for a while.
 */
#include "core/settings.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "app/app.h"
#include "base/base64.h"
#include "base/json.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "recognition/localdet.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "streams/streams.h"
#include "testkit.h"
#include "visits/visits.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// ---- The record and its defaults ----------------------------------------------------------------

// Written by hand from the settings tables: every key in table order, the omit-when-empty keys absent.
constexpr std::string_view kDefaultJSON =
    R"({"siteName":"Wardvale","timezone":"","clock":"","noClockSync":false,"mode":"home","publicUrl":"",)"
    R"("sessionDays":90,)"
    R"("performance":{"profile":"ultralight","hwaccel":"auto","gifWidth":480,"gifFps":6,"gifSeconds":5,)"
    R"("snapWidth":1280,"liveDefault":"auto","eventVideo":"fast","maxFFmpeg":2,"noKeepWarm":false},)"
    R"("storage":{"path":"","continuousDays":30,"eventDays":60,"snapshotDays":60,"maxGB":0,)"
    R"("minFreePercent":5,"segmentSec":60,"viewDays":30,"backups":[]},)"
    R"("notifications":{"channels":[{"id":"app","kind":"app","name":"Phones, tablets and computers",)"
    R"("enabled":true,"config":{}}],"media":"gif","quietFrom":"","quietTo":"","quietOn":false,"cooldown":30},)"
    R"("mqtt":{"enabled":false,"host":"","port":1883,"username":"","password":"","topicPrefix":"wardvale",)"
    R"("haDiscovery":true},)"
    R"("homeAssistant":{"enabled":false,"url":"","token":""},)"
    R"("detector":{"kind":"none","url":"","minScore":0.6},)"
    R"("alpr":{"kind":"none","url":"","token":"","region":""},)"
    R"("local":{},)"
    R"("ai":{"providers":[],"default":"","verifyEvents":false,"dailyLimit":200,"useLearned":true,)"
    R"("learnedMin":8,"askWhenUnsure":true,"extraPrompt":"","share":{"on":false},"claudePlan":{},)"
    R"("chatgptPlan":{},"autoTrain":{}},)"
    R"("restream":{"exposeRtsp":false},)"
    R"("vapid":{"public":"","private":""},)"
    R"("repair":{"off":false,"ai":false,"aiApply":false,"aiMinutes":0},)"
    R"("access":{"mode":"","homeUrl":"","awayUrl":""},)"
    R"("updates":{"off":false,"noAuto":false,"feed":"","noStats":false}})";

// Every key set to a value other than its default, the omitted-when-empty ones included.
constexpr std::string_view kEveryKeyJSON =
    R"({"siteName":"Home","timezone":"Europe/Paris","clock":"24","noClockSync":true,"mode":"away",)"
    R"("publicUrl":"https://cam.example","sessionDays":7,)"
    R"("performance":{"profile":"quality","hwaccel":"vaapi","gifWidth":320,"gifFps":4,"gifSeconds":3,)"
    R"("gifPreSec":-1,"gifCrop":"center","snapWidth":0,"liveDefault":"main","eventVideo":"hd","maxFFmpeg":4,)"
    R"("noKeepWarm":true},)"
    R"("storage":{"path":"/srv/media","continuousDays":7,"eventDays":14,"snapshotDays":21,"maxGB":1.5,)"
    R"("minFreePercent":10,"segmentSec":300,"viewDays":0,"backups":[{"id":"b1","name":"NAS","enabled":true,)"
    R"("kind":"s3","path":"/mnt/nas","endpoint":"https://s3.example","region":"eu-1","bucket":"cams",)"
    R"("accessKey":"AK","secretKey":"SK","prefix":"home/","what":"events","cameras":["c1","c2"],)"
    R"("retentionDays":90,"lastRun":1767225600000,"lastError":"timeout","copiedBytes":12345678901}]},)"
    R"("notifications":{"channels":[{"id":"ab12cd34","kind":"ntfy","name":"Phone","enabled":false,)"
    R"("config":{"topic":"t","url":"https://ntfy.example"}}],"media":"both","quietFrom":"22:00",)"
    R"("quietTo":"07:00","quietOn":true,"cooldown":60},)"
    R"("mqtt":{"enabled":true,"host":"broker","port":8883,"username":"u","password":"p","topicPrefix":"cams",)"
    R"("haDiscovery":false},)"
    R"("homeAssistant":{"enabled":true,"url":"http://ha:8123","token":"tok"},)"
    R"("detector":{"kind":"deepstack","url":"http://ds","minScore":0.45},)"
    R"("alpr":{"kind":"platerecognizer","url":"http://pr","token":"pt","region":"fr"},)"
    R"("local":{"url":"http://127.0.0.1:9000","off":true},)"
    R"("ai":{"providers":[{"id":"p1","kind":"openai","name":"Mine","apiKey":"sk","model":"m",)"
    R"("baseUrl":"http://ai","enabled":true,"system":"be brief"}],"default":"p1","verifyEvents":true,)"
    R"("dailyLimit":50,"useLearned":false,"learnedMin":3,"askWhenUnsure":false,"extraPrompt":"x",)"
    R"("checkWith":"p1","coachWith":"p2","trainWith":"p3","share":{"on":true,"hub":"h","hubKey":"k",)"
    R"("noStarter":true},"claudePlan":{"model":"c"},"chatgptPlan":{"model":"g"},)"
    R"("autoTrain":{"schedule":"nightly","maxItems":20},"noGraduate":true},)"
    R"("restream":{"exposeRtsp":true},)"
    R"("vapid":{"public":"PUB","private":"PRIV"},)"
    R"("repair":{"off":true,"ai":true,"aiApply":true,"aiMinutes":15},)"
    R"("access":{"mode":"tailscale","homeUrl":"http://home","awayUrl":"https://away"},)"
    R"("updates":{"off":true,"noAuto":true,"feed":"beta","noStats":true}})";

// Compares text, not fields, so a changed default, a reordered key or a key that stops being
// omitted when empty all fail here. A deliberate change to the defaults has to be made in
// kDefaultJSON too.
TEST(SettingsRecord, DefaultsEncodeAsTheTemplate) {
  EXPECT_EQ(json::encode(defaultSettings()), kDefaultJSON);
}

// Decodes over the defaults, so a key the decoder ignores keeps its default and shows up as a
// difference when the record is encoded again. A key the encoder drops shows up the same way.
TEST(SettingsRecord, EveryKeyRoundTrips) {
  Settings s = defaultSettings();
  ASSERT_TRUE(json::decode(kEveryKeyJSON, s));
  EXPECT_EQ(json::encode(s), kEveryKeyJSON);
}

// A fresh element of a list starts from zero values, like any element the browser sends half-filled.
TEST(SettingsRecord, ListElementsStartEmpty) {
  Settings s = defaultSettings();
  // The default channel list already holds the "app" entry. Decoding [{}] over it must give a
  // blank entry, not the old one with its id and name left in place.
  ASSERT_TRUE(json::decode(
      R"({"storage":{"backups":[{}]},"notifications":{"channels":[{}]},"ai":{"providers":[{}]}})", s));
  // The keys that appear are written even when empty or zero. Others, such as path, bucket and
  // lastRun, are left out while they hold nothing.
  EXPECT_EQ(json::encode(s.Storage.Backups),
            R"([{"id":"","name":"","enabled":false,"kind":"","what":"","retentionDays":0}])");
  EXPECT_EQ(json::encode(s.Notifications.Channels),
            R"([{"id":"","kind":"","name":"","enabled":false,"config":{}}])");
  EXPECT_EQ(json::encode(s.AI.Providers), R"([{"id":"","kind":"","name":"","model":"","enabled":false}])");
}

// Checks the encoding and size of both halves, then recomputes the public key from the private
// one, since two well-formed but unrelated values would pass the size checks alone.
TEST(SettingsVAPID, KeyPairIsAValidP256Pair) {
  auto keys = makeVAPIDKeys();
  ASSERT_TRUE(keys) << keys.error().message();
  auto pub = base64Decode(keys->Public, Base64::rawURL);
  auto priv = base64Decode(keys->Private, Base64::rawURL);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(priv);
  // An uncompressed P-256 point is one marker byte, 0x04, followed by two 32-byte coordinates: 1 +
  // 32 + 32 = 65.
  ASSERT_EQ(pub->size(), 65u);
  EXPECT_EQ(static_cast<unsigned char>((*pub)[0]), 0x04);
  // Has to stop the test on failure, because the conversion to a BIGNUM below reads exactly 32
  // bytes from this buffer.
  ASSERT_EQ(priv->size(), 32u);

  // The private scalar times the generator must be the public point.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                           EC_GROUP_free);
  // BN_bin2bn reads the bytes as a big-endian number and allocates the result, which the
  // unique_ptr then frees.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> d(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(priv->data()), 32, nullptr), BN_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
  ASSERT_TRUE(group && d && q);
  // The third argument multiplies the generator. With the last point and factor null, the result
  // is simply d times the generator.
  ASSERT_EQ(EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr), 1);
  unsigned char derived[65];
  // Returns the number of bytes written, or 0 on failure, so comparing with 65 covers both an
  // error and a wrong form.
  ASSERT_EQ(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, derived, sizeof derived,
                               nullptr),
            65u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(derived), 65), *pub);

  // A second call must give a different private key, which a fixed or repeated key would fail.
  auto other = makeVAPIDKeys();
  ASSERT_TRUE(other);
  EXPECT_NE(other->Private, keys->Private);
}

// ---- Loading and saving through the application object ------------------------------------------

class TempDir {
 public:
  // The object owns the directory for its whole life: it is made here and removed with its
  // contents by the destructor.
  TempDir() : path_(makeTempDir("wv-settings")) {}
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters because an exception leaving a destructor ends the process.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stands in for the device manager and writes down the call instead of acting on it. Like the
// doubles below, it keeps a reference to the log, so the log must outlive it.
struct LoggedDevices : DeviceManager {
  explicit LoggedDevices(CallLog& l) : log(l) {}
  void Restart() override { log.add("devices.Restart"); }
  CallLog& log;
};
// Records Sync as well as Restart, so a save that syncs streams when no such call is expected
// fails the comparison of the lists.
struct LoggedStreams : StreamManager {
  explicit LoggedStreams(CallLog& l) : log(l) {}
  void Sync(const std::vector<Camera>&) override { log.add("streams.Sync"); }
  void Restart() override { log.add("streams.Restart"); }
  CallLog& log;
};
// Returns a default Status after logging, so a refresh needs no detector to talk to.
struct FakeLocal : LocalDetector {
  explicit FakeLocal(CallLog& l) : log(l) {}
  Status Refresh(const Ctx&) override {
    log.add("local.Refresh");
    return {};
  }
  CallLog& log;
};
struct FakeVisits : VisitWatcher {
  explicit FakeVisits(CallLog& l) : log(l) {}
  void Sync(const std::vector<Camera>&) override { log.add("visits.Sync"); }
  CallLog& log;
};

// Gives each test its own directory, log and application. The order of use is storeDoc, if a
// stored document is wanted, then start, then saves and reads. The application does not exist
// before start.
class SettingsStore : public ::testing::Test {
 protected:
  std::string dataDir() const { return tmp_.path() + "/data"; }

  // Puts a stored settings document in place before the application starts.
  void storeDoc(std::string_view text) {
    // The application has not run yet, so the directory may not exist and is made before the
    // database is opened in it.
    std::filesystem::create_directories(dataDir());
    auto db = OpenDB(dataDir());
    ASSERT_TRUE(db) << db.error().message();
    // Wrapped as raw JSON so that the text is stored as written, including nulls and missing keys
    // that encoding a Settings record would fill in.
    ASSERT_TRUE((*db)->PutDoc("settings", "main", json::Raw{std::string(text)}));
  }

  // Uses the same data directory as storeDoc, so App::New loads the document placed there, or
  // finds none. A failed assertion here leaves only this function, not the test that called it.
  void start() {
    Config cfg;
    cfg.DataDir = dataDir();
    cfg.MediaDir = tmp_.path() + "/media";
    auto app = App::New(cfg);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // The doubles go in after New has returned, so log_ holds nothing from the start itself, only
    // calls made later.
    app_->devices = std::make_unique<LoggedDevices>(log_);
    app_->streams = std::make_unique<LoggedStreams>(log_);
    app_->local = std::make_unique<FakeLocal>(log_);
    app_->visits = std::make_unique<FakeVisits>(log_);
  }

  // The stored document as it is in the database.
  std::string storedText() {
    // The result has two layers: the outer one is empty when the query fails, the inner one when
    // there is no such row. Both count as failures, and the caller then gets an empty string.
    auto text = app_->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='settings' AND id='main'");
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : "";
  }
  // Reads the record from the database, so a test can tell what was saved from what the
  // application holds in app_->Settings().
  Settings stored() {
    Settings s;
    auto found = app_->db().GetDoc("settings", "main", s);
    EXPECT_TRUE(found && *found);
    return s;
  }

  // Saves, waits for every restart task the save started, and gives the calls they made.
  std::vector<std::string> saveAndSettle(const Settings& s) {
    EXPECT_TRUE(app_->SaveSettings(s));
    // The restarts run as tasks after SaveSettings returns. Taking the log before they finish
    // could miss calls, or let them land in the list of the next save.
    EXPECT_TRUE(eventually([&] { return app_->tasks().running() == 0; }));
    // Taking the calls also empties the log, so the next save starts with a clean list.
    return log_.take();
  }

  // Members are destroyed in reverse order, so app_ goes first, while the log its doubles refer to
  // and the directory with its database still exist. Keep app_ last.
  TempDir tmp_;
  CallLog log_;
  std::unique_ptr<App> app_;
};

// Keys that are already there, so that loading needs no write of its own.
constexpr std::string_view kKeys = R"("vapid":{"public":"PUB","private":"PRIV"})";

// With no document stored, the start has to create one, so both the record in memory and the row
// in the database are checked.
TEST_F(SettingsStore, FreshDatabaseWritesDefaultsWithAKeyPair) {
  start();
  Settings s = *app_->Settings();
  auto pub = base64Decode(s.VAPID.Public, Base64::rawURL);
  auto priv = base64Decode(s.VAPID.Private, Base64::rawURL);
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(pub->size(), 65u);
  EXPECT_EQ(priv->size(), 32u);

  // What is stored is the template with those keys.
  Settings expect = defaultSettings();
  // The keys are random, so they are copied from the loaded record. Everything else must still
  // match the template exactly.
  expect.VAPID = s.VAPID;
  EXPECT_EQ(storedText(), json::encode(expect));
  EXPECT_EQ(json::encode(s), json::encode(expect));
}

// A missing list and a null one both load as the default list with its single channel. An empty
// list is a valid choice and stays empty, so a user who removed every channel does not get one
// back.
TEST_F(SettingsStore, StoredChannelsAndLists) {
  struct Case {
    std::string name;
    std::string doc;
    size_t channels;  // after loading
  };
  const Case cases[] = {
      {"missing", "{" + std::string(kKeys) + "}", 1},
      {"null", R"({"notifications":{"channels":null},)" + std::string(kKeys) + "}", 1},
      {"empty", R"({"notifications":{"channels":[]},)" + std::string(kKeys) + "}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's application goes before its data directory is deleted, so its database
    // is not removed while in use. The next case then starts from a new one.
    app_.reset();
    std::filesystem::remove_all(dataDir());
    storeDoc(c.doc);
    start();
    Settings s = *app_->Settings();
    // The list can be absent as well as empty, so its presence is asserted before it is
    // dereferenced for the size.
    ASSERT_TRUE(s.Notifications.Channels);
    ASSERT_EQ(s.Notifications.Channels->size(), c.channels);
    if (c.channels) {
      EXPECT_EQ(json::encode(*s.Notifications.Channels),
                json::encode(defaultSettings().Notifications.Channels));
    }
    // Putting the default list in is no reason to write by itself.
    EXPECT_EQ(storedText(), c.doc);
  }
}

TEST_F(SettingsStore, NullListsReadBackEmptyAndAreWrittenAsLists) {
  storeDoc(R"({"storage":{"backups":null},"ai":{"providers":null},)" + std::string(kKeys) + "}");
  start();
  EXPECT_TRUE(app_->Settings()->Storage.Backups.empty());
  EXPECT_TRUE(app_->Settings()->AI.Providers.empty());
  EXPECT_NE(storedText().find(R"("backups":null)"), std::string::npos);  // nothing written yet

  // Saving an unchanged record still writes it, which turns the stored nulls into empty lists, yet
  // restarts nothing.
  EXPECT_EQ(saveAndSettle(*app_->Settings()), std::vector<std::string>{});
  std::string text = storedText();
  EXPECT_NE(text.find(R"("backups":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("providers":[])"), std::string::npos) << text;
}

// Loading replaces the old name and writes the document back at once, without a save. The session
// length and the keys show that the rest of the stored document survives that write.
TEST_F(SettingsStore, FormerSiteNameIsReplacedAndStored) {
  storeDoc(R"({"siteName":"Vistrel","sessionDays":7,)" + std::string(kKeys) + "}");
  start();
  EXPECT_EQ(app_->Settings()->SiteName, "Wardvale");
  Settings s = stored();
  EXPECT_EQ(s.SiteName, "Wardvale");
  EXPECT_EQ(s.SessionDays, 7);
  EXPECT_EQ(s.VAPID.Public, "PUB");  // keys already there are kept
}

// Calls App::New directly, because start() asserts success. A string where a number belongs must
// make New fail, and the message must name the key so that the bad value can be found.
TEST_F(SettingsStore, BadStoredDocumentStopsStart) {
  storeDoc(R"({"sessionDays":"ninety"})");
  Config cfg;
  cfg.DataDir = dataDir();
  cfg.MediaDir = tmp_.path() + "/media";
  auto app = App::New(cfg);
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message().find("sessionDays"), std::string::npos) << app.error().message();
}

TEST_F(SettingsStore, SaveKeepsTheKeyPair) {
  start();
  // A copy taken before the save, so the later comparison is with the old keys and not with
  // whatever the application holds by then.
  const VAPIDKeys held = app_->Settings()->VAPID;
  Settings s = *app_->Settings();
  // The incoming pair must be ignored while the site name in the same save is accepted, both in
  // memory and in the database.
  s.VAPID = {"OTHER", "KEYS"};
  s.SiteName = "Cabin";
  saveAndSettle(s);
  EXPECT_EQ(app_->Settings()->SiteName, "Cabin");
  EXPECT_EQ(app_->Settings()->VAPID.Public, held.Public);
  EXPECT_EQ(app_->Settings()->VAPID.Private, held.Private);
  EXPECT_EQ(stored().VAPID.Public, held.Public);
  EXPECT_EQ(stored().SiteName, "Cabin");
}

// Which running parts a save restarts. Reconciles and the playback-copy backfill only act once the
// server runs, so here they show no calls.
TEST_F(SettingsStore, SaveRestartsOnlyWhatChanged) {
  // The calls are compared as an ordered list, so for the local detector the refresh has to come
  // before the visits sync.
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::vector<std::string> calls;
  };
  // The rows with an empty list matter as much as the others: they catch a save that restarts a
  // part whose settings did not change.
  const Case cases[] = {
      {"nothing", [](Settings&) {}, {}},
      {"continuousDays", [](Settings& s) { s.Storage.ContinuousDays = 7; }, {}},
      {"gifPreSec 0 to 5", [](Settings& s) { s.Performance.GifPreSec = 5; }, {}},
      {"viewDays 30 to 60", [](Settings& s) { s.Storage.ViewDays = 60; }, {}},
      {"mode, zone and notifications",
       [](Settings& s) {
         s.Mode = "away";
         s.Timezone = "Europe/Paris";
         s.Notifications.Cooldown = 5;
       },
       {}},
      {"mqtt.password", [](Settings& s) { s.MQTT.Password = "secret"; }, {"devices.Restart"}},
      {"homeAssistant.url", [](Settings& s) { s.HomeAssistant.URL = "http://127.0.0.1:8123"; },
       {"devices.Restart"}},
      {"hwaccel", [](Settings& s) { s.Performance.HWAccel = "vaapi"; }, {"streams.Restart"}},
      {"exposeRtsp", [](Settings& s) { s.Restream.ExposeRTSP = true; }, {"streams.Restart"}},
      {"local.url", [](Settings& s) { s.Local.URL = "http://127.0.0.1:9000"; },
       {"local.Refresh", "visits.Sync"}},
      {"local.off", [](Settings& s) { s.Local.Off = true; }, {"local.Refresh", "visits.Sync"}},
  };
  start();
  // A fixed copy of the loaded settings. Each case changes a fresh copy of it, so a row differs
  // from the running settings by its own change alone.
  const Settings base = *app_->Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = base;
    c.change(s);
    EXPECT_EQ(saveAndSettle(s), c.calls);
    // Undoing a change is a change too and must cause the same calls, for example local.off going
    // from true back to false. It also returns the application to base for the next row.
    EXPECT_EQ(saveAndSettle(base), c.calls);  // and back again
  }
}

// ---- Time zones and the clock -------------------------------------------------------------------

TEST(TimeLoc, LoadZoneTakesOnlyPlainNames) {
  // Covers climbing out of the zone directory, absolute paths, the empty name, backslashes and
  // trailing white space. "Europe/../Europe/Paris" would reach a real zone if used as a path, and
  // is refused all the same. The last name is well formed but no such zone exists.
  for (std::string_view bad : {"../../etc/passwd", "/etc/localtime", "", "Europe/../Europe/Paris",
                               "Europe\\Paris", "Europe/Paris\n", "Europe/Paris ", "Mars/Olympus_Mons"}) {
    EXPECT_EQ(loadZone(bad), nullptr) << bad;
  }
  // The explicit length of 6 keeps the zero byte and the "/x" behind it in the view. Code that
  // stopped at the zero would see plain "UTC" and accept it.
  EXPECT_EQ(loadZone(std::string_view("UTC\0/x", 6)), nullptr);
  // These names hold the less common characters that must still pass: underscore, plus sign, digit
  // and hyphen.
  for (std::string_view good : {"America/New_York", "UTC", "Etc/GMT+5", "America/Port-au-Prince"}) {
    const date::time_zone* z = loadZone(good);
    ASSERT_NE(z, nullptr) << good;
    EXPECT_EQ(z->name(), good);
  }
}

// The sources are tried in order: tz, then local, then the link target, and the first that names a
// usable zone wins. "Local" does not count as a name, so {"Local", "Local", ".../Europe/Rome"}
// falls through to Europe/Rome. When none is usable the result is empty.
TEST(TimeLoc, ServerZoneNameSources) {
  struct Case {
    std::string tz, local, link, want;
  };
  // A leading colon in tz is dropped. From a link, the part after "zoneinfo/" is used, less a
  // "posix/" or "right/" prefix: "/usr/share/zoneinfo/posix/Europe/Berlin" gives
  // "posix/Europe/Berlin" and then "Europe/Berlin".
  const Case cases[] = {
      {":Europe/Paris", "Asia/Tokyo", "", "Europe/Paris"},
      {"Europe/Paris", "Asia/Tokyo", "", "Europe/Paris"},
      {"Local", "Asia/Tokyo", "/usr/share/zoneinfo/Europe/Rome", "Asia/Tokyo"},
      {"Local", "Local", "/usr/share/zoneinfo/Europe/Rome", "Europe/Rome"},
      {"", "", "../usr/share/zoneinfo/America/Chicago", "America/Chicago"},
      {"", "", "/usr/share/zoneinfo/posix/Europe/Berlin", "Europe/Berlin"},
      {"", "", "/usr/share/zoneinfo/right/Europe/Berlin", "Europe/Berlin"},
      {"", "", "/x/zoneinfo/y/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},  // the last "zoneinfo/"
      {"Not/AZone", "", "", ""},
      {":", "", "/usr/share/zoneinfo/Local", ""},
      {"../../etc/passwd", "", "/etc/localtime", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz + " | " + c.local + " | " + c.link);
    EXPECT_EQ(serverZoneName(c.tz, c.local, c.link), c.want);
  }
}

// A valid setting is used as it is. An empty, unknown or malformed one gives way to the server's
// zone, and Loc still returns a zone, UTC, when the server's has no name either.
TEST(TimeLoc, LocAndZoneNameFallBackToTheServerZone) {
  Settings s;
  s.Timezone = "Asia/Kolkata";
  ASSERT_NE(Loc(s), nullptr);
  EXPECT_EQ(Loc(s)->name(), "Asia/Kolkata");
  EXPECT_EQ(zoneName(s), "Asia/Kolkata");

  for (std::string bad : {"", "Mars/Olympus_Mons", "../../etc/passwd"}) {
    SCOPED_TRACE(bad);
    s.Timezone = bad;
    EXPECT_EQ(zoneName(s), serverZoneName());
    const date::time_zone* z = Loc(s);
    ASSERT_NE(z, nullptr);
    // The expected name is read from the loaded zone object, so both sides of the comparison are
    // names reported by a zone. UTC applies when serverZoneName() is empty.
    EXPECT_EQ(z->name(), serverZoneName().empty() ? "UTC" : loadZone(serverZoneName())->name());
  }
}

// The server's zone is remembered, but a change of TZ shows at the next call.
TEST(TimeLoc, ServerZoneFollowsTZ) {
  const char* was = std::getenv("TZ");
  // Copied because the setenv calls below may overwrite the text getenv points to. The pointer
  // itself is still needed to tell a TZ that was unset from one that was empty.
  const std::string saved = was ? was : "";
  Settings s;
  // Returning to Chicago at the end shows that a remembered zone is replaced each time and that an
  // earlier answer does not stick.
  for (const char* tz : {"America/Chicago", ":Asia/Tokyo", "America/Chicago"}) {
    ::setenv("TZ", tz, 1);
    // Adding the comparison to the pointer skips one character when there is a leading colon:
    // ":Asia/Tokyo" is expected as "Asia/Tokyo", while "America/Chicago" stays whole.
    EXPECT_EQ(zoneName(s), std::string(tz + (tz[0] == ':')));
    EXPECT_EQ(Loc(s)->name(), zoneName(s));
  }
  // TZ belongs to the whole process, so it is put back for the tests that run after this one, or
  // removed if it was not set before.
  if (was) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

// Builds an instant from a UTC date and the time since its midnight, so the cases do not depend on
// the zone of the machine running them.
std::chrono::system_clock::time_point utcAt(std::chrono::year_month_day day, std::chrono::seconds time) {
  return std::chrono::sys_days(day) + time;
}

TEST(TimeLoc, ClockText) {
  using namespace std::chrono;
  // The instant is in UTC, while want is the text as read on a clock in the given zone.
  struct Case {
    std::string zone, clock;
    system_clock::time_point t;
    bool withSeconds;
    std::string want;
  };
  const auto evening = utcAt(2026y / January / 15, 19h + 5min + 9s);
  // These two instants are one second apart, yet London's clock goes from 00:59:59 to 02:00:00.
  // The autumn pair below steps back instead, from 01:59:59 to 01:00:00.
  const auto springBefore = utcAt(2026y / March / 29, 59min + 59s);  // London: the hour before summer time
  const auto springAfter = utcAt(2026y / March / 29, 1h);
  const auto autumnBefore = utcAt(2026y / October / 25, 59min + 59s);  // and before winter time
  const auto autumnAfter = utcAt(2026y / October / 25, 1h);
  // Both "" and "12" give the 12-hour form, with no leading zero on the hour and with midnight and
  // noon shown as 12. "24" pads the hour to two digits. Zones can move the date: 19:05 UTC plus
  // 5:30 in Kolkata is 00:35 the next day, and 00:05:09 UTC less five hours in New York is 7:05:09
  // pm the day before.
  const Case cases[] = {
      {"UTC", "", evening, false, "7:05 pm"},
      {"UTC", "", evening, true, "7:05:09 pm"},
      {"UTC", "24", evening, false, "19:05"},
      {"UTC", "24", evening, true, "19:05:09"},
      {"UTC", "12", utcAt(2026y / January / 15, 5min), false, "12:05 am"},
      {"UTC", "", utcAt(2026y / January / 15, 12h + 5min), false, "12:05 pm"},
      {"UTC", "24", utcAt(2026y / January / 15, 5min + 7s), true, "00:05:07"},
      {"UTC", "", utcAt(2026y / January / 15, 9h + 30min), false, "9:30 am"},
      {"America/New_York", "", utcAt(2026y / January / 16, 5min + 9s), true, "7:05:09 pm"},  // day before
      {"Asia/Kolkata", "24", evening, false, "00:35"},
      {"Europe/London", "24", springBefore, true, "00:59:59"},
      {"Europe/London", "24", springAfter, true, "02:00:00"},
      {"Europe/London", "24", autumnBefore, true, "01:59:59"},
      {"Europe/London", "24", autumnAfter, true, "01:00:00"},
      {"Europe/London", "", springAfter, false, "2:00 am"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.want);
    Settings s;
    s.Timezone = c.zone;
    s.Clock = c.clock;
    EXPECT_EQ(clockText(s, c.t, c.withSeconds), c.want);
  }
  // Parts of a second never round up.
  Settings s;
  s.Timezone = "UTC";
  s.Clock = "24";
  // The instant is 19:05:09.999, so rounding to the nearest second would show 19:05:10.
  EXPECT_EQ(clockText(s, evening + 999ms, true), "19:05:09");
}

}  // namespace
}  // namespace wv
