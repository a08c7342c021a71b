// Refinement from real recordings: segments made by ffmpeg, the real cut and frame size, and the
// stand-in recogniser's detections and measurements.
#include <filesystem>

#include <gtest/gtest.h>

#include "refine_footage_rig.h"

namespace wv::peopletest {
namespace {

// A person (red block) in one recording: the close-up is cut around it, the mapped box finds it, and
// the sighting is measured again; a dog (green block) where a person was seen re-kinds the sighting.
TEST(RefineFootage, CutsMeasuresAndRekinds) {
  FootageRig rig;
  const std::string person = rig.dir + "/person.mp4", dog = rig.dir + "/dog.mp4";
  ASSERT_EQ(makeSegment(person, 1280, 720, "0xFF0000", 600, 200, 80, 240), "");
  ASSERT_EQ(makeSegment(dog, 1280, 720, "0x00FF00", 500, 400, 200, 120), "");
  const int64_t now = rig.time.wallMs();
  const int64_t start = now - 120'000;
  rig.recording("front", person, start);
  rig.recording("yard", dog, start);

  const int64_t id = rig.newIdentity();
  const Sighting s = rig.due(id, 0, start + 1500, normBox{600.0 / 1280, 200.0 / 720, 80.0 / 1280, 240.0 / 720});
  const int64_t other = rig.newIdentity();
  rig.putWho(77, {whoRef{.ID = other, .Name = "x", .Kind = "person"}});
  const Sighting d =
      rig.due(other, 77, start + 1400, normBox{500.0 / 1280, 400.0 / 720, 200.0 / 1280, 120.0 / 720}, "person", "yard");

  rig.people->refineDue(Ctx{}, 6);

  ASSERT_EQ(rig.found.size(), 2u);
  // Newest first: the person's sighting.
  EXPECT_TRUE(rig.found[0].Found);
  EXPECT_FALSE(rig.found[0].Switched);
  EXPECT_EQ(rig.found[0].Kind, "person");
  auto refined = rig.people->GetSighting(s.ID);
  ASSERT_TRUE(refined);
  EXPECT_EQ(refined->refine, 0);
  ASSERT_TRUE(refined->Closeup);
  EXPECT_TRUE(std::filesystem::exists(rig.media + "/" + refined->big));
  EXPECT_GT(refined->Quality, 0.2);  // measured again in the close-up
  EXPECT_FALSE(rig.people->loadFeat(s.ID).Reid.empty());

  EXPECT_TRUE(rig.found[1].Switched);
  EXPECT_EQ(rig.found[1].Kind, "animal");
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE kind='animal' AND event_id=77 AND what='seen'"), 1);
  auto who = rig.who(77);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].Kind, "animal");
  (void)d;
}

TEST(RefineFootage, VehiclePlateAndPendingPerson) {
  int plateReads = 0;
  FootageRig rig([&](PeopleServices& s) {
    s.plateForSighting = [&](const Ctx&, Sighting& sg, const bgrImg& img, normBox box) {
      EXPECT_TRUE(img.whole());
      EXPECT_TRUE(box.usable());
      ++plateReads;
      sg.Attrs["plate"] = json::Raw{"\"KX70ABC\""};
    };
  });
  const std::string car = rig.dir + "/car.mp4", walker = rig.dir + "/walker.mp4";
  ASSERT_EQ(makeSegment(car, 1280, 720, "0x0000FF", 300, 300, 400, 200), "");
  ASSERT_EQ(makeSegment(walker, 1280, 720, "0xFF0000", 100, 100, 60, 200), "");
  const int64_t start = rig.time.wallMs() - 200'000;
  rig.recording("drive", car, start);
  rig.recording("path", walker, start);
  const int64_t vid = rig.newIdentity("vehicle");
  const Sighting v =
      rig.due(vid, 0, start + 1000, normBox{300.0 / 1280, 300.0 / 720, 400.0 / 1280, 200.0 / 720}, "vehicle", "drive");
  rig.putWho(88, {});
  const Sighting p =
      rig.due(0, 88, start + 900, normBox{100.0 / 1280, 100.0 / 720, 60.0 / 1280, 200.0 / 720}, "person", "path");

  rig.people->refineDue(Ctx{}, 6);

  EXPECT_EQ(plateReads, 1);
  auto got = rig.people->GetSighting(v.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Attrs.at("plate").text, "\"KX70ABC\"");
  // The pending sighting was observed as a new one with an identity, and named in the event.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE identity=0"), 0);
  auto row = rig.db->queryOne<int64_t, std::string>("SELECT identity, closeup FROM sightings WHERE event_id=88");
  ASSERT_TRUE(row && *row) << "pending sighting not observed";
  EXPECT_GT(std::get<0>(**row), 0);
  EXPECT_NE(std::get<1>(**row), "");
  ASSERT_EQ(rig.who(88).size(), 1u);
  EXPECT_EQ(rig.who(88)[0].ID, std::get<0>(**row));
  (void)p;
}

}  // namespace
}  // namespace wv::peopletest
