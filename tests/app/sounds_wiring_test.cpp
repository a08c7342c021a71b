// The sound events as the application wires them: the clip and picture made after a sound event is
// stored reach its row without undoing what was decided about it meanwhile.
#include <gtest/gtest.h>

#include "app/wire_events.h"
#include "app/wire_rest.h"
#include "app_fixture.h"
#include "events/event.h"
#include "events/events.h"
#include "sounds/sounds.h"

namespace wv {
namespace {

using SoundWiring = AppFixture;

TEST_F(SoundWiring, TheClipAndPictureKeepAVerdictGivenWhileTheyWereMade) {
  const SoundServices svc = soundServices(*app);
  Event ev{.Camera = "front", .Kind = "sound", .Label = "glass", .SubLabel = "Glass breaking", .Start = 1000,
           .End = 6000};
  ev.Data["sound"] = json::Raw{R"({"kind":"glass"})"};
  auto id = svc.insertEvent(ev);
  ASSERT_TRUE(id) << id.error().message();
  ev.ID = *id;
  // The owner calls it a false alarm, and a confirmation raises the end, while the clip is waited for.
  ASSERT_TRUE(app->db().exec("UPDATE events SET verdict='false', reviewed=1, end=9000 WHERE id=?", *id));

  ev.Data["sound"] = json::Raw{R"({"kind":"glass","clip":"sounds/front/2026-12-18/1.wav"})"};
  ev.Snapshot = "events/front/2026-12-18/1.jpg";
  svc.saveMedia(ev);

  auto got = GetEvent(eventServices(*app), *id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Verdict, "false");
  EXPECT_TRUE(got->Reviewed);
  EXPECT_EQ(got->End, 9000);
  EXPECT_EQ(got->Snapshot, "events/front/2026-12-18/1.jpg");
  EXPECT_NE(got->Data["sound"].text.find("1.wav"), std::string::npos);
}

}  // namespace
}  // namespace wv
