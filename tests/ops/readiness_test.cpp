// The readiness checklist on a real App's database with the figures it reads chosen by the test: the
// forecast, room, limit and the storage item's three endings, the camera, alert, MQTT, graphics and
// problem items, done and total, the Frigate probe against the stand-in Frigate on port 5000 of a
// loopback address of the test's own, and the route. And stream rates measured by Debian's ffmpeg from
// the stand-in engine's re-stream, then taken from the cache.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/process.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_frigate/control.h"
#include "json_value.h"
#include "ops/problems.h"
#include "ops/readiness.h"
#include "route_fixture.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

constexpr double kGB = 1e9;

// The unit is picked from the unrounded number and rounding comes after, so 999'999 stays in KB
// and reads "1000 KB" instead of moving on to MB. Scaled values under ten keep one decimal (1234
// is "1.2 KB"), larger ones none (12345 is "12 KB"). A value of 5e18 still reads in PB.
TEST(HumanBytes, Units) {
  struct Case {
    double n;
    const char* want;
  } cases[] = {{0, "0 B"},         {999, "999 B"},         {1000, "1.0 KB"},       {1234, "1.2 KB"},
               {12345, "12 KB"},   {999'999, "1000 KB"},   {69.12e9, "69 GB"},     {2.5e12, "2.5 TB"},
               {5e18, "5000 PB"}};
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

Camera cam(std::string id, std::string mode, std::string stream = "main", std::string eventStream = "main",
           bool sub = false) {
  // The ID is also the key of the footage and per-day maps below, and the name "Cam " + id is what
  // the checklist prints. Only the sub argument sets SubURL, so a camera can ask for the "sub"
  // stream without having a link for it. Keep-times are left alone, which makes the forecast fall
  // back to the settings.
  Camera c;
  c.ID = id;
  c.Name = "Cam " + id;
  c.Enabled = true;
  c.Record.Mode = std::move(mode);
  c.Record.Stream = std::move(stream);
  c.Record.EventStream = std::move(eventStream);
  if (sub) c.SubURL = "rtsp://cam.invalid/sub";
  return c;
}

TEST(Forecast, Needs) {
  Settings s;
  s.Storage.ContinuousDays = 30;
  s.Storage.EventDays = 10;
  const rate r{1'000'000, 100'000};  // bytes per second
  // A day has 86,400 seconds, so 1,000,000 bytes per second makes 86.4 GB a day from main and
  // 100,000 makes 8.64 GB from sub.
  const double high = 86'400'000'000, low = 8'640'000'000;
  // An event day counts as 8 % of a full day: 10 × 0.08 × 86.4 GB = 69.12 GB. The low plan is 30
  // days of sub plus those events from main, 259.2 + 69.12 = 328.32 GB, and is 0 without a sub
  // link because nothing could be recorded in low quality. A camera that is off needs 0 but still
  // gets a low plan figure.
  struct Case {
    const char* what;
    Camera c;
    double need, lowPlan;
  } cases[] = {
      {"events only: 10 event days of 8 %", cam("a", "events"), 69'120'000'000, 0},
      {"events only with a sub link", cam("a", "events", "main", "main", true), 69'120'000'000,
       30 * low + 69'120'000'000},
      {"24/7 from main, events from main", cam("a", "continuous"), 30 * high, 0},
      {"24/7 from sub with no sub link counts as main", cam("a", "continuous", "sub", "sub"), 30 * high, 0},
      {"24/7 from sub, events from main", cam("a", "continuous", "sub", "main", true), 30 * low + 69'120'000'000,
       30 * low + 69'120'000'000},
      {"24/7 from sub, events from sub", cam("a", "continuous", "sub", "sub", true), 30 * low,
       30 * low + 69'120'000'000},
      {"off", cam("a", "off", "main", "main", true), 0, 30 * low + 69'120'000'000},
  };
  for (const Case& c : cases) {
    camForecast f = forecast(c.c, s, r);
    EXPECT_DOUBLE_EQ(f.NeedBytes, c.need) << c.what;
    EXPECT_DOUBLE_EQ(f.LowPlanBytes, c.lowPlan) << c.what;
    // The main stream's daily figure and the sub flag describe the camera and not its mode, so
    // they hold for each row, the switched-off camera included.
    EXPECT_DOUBLE_EQ(f.HighPerDay, high) << c.what;
    EXPECT_EQ(f.HasSub, !c.c.SubURL.empty()) << c.what;
  }
  // The camera's own keep-times win when 1 or more.
  Camera own = cam("a", "continuous");
  own.Record.ContinuousDays = 3;
  own.Record.EventDays = 2;
  camForecast f = forecast(own, s, r);
  EXPECT_EQ(f.KeepDays, 3);
  EXPECT_EQ(f.EventDays, 2);
  // Three own days of 86.4 GB make 259.2 GB. Events come from the same main stream here, so no
  // event share is added on top.
  EXPECT_DOUBLE_EQ(f.NeedBytes, 3 * high);
}

// Gives readiness() a ReadinessServices whose inputs are plain fields of the fixture. A test sets
// the cameras, footage, storage and settings, calls readiness() and reads the answer; only the
// database is the App's own, so items counted from stored rows need real rows.
class Readiness : public AppFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so the fake clock is in place for whatever that sets up. The
    // same clock goes into the services below, which lets footage times made from time.wallMs() be
    // compared with it exactly.
    timeSource = &time;
    AppFixture::SetUp();
    s.db = &app->db();
    // The callbacks hand out copies made under the mutex, so an answer being worked out keeps its
    // own snapshot. Tests change the fields without the lock, which works only because they do it
    // between calls to readiness().
    s.settings = [this] {
      std::lock_guard lock(mu);
      return std::make_shared<const Settings>(set);
    };
    s.cameras = [this] {
      std::lock_guard lock(mu);
      return CameraList(std::make_shared<const std::vector<Camera>>(cams));
    };
    s.lastFootage = [this] {
      std::lock_guard lock(mu);
      return footage;
    };
    s.storage = [this] {
      std::lock_guard lock(mu);
      return storage;
    };
    // Notes the name of each stream asked for, so a test can tell which rates came from a
    // measurement and which from recordings. The append needs the lock, as streams may be sampled
    // at the same time.
    s.measure = [this](const Ctx&, const std::string& stream) {
      std::lock_guard lock(mu);
      measured.push_back(stream);
      return measuredRate;
    };
    s.mqttConnected = [this] { return mqttOn.load(); };
    s.gpu = [this](const Ctx&) {
      std::lock_guard lock(mu);
      return gpu;
    };
    s.publicHost = "127.0.0.1";  // nothing listens on its port 5000 inside the test namespace
    s.time = &time;
    // With no free share and no space limit, the room is simply free plus used bytes until a test
    // says otherwise.
    set.Storage.ContinuousDays = 30;
    set.Storage.EventDays = 10;
    set.Storage.MinFreePercent = 0;
    set.Storage.MaxGB = 0;
    // An explicitly empty list, so the alerts item starts from 0 other channels.
    set.Notifications.Channels = std::vector<Channel>{};
  }

  // The pointer leads into the answer passed in, so it is valid only until that answer is replaced
  // or goes away. Null means the checklist has no such item, which is how tests check that an
  // optional one is absent.
  const check* item(const readinessAnswer& a, const std::string& id) {
    auto it = std::find_if(a.Checks.begin(), a.Checks.end(), [&](const check& c) { return c.ID == id; });
    return it == a.Checks.end() ? nullptr : &*it;
  }
  // Keeps the order of the checklist, so comparing the result checks the places of the items as
  // well as their presence.
  std::vector<std::string> ids(const readinessAnswer& a) {
    std::vector<std::string> out;
    for (const check& c : a.Checks) out.push_back(c.ID);
    return out;
  }

  FakeTime time;
  std::mutex mu;
  Settings set;
  std::vector<Camera> cams;
  // Camera ID to the wall-clock milliseconds of its newest footage; 0 stands for none yet.
  std::map<std::string, int64_t> footage;
  // The perDay pairs hold bytes a day of main, then of sub. A 0 means that stream has no
  // recordings to take a rate from, so an enabled camera that has the stream gets it measured.
  readinessStorage storage;
  std::vector<std::string> measured;
  double measuredRate = 0;
  std::atomic<bool> mqttOn{false};
  std::string gpu = "none found (using the CPU)";
  ReadinessServices s;
};

TEST_F(Readiness, StorageRoomLimitAndFix) {
  // One camera recording events only from a main stream whose recordings hold 1 GB a day: with 10
  // event days it needs 0.8 GB; the test scales the need through the event days.
  struct Case {
    const char* what;
    double eventDays;  // need = eventDays × 0.08 GB
    // Used space counts towards the room and the free share is taken from the whole disk: 100 free
    // + 20 used − 5 % of 1000 = 70 GB. A maxGB of 0 means no limit.
    double freeGB, usedGB, totalGB, minFree, maxGB;
    bool ok, capped;
    double limitGB;
    const char* fix;
    const char* ending;
  } cases[] = {
      {"fits, no limit", 10, 100, 0, 0, 0, 0, true, false, 100, "", "there is room for 100 GB."},
      {"2 TB of room capped at 100 GB, 500 GB needed: uncap", 6250, 1900, 100, 4000, 0, 100, false, true, 100,
       "uncap", " Raise or remove the space limit."},
      {"fits under the limit", 100, 1900, 100, 4000, 0, 100, true, true, 100, "",
       " (A space limit is set — fine while another recorder shares the disk.)"},
      {"more than the room: lowplan", 62500, 1900, 100, 4000, 0, 100, false, true, 100, "lowplan",
       " Record 24/7 in low quality and keep events in high quality, or shorten keep-times."},
      {"the free share comes off the room", 10, 100, 20, 1000, 5, 0, true, false, 70, "", "room for 70 GB."},
      {"a limit above the room caps nothing", 10, 50, 0, 0, 0, 100, true, false, 50, "", "room for 50 GB."},
  };
  for (const Case& c : cases) {
    Camera one = cam("a", "events");
    one.Record.EventDays = static_cast<int>(c.eventDays);
    cams = {one};
    footage = {{"a", time.wallMs()}};
    storage = {.free = static_cast<uint64_t>(c.freeGB * kGB),
               .total = static_cast<uint64_t>(c.totalGB * kGB),
               .used = static_cast<int64_t>(c.usedGB * kGB),
               .perDay = {{"a", {1 * kGB, 0}}}};
    set.Storage.MinFreePercent = c.minFree;
    set.Storage.MaxGB = c.maxGB;
    readinessAnswer a = readiness(Ctx(), s);
    EXPECT_DOUBLE_EQ(a.NeedBytes, c.eventDays * 0.08 * kGB) << c.what;
    // The limit is the smaller of the room and the space limit. A 100 GB limit over 50 GB of room
    // therefore gives 50 GB, and the answer is not marked as capped.
    EXPECT_DOUBLE_EQ(a.LimitBytes, c.limitGB * kGB) << c.what;
    EXPECT_EQ(a.Capped, c.capped) << c.what;
    const check* st = item(a, "storage");
    // Stops the test here when the item is missing, since the lines below read through the
    // pointer.
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->OK, c.ok) << c.what;
    EXPECT_EQ(st->Fix, c.fix) << c.what;
    EXPECT_TRUE(st->Detail.starts_with("Your keep-times need about ")) << st->Detail;
    EXPECT_TRUE(st->Detail.ends_with(c.ending)) << c.what << ": " << st->Detail;
  }
  EXPECT_TRUE(measured.empty()) << "rates from recordings need no measuring";
}

TEST_F(Readiness, CamerasItemFootageAge) {
  // With no cameras at all the item fails, and the list after the colon is empty.
  readinessAnswer none = readiness(Ctx(), s);
  ASSERT_NE(item(none, "cameras"), nullptr);
  EXPECT_FALSE(item(none, "cameras")->OK);
  EXPECT_EQ(item(none, "cameras")->Detail, "Not recording right now: ");

  // One camera is enabled but switched off, the other is set to 24/7 but disabled. Neither has a
  // footage entry, and neither may be named as not recording.
  Camera off = cam("off", "off");
  Camera disabled = cam("dis", "continuous");
  disabled.Enabled = false;
  cams = {cam("a", "continuous"), cam("b", "events"), cam("c", "continuous"), off, disabled};
  const int64_t now = time.wallMs();
  // The ages lie on both sides of the cut-off: 4 minutes still counts as recording, 6 minutes does
  // not. Camera b records events only and is held to the same age.
  footage = {{"a", now - 4 * 60'000}, {"b", now - 6 * 60'000}, {"c", 0}};
  readinessAnswer a = readiness(Ctx(), s);
  EXPECT_FALSE(item(a, "cameras")->OK);
  EXPECT_EQ(item(a, "cameras")->Detail, "Not recording right now: Cam b, Cam c");

  footage = {{"a", now - 4 * 60'000}, {"b", now}, {"c", now - 1000}};
  a = readiness(Ctx(), s);
  EXPECT_TRUE(item(a, "cameras")->OK);
  // The 5 counts the switched-off and the disabled camera too, although only three of them have
  // footage.
  EXPECT_EQ(item(a, "cameras")->Detail, "All 5 cameras are saving footage.");
  EXPECT_EQ(a.Cameras.size(), 5u) << "every camera is forecast, enabled or not";
}

TEST_F(Readiness, ItemsDoneAndTotal) {
  // Only one of the two cameras alerts, and that is enough for the notify item to pass.
  Camera alerting = cam("a", "continuous");
  alerting.Notify.Enabled = true;
  cams = {alerting, cam("b", "continuous")};
  footage = {{"a", time.wallMs()}, {"b", time.wallMs()}};
  // Each camera needs 30 days of 1 GB, 60 GB together, so a petabyte of free space keeps the
  // storage item passing throughout this test.
  storage = {.free = static_cast<uint64_t>(1e15), .perDay = {{"a", {1e9, 0}}, {"b", {1e9, 0}}}};

  // Nothing set up: no mqtt item, no gpu item (none found), no frigate item.
  readinessAnswer a = readiness(Ctx(), s);
  EXPECT_EQ(ids(a),
            (std::vector<std::string>{"cameras", "storage", "alerts", "notify", "screens", "health", "backup"}));
  EXPECT_EQ(a.Total, 7);
  EXPECT_EQ(a.Done, 5) << "cameras, storage, notify, health and backup";
  EXPECT_FALSE(a.Frigate);
  EXPECT_EQ(item(a, "alerts")->Detail, "0 browser/home-screen devices, 0 apps and 0 other alert channels are set up.");
  EXPECT_EQ(item(a, "alerts")->Fix, "alerts");
  EXPECT_EQ(item(a, "notify")->Detail, "1 of 2 cameras alert you (Cameras › Alerts).");
  EXPECT_EQ(item(a, "screens")->Detail, "0 screen layouts.");
  EXPECT_EQ(item(a, "health")->Detail, "0 open problems in Settings › Health. Self-repair is on.");
  EXPECT_TRUE(item(a, "backup")->OK);

  // Every count of the alerts item, a layout, an open and an ignored problem, MQTT on and a graphics
  // status.
  DB& db = app->db();
  for (const char* endpoint : {"e1", "e2"})
    ASSERT_TRUE(db.exec("INSERT INTO push_subs(endpoint,user_id,data,created) VALUES(?,'u','{}',0)", endpoint));
  // Only t1 is both of kind "device" and named as an app. The tablet lacks the name and the
  // browser session lacks the kind, so dropping either condition would raise the expected count of
  // 1.
  for (auto [token, kind, name] : {std::tuple{"t1", "device", "Pixel app"}, {"t2", "device", "Kitchen tablet"},
                                   {"t3", "web", "Firefox app"}})
    ASSERT_TRUE(db.exec("INSERT INTO sessions(token,user_id,kind,name,created,last_used,expires) "
                        "VALUES(?,'u',?,?,0,0,9999999999999)",
                        token, kind, name));
  // One channel of the three is counted as "other": the second is of kind "app" and the third is
  // not enabled.
  set.Notifications.Channels = std::vector<Channel>{{.ID = "1", .Kind = "ntfy", .Enabled = true},
                                                    {.ID = "2", .Kind = "app", .Enabled = true},
                                                    {.ID = "3", .Kind = "telegram", .Enabled = false}};
  ASSERT_TRUE(db.PutDoc("layout", "l1", json::Raw{R"({"id":"l1","name":"Hall"})"}));
  ProblemServices ps{db, [] { return nullptr; }};
  // Two problems are filed and the second is then marked as ignored right in its stored document,
  // so the health item has to look at the status and report 1, not 2.
  problem(ps, "system", "", "go2rtc", "Engine down", "");
  problem(ps, "storage", "", "disk", "Disk", "");
  ASSERT_TRUE(db.exec("UPDATE docs SET data=json_set(data,'$.status','ignored') WHERE kind='problem' AND id LIKE "
                      "'storage%'"));
  set.Repair.Off = true;
  set.MQTT.Enabled = true;
  set.MQTT.TopicPrefix = "house";
  gpu = "vaapi found but not usable: no device";

  a = readiness(Ctx(), s);
  // The optional items have fixed places, mqtt before screens and gpu before health, instead of
  // being added at the end.
  EXPECT_EQ(ids(a), (std::vector<std::string>{"cameras", "storage", "alerts", "notify", "mqtt", "screens", "gpu",
                                              "health", "backup"}));
  EXPECT_EQ(item(a, "alerts")->Detail, "2 browser/home-screen devices, 1 apps and 1 other alert channels are set up.");
  EXPECT_TRUE(item(a, "alerts")->OK);
  EXPECT_TRUE(item(a, "screens")->OK);
  EXPECT_EQ(item(a, "screens")->Detail, "1 screen layouts.");
  EXPECT_FALSE(item(a, "health")->OK);
  EXPECT_EQ(item(a, "health")->Detail, "1 open problems in Settings › Health. Self-repair is off.");
  EXPECT_FALSE(item(a, "mqtt")->OK);
  EXPECT_EQ(item(a, "mqtt")->Detail, "MQTT is on but not connected.");
  EXPECT_FALSE(item(a, "gpu")->OK);
  EXPECT_EQ(item(a, "gpu")->Detail, "Video conversions (browser copies, playback on phones, GIFs, motion) run on: "
                                    "vaapi found but not usable: no device.");
  EXPECT_EQ(a.Total, 9);
  // Nine items less mqtt, gpu and health, which fail here. Further down mqtt and gpu turn good and
  // make it 8, while the open problem keeps health failing.
  EXPECT_EQ(a.Done, 6);

  mqttOn = true;
  gpu = "working: vaapi";
  a = readiness(Ctx(), s);
  EXPECT_TRUE(item(a, "mqtt")->OK);
  EXPECT_EQ(item(a, "mqtt")->Detail,
            "Cameras, motion and the security mode appear in Home Assistant automatically (topics start with "
            "house/). Automations that used Frigate's frigate/… topics need pointing at the new ones.");
  EXPECT_TRUE(item(a, "gpu")->OK);
  EXPECT_EQ(a.Done, 8);
}

TEST_F(Readiness, RatesFromRecordingsElseMeasured) {
  Camera a = cam("a", "continuous", "sub", "main", true);  // a sub link, nothing recorded
  Camera b = cam("b", "continuous");                        // recorded main, no sub link
  Camera c = cam("c", "continuous", "main", "main", true);  // recorded main, sub not recorded
  Camera d = cam("d", "continuous", "main", "main", true);
  d.Enabled = false;
  cams = {a, b, c, d};
  // Rates are settled for each stream, not for each camera: c takes main from its recordings and
  // has only its sub measured, and b has no sub link, so nothing of it is measured.
  storage.perDay = {{"b", {2e9, 0}}, {"c", {3e9, 0}}};
  // 1000 bytes per second over 86,400 seconds gives the 86,400,000 bytes a day expected below.
  measuredRate = 1000;
  // Every stream is sampled at once, a camera's main and sub included: each measurement waits for the
  // other two (for a while) before it answers.
  std::atomic<int> inFlight = 0, most = 0;
  // A copy taken before s.measure is replaced; without it the new callback would end up calling
  // itself.
  const auto plain = s.measure;
  s.measure = [&](const Ctx& ctx, const std::string& stream) {
    const int now = ++inFlight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    eventually([&] { return most.load() >= 3; }, 20s);
    return plain(ctx, stream);
  };
  readinessAnswer got = readiness(Ctx(), s);
  EXPECT_EQ(most.load(), 3);
  // Measurements can finish in any order, so the names are sorted before they are compared.
  std::sort(measured.begin(), measured.end());
  EXPECT_EQ(measured, (std::vector<std::string>{"a", "a_sub", "c_sub"}));
  ASSERT_EQ(got.Cameras.size(), 4u);
  EXPECT_DOUBLE_EQ(got.Cameras[0].HighPerDay, 86'400'000);
  EXPECT_DOUBLE_EQ(got.Cameras[0].LowPerDay, 86'400'000);
  EXPECT_DOUBLE_EQ(got.Cameras[1].HighPerDay, 2e9);
  EXPECT_DOUBLE_EQ(got.Cameras[1].LowPerDay, 0);
  EXPECT_DOUBLE_EQ(got.Cameras[2].HighPerDay, 3e9);
  EXPECT_DOUBLE_EQ(got.Cameras[2].LowPerDay, 86'400'000);
  EXPECT_DOUBLE_EQ(got.Cameras[3].HighPerDay, 0) << "a disabled camera has no rates";
}

TEST_F(Readiness, FrigateItemOnlyWhileItAnswers) {
  // Frigate's port on a loopback address no other test uses.
  const std::string host = "127.0.93." + std::to_string(10 + ::getpid() % 200);
  s.publicHost = host;
  {
    // Lives only inside this block, so the last check below runs with nobody on the port.
    FakeFrigate frigate(host, 5000);
    ASSERT_EQ(frigate.port, 5000);
    readinessAnswer a = readiness(Ctx(), s);
    EXPECT_TRUE(a.Frigate);
    const check* f = item(a, "frigate");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->OK);
    // The item is a warning that does not pass even when all is well, so it adds to the total but
    // not to the done count.
    EXPECT_TRUE(f->Warn);
    EXPECT_EQ(f->Fix, "frigate");
    EXPECT_TRUE(f->Detail.starts_with("Both systems are recording")) << f->Detail;
    EXPECT_EQ(ids(a)[5], "frigate") << "after the screens item";
    EXPECT_EQ(a.Done, 3) << "storage, health and backup, never the frigate item";
    // One request without credentials is all the probe sends.
    EXPECT_EQ(frigate.requests(), (std::vector<std::string>{"GET /api/version auth=0"}));

    // An error status counts like no answer at all. The next call replaces the answer that f
    // points into, so f must not be used after it.
    frigate.post("/status?code=503");
    a = readiness(Ctx(), s);
    EXPECT_FALSE(a.Frigate);
    EXPECT_EQ(item(a, "frigate"), nullptr);
  }
  readinessAnswer gone = readiness(Ctx(), s);
  EXPECT_FALSE(gone.Frigate);
  EXPECT_EQ(item(gone, "frigate"), nullptr);
}

// The route through the real App: admin only, the answer's keys.
class ReadinessRoute : public RouteFixture {};

TEST_F(ReadinessRoute, AdminGetsTheChecklist) {
  EXPECT_EQ(call("GET", "/api/readiness", "", as("viewer")).status, 403);
  Got got = call("GET", "/api/readiness");
  ASSERT_EQ(got.status, 200) << got.body;
  Json j = Json::parse(got.body);
  EXPECT_EQ(j["checks"][0]["id"].str(), "cameras");
  // A new App has no cameras, so the first item fails.
  EXPECT_EQ(j["checks"][0]["ok"].boolean(), false);
  // Keys that do not apply are left out of the JSON, not sent as an empty string or false.
  EXPECT_FALSE(j["checks"][0].contains("fix"));
  EXPECT_FALSE(j["checks"][0].contains("warn"));
  EXPECT_EQ(j["total"].integer(), static_cast<int64_t>(j["checks"].size()));
  EXPECT_TRUE(j["cameras"].isArray());
  EXPECT_FALSE(j["capped"].boolean());
  EXPECT_FALSE(j["frigate"].boolean());
  EXPECT_TRUE(j.contains("needBytes") && j.contains("roomBytes") && j.contains("limitBytes"));
}

// measureRate with Debian's ffmpeg (through a wrapper that counts its runs and records its arguments)
// against the stand-in engine's re-streams.
class MeasureRate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-rate");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the engine starts and reads it. Port 0 lets both listeners take free ports.
    std::ofstream(dir + "/go2rtc.yaml") << "api:\n    listen: 127.0.0.1:0\nrtsp:\n    listen: 127.0.0.1:0\nstreams:\n"
                                           "    cam1: rtsp://fake.invalid/cam?size=320x180&fps=10&bitrate=300"
                                           "&audio=aac\n"
                                           "    cam2: rtsp://fake.invalid/cam?offline=1\n";
    auto child = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", dir + "/go2rtc.yaml"}});
    ASSERT_TRUE(child) << child.error().message();
    engine.emplace(std::move(*child));
    // A thread of its own waits for the engine to end, and TearDown relies on it.
    engineWait = std::jthread([this] { engine->wait(Ctx()); });
    // The engine writes the port it really got into this file. Until the file holds an object with
    // a port above 0, the value stays 0 and the wait goes on.
    ASSERT_TRUE(eventually([&] {
      Json j = Json::parse(readFile(dir + "/fake-go2rtc.json"));
      rtsp = j.isObject() ? static_cast<int>(j["rtsp"].integer()) : 0;
      return rtsp > 0;
    }, 20s));
    wrapper = dir + "/ffmpeg";
    // Adds one line to the .runs file per start, which runs() counts. With exec, ffmpeg takes the
    // place of the shell, so stopping the process reaches ffmpeg itself.
    writeArgsScript(wrapper, "echo run >> \"$0.runs\"\nexec /usr/bin/ffmpeg \"$@\"\n");
    rs.ffmpeg = wrapper;
    rs.rtspPort = rtsp;
  }
  void TearDown() override {
    // The engine has to be stopped first: assigning an empty thread joins the old one, and that
    // returns only when the engine has ended. The folder goes last, as the engine works in it.
    if (engine) engine->stop();
    engineWait = {};
    std::filesystem::remove_all(dir);
  }
  int runs() {
    std::string text = readFile(wrapper + ".runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  std::string dir, wrapper;
  int rtsp = 0;
  std::optional<Child> engine;
  std::jthread engineWait;
  RateServices rs;
};

TEST_F(MeasureRate, MeasuredThenCached) {
  const double bps = measureRate(Ctx(), rs, "cam1");
  // 300 kbit/s is 37,500 bytes per second before sound and container overhead. The bounds are wide
  // because a short sample varies.
  EXPECT_GT(bps, 10'000) << "a 300 kbit/s stream";
  EXPECT_LT(bps, 1'000'000);
  // One argument per line. The streams are copied, not re-encoded, so the bytes counted are those
  // of the camera's stream, and -t stands before -i to end the reading after 12 seconds.
  EXPECT_EQ(readFile(wrapper + ".args"),
            "-hide_banner\n-loglevel\nerror\n-nostdin\n-rtsp_transport\ntcp\n-t\n12\n-i\nrtsp://127.0.0.1:" +
                std::to_string(rtsp) + "/cam1?video&audio\n-map\n0\n-c\ncopy\n-f\nmpegts\npipe:1\n");
  EXPECT_EQ(runs(), 1);
  EXPECT_DOUBLE_EQ(measureRate(Ctx(), rs, "cam1"), bps) << "taken from the cache";
  EXPECT_EQ(runs(), 1);
}

// A sample cut short after bytes came (the request gone, or the limit) is no rate and is not kept.
TEST_F(MeasureRate, ASampleCutShortIsNotCached) {
  // Writes 50,000 bytes, leaves a marker file and then hangs, so the sample has data but does not
  // finish by itself.
  writeArgsScript(wrapper, "echo run >> \"$0.runs\"\nhead -c 50000 /dev/zero\ntouch \"$0.wrote\"\nexec sleep 60\n");
  Ctx ctx = withCancel(Ctx());
  // Cancels 2.5 seconds after the marker, leaving time for the bytes to be read. If the marker
  // does not come, it cancels all the same, so the measurement is not left waiting.
  std::jthread leave([&] {
    if (eventually([&] { return std::filesystem::exists(wrapper + ".wrote"); }, 30s)) std::this_thread::sleep_for(2500ms);
    ctx.cancel();
  });
  EXPECT_EQ(measureRate(ctx, rs, "cam1"), 0);
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(rs.cache->get("cam1", rs.time->steady()));
}

TEST_F(MeasureRate, NothingMeasuredIsNotCachedAndOldFiguresExpire) {
  EXPECT_EQ(measureRate(Ctx(), rs, "cam2"), 0) << "an offline stream";
  EXPECT_EQ(measureRate(Ctx(), rs, "cam2"), 0);
  EXPECT_EQ(runs(), 2) << "a failed measurement is not cached";

  const TimePoint now = rs.time->steady();
  // The last argument is the time of measuring, here 5 hours 59 minutes ago. The figure 1234 could
  // not come from the offline stream, so getting it back shows that the cache answered.
  rs.cache->put("cam2", 1234, now - 6h + 1min);
  EXPECT_EQ(measureRate(Ctx(), rs, "cam2"), 1234) << "younger than 6 hours";
  EXPECT_EQ(runs(), 2);
  // Exactly 6 hours already counts as too old.
  rs.cache->put("cam2", 1234, now - 6h);
  EXPECT_EQ(measureRate(Ctx(), rs, "cam2"), 0) << "6 hours old: measured again";
  EXPECT_EQ(runs(), 3);
}

}  // namespace
}  // namespace wv
