// The parked-car tracker on scripted frames: background at the start, arrivals and their timing, parking
// spots, hidden arrivals, people at a car, driving off, traffic in front of a parked car, a car held by
// its look, departure times, getting back in, learned spots, adopted stays, and the small pieces
// (nearness, matching, looks) where a number decides.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "visit_script.h"
#include "visits/tracker.h"

namespace wv {
namespace {

using visittest::hist;
using visittest::kCarLook;
using visittest::kGround;
using visittest::kStart;
using visittest::mix;
using visittest::VisitScript;
using Lines = std::vector<std::string>;

constexpr normBox kEntry{0.05, 0.62, 0.12, 0.2};    // where the car drives in
constexpr normBox kBay{0.40, 0.62, 0.12, 0.2};      // where it stops
constexpr normBox kBeside{0.54, 0.58, 0.05, 0.24};  // a person just right of the bay

// A car that drives in at 39 s, stands on the bay from 42 s and arrives at 63 s.
Lines driveIn(VisitScript& s, const normBox& bay = kBay) {
  s.until(36'000);
  s.car("car", kEntry);
  s.frame();
  s.car("car", bay);
  return s.until(63'000);
}

const Lines kArrived{"63: v1 arrived 63 #1", "63: v1 stopped 42 #1"};

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VisitTracker, VehiclesOfTheWarmupAreBackground) {
  VisitScript s;
  s.useLook = s.usePast = false;
  s.car("a", {0.05, 0.3, 0.12, 0.2}).person("p", {0.85, 0.05, 0.03, 0.1});
  s.until(27'000);
  s.car("b", {0.25, 0.3, 0.12, 0.2});  // first seen 30 s after the start: still the warm-up
  s.frame();
  s.car("c", {0.45, 0.3, 0.12, 0.2});  // 33 s: after it
  s.until(180'000);

  EXPECT_EQ(s.lines, (Lines{"54: v1 arrived 54 #4", "54: v1 stopped 33 #4"}));
  ASSERT_NE(s.track(2), nullptr);
  EXPECT_EQ(s.track(2)->Kind, "person");
  EXPECT_EQ(s.track(2)->First, kStart);  // people get tracks at once
  EXPECT_TRUE(s.track(1)->Baseline);
  EXPECT_TRUE(s.track(3)->Baseline);
  EXPECT_FALSE(s.track(4)->Baseline);
}

TEST(VisitTracker, ArrivalAndParkingSpots) {
  struct Case {
    const char* what;
    std::vector<normBox> spots;
    Lines want;
    normBox bay = kBay;
  };
  // Close enough to the entry for a background car's track to follow it there.
  const normBox nearEntry{kEntry.X + 0.1, kEntry.Y, kEntry.W, kEntry.H};
  const Case cases[] = {
      {"no spot: arrives after standing 20 s", {}, kArrived},
      {"spot overlapping with IoU 0.463", {{kBay.X + 0.044, kBay.Y, kBay.W, kBay.H}}, {}},
      {"spot overlapping with IoU 0.437", {{kBay.X + 0.047, kBay.Y, kBay.W, kBay.H}}, kArrived},
      {"small spot inside the car's box", {{0.43, 0.67, 0.05, 0.08}}, {}},
      {"spot around the car, over twice its size", {{0.37, 0.57, 0.18, 0.3}}, kArrived},
      {"the second spot of the list", {{0.8, 0.1, 0.1, 0.1}, kBay}, {}},
      {"no spot, stopping near the entry", {}, kArrived, nearEntry},
      {"spot where the car was first seen", {kEntry}, {}, nearEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisitScript s;
    for (const normBox& b : c.spots) s.scene.Spots.push_back({.Box = b});
    driveIn(s, c.bay);
    EXPECT_EQ(s.until(120'000), Lines{});
    EXPECT_EQ(s.lines, c.want);
    EXPECT_FALSE(s.scene.spotsCh);
  }
}

TEST(VisitTracker, OnlyCarsStandingInTheWatchedAreaArrive) {
  // The point that counts lies on the box's centre line, three quarters down: (0.46, 0.77) on the bay.
  struct Case {
    const char* what;
    std::vector<std::vector<double>> area;
    bool arrives;
  };
  const Case cases[] = {
      {"no area: the whole picture", {}, true},
      {"two points are no area", {{0, 0}, {1, 1}}, true},
      {"the lower part from 0.76 down", {{0, 0.76}, {1, 0.76}, {1, 1}, {0, 1}}, true},
      {"the lower part from 0.78 down", {{0, 0.78}, {1, 0.78}, {1, 1}, {0, 1}}, false},
      {"the right half", {{0.5, 0}, {1, 0}, {1, 1}, {0.5, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisitScript s;
    s.scene.Area = c.area;
    driveIn(s);
    s.until(120'000);
    EXPECT_EQ(s.lines, c.arrives ? kArrived : Lines{});
  }
}

TEST(VisitTracker, HiddenArrivalOfACarFirstSeenStanding) {
  struct Case {
    const char* what;
    bool usePast;
    std::map<int64_t, visitLook> past;  // remembered looks by ms after the start
    bool useLook;
    std::set<int> missed;  // seconds of frames in which the car is not detected
    Lines want;
    std::vector<int64_t> asked;  // the times LookPast was asked for
  };
  const Lines at81{"81: v1 arrived 81 #1", "81: v1 stopped 60 #1"};
  // 15 s before the car was first seen; the arrival asks once more, for the empty place's look.
  const std::vector<int64_t> once{45'000}, twice{45'000, 45'000};
  const Case cases[] = {
      {"no look-back: the frame count decides", false, {}, true, {}, at81, {}},
      {"the place looked different before", true, {{45'000, kGround}}, true, {}, at81, twice},
      {"the place looked the same before", true, {{45'000, kCarLook}}, true, {}, {}, once},
      {"the nearest remembered frame looked the same", true, {{30'000, kGround}, {44'000, kCarLook}}, true, {}, {},
       once},
      {"no remembered frame", true, {}, true, {}, {}, once},
      {"no look of the car yet", true, {{45'000, kGround}}, false, {}, {}, {}},
      {"seen in 6 of 8 frames", false, {}, true, {63, 69}, at81, {}},
      {"seen in 7 of 10 frames: 0.7 × 10 is not above 7", false, {}, true, {63, 69, 75},
       {"87: v1 arrived 87 #1", "87: v1 stopped 60 #1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisitScript s;
    s.usePast = c.usePast;
    s.past.clear();
    for (const auto& [t, look] : c.past) s.past[kStart + t] = look;
    s.useLook = c.useLook;
    s.until(57'000);
    s.car("car", kBay);
    while (s.now < kStart + 180'000) {
      if (c.missed.contains(static_cast<int>((s.now + 3000 - kStart) / 1000)))
        s.hide("car");
      else
        s.show("car");
      s.frame();
    }
    EXPECT_EQ(s.lines, c.want);
    EXPECT_EQ(s.pastAsked, c.asked);
  }
}

TEST(VisitTracker, PersonAtACarWithAWideAndANarrowPicture) {
  const normBox car{0.4, 0.4, 0.1, 0.1};
  struct Case {
    const char* what;
    normBox person;  // its height in car heights where that is the point
    bool near;
  };
  for (double aspect : {16.0 / 9.0, 1.0, 0.75}) {
    SCOPED_TRACE(aspect);
    const double down = 1.5 * 0.1 * aspect;  // the gap allowed below: 1.5 car widths in height units
    const Case cases[] = {
        {"1.4 car widths to the right", {0.5 + 0.14, 0.4, 0.05, 0.1}, true},
        {"1.6 car widths to the right", {0.5 + 0.16, 0.4, 0.05, 0.1}, false},
        {"1.4 car widths to the left", {0.4 - 0.14 - 0.05, 0.4, 0.05, 0.1}, true},
        {"1.6 car widths to the left", {0.4 - 0.16 - 0.05, 0.4, 0.05, 0.1}, false},
        {"just within the gap below", {0.42, 0.5 + 0.97 * down, 0.05, 0.1}, true},
        {"just beyond the gap below", {0.42, 0.5 + 1.03 * down, 0.05, 0.1}, false},
        {"just within the gap above", {0.42, 0.4 - 0.97 * down - 0.1, 0.05, 0.1}, true},
        {"0.6 car heights", {0.5, 0.4, 0.05, 0.6 * 0.1}, true},
        {"0.61 car heights", {0.5, 0.4, 0.05, 0.061}, true},
        {"0.59 car heights", {0.5, 0.4, 0.05, 0.059}, false},
        {"2.9 car heights", {0.5, 0.2, 0.05, 0.29}, true},
        {"3 car heights", {0.5, 0.2, 0.05, 3 * 0.1}, true},
        {"3.1 car heights", {0.5, 0.2, 0.05, 0.31}, false},
    };
    visitScene sc;
    sc.Aspect = aspect;
    for (const Case& c : cases) EXPECT_EQ(sc.atCar(c.person, car, 1.5), c.near) << c.what;
    // Getting in asks for closer: 0.6 car widths.
    EXPECT_TRUE(sc.atCar({0.5 + 0.05, 0.4, 0.05, 0.1}, car, 0.6));
    EXPECT_FALSE(sc.atCar({0.5 + 0.07, 0.4, 0.05, 0.1}, car, 0.6));
  }
}

TEST(VisitTracker, GotOutOrSeen) {
  struct Case {
    const char* what;
    int appear;  // second of the person's first frame
    normBox first;
    bool walksUp;  // steps beside the car in its second frame
    Lines want;
  };
  const Case cases[] = {
      {"came while the car stood", 48, kBeside, false, kArrived + Lines{"63: v1 got_out 48 #2"}},
      {"came after the arrival", 66, kBeside, false, kArrived + Lines{"66: v1 got_out 66 #2"}},
      {"first seen 3 s before the car stopped", 39, kBeside, false, kArrived + Lines{"63: v1 got_out 39 #2"}},
      {"first seen 6 s before the car stopped", 36, kBeside, false,
       {"63: v1 arrived 63 #2", "63: v1 stopped 42 #2", "66: v1 seen 36 #1"}},
      {"came in through the bottom edge", 66, {0.54, 0.76, 0.05, 0.235}, false,
       kArrived + Lines{"66: v1 seen 66 #2"}},
      {"walked up from further off", 66, {0.75, 0.58, 0.05, 0.24}, true, kArrived + Lines{"69: v1 seen 66 #2"}},
      {"too tall to be at that car", 66, {0.54, 0.2, 0.05, 0.62}, false, kArrived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisitScript s;
    for (int sec = 0; sec <= 120; sec += 3) {
      if (sec == 39) s.car("car", kEntry);
      if (sec == 42) s.car("car", kBay);
      if (sec == c.appear) s.person("p", c.first);
      if (sec == c.appear + 3 && c.walksUp) s.person("p", kBeside);
      s.frame();
    }
    EXPECT_EQ(s.lines, c.want);
  }
}

TEST(VisitTracker, APersonAtTwoCarsIsReportedOnceAtTheFirstStay) {
  VisitScript s;
  s.until(36'000);
  s.car("a", kEntry).car("b", {0.85, 0.62, 0.12, 0.2});
  s.frame();
  s.car("a", kBay).car("b", {0.60, 0.62, 0.12, 0.2});
  s.until(63'000);
  s.person("p", {0.535, 0.58, 0.05, 0.24});  // between the two
  s.until(120'000);
  EXPECT_EQ(s.lines, (Lines{"63: v1 arrived 63 #1", "63: v1 stopped 42 #1", "63: v2 arrived 63 #2",
                            "63: v2 stopped 42 #2", "66: v1 got_out 66 #3"}));
}

TEST(VisitTracker, DrivingOffTakesTwoMovingFramesInARow) {
  VisitScript s;
  driveIn(s);
  s.until(87'000);
  const auto moved = [](double dx) { return normBox{kBay.X + dx, kBay.Y, kBay.W, kBay.H}; };
  s.car("car", moved(0.1)).frame();  // 90: one odd box
  s.car("car", kBay).until(99'000);
  s.car("car", moved(0.1)).frame();  // 102: moving
  s.car("car", moved(0.2)).frame();  // 105: still moving: it drove off at 102
  s.car("car", moved(0.3)).frame();
  s.remove("car").until(114'000);
  EXPECT_EQ(s.lines, kArrived);
  EXPECT_EQ(s.frame(), (Lines{"117: v1 left 102 #1", "117: v1 departed 102 #1"}));
  EXPECT_EQ(s.track(1), nullptr);
  EXPECT_TRUE(s.scene.visits.empty());
}

TEST(VisitTracker, TrafficPassingInFrontOfAParkedCar) {
  for (bool traffic : {true, false}) {
    SCOPED_TRACE(traffic ? "traffic" : "no traffic");
    VisitScript s;
    s.useLook = false;
    driveIn(s);
    // Three tall vans, one behind the other, drive across the bay and hide the car from 75 s to 99 s.
    for (int k = 0; s.now < kStart + 120'000; ++k) {
      for (int j = 0; j < 3 && traffic; ++j) {
        const double x = 0.12 * k - 0.36 * j - 0.2;
        const std::string name = "van" + std::to_string(j);
        if (x >= 0 && x <= 0.7)
          s.car(name, {x, 0.45, 0.3, 0.45}, {});
        else
          s.remove(name);
      }
      if (k >= 3 && k <= 11)
        s.hide("car");
      else
        s.show("car");
      s.frame();
    }
    EXPECT_EQ(s.lines, (traffic ? kArrived : kArrived + Lines{"90: v1 left 72 #1", "90: v1 departed 72 #1"}));
  }
}

TEST(VisitTracker, AnUndetectedCarHeldByItsLook) {
  struct Case {
    const char* what;
    bool emptyKnown;
    double carShare;  // of the place's look after the car is no longer detected
    bool held;
  };
  const Case cases[] = {
      {"more like the car than the empty place", true, 0.6, true},
      {"as much like either", true, 0.5, false},
      {"no empty look: same look at 0.6", false, 0.6, true},
      {"no empty look: 0.59", false, 0.59, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisitScript s;
    s.usePast = c.emptyKnown;
    driveIn(s);
    s.remove("car");
    s.paint.push_back({kBay, mix(5, c.carShare, 0)});
    s.until(150'000);
    // Gone: the stay ends in the first frame 15 s after the car was last seen, at that time, and the
    // car's track goes with it.
    EXPECT_EQ(s.lines, (c.held ? kArrived : kArrived + Lines{"81: v1 left 63 #1", "81: v1 departed 63 #1"}));
    EXPECT_EQ(s.track(1) != nullptr, c.held);
  }
}

TEST(VisitTracker, AVehicleStandingAtTheStaysBoxBecomesItsCar) {
  VisitScript s;
  driveIn(s);
  // Not detected for over 10 minutes but held by its look: the stay stays, the car's track is dropped.
  s.hide("car").until(699'000);
  EXPECT_EQ(s.track(1), nullptr);
  // Detected again: a new track, which takes the stay over instead of arriving anew.
  s.show("car").until(720'000);
  ASSERT_NE(s.track(2), nullptr);
  EXPECT_EQ(s.track(2)->Visit, 1);
  EXPECT_EQ(s.track(2)->StillSince, kStart + 42'000);
  s.remove("car").until(760'000);
  EXPECT_EQ(s.lines, (kArrived + Lines{"738: v1 left 720 #2", "738: v1 departed 720 #2"}));
}

TEST(VisitTracker, GettingBackIn) {
  struct Case {
    int64_t lastMs;  // when the person was last seen; the car was last seen at 300 s
    bool gotIn;
  };
  const Case cases[] = {{150'000, false}, {180'000, true}, {210'000, true},
                        {302'000, true},  {303'000, true}, {304'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastMs);
    VisitScript s;
    driveIn(s);
    s.until(87'000);
    s.person("p", kBeside);
    std::set<int64_t> times{c.lastMs};
    for (int64_t t = 90'000; t <= 360'000; t += 3000) times.insert(t);
    for (int64_t t : times) {
      if (t > c.lastMs) s.remove("p");
      if (t > 300'000) s.remove("car");
      s.frameAt(kStart + t);
    }
    Lines want = kArrived + Lines{"90: v1 got_out 90 #2"};
    if (c.gotIn) want.push_back("318: v1 got_in " + visittest::secs(kStart + c.lastMs) + " #2");
    want = want + Lines{"318: v1 left 300 #1", "318: v1 departed 300 #1"};
    EXPECT_EQ(s.lines, want);
  }
}

TEST(VisitTracker, PeopleLastSeenTogetherGetInInTrackOrder) {
  VisitScript s;
  driveIn(s);
  s.until(87'000);
  s.person("p", kBeside).person("q", {0.33, 0.58, 0.05, 0.24});
  s.until(270'000);
  s.remove("p").remove("q").until(300'000);
  s.remove("car").until(330'000);
  EXPECT_EQ(s.lines, (kArrived + Lines{"90: v1 got_out 90 #2", "90: v1 got_out 90 #3", "318: v1 got_in 270 #2",
                                       "318: v1 got_in 270 #3", "318: v1 left 300 #1", "318: v1 departed 300 #1"}));
}

TEST(VisitTracker, ACarStandingForHoursBecomesASpot) {
  VisitScript s;
  s.useLook = false;
  s.car("car", kBay);
  s.until(22'900'000);
  EXPECT_EQ(s.lines, Lines{});
  // Learned at 6 h, then confirmed again at most every 10 minutes.
  EXPECT_EQ(s.spotChanges, (std::vector<int64_t>{kStart + 21'600'000, kStart + 22'203'000, kStart + 22'806'000}));
  ASSERT_EQ(s.scene.Spots.size(), 1U);
  EXPECT_EQ(static_cast<const normBox&>(s.scene.Spots[0].Box), kBay);
  EXPECT_FALSE(s.scene.Spots[0].Mine);

  s.scene.Spots.push_back({.Box = normBox{0.1, 0.2, 0.25, 0.5}, .Mine = true, .Last = 0});
  const std::string text = json::encode(s.scene.Spots);
  EXPECT_EQ(text, R"([{"box":{"X":0.4,"Y":0.62,"W":0.12,"H":0.2},"last":1800022806000},)"
                  R"({"box":{"X":0.1,"Y":0.2,"W":0.25,"H":0.5},"mine":true,"last":0}])");
  std::vector<parkSpot> back;
  ASSERT_TRUE(json::decode(text, back));
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(static_cast<const normBox&>(back[1].Box), (normBox{0.1, 0.2, 0.25, 0.5}));
  EXPECT_TRUE(back[1].Mine);
  EXPECT_EQ(back[0].Last, kStart + 22'806'000);
}

TEST(VisitTracker, AnAdoptedStayGoesOn) {
  VisitScript s;
  const int v = s.scene.adopt("van", kCarLook, kGround, kBay, kStart - 100'000, kStart - 90'000, kStart - 3000);
  EXPECT_EQ(v, 1);
  s.car("parked", kBay);
  s.frame();
  ASSERT_EQ(s.scene.tracks.size(), 1U);  // the car is the stay's car
  EXPECT_EQ(s.track(1)->Hits, 2);
  EXPECT_EQ(s.track(1)->Visit, 1);
  // A car that drives in 3 s later is no warm-up background.
  s.car("new", {0.85, 0.62, 0.12, 0.2}).frame();
  s.car("new", {0.62, 0.62, 0.12, 0.2}).until(30'000);
  s.remove("parked").until(60'000);
  EXPECT_EQ(s.lines,
            (Lines{"27: v2 arrived 27 #2", "27: v2 stopped 6 #2", "48: v1 left 30 #1", "48: v1 departed 30 #1"}));
}

// A stay whose car track has since become another stay's car ends without touching that track: the
// other stay keeps its car (dropping it would end that stay at once, dated 2^40 ms before 1970).
TEST(VisitTracker, EndingAStayLeavesACarTrackThatIsAnotherStaysNow) {
  visitScene sc;
  auto car = std::make_unique<vTrack>();
  car->ID = 7;
  car->Kind = "vehicle";
  car->Visit = 2;
  car->Last = kStart + 60'000;
  vTrack* t = car.get();
  sc.tracks.push_back(std::move(car));
  sc.visits[1] = sceneVisit{.ID = 1, .Car = 7, .Box = kBay};
  sc.visits[2] = sceneVisit{.ID = 2, .Car = 7, .Box = kEntry};
  std::vector<visitNote> notes;
  sc.depart(1, kStart + 61'000, "gone", notes);
  EXPECT_EQ(t->Visit, 2);
  EXPECT_EQ(t->Last, kStart + 60'000);
  EXPECT_EQ(sc.visits.count(2), 1u);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].Kind, "departed");
  // Its own stay's car is let go as before.
  sc.depart(2, kStart + 62'000, "gone", notes);
  EXPECT_EQ(t->Visit, 0);
  EXPECT_LT(t->Last, 0);
}

TEST(VisitTracker, LookSame) {
  EXPECT_EQ(lookSame({}, kGround), -1);
  EXPECT_EQ(lookSame(kGround, {}), -1);
  EXPECT_EQ(lookSame({0.5, 0.5}, kGround), -1);
  EXPECT_DOUBLE_EQ(lookSame({0.25, 0.5, 0.25}, {0.25, 0.5, 0.25}), 1.0);
  EXPECT_DOUBLE_EQ(lookSame({0.1, 0.2}, {0.1, 0.2}), 0.1 + 0.2);
  EXPECT_EQ(lookSame(hist(1), hist(2)), 0);
  EXPECT_DOUBLE_EQ(lookSame(mix(1, 0.7, 2), mix(1, 0.4, 2)), 0.4 + 0.3);
}

TEST(VisitTracker, MatchingIsOneToOneInOrder) {
  // Binary fractions, so that the two distances below come out exactly equal.
  visitScene sc;
  sc.update(kStart, {{.Kind = "person", .Box = {0.5, 0.5, 0.0625, 0.125}}}, {});
  // Two detections as far to the left and to the right: equal scores, the first detection wins.
  const std::vector<vObs> two{{.Kind = "person", .Box = {0.375, 0.5, 0.0625, 0.125}},
                              {.Kind = "person", .Box = {0.625, 0.5, 0.0625, 0.125}}};
  auto m = sc.match(kStart + 3000, two);
  ASSERT_EQ(m.size(), 2U);
  EXPECT_EQ(m[0], sc.tracks[0].get());
  EXPECT_EQ(m[1], nullptr);
  // A box over 2.2 times as tall is someone else; a vehicle never takes a person's track.
  EXPECT_EQ(sc.match(kStart + 3000, {{.Kind = "person", .Box = {0.58, 0.5, 0.0625, 0.276}}})[0], nullptr);
  EXPECT_NE(sc.match(kStart + 3000, {{.Kind = "person", .Box = {0.58, 0.5, 0.0625, 0.274}}})[0], nullptr);
  EXPECT_EQ(sc.match(kStart + 3000, {{.Kind = "vehicle", .Box = {0.5, 0.5, 0.0625, 0.125}}})[0], nullptr);
}

}  // namespace
}  // namespace wv
