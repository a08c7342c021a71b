// The storage plan on a real App: the report's figures from synthetic rows, and the save's checks,
// texts and effects.
#include "core/camera.h"
#include "core/settings_values.h"
#include "settings_edit.h"
#include "streams/storageplan.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "json_value.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Calls the storage plan and its save handler directly on the App that AppFixture sets up. The
// clock is read once in SetUp, so the rows a test inserts and the report computed from them share
// the same instant and the expected figures come out exact.
class StoragePlanTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    now = nowMs();
    admin.ID = "a00000000001";
    admin.Username = "ann";
    admin.Role = "admin";
  }

  // The stream choice and the sub link are set independently, so a test can pick "sub" for a
  // camera that has no SubURL. ownDays of 0 means the camera follows the main number of days.
  void addCamera(const std::string& id, const std::string& name, bool sub = false, std::string stream = "main",
                 int ownDays = 0) {
    Camera c;
    c.ID = id;
    c.Name = name;
    c.Enabled = true;
    c.MainURL = "rtsp://cam.invalid/" + id;
    if (sub) c.SubURL = "rtsp://cam.invalid/" + id + "_sub";
    c.Record.Stream = std::move(stream);
    c.Record.ContinuousDays = ownDays;
    ASSERT_TRUE(app->SaveCamera(c));
  }
  // Writes the recordings row straight to the database, with a dummy path and no file behind it.
  // start and end are on the same scale as now, and size is in bytes, with 1 GB counted as
  // 1,000,000,000.
  void seg(const std::string& cam, const std::string& stream, int64_t start, int64_t end, int64_t size) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,'/x',?,0)", cam,
        stream, start, end, size));
  }
  // Passes in a fixed time and a disk probe that ignores its path, so the result doesn't depend on
  // the machine. Free and total differ, so swapping them would fail the test.
  StoragePlan plan() {
    return storagePlan(*app, now, [](const std::string&) { return DiskSpace{123, 456}; });
  }
  // The returned reference points into p, so p must outlive it. A missing id records a failure but
  // doesn't stop the test; the static fallback keeps the reference valid for the checks that
  // follow.
  const PlanCamera& cam(const StoragePlan& p, const std::string& id) {
    for (const auto& c : p.Cameras) {
      if (c.ID == id) return c;
    }
    static PlanCamera none;
    ADD_FAILURE() << "no camera " << id;
    return none;
  }

  struct Got {
    int status;
    std::string body;
  };
  // Runs the handler without going through the router, so the user has to be set here. Status and
  // body are copied out because the response ends with this call.
  Got put(const std::string& body) {
    Request req("PUT", "/api/storage/plan", {}, body);
    Response res;
    Route rt{req, res, "/api/storage/plan"};
    rt.user = &admin;
    hStoragePlanSave(*app, rt);
    return {res.status(), res.body()};
  }
  // Builds the expected reply through Json so that quotes in a message are escaped as in the real
  // body; the camera id containing a quote depends on this. The trailing newline is part of the
  // reply.
  static std::string err(const std::string& text) { return Json::object({{"error", text}}).dump() + "\n"; }

  int64_t now = 0;
  User admin;
};

TEST_F(StoragePlanTest, Figures) {
  addCamera("fresh", "Fresh");
  addCamera("week", "Week", true, "sub");
  addCamera("nosub", "No sub", false, "sub");
  addCamera("empty", "Empty", false, "main", 7);
  // Recording for 30 minutes, 0.5 GB so far: the span counts as an hour.
  seg("fresh", "main", now - 30 * kMin, now, 500'000'000);
  // A week of footage, 48 GB of it in the last 24 hours on two streams; the sub stream is the recorded one.
  seg("week", "main", now - 7 * kDay, now - 6 * kDay, 10'000'000'000);
  // The extra millisecond puts the first segment just inside the last 24 hours and keeps
  // neighbours from sharing an instant; the last one ends at now. Together they hold 24 x (1.5 +
  // 0.5) = 48 GB.
  for (int h = 0; h < 24; ++h) {
    seg("week", "main", now - kDay + h * kHour + 1, now - kDay + (h + 1) * kHour, 1'500'000'000);
    seg("week", "sub", now - kDay + h * kHour + 1, now - kDay + (h + 1) * kHour, 500'000'000);
  }
  // Its recorded stream is "sub" but it has no sub link: measured on "main".
  seg("nosub", "main", now - 2 * kHour, now - kHour, 100'000'000);
  // Ten times the size of the main row, so measuring the wrong stream would give 24 GB a day
  // instead of 2.4.
  seg("nosub", "sub", now - 2 * kHour, now - kHour, 1'000'000'000);

  ASSERT_TRUE(editSettings(*app, R"({"storage":{"continuousDays":20,"eventDays":40,"viewDays":5}})"));

  StoragePlan p = plan();
  EXPECT_EQ(p.Days, 20);
  EXPECT_EQ(p.ViewDays, 5);
  EXPECT_EQ(p.Disk.Free, 123u);
  EXPECT_EQ(p.Disk.Total, 456u);
  EXPECT_FALSE(p.ViewHW);
  EXPECT_EQ(p.ViewGB, 0);
  ASSERT_EQ(p.Cameras.size(), 4u);

  const PlanCamera& fresh = cam(p, "fresh");
  // 0.5 GB over a span rounded up to one hour, times 24, is 12.
  EXPECT_EQ(fresh.GBPerDay, 12);
  EXPECT_EQ(fresh.FullGBPerDay, 24);  // 0.5 GB in half an hour of recording
  EXPECT_EQ(fresh.StoredGB, 0.5);
  EXPECT_EQ(fresh.StoredDays, 0);  // 0.02 days, to one decimal
  EXPECT_EQ(fresh.Days, 20);
  EXPECT_EQ(fresh.EventDays, 40);
  EXPECT_EQ(fresh.Mode, "continuous");

  const PlanCamera& week = cam(p, "week");
  // The 10 GB segment from a week ago falls outside the last day, so it counts towards StoredGB
  // (48 + 10 = 58) but not here.
  EXPECT_EQ(week.GBPerDay, 48);
  EXPECT_EQ(week.FullGBPerDay, 12);  // the sub stream alone
  EXPECT_EQ(week.StoredGB, 58);
  // Counted from the start of the oldest segment, so the five days without footage in between are
  // included.
  EXPECT_EQ(week.StoredDays, 7);

  EXPECT_EQ(cam(p, "nosub").FullGBPerDay, 2.4);  // 0.1 GB an hour on main

  const PlanCamera& empty = cam(p, "empty");
  EXPECT_EQ(empty.GBPerDay, 0);
  EXPECT_EQ(empty.FullGBPerDay, 0);
  EXPECT_EQ(empty.StoredGB, 0);
  EXPECT_EQ(empty.StoredDays, 0);
  // The camera's own 7 days override the main 20, even with nothing recorded yet.
  EXPECT_EQ(empty.Days, 7);
  EXPECT_EQ(empty.OwnDays, 7);

  // The JSON keys as the storage page reads them, in order.
  Json j = Json::parse(json::encode(p));
  // A field added to or dropped from a camera's JSON changes this count, so update it along with
  // the page.
  EXPECT_EQ(j["cameras"][0].size(), 11u);
  for (const char* k : {"days", "viewDays", "viewGB", "viewHW", "disk", "cameras"}) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["disk"]["free"], 123);
}

TEST_F(StoragePlanTest, SaveRefusesABadPlanAndStoresNothing) {
  addCamera("front", "Front door");
  addCamera("back", "Back yard");
  struct Case {
    std::string body, error;
  };
  // Every case runs against the same App, so anything one of them stored would still be there for
  // the checks after the loop. Leaving out days is refused like 0, and 3651 and -1 sit just
  // outside the allowed ranges.
  const std::vector<Case> cases = {
      {"not json", "That plan couldn't be read. Send days and a list of cameras."},
      {R"({"days":"many"})", "That plan couldn't be read. Send days and a list of cameras."},
      {R"({"cameras":[]})", "Keep footage for between 1 and 3650 days."},
      {R"({"days":0})", "Keep footage for between 1 and 3650 days."},
      {R"({"days":3651})", "Keep footage for between 1 and 3650 days."},
      {R"({"days":30,"viewDays":-1})",
       "Keep smooth playback copies for between 0 and 3650 days (0 = make them only when watched)."},
      {R"({"days":30,"viewDays":3651})",
       "Keep smooth playback copies for between 0 and 3650 days (0 = make them only when watched)."},
      {R"({"days":30,"cameras":[{"id":"front","mode":"off"},{"id":"side\"x","mode":"off"}]})",
       "There is no camera called \"side\\\"x\". Reload the page and try again."},
      {R"({"days":30,"cameras":[{"id":"front","mode":"off"},{"id":"front","mode":"off"}]})",
       "Front door is in the list twice."},
      {R"({"days":30,"cameras":[{"id":"back","mode":"sometimes"}]})",
       "For Back yard, pick 24/7 (continuous), events only (events) or nothing (off)."},
      {R"({"days":30,"cameras":[{"id":"back","mode":"events","ownDays":-1}]})",
       "For Back yard, its own number of days must be between 1 and 3650, or 0 to use the main number."},
      {R"({"days":30,"cameras":[{"id":"back","mode":"events","ownDays":3651}]})",
       "For Back yard, its own number of days must be between 1 and 3650, or 0 to use the main number."},
  };
  const int before = continuousDays(*app->Settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Got g = put(c.body);
    EXPECT_EQ(g.status, 400);
    EXPECT_EQ(g.body, err(c.error));
  }
  EXPECT_EQ(continuousDays(*app->Settings()), before);
  // Two of the refused plans begin with a valid entry turning this camera off. It would read "off"
  // here if entries were applied before the whole list had been checked.
  EXPECT_EQ(app->Camera("front")->Record.Mode, "continuous");
  EXPECT_EQ(app->Camera("back")->Record.Mode, "continuous");
}

TEST_F(StoragePlanTest, SaveStoresDaysModesAndClearsTheSizeCap) {
  addCamera("front", "Front door");
  addCamera("back", "Back yard");
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"viewDays":9,"maxGB":500}})"));

  // The padded, capitalised mode must be accepted and stored as "events". The front camera is sent
  // with the mode it already has, so only the back one counts as changed.
  Got g = put(
      R"({"days":30,"cameras":[{"id":"back","mode":"  Events ","ownDays":5},{"id":"front","mode":"continuous"}]})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(continuousDays(*app->Settings()), 30);
  EXPECT_EQ(viewDays(*app->Settings()), 9);  // not given: kept
  EXPECT_EQ(maxGB(*app->Settings()), 0);
  EXPECT_EQ(app->Camera("back")->Record.Mode, "events");
  EXPECT_EQ(app->Camera("back")->Record.ContinuousDays, 5);
  Json j = Json::parse(g.body);
  EXPECT_EQ(j["days"], 30);
  EXPECT_EQ(j["cameras"].size(), 2u);
  // The highest id is the newest entry, the one this save wrote. The result has two layers to
  // unwrap, and both are checked before the tuple is read.
  auto line = app->db().queryOne<std::string, std::string, std::string>(
      "SELECT level, area, msg FROM activity ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, std::make_tuple(std::string("info"), std::string("storage"),
                                    std::string("Footage plan saved by ann: 30 days, playback copies 9 days, "
                                                "1 cameras changed")));

  // Nothing changes but a size cap was set again: the save still clears it.
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"maxGB":100}})"));
  // Sends the days already stored and no camera list, which is accepted, so the size cap is the
  // only thing left for this save to change.
  g = put(R"({"days":30,"viewDays":9})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(maxGB(*app->Settings()), 0);
}

}  // namespace
}  // namespace wv
