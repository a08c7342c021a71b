// Observing a subject on a real database and media folder: the size gates, a new identity, a join, a
// fold inside and outside its window and within one event, a maybe with its suggestion and the AI-check
// queue, flocks, the attributes kept, and the failures that must leave nothing half-made.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "base/tasks.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "people/people_rig.h"
#include "recognition/localdet.h"
#include "recognition/wear.h"

namespace wv {
namespace {

using namespace peopletest;

// A unit look vector at cosine c from the first axis.
std::vector<float> lookAt(double c) {
  // The second component is the sine for that cosine, so the vector has length 1 and its cosine
  // with lookAt(1) is c itself: lookAt(0.47) scores 0.47 against lookAt(1), and lookAt(0) scores
  // 0. The other six components stay zero.
  std::vector<float> v(8, 0.0f);
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(1 - c * c));
  return v;
}

// A measurement handed straight to observeFeat, so no measuring step runs. Two calls with the
// default look give the same vector and so match fully, and 120 pixels is well above the 24 a
// person needs. Tests vary one argument at a time: look decides who it is, quality decides which
// measurement a fold keeps.
subjectFeat person(double look = 1, double quality = 0.5, int px = 120) {
  subjectFeat f;
  f.Reid = lookAt(look);
  f.Px = px;
  f.Quality = quality;
  return f;
}

// ImgBox places the subject in Img, while Box is the one kept on the sighting. Box starts at
// 0.123456 so that rounding to four decimals shows up as 0.1235 in the stored box. The event
// defaults to 1, and a test that wants a fold has to pass another one.
ObsIn seenAt(int64_t ts, const std::string& kind = "person", int64_t event = 1) {
  ObsIn in;
  in.Kind = kind;
  in.Camera = "front";
  in.EventID = event;
  in.TS = ts;
  in.Img = picture();
  in.ImgBox = {0.25, 0.25, 0.5, 0.5};
  in.Box = {0.123456, 0.25, 0.5, 0.5};
  return in;
}

// The first star opens the query's result and the second the optional row, with no check of
// either. Use it only with queries that must give a row, such as COUNT(*), on tables that exist.
int64_t count(PeopleRig& r, const std::string& sql) { return **r.db->queryOne<int64_t>(sql); }

TEST(Observe, SizeGatesAndRefusals) {
  struct Case {
    std::string kind;
    int px;
    bool small;
  };
  // Each gated kind is tried one pixel below its limit and exactly at it: 23 and 24 for a person,
  // 13 and 14 for a vehicle, 9 and 10 for an animal. A kind without a gate passes at a single
  // pixel.
  for (const Case& k : std::vector<Case>{{"person", 23, true},
                                         {"person", 24, false},
                                         {"vehicle", 13, true},
                                         {"vehicle", 14, false},
                                         {"animal", 9, true},
                                         {"animal", 10, false},
                                         {"parcel", 1, false}}) {
    // A rig for each case, so a subject let in by one case can't be joined or folded into by the
    // next.
    PeopleRig r;
    subjectFeat f = person(1, 0.5, k.px);
    auto out = r.people->observeFeat(0, seenAt(kT0, k.kind), f);
    if (k.small) {
      ASSERT_FALSE(out) << k.kind << " " << k.px;
      EXPECT_TRUE(out.error().is(Errc::tooSmall));
      EXPECT_EQ(out.error().message(), "too small to recognise");
    } else {
      EXPECT_TRUE(out) << k.kind << " " << k.px << ": " << out.error().message();
    }
  }

  // A person of ample size but with no look vector can't be compared with anyone, so it is refused
  // instead of becoming an identity that nothing could match later.
  PeopleRig r;
  subjectFeat noLook = person();
  noLook.Reid.clear();
  auto out = r.people->observeFeat(0, seenAt(kT0), noLook);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the person models aren't answering");

  // The mixed case shows that the subtype is compared without regard to case. The picture is
  // present and valid here, so the refusal comes from the subtype alone.
  ObsIn bike = seenAt(kT0, "vehicle");
  bike.Sub = "BiCycle";
  out = r.people->Observe(Ctx(), bike);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "bicycles are noted on their rider");
  ObsIn blind = seenAt(kT0);
  blind.Img = {};
  out = r.people->Observe(Ctx(), blind);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no picture");
  // The three refusals share this rig, so one look at the end shows that none of them left an
  // identity or reached the seen hook.
  EXPECT_EQ(count(r, "SELECT COUNT(*) FROM identities"), 0);
  EXPECT_TRUE(r.seen.empty());
}

TEST(Observe, NewThenJoinedThenFoldedByWindowAndEvent) {
  PeopleRig r;
  // Observe measures through the service, which the rig passes on to this hook; observeFeat, used
  // in the steps below, takes the measurement as an argument instead.
  r.measure = [](const std::string&, normBox) { return person(); };
  auto first = r.people->Observe(Ctx(), seenAt(kT0, "person", 1));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->New);
  EXPECT_EQ(first->Sighting.How, "new");
  // The store was empty, so there was no identity to score against and the score stays 0.
  EXPECT_EQ(first->Sighting.Score, 0);
  EXPECT_FALSE(first->Name.empty());
  EXPECT_EQ(first->Sighting.Box, (std::vector<double>{0.1235, 0.25, 0.5, 0.5}));
  EXPECT_EQ(r.seen.size(), 1u) << "the rules are told";

  struct Step {
    int64_t after;  // ms after the first sighting
    int64_t event;
    bool merged;
  };
  // 60 s later in another event: folded. 91 s: a sighting of its own. Within one event: never folded.
  for (const Step& k : std::vector<Step>{{60'000, 2, true}, {91'000, 3, false}, {30'000, 1, false}}) {
    PeopleRig again;  // each step against the one first sighting
    auto a = again.people->observeFeat(0, seenAt(kT0, "person", 1), person());
    ASSERT_TRUE(a);
    // The first step leaves one row, because the fold updates the sighting already there. The last
    // step is only 30 s after the first sighting, well inside the window, yet it shares event 1
    // and so gets a row of its own.
    auto b = again.people->observeFeat(0, seenAt(kT0 + k.after, "person", k.event), person());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_FALSE(b->New);
    EXPECT_EQ(b->Identity, a->Identity);
    EXPECT_EQ(b->Merged, k.merged) << k.after << " ms, event " << k.event;
    EXPECT_EQ(count(again, "SELECT COUNT(*) FROM sightings"), k.merged ? 1 : 2);
    EXPECT_FALSE(b->Unusual);
    if (!k.merged) {
      // Only a sighting with its own row says how it was joined. Both looks are the same unit
      // vector, hence a score of 1.
      EXPECT_EQ(b->Sighting.How, "look");
      EXPECT_EQ(b->Sighting.Score, 1);
    }
  }
}

// What a fold does with each part depends on its nature: zones and attributes are added up, while
// measurement, box, time and picture move together and only when the new quality is higher.
TEST(Observe, AFoldAddsZonesAndAttributesAndKeepsTheBetterMeasurement) {
  PeopleRig r;
  ObsIn in = seenAt(kT0, "person", 1);
  in.Zones = {"Drive"};
  in.With = {"dog"};
  auto a = r.people->observeFeat(0, in, person(1, 0.8));
  ASSERT_TRUE(a);
  // Kept for later, because a fold with a worse measurement must go on pointing at the picture
  // taken with the better one.
  const std::string pic = a->Sighting.pic;

  ObsIn later = seenAt(kT0 + 30'000, "person", 2);
  // "drive" differs from the stored "Drive" only in case, so it adds nothing and the first
  // spelling stays; "Gate" is new and goes to the end.
  later.Zones = {"drive", "Gate"};
  later.Plate = "x";
  later.Box = {0.5, 0.5, 0.1, 0.1};
  later.Big = "close-up";
  // Quality 0.3 against the stored 0.8, so this sighting may add facts but not replace the
  // measurement.
  subjectFeat worse = person(1, 0.3);
  auto b = r.people->observeFeat(0, later, worse);
  ASSERT_TRUE(b && b->Merged);
  const Sighting& x = b->Sighting;
  EXPECT_EQ(x.Zones, (std::vector<std::string>{"Drive", "Gate"}));
  EXPECT_EQ(x.TS, kT0) << "the better measurement keeps its time";
  EXPECT_EQ(x.Quality, 0.8);
  EXPECT_EQ(x.Box, (std::vector<double>{0.1235, 0.25, 0.5, 0.5}));
  EXPECT_EQ(x.pic, pic);
  EXPECT_EQ(x.EventID, 1);
  EXPECT_TRUE(x.Closeup) << "a close-up is taken when the sighting has none";
  // The record handed back could be right while the row is not, so the same facts are read from
  // the database too. The attributes hold "with" from the first sighting and the plate, now in
  // capitals, from the second.
  auto row = r.db->queryOne<std::string, std::string, double, std::string>(
      "SELECT zones, attrs, quality, closeup FROM sightings WHERE id=?", x.ID);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(std::get<0>(**row), "Drive,Gate");
  EXPECT_EQ(std::get<1>(**row), R"({"plate":"X","with":["dog"]})");
  EXPECT_EQ(std::get<2>(**row), 0.8);
  EXPECT_FALSE(std::get<3>(**row).empty());
  EXPECT_EQ(r.people->loadFeat(x.ID).Reid, person().Reid);

  // A better one replaces the measurement, box and time.
  ObsIn best = seenAt(kT0 + 40'000, "person", 3);
  auto c = r.people->observeFeat(0, best, person(1, 0.9));
  // 0.9 beats 0.8, so the time moves on by 40 s. It is still within the window because the fold
  // before left the sighting's time at kT0.
  ASSERT_TRUE(c && c->Merged);
  EXPECT_EQ(c->Sighting.TS, kT0 + 40'000);
  EXPECT_EQ(c->Sighting.Quality, 0.9);
}

// Merging is called directly, so that the failure hits the fold and not the search for someone to
// join.
TEST(Observe, AFoldWhoseStoredMeasurementCannotBeReadKeepsIt) {
  PeopleRig r;
  auto a = r.people->observeFeat(0, seenAt(kT0, "person", 1), person(1, 0.8));
  ASSERT_TRUE(a);
  // The fold's read-back of the stored measurement fails: its column is out of reach for a moment.
  ASSERT_TRUE(r.db->exec("ALTER TABLE sightings RENAME COLUMN feat TO feat_away"));
  {
    // The Locked methods expect the caller to hold this lock. The block lets it go before the
    // column is renamed back and the measurement is read.
    auto l = r.people->lock();
    // This has to succeed with the feat column away, so the search for a recent sighting must not
    // depend on that column. Event 2 is passed because a sighting of the stored one's own event,
    // 1, would not be folded.
    auto x = r.people->recentSightingLocked(a->Identity, "front", kT0 + 1000, 2);
    ASSERT_TRUE(x);
    // The merge changes its second argument, so it gets a copy and *x stays as it was read.
    Sighting s = *x;
    r.people->mergeIntoLocked(*x, s, seenAt(kT0 + 1000, "person", 2), person(1, 0.1));
  }
  ASSERT_TRUE(r.db->exec("ALTER TABLE sightings RENAME COLUMN feat_away TO feat"));
  EXPECT_EQ(r.people->loadFeat(a->Sighting.ID).Reid, person().Reid) << "the stored measurement survives";
}

TEST(Observe, AMaybeMakesANewIdentityWithOneSuggestionAndOffersItToTheAI) {
  struct Case {
    bool aiCheck;
    int queuedBefore;  // pairs already waiting
    std::size_t queuedAfter;
  };
  // Off, on with room, and on with a full queue. In the last case the new pair finds no place
  // among the 64 waiting, and the observation must still succeed and store its suggestion.
  for (const Case& k : std::vector<Case>{{false, 0, 0}, {true, 0, 1}, {true, 64, 64}}) {
    PeopleRig r;
    ASSERT_TRUE(r.people->SaveCfg(PeopleCfg{.On = true, .AICheck = k.aiCheck}));
    // Filler pairs run from {0, 0} down to {-63, -63}, numbers that can't be mistaken for the two
    // identities made below. Each push must succeed, so the queue has to hold at least 64.
    for (int i = 0; i < k.queuedBefore; ++i) ASSERT_TRUE(r.people->aiCheckQueue().tryPush({-i, -i}));
    auto a = r.people->observeFeat(0, seenAt(kT0), person(1));
    ASSERT_TRUE(a);
    // Two days on (no same-day bonus), a look at cosine 0.47: a maybe, not sure.
    auto b = r.people->observeFeat(0, seenAt(kT0 + 2 * kDay, "person", 2), person(0.47));
    ASSERT_TRUE(b);
    // A maybe isn't enough to join, so the subject becomes an identity of its own and the likeness
    // is kept only as a suggestion.
    EXPECT_TRUE(b->New);
    EXPECT_NE(b->Identity, a->Identity);
    auto row = r.db->queryOne<int64_t, int64_t, double, std::string>(
        "SELECT a, b, score, state FROM identity_suggestions");
    ASSERT_TRUE(row && *row);
    // The new identity comes first and the older one second. The look holds 0.47 as a float, which
    // isn't quite the double 0.47, so this equality relies on the score being rounded before it is
    // stored.
    EXPECT_EQ(**row, std::make_tuple(b->Identity, a->Identity, 0.47, std::string("open")));
    std::size_t queued = 0;
    std::optional<std::pair<int64_t, int64_t>> last;
    while (auto p = r.people->aiCheckQueue().tryPop()) ++queued, last = p;
    EXPECT_EQ(queued, k.queuedAfter);
    // Only here is the new pair the sole entry, so the last one popped must be it.
    if (k.aiCheck && k.queuedBefore == 0) {
      EXPECT_EQ(*last, std::make_pair(b->Identity, a->Identity));
    }
  }
}

// The name comes from the camera's Name, not its ID: " garden " is trimmed, given a capital and
// followed by "birds".
TEST(Observe, FlocksGoByTheirCamerasName) {
  PeopleRig r;
  r.cameras["front"] = Camera{.ID = "front", .Name = " garden "};
  ObsIn bird = seenAt(kT0, "animal");
  bird.Sub = "Bird";
  bird.Count = 5;
  // No look vector is set, so the flock can't be matched by look. Its 30 pixels still pass the
  // animal gate of 10.
  subjectFeat f;
  f.Px = 30;
  auto a = r.people->observeFeat(0, bird, f);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "Garden birds");
  EXPECT_EQ(a->Sighting.How, "group");
  EXPECT_EQ(json::encode(a->Sighting.Attrs), R"({"count":5,"group":"Garden birds"})");
  // A day later there is no window left to fold into, so the second sighting gets its own row and
  // shows how it was joined.
  bird.TS += kDay;
  // A single bird still belongs to the camera's flock: it joins by the group with a full score of
  // 1.
  bird.Count = 1;
  auto b = r.people->observeFeat(0, bird, f);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Identity, a->Identity);
  EXPECT_EQ(b->Sighting.How, "group");
  EXPECT_EQ(b->Sighting.Score, 1);
  EXPECT_FALSE(b->Sighting.Attrs.contains("count")) << "one bird is not counted";
}

TEST(Observe, TheAttributesKept) {
  PeopleRig r;
  ObsIn car = seenAt(kT0, "vehicle");
  // The spaces at the ends go and the letters become capitals, but the space inside the plate
  // stays.
  car.Plate = "  ab12 cde ";
  subjectFeat f;
  f.Px = 80;
  f.Colour = "red";
  f.VType = "van";
  auto v = r.people->observeFeat(0, car, f);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::encode(v->Sighting.Attrs), R"({"colour":"red","plate":"AB12 CDE","vtype":"van"})");
  // The same car seen again with the plate written another way is joined by its plate.
  car.Plate = "AB12 CDE";
  car.TS += kDay;
  auto again = r.people->observeFeat(0, car, f);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Identity, v->Identity);
  EXPECT_EQ(again->Sighting.How, "plate");

  subjectFeat p = person();
  // Only the first two values reach "wear". The third, 0.1, is too low, and the three at 0.9 after
  // it don't add to that list although they are higher.
  p.Wear = {0.6f, 0.7f, 0.1f, 0.9f, 0.9f, 0.9f};
  p.Upper = "blue";
  p.FacePx = 40;
  auto o = r.people->observeFeat(0, seenAt(kT0), p);
  ASSERT_TRUE(o);
  const jsonMap& a = o->Sighting.Attrs;
  // Attributes are kept as raw JSON, which is why the expected texts carry their own quotes and
  // brackets.
  EXPECT_EQ(a.at("wear").text, R"(["backpack","bag"])");
  EXPECT_EQ(a.at("upper").text, R"("blue")");
  EXPECT_EQ(a.at("facePx").text, "40");
  // Worked out with the same helper, so this checks which parts are handed to it (upper colour, no
  // lower colour, the wear values) and not the wording.
  EXPECT_EQ(a.at("clothes").text, json::encode(clothesText("blue", "", p.Wear)));
}

TEST(Observe, AFailedInsertLeavesNoIdentityBehind) {
  PeopleRig r;
  // The trigger stops the sighting's row while identities can still be written, so a new identity
  // could be left with no sighting at all.
  ASSERT_TRUE(r.db->exec("CREATE TRIGGER refuse BEFORE INSERT ON sightings BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto out = r.people->observeFeat(0, seenAt(kT0), person());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("disk full"), std::string::npos) << out.error().message();
  EXPECT_EQ(count(r, "SELECT COUNT(*) FROM identities"), 0);
  // The cache is checked as well as the table: an identity left only in memory could be matched by
  // the next observation although it has no row.
  auto l = r.people->lock();
  EXPECT_TRUE(r.people->idsLocked().empty());
}

TEST(Observe, ObservationsFromManyThreadsAgreeWithTheRows) {
  PeopleRig r;
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Two people, each seen a day apart so nothing folds.
        ObsIn in = seenAt(kT0 + (t * kEach + i) * kDay, "person", t * 1000 + i + 1);
        in.Camera = "cam" + std::to_string(t);
        // Even turns use look 0 and odd ones look 1, which are at right angles. Each thread gives
        // 8 and 7 of them, so the two identities end with 32 and 28 sightings, both above the
        // limit of 20 exemplars.
        EXPECT_TRUE(r.people->observeFeat(0, in, person(i % 2 ? 1 : 0)));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(count(r, "SELECT COUNT(*) FROM sightings"), kThreads * kEach);
  auto l = r.people->lock();
  int cached = 0;
  // Threads race to make the first sighting of each look. If matching and creating were not one
  // step under the lock, two threads could each make an identity for the same look and there would
  // be more than two.
  for (const auto& [id, e] : r.people->idsLocked()) {
    cached += e.count;
    EXPECT_EQ(e.count, count(r, "SELECT COUNT(*) FROM sightings WHERE identity=" + std::to_string(id)));
    EXPECT_EQ(static_cast<int64_t>(e.ex.size()), std::min<int64_t>(e.count, 20));
  }
  EXPECT_EQ(cached, kThreads * kEach);
  EXPECT_EQ(r.people->idsLocked().size(), 2u) << "two looks, two identities";
}

// Whole observations measured by the stand-in recogniser: its body model answers near-identical looks
// for one shade of clothing and near-orthogonal ones for another.
TEST(Observe, WholeObservationsOnTheRecogniser) {
  // Declared before the server because the server's handler refers to it, so it is destroyed after
  // the server.
  fake::Recogniser rec;
  ThreadedServer server{[&](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  TaskGroup tasks;
  PeopleRig r;
  LocalDetector det{{reg, r.time, tasks, r.db.get()}, "companion.invalid"};
  Settings settings = *reg.Settings();
  settings.Local.URL = server.url();
  reg.set(std::move(settings));
  ASSERT_TRUE(det.Refresh(Ctx()));
  // Replaces the rig's own store so that measuring goes to the detector and not to r.measure.
  // Database, clock and media folder are still the rig's.
  r.people = std::make_unique<People>(PeopleServices{
      .db = r.db.get(),
      .time = &r.time,
      .media = [&] { return Root(r.media); },
      .measure = [&](const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox b,
                     double score) { return det.measureSubject(ctx, img, kind, b.X, b.Y, b.W, b.H, score); },
  });

  // A person 100 × 400 pixels in a 640 × 480 picture, dressed in one colour.
  auto dressed = [](uint8_t b, uint8_t g, uint8_t red) {
    bgrImg img = picture(640, 480);
    // The box passed below covers rows 40 to 439, so its top 20 rows stay grey and the colour
    // fills the remaining 380.
    for (int y = 60; y < 440; ++y)
      for (int x = 200; x < 300; ++x) {
        // Three bytes a pixel in the order blue, green, red, so dressed(255, 0, 0) is blue. The
        // first one painted, x 200 and y 60, starts at byte (60 * 640 + 200) * 3 = 115800.
        uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * 640 + x) * 3];
        p[0] = b, p[1] = g, p[2] = red;
      }
    return img;
  };
  auto observe = [&](const bgrImg& img, int64_t ts, int64_t event) {
    ObsIn in = seenAt(ts, "person", event);
    in.Img = img;
    // Boxes are fractions of the picture: here 0.3125 from the left and 0.15625 wide.
    in.ImgBox = {200.0 / 640, 40.0 / 480, 100.0 / 640, 400.0 / 480};
    in.Score = 0.9;
    return r.people->Observe(Ctx(), in);
  };
  auto blue = observe(dressed(255, 0, 0), kT0, 1);
  ASSERT_TRUE(blue) << blue.error().message();
  EXPECT_TRUE(blue->New);
  auto again = observe(dressed(255, 0, 0), kT0 + kDay, 2);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Identity, blue->Identity);
  EXPECT_EQ(again->Sighting.How, "look");
  auto green = observe(dressed(0, 255, 0), kT0 + 2 * kDay, 3);
  ASSERT_TRUE(green);
  EXPECT_TRUE(green->New);
  // The observations are a day apart, so none folds: three rows, and each must have its picture.
  EXPECT_EQ(**r.db->queryOne<int64_t>("SELECT COUNT(*) FROM sightings WHERE picture<>''"), 3);
  // Stopped here, while the detector, the registry and the rig that the tasks may use still exist.
  tasks.stop();
}

}  // namespace
}  // namespace wv
