// Camera clocks: the POSIX rules and texts, and whole checks against the fake ONVIF and Reolink
// cameras through /api/cameras-clock and the driven daily task.
#include "streams/clocksync.h"

#include <sys/stat.h>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "fakes/fake_onvif/control.h"
#include "fakes/fake_reolink/control.h"
#include "json_value.h"
#include "loopback.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const char* const kBerlinRule = "CET-1CEST,M3.5.0,M10.5.0/3";

int berlinOffset() {
  return static_cast<int>(
      loadZone("Europe/Berlin")->get_info(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))
          .offset.count());
}

// Unix seconds of "2026-12-15T07:11:36Z"; 0 when unreadable.
int64_t unixOf(const std::string& iso) {
  std::istringstream in(iso);
  date::sys_seconds t{};
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
  return in.fail() ? 0 : t.time_since_epoch().count();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  ASSERT_TRUE(f.flush()) << path;
}

TEST(FmtSecs, Table) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{-5400, "1.5 hours"}, {59.6, "60 seconds"}, {90, "2 minutes"}, {0, "0 seconds"},
               {-3, "3 seconds"},    {60, "1 minutes"},    {3600, "1.0 hours"}, {7 * 3600 + 180, "7.0 hours"}};
  for (const auto& c : cases) EXPECT_EQ(fmtSecs(c.in), c.want) << c.in;
}

TEST(PosixTZ, FixedRules) {
  struct Case {
    int offset;
    const char* want;
  } cases[] = {{19800, "<+0530>-5:30"}, {-18000, "<-05>+5"}, {0, "<+00>-0"},
               {20700, "<+0545>-5:45"}, {-12600, "<-0330>+3:30"}, {50400, "<+14>-14"}};
  for (const auto& c : cases) EXPECT_EQ(fixedTZ(c.offset), c.want) << c.offset;
}

TEST(PosixTZ, Footers) {
  struct Case {
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"TZif2\0\0binary\nEST5EDT,M3.2.0,M11.1.0\n"s, "EST5EDT,M3.2.0,M11.1.0"},
      {"TZif2...\n  <+07>-7 \n\n\n", "<+07>-7"},
      {"TZif", std::nullopt},                                   // too short
      {"TZjf2\nCET-1\n", std::nullopt},                         // not a zone file
      {"TZif2 no line feed at all", std::nullopt},
      {"TZif2\n\n", std::nullopt},                              // empty footer (version 1 files)
      {"TZif2\nCET\0-1\n"s, std::nullopt},      // a zero byte
      {"TZif2\n" + std::string(80, 'A') + "\n", std::nullopt},  // too long
      {"TZif2\n" + std::string(79, 'A') + "\n", std::string(79, 'A')},
  };
  for (const auto& c : cases) EXPECT_EQ(tzFooter(c.file), c.want) << c.file;
}

TEST(PosixTZ, SystemZones) {
  EXPECT_EQ(posixTZ("Europe/Berlin"), kBerlinRule);
  EXPECT_EQ(posixTZ("Asia/Kolkata"), "IST-5:30");
  EXPECT_EQ(posixTZ("Etc/GMT+5"), "<-05>5");
  EXPECT_EQ(posixTZ("UTC"), "UTC0");
}

// Names the zone loader refuses never become paths; the server's own zone file answers instead, and
// without usable files the rule is built from the zone's offset.
TEST(PosixTZ, RefusedNamesAndFallbacks) {
  const std::string root = makeTempDir("wv-zones");
  ASSERT_FALSE(root.empty());
  const std::string zones = root + "/zoneinfo";
  ASSERT_EQ(::mkdir(zones.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((zones + "/Europe").c_str(), 0755), 0);
  writeFile(root + "/secret", "TZif2\nLEAKED0\n");
  writeFile(root + "/localtime", "TZif2\nLOCAL0\n");
  const std::string local = root + "/localtime";

  for (const char* name : {"../secret", "/etc/passwd", "Europe/../../secret", "No/Such_Zone", ""}) {
    EXPECT_EQ(posixTZ(name, zones, local), "LOCAL0") << name;
  }
  // A loaded zone whose file is missing or has no footer, and no server file: the fixed rule.
  const std::string fixedBerlin = fixedTZ(berlinOffset());
  EXPECT_EQ(posixTZ("Europe/Berlin", zones, root + "/none"), fixedBerlin);
  writeFile(zones + "/Europe/Berlin", "TZif\0\0\0\0"s);
  EXPECT_EQ(posixTZ("Europe/Berlin", zones, local), fixedBerlin);
  writeFile(zones + "/Europe/Berlin", "TZif2\nCET-1CEST,M3.5.0,M10.5.0/3\n");
  EXPECT_EQ(posixTZ("Europe/Berlin", zones, local), kBerlinRule);
  std::filesystem::remove_all(root);
}

class ClockTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    admin.ID = "a00000000001";
    admin.Username = "ann";
    admin.Role = "admin";
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"Europe/Berlin"})"));
    // No check here may reach ports 80 or 8000: the fallbacks point at a port nobody listens on.
    closed = freeLoopbackPort();
    setClockFallbackPorts({closed});
  }

  void addCamera(const std::string& id, int port, std::string brand = "onvif", std::string user = {},
                 std::string password = {}) {
    Camera c;
    c.ID = id;
    c.Name = "Cam " + id;
    c.Enabled = true;
    c.Brand = std::move(brand);
    c.Host = "127.0.0.1";
    c.HTTPPort = port;
    c.Username = std::move(user);
    c.Password = std::move(password);
    c.MainURL = "rtsp://cam.invalid/" + id;
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The camera's local time runs in the site's zone (Berlin), its UTC this far ahead of ours.
  static void clockAhead(FakeOnvif& cam, double seconds) {
    cam.control(fmt::format("/clock?offset={}&localOffset={}", seconds, berlinOffset()));
  }

  Json call(const std::string& method) {
    Request req(method, "/api/cameras-clock");
    Response res;
    Route rt{req, res, "/api/cameras-clock"};
    rt.user = &admin;
    hClocks(*app, rt);
    EXPECT_EQ(res.status(), 200) << res.body();
    return Json::parse(res.body());
  }
  static Json byCamera(const Json& list, const std::string& id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i]["camera"].str() == id) return list[i];
    }
    ADD_FAILURE() << "no result for " << id << " in " << list.dump();
    return Json();
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    auto rows = app->db().query<std::string>("SELECT msg FROM activity WHERE area='camera' ORDER BY id");
    if (rows) out = *rows;
    return out;
  }

  User admin;
  int closed = 0;
};

// A camera's clock is read in whole seconds and compared with ours once its answer is in, so a reading
// is off by up to a second plus however long the answer took: the clocks here are a second off (within
// the tolerance of 2 whatever the machine's load) and 30 seconds off (beyond it).
TEST_F(ClockTest, SetsOnlyClocksThatAreOff) {
  FakeOnvif near, far("admin", "secret");
  ASSERT_TRUE(near.started() && far.started());
  clockAhead(near, 1);
  clockAhead(far, 30);
  EXPECT_EQ(call("POST").dump(), "[]");  // no camera yet
  addCamera("near", near.port());
  addCamera("far", far.port(), "hikvision", "admin", "secret");
  addCamera("unused", far.port());
  Camera off = *app->Camera("unused");
  off.Enabled = false;
  ASSERT_TRUE(app->SaveCamera(off));

  const int64_t before = nowMs();
  Json got = call("POST");
  ASSERT_EQ(got.size(), 2u) << got.dump();

  Json n = byCamera(got, "near");
  EXPECT_EQ(n["name"].str(), "Cam near");
  EXPECT_LE(std::abs(n["offBy"].integer()), 2);
  EXPECT_TRUE(n["synced"].boolean());
  EXPECT_EQ(n["via"].str(), "onvif");
  EXPECT_FALSE(n.contains("error"));
  EXPECT_GE(n["checked"].integer(), before);
  EXPECT_TRUE(near.requests("SetSystemDateAndTime").empty());

  Json f = byCamera(got, "far");
  const int64_t farOff = f["offBy"].integer();
  EXPECT_LE(farOff, 30);
  EXPECT_GE(farOff, 20);
  EXPECT_TRUE(f["synced"].boolean());
  EXPECT_EQ(f["via"].str(), "onvif");
  auto sets = far.requests("SetSystemDateAndTime");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["auth"].str(), "ok");
  EXPECT_EQ(sets[0]["values"]["TZ"].str(), kBerlinRule);
  EXPECT_EQ(sets[0]["values"]["DaylightSavings"].str(), "true");
  EXPECT_EQ(sets[0]["values"]["DateTimeType"].str(), "Manual");
  Json st = far.state();
  EXPECT_EQ(st["tz"].str(), kBerlinRule);
  EXPECT_TRUE(st["dst"].boolean());
  // Set to our time: far nearer it than the 30 seconds it was off.
  EXPECT_NEAR(static_cast<double>(unixOf(st["utc"].str())), static_cast<double>(nowMs() / 1000), 10) << st["utc"].str();
  EXPECT_EQ(activity(), std::vector<std::string>{"Cam far's clock was " + fmtSecs(static_cast<double>(farOff)) +
                                                 " off — corrected"});

  // GET gives the stored results; a zone without daylight saving sends "false".
  Json stored = call("GET");
  EXPECT_EQ(byCamera(stored, "far").dump(), f.dump());
  EXPECT_EQ(byCamera(stored, "near").dump(), n.dump());

  ASSERT_TRUE(editSettings(*app, R"({"timezone":"Asia/Kolkata"})"));
  far.control(fmt::format("/clock?offset=-600&localOffset=19800"));
  far.clearRequests();
  Json again = byCamera(call("POST"), "far");
  EXPECT_LE(again["offBy"].integer(), -590);
  EXPECT_GE(again["offBy"].integer(), -601);
  EXPECT_TRUE(again["synced"].boolean());
  sets = far.requests("SetSystemDateAndTime");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["values"]["TZ"].str(), "IST-5:30");
  EXPECT_EQ(sets[0]["values"]["DaylightSavings"].str(), "false");
}

// A camera that answers ONVIF but refuses to be set is sent Reolink's SetTime (whatever its brand),
// and without success gets the advice for its brand. Its own port speaks no ONVIF here, so the
// fallback ports are tried in order.
TEST_F(ClockTest, RefusalFallsThroughToSetTimeThenAdvice) {
  FakeOnvif onvif;
  FakeReolink rl;
  ASSERT_TRUE(onvif.started());
  clockAhead(onvif, 30);
  onvif.failWith("SetSystemDateAndTime", 400, "Not allowed");
  setClockFallbackPorts({rl.http, onvif.port(), closed});

  struct Case {
    const char* id;
    const char* brand;
    bool setTimeWorks;
    const char* via;
    const char* advice;
  } cases[] = {
      {"takes_settime", "tapo", true, "reolink", ""},
      {"rl_refuses", "Reolink",  false, "",
       "This camera doesn't let other apps set its clock. Set it once in the Reolink app: open the camera's "
       "settings › Date & time, pick your time zone and turn on daylight saving. Or turn on ONVIF there "
       "(Network › Advanced › Port settings) so Wardvale can keep it exact. Recordings and alerts still use "
       "the server's correct time."},
      {"other_refuses", "amcrest", false, "",
       "This camera doesn't let other apps set its clock. Set its time zone and daylight saving in the "
       "camera's own app or web page. Recordings and alerts still use the server's correct time."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    rl.post(c.setTimeWorks ? "/fail?n=0" : "/fail?n=-1&cmd=SetTime&how=error&detail=no%20rights&rspCode=-26");
    rl.post("/clock?unix=1000000000");
    rl.clear();
    onvif.clearRequests();
    // Reolink clients are shared per camera id for the process: a fresh id meets this fake afresh.
    static int run = 0;
    const std::string id = c.id + std::string("_") + std::to_string(++run);
    const Camera cam = rl.camera(rl.http, id);
    addCamera(id, rl.http, c.brand, cam.Username, cam.Password);

    clockStatus got = syncClock(*app, Ctx(), *app->Camera(id));
    EXPECT_LE(got.OffBy, 30);
    EXPECT_GE(got.OffBy, 20);
    EXPECT_EQ(got.Synced, c.setTimeWorks);
    EXPECT_EQ(got.Via, c.via);
    EXPECT_EQ(got.Error, c.advice);
    // The ONVIF camera was read once and asked once; the closed port after it was never tried.
    EXPECT_EQ(onvif.requests("GetSystemDateAndTime").size(), 1u);
    EXPECT_EQ(onvif.requests("SetSystemDateAndTime").size(), 1u);
    std::string trail = rl.trail();
    EXPECT_NE(trail.find(":SetTime"), std::string::npos) << trail;
    const int64_t camClock = rl.get("/clock")["unix"].integer();
    if (c.setTimeWorks) {
      EXPECT_NEAR(static_cast<double>(camClock), static_cast<double>(nowMs() / 1000), 10);
    } else {
      EXPECT_LT(camClock, 1000000100);
    }
    ASSERT_TRUE(app->DeleteCamera(id));
  }
}

// With noClockSync on the daily runs do nothing, while POST still sets the clocks; switched off, the
// next daily run checks every camera.
TEST_F(ClockTest, DailyTaskHonoursNoClockSync) {
  FakeOnvif cam;
  ASSERT_TRUE(cam.started());
  clockAhead(cam, 30);
  addCamera("daily", cam.port());
  ASSERT_TRUE(editSettings(*app, R"({"noClockSync":true})"));

  auto runLoop = [&](int sleeps) {
    std::vector<Duration> waits;
    Ctx ctx = withCancel(Ctx());
    clockLoop(*app, ctx, [&](const Ctx& c, Duration d) {
      waits.push_back(d);
      if (static_cast<int>(waits.size()) == sleeps) ctx.cancel();
      return !c.done();
    });
    return waits;
  };
  EXPECT_EQ(runLoop(3), (std::vector<Duration>{90s, 24h, 24h}));
  EXPECT_TRUE(cam.requests().empty());

  Json posted = byCamera(call("POST"), "daily");
  EXPECT_TRUE(posted["synced"].boolean());
  EXPECT_EQ(cam.requests("SetSystemDateAndTime").size(), 1u);

  ASSERT_TRUE(editSettings(*app, R"({"noClockSync":false})"));
  clockAhead(cam, -30);
  cam.clearRequests();
  EXPECT_EQ(runLoop(2), (std::vector<Duration>{90s, 24h}));
  EXPECT_EQ(cam.requests("SetSystemDateAndTime").size(), 1u);
  Json stored = byCamera(call("GET"), "daily");
  EXPECT_LE(stored["offBy"].integer(), -29);
  EXPECT_TRUE(stored["synced"].boolean());
}

}  // namespace
}  // namespace wv
