// Zone tagging: which zones hold the subjects' foot points, and how their names join the event's
// row and the open event.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "events/events.h"
#include "recognition/detect.h"
#include "recognition/zonetag.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// The corners run round the outline in turn, from (x0, y0) by (x1, y0) and (x1, y1) to (x0, y1).
// Listed in another order, two edges would cross and the shape would no longer be the rectangle.
Zone square(std::string name, std::string kind, double x0, double y0, double x1, double y1) {
  return Zone{.Name = std::move(name), .Kind = std::move(kind), .Points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

// Drive on the left half, Lawn on the right, and zones that never count laid over everything.
Camera zonedCamera() {
  Camera cam;
  cam.ID = "porch";
  cam.Name = "porch";
  cam.Enabled = true;
  cam.MainURL = "rtsp://cam.invalid/porch";
  // The order of this list is the order in which zonesAtPoints returns names. The mask, the
  // privacy area and the blank name cover the whole picture, and two points enclose no area, so a
  // rule that let one of them count would add a name to the results. Lawn's empty kind counts as
  // an ordinary zone.
  cam.Zones = {square("mask", "mask", 0, 0, 1, 1),
               square("Drive", "zone", 0, 0, 0.5, 1),
               square("private", "privacy", 0, 0, 1, 1),
               Zone{.Name = "two points", .Kind = "zone", .Points = {{0, 0}, {1, 1}}},
               square("  ", "zone", 0, 0, 1, 1),
               square("Lawn", "", 0.5, 0, 1, 1),
               square(" Drive", "zone", 0, 0.5, 0.25, 1)};
  return cam;
}

TEST(ZonesAtPoints, OrdinaryZonesHoldingAnyPoint) {
  // The point (0.3, 0.2) lies in Drive but not in " Drive", which ends at x 0.25 and starts at y
  // 0.5. The point (0.1, 0.9) lies in both, and the leading space keeps them two separate names.
  const Camera cam = zonedCamera();
  struct Case {
    std::vector<zonePoint> points;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{{0.75, 0.5}}, {"Lawn"}},
           {{{0.75, 0.5}, {0.3, 0.2}}, {"Drive", "Lawn"}},                // camera order, not point order
           {{{0.3, 0.2}, {0.4, 0.3}}, {"Drive"}},                         // each zone once
           {{{0.1, 0.9}}, {"Drive", " Drive"}},                           // two zones, names as stored
           {{{1.5, 0.5}}, {}},
           {{}, {}},
       })
    EXPECT_EQ(zonesAtPoints(&cam, c.points), c.want) << c.points.size();
  // A null camera gives an empty list, though the same point finds Drive on the real one.
  EXPECT_TRUE(zonesAtPoints(nullptr, {{0.3, 0.2}}).empty());
}

TEST(ZoneNames, MergedIntoTheStoredList) {
  struct Case {
    std::string stored;
    std::vector<std::string> found;
    std::string want;
  };
  // In the first row the stored text splits into Front, a blank, Drive, an empty piece and Front.
  // Blanks and the repeat drop out, Drive is already there, and Lawn goes on the end. Stored names
  // are trimmed, and a name found twice is added once.
  for (const Case& c : std::vector<Case>{
           {"Front, ,Drive,,Front", {"Drive", "Lawn"}, "Front,Drive,Lawn"},
           {"", {"Lawn", "Drive"}, "Lawn,Drive"},
           {" Porch ,Gate", {}, "Porch,Gate"},
           {",,", {"Lawn", "Lawn"}, "Lawn"},
           {"", {}, ""},
       })
    EXPECT_EQ(mergeZoneNames(c.stored, c.found), c.want) << c.stored;
}

class ZoneTagging : public AppFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because it makes the App that the camera is saved to. The tests
    // then use the camera as the App returns it.
    AppFixture::SetUp();
    ASSERT_TRUE(app->SaveCamera(zonedCamera()));
    cam = app->Camera("porch");
    ASSERT_TRUE(cam);
  }
  // The row goes in by SQL with its end already set, so the event manager knows nothing of it. A
  // failed insert returns 0, which tagEventZones takes as no event.
  int64_t storedEvent(const std::string& zones) {
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,start,end,zones) VALUES('porch','motion','motion',1,2,?)", zones);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  // A failed query and an absent row both read as "(none)", which keeps them apart from a row
  // whose zones are empty.
  std::string zonesOf(int64_t id) {
    auto z = app->db().queryOne<std::string>("SELECT zones FROM events WHERE id=?", id);
    return z && *z ? **z : "(none)";
  }
  std::shared_ptr<const Camera> cam;
};

TEST_F(ZoneTagging, AClosedEventsRowGetsTheNamesAfterItsOwn) {
  const int64_t id = storedEvent("Front, ,Drive,,Front");
  app->objects->tagEventZones(*cam, id, {{0.3, 0.2}, {0.75, 0.5}});
  EXPECT_EQ(zonesOf(id), "Front,Drive,Lawn");

  // Nothing found: the row is left as it is, blanks and all.
  const int64_t other = storedEvent("x, ,x");
  app->objects->tagEventZones(*cam, other, {{1.5, 0.5}});
  app->objects->tagEventZones(*cam, other, {});
  // The point would be in Drive, but this copy of the camera has no zones left to hold it.
  Camera bare = *cam;
  bare.Zones.clear();
  app->objects->tagEventZones(bare, other, {{0.3, 0.2}});
  EXPECT_EQ(zonesOf(other), "x, ,x");

  // No event: no row changes.
  app->objects->tagEventZones(*cam, 0, {{0.3, 0.2}});
  EXPECT_EQ(zonesOf(id), "Front,Drive,Lawn");
  EXPECT_EQ(zonesOf(other), "x, ,x");

  // A row that is gone is not made again.
  app->objects->tagEventZones(*cam, id + 100, {{0.3, 0.2}});
  EXPECT_EQ(zonesOf(id + 100), "(none)");
}

TEST_F(ZoneTagging, AnOpenEventGetsThemSorted) {
  // The handoffs are stubs, so the event makes no picture, clip or detection. The two that must
  // return something report a failure.
  EventManager::Options o;
  o.handoffs.snapshot = [](const Ctx&, const Camera&, int) -> Result<std::string> { return fail("no picture"); };
  o.handoffs.liveGIF = [](const Ctx&, const Camera&, const std::string&, int64_t) -> Status { return fail("no gif"); };
  o.handoffs.retryPicture = [](const Ctx&, int64_t, const std::string&, const std::string&) {};
  o.handoffs.detect = [](const Ctx&, int64_t, const std::string&, const std::string&) {};
  o.handoffs.postProcess = [](const Ctx&, int64_t) {};
  o.handoffs.prepareVideo = [](const Ctx&, int64_t) {};
  app->events = std::make_unique<EventManager>(eventServices(*app), std::move(o));
  app->events->Trigger(EventIn{.Camera = "porch", .Kind = "motion", .Label = "motion", .Source = "test", .Zones = {"Porch"}});
  // An event with ID 0 is passed over, because the test needs a real id both to tag the event and
  // to read its row.
  auto open = [&]() -> std::optional<Event> {
    for (Event& e : app->events->Active())
      if (e.ID != 0) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return open().has_value(); }));
  const int64_t id = open()->ID;

  app->objects->tagEventZones(*cam, id, {{0.75, 0.5}, {0.3, 0.2}});
  // Porch came with the trigger yet stands last, because the open event keeps its names sorted. A
  // closed row, by contrast, keeps its own names in front.
  EXPECT_EQ(open()->Zones, (std::vector<std::string>{"Drive", "Lawn", "Porch"}));
  const std::string row = zonesOf(id);
  // The row is checked for each name but not for their order.
  for (const char* name : {"Drive", "Lawn", "Porch"}) EXPECT_NE(row.find(name), std::string::npos) << row;
  app->tasks().stop();
}

}  // namespace
}  // namespace wv
