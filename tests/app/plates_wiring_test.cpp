// The number-plate work as the application wires it: an event's plate reaches the stored event through
// the application's own event operations.
#include <gtest/gtest.h>

#include "app/wire_events.h"
#include "app/wire_rest.h"
#include "app_fixture.h"
#include "events/event.h"
#include "events/events.h"
#include "people/people.h"
#include "people/plates.h"
#include "recognition/localdet.h"

namespace wv {
namespace {

using PlateWiring = AppFixture;

TEST_F(PlateWiring, AnEventsPlateIsStoredMergedAndAnnounced) {
  const PlateServices svc = plateServices(*app);
  EXPECT_EQ(svc.people, app->people.get());
  EXPECT_EQ(svc.local, app->local.get());
  EXPECT_FALSE(svc.recogCfg().PlatesOff);

  Event ev{.Camera = "front", .Kind = "object", .Label = "vehicle", .SubLabel = "car", .Start = 1000, .End = 2000};
  ev.Data["seen"] = json::Raw{R"({"by":"local"})"};
  auto id = app->events->insert(ev);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(svc.eventOpen(*id));

  setEventPlate(svc, *id, "AB123C", 0.93);
  auto got = GetEvent(eventServices(*app), *id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SubLabel, "AB123C");
  EXPECT_EQ(got->Data["plate"].text, R"("AB123C")");
  EXPECT_EQ(got->Data["plateConf"].text, "0.93");
  EXPECT_EQ(got->Data["plateBy"].text, R"("local")");
  EXPECT_EQ(got->Data["seen"].text, R"({"by":"local"})");  // the other keys kept
}

}  // namespace
}  // namespace wv
