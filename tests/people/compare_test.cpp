// Comparing two exemplar groups signal by signal (empty groups, faces and looks, plates and colours,
// flocks and hours, the first six, other kinds, rounding), and a sighting made an exemplar in the site's
// zone; the same from packed look rows, with and without a floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/timeloc.h"
#include "people/match.h"
#include "people/people.h"
#include "people_rig.h"

namespace wv::comparetest {
namespace {

using peopletest::kT0;
using peopletest::PeopleRig;

// A unit vector whose cosine with {1, 0} is c.
std::vector<float> unitAt(double c) { return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))}; }

exemplar person(std::optional<double> face, std::optional<double> look, std::string day = "") {
  exemplar e;
  if (face) e.Feat.Face = unitAt(*face);
  if (look) e.Feat.Reid = unitAt(*look);
  e.Day = std::move(day);
  return e;
}

exemplar vehicle(std::string plate, std::string colour) {
  exemplar e;
  e.Plate = std::move(plate);
  e.Colour = std::move(colour);
  e.Feat.Hist = {1, 0, 0};
  e.Feat.Aspect = 2;
  return e;
}

exemplar animal(std::string group, std::string camera, int hour) {
  exemplar e;
  e.Group = std::move(group);
  e.Camera = std::move(camera);
  e.Hour = hour;
  e.Feat.Hist = {1, 0};
  e.Feat.Aspect = 1;
  e.Feat.Size = 1;
  return e;
}

pairSignals compare(std::string_view kind, const std::vector<exemplar>& a, const std::vector<exemplar>& b) {
  return compareGroups(matchParams{}, kind, a, b);
}

TEST(CompareGroups, EitherGroupEmptyComparesNothing) {
  const std::vector<exemplar> some{person(0.9, 0.9)}, none;
  for (const auto& [a, b] : {std::pair{none, some}, {some, none}, {none, none}}) {
    const pairSignals r = compare("person", a, b);
    EXPECT_FALSE(r.Face || r.Look || r.Car || r.Pet);
    EXPECT_EQ(r.Score, 0);
    EXPECT_EQ(r.How, "");
    EXPECT_FALSE(r.OK);
  }
}

TEST(CompareGroups, PersonFacesAndLooks) {
  const std::string day = "2026-05-01";
  // No face on either side: the look alone, raised by SameDay for the same local day (0.6 + 0.04), then
  // blended with the other day's 0.5.
  pairSignals r = compare("person", {person(std::nullopt, 1, day)},
                          {person(std::nullopt, 0.6, day), person(0.8, 0.5, "2026-04-30")});
  EXPECT_FALSE(r.Face);
  ASSERT_TRUE(r.Look);
  EXPECT_DOUBLE_EQ(*r.Look, 0.598);  // 0.7 × 0.64 + 0.3 × 0.5

  // An exemplar without a day gets no raise, even against exemplars without one.
  r = compare("person", {person(std::nullopt, 1)}, {person(std::nullopt, 0.6)});
  EXPECT_DOUBLE_EQ(*r.Look, 0.6);

  // Faces on both sides: only the pairs that have both count, and each signal is the best over the first
  // group. The first exemplar's face (cosine -0.6) rules it out; the second gives the score.
  exemplar turned = person(std::nullopt, std::nullopt);
  turned.Feat.Face = {0, -1};
  r = compare("person", {turned, person(1, std::nullopt)}, {person(0.8, std::nullopt), person(std::nullopt, 0.9)});
  ASSERT_TRUE(r.Face);
  EXPECT_DOUBLE_EQ(*r.Face, 0.8);
  EXPECT_FALSE(r.Look);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.How, "face");
  EXPECT_DOUBLE_EQ(r.Score, 0.8);
}

TEST(CompareGroups, VehiclePlatesAndColours) {
  struct Case {
    const char* name;
    std::vector<exemplar> a, b;
    bool car;
  };
  const Case cases[] = {
      {"plate against a plated group", {vehicle("AB123", "red")}, {vehicle("", "red"), vehicle("XY987", "red")}, false},
      {"plate against an unplated group", {vehicle("AB123", "red")}, {vehicle("", "red")}, true},
      {"no plate against a plated group", {vehicle("AB123", "red"), vehicle("", "red")}, {vehicle("XY987", "red")},
       true},
      {"red and white", {vehicle("", "red")}, {vehicle("", "white")}, false},
      {"grey and silver", {vehicle("", "grey")}, {vehicle("", "silver")}, true},
      {"grey and black", {vehicle("", "grey")}, {vehicle("", "black")}, true},
      {"white and grey", {vehicle("", "white")}, {vehicle("", "grey")}, false},
      {"unknown and red", {vehicle("", "")}, {vehicle("", "red")}, true},
  };
  for (const Case& c : cases) {
    const pairSignals r = compare("vehicle", c.a, c.b);
    EXPECT_EQ(r.Car.has_value(), c.car) << c.name;
    if (r.Car) {
      EXPECT_DOUBLE_EQ(*r.Car, std::round(vehicleSim(c.a[0].Feat, c.b[0].Feat) * 1e4) / 1e4) << c.name;
    }
    EXPECT_FALSE(r.Face || r.Look || r.Pet) << c.name;
  }
  // The same plate decides the score.
  const pairSignals r = compare("vehicle", {vehicle("AB123", "red")}, {vehicle("AB123", "red")});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.How, "plate");
  EXPECT_EQ(r.Score, 1);
}

TEST(CompareGroups, AnimalGroupsCamerasAndHours) {
  // Equal histograms, no shape prints (0.5), equal aspect and size: 0.45 + 0.15 + 0.15 + 0.10 = 0.85.
  struct Case {
    const char* name;
    exemplar x, y;
    std::optional<double> pet;
  };
  const Case cases[] = {
      {"grouped first", animal("hens", "a", 8), animal("", "b", 20), std::nullopt},
      {"grouped second", animal("", "a", 8), animal("hens", "b", 20), std::nullopt},
      {"far hours", animal("", "a", 20), animal("", "b", 1), 0.85},
      {"23 and 1", animal("", "a", 23), animal("", "b", 1), 0.87},
      {"1 and 23", animal("", "a", 1), animal("", "b", 23), 0.87},
      {"same camera and hour", animal("", "a", 8), animal("", "a", 8), 0.9},
  };
  for (const Case& c : cases) {
    const pairSignals r = compare("animal", {c.x}, {c.y});
    EXPECT_EQ(r.Pet, c.pet) << c.name;
    EXPECT_FALSE(r.Face || r.Look || r.Car) << c.name;
  }
  // A grouped exemplar of the second list is skipped, the others still count.
  const pairSignals r = compare("animal", {animal("", "a", 8)}, {animal("hens", "a", 8), animal("", "b", 20)});
  EXPECT_EQ(r.Pet, 0.85);
}

TEST(CompareGroups, OnlyTheFirstSixOfTheFirstGroup) {
  std::vector<exemplar> a(6, person(0.2, std::nullopt));
  a.insert(a.end(), 4, person(0.9, std::nullopt));
  const pairSignals r = compare("person", a, {person(1, std::nullopt)});
  EXPECT_EQ(r.Face, 0.2);
  EXPECT_FALSE(r.OK);  // 0.2 is under the face's maybe level and there is no look to fall back on
  EXPECT_EQ(r.Score, 0);

  // The seventh exemplar would give a usable score; the sixth does.
  a[5] = person(0.9, std::nullopt);
  const pairSignals r6 = compare("person", a, {person(1, std::nullopt)});
  EXPECT_EQ(r6.Face, 0.9);
  EXPECT_TRUE(r6.OK);
}

TEST(CompareGroups, OtherKindsGiveOnlyTheScore) {
  const pairSignals r = compare("thing", {person(1, 1)}, {person(1, 1)});
  EXPECT_FALSE(r.Face || r.Look || r.Car || r.Pet);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.How, "");
}

TEST(CompareGroups, RoundsToFourDecimals) {
  pairSignals r = compare("person", {person(1, std::nullopt)}, {person(0.456789, std::nullopt)});
  EXPECT_EQ(r.Face, 0.4568);
  EXPECT_EQ(r.Score, 0.4568);
  EXPECT_EQ(r.How, "face");
  r = compare("person", {person(1, std::nullopt)}, {person(0.123456, std::nullopt)});
  EXPECT_EQ(r.Face, 0.1235);
  // Half away from zero on the negative side too.
  r = compare("person", {person(1, std::nullopt)}, {person(-0.123456, std::nullopt)});
  EXPECT_EQ(r.Face, -0.1235);
}

TEST(ExemplarOf, DayAndHourInTheSiteZoneAndTextAttributes) {
  PeopleRig rig;
  rig.tz = loadZone("America/New_York");
  const int64_t id = rig.newIdentity("vehicle", "car");
  Sighting s;
  s.Identity = id;
  s.Kind = "vehicle";
  s.Camera = "drive";
  s.EventID = 42;
  s.TS = kT0 + 4 * 3600'000;  // 2026-05-29 00:26 UTC, 20:26 the evening before in New York
  s.Quality = 0.7;
  s.Attrs = peopletest::attrs(
      {{"plate", "\"AB123\""}, {"plateConf", "0.5"}, {"colour", "\"grey\""}, {"vtype", "\"suv\""}, {"group", "7"}});
  s.feat.Hist = {0.25f, 0.75f};
  {
    auto l = rig.people->lock();
    ASSERT_TRUE(rig.people->insertSightingLocked(s, ObsIn{}));
  }
  s.feat = {};  // read back from the row, not from the sighting handed in

  const exemplar e = rig.people->exemplarOf(s);
  EXPECT_EQ(e.SID, s.ID);
  EXPECT_EQ(e.TS, s.TS);
  EXPECT_EQ(e.Day, "2026-05-28");
  EXPECT_EQ(e.Hour, 20);
  EXPECT_EQ(e.Camera, "drive");
  EXPECT_EQ(e.Event, 42);
  EXPECT_EQ(e.Quality, 0.7);
  EXPECT_EQ(e.Feat.Hist, (std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(e.Plate, "AB123");
  EXPECT_EQ(e.PlateC, 0);
  EXPECT_EQ(e.Colour, "grey");
  EXPECT_EQ(e.VType, "suv");
  EXPECT_EQ(e.Group, "");  // not text
}

// ---- Packed look rows, as the duplicate search compares many groups: the same signals as the stored
// vectors up to float rounding, and a floor that only ever drops comparisons whose look stays below it.

constexpr double kNoFloor = -std::numeric_limits<double>::infinity();

// Random groups of one kind, some of them alike: each group is drawn around a base look, and a few
// exemplars repeat another group's base (the same car seen again) or carry its shape print mirrored.
struct groupMaker {
  std::mt19937_64 rng{20261218};

  std::vector<float> vec(std::size_t n, float lo = -1) {
    std::uniform_real_distribution<float> d(lo, 1);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
  }
  std::vector<float> near(const std::vector<float>& base, double spread) {
    std::vector<float> v = vec(base.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(base[i] + spread * v[i]);
    return v;
  }
  static std::vector<float> mirrored(const std::vector<float>& s) {
    std::vector<float> m = s;
    for (std::size_t at = 0; at + 32 <= m.size(); at += 32) std::reverse(m.begin() + at, m.begin() + at + 32);
    return m;
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  struct base {
    std::vector<float> hist, shape, attr, reid;
  };
  base baseLook() { return {vec(64, 0), vec(512), vec(11, 0), vec(32)}; }

  std::vector<exemplar> group(const std::string& kind, const base& own, const base& other, int n) {
    static const std::vector<std::string> colours = {"", "white", "silver", "grey", "black", "red"};
    std::vector<exemplar> out;
    for (int k = 0; k < n; ++k) {
      const base& b = pick(5) == 0 ? other : own;
      exemplar e;
      e.Camera = pick(2) ? "drive" : "gate";
      e.Hour = pick(24);
      e.Feat.Hist = near(b.hist, 0.2);
      const int shape = pick(8);
      if (shape == 0) {
        e.Feat.Shape = mirrored(near(b.shape, 0.1));
      } else if (shape == 1) {
        e.Feat.Shape = vec(100);  // not a whole print: compared as no match
      } else if (shape > 2) {
        e.Feat.Shape = near(b.shape, 0.3);
      }
      e.Feat.Aspect = 1.5 + 0.1 * pick(10);
      if (kind == "vehicle") {
        e.Colour = colours[static_cast<std::size_t>(pick(static_cast<int>(colours.size())))];
        if (pick(3)) e.Feat.Attr = near(b.attr, 0.2);
      } else {
        e.Feat.Size = 0.1 * (1 + pick(5));
        if (pick(2)) e.Feat.Reid = near(b.reid, 0.4);
      }
      if (pick(7) == 0) e.Feat.Hist.clear();
      out.push_back(std::move(e));
    }
    return out;
  }
};

void expectSignal(const std::optional<double>& got, const std::optional<double>& want, const char* what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  // The rows are unit length in float: a value may sit one step of the rounding to 4 decimals away.
  if (got) EXPECT_NEAR(*got, *want, 1e-4 + 1e-9) << what;
}

TEST(CompareGroupsPacked, EqualToTheStoredVectorsAndTheFloorDropsOnlyWhatStaysBelow) {
  groupMaker m;
  const matchParams p;
  for (const std::string kind : {"vehicle", "animal"}) {
    std::vector<groupMaker::base> bases;
    std::vector<idEntry> packs;
    for (int g = 0; g < 16; ++g) bases.push_back(m.baseLook());
    for (int g = 0; g < 16; ++g) {
      idEntry e;
      e.ex = m.group(kind, bases[static_cast<std::size_t>(g)], bases[static_cast<std::size_t>((g + 1) % 16)],
                     3 + m.pick(10));
      packExemplars(e);
      packLooks(e);
      packs.push_back(std::move(e));
    }
    int kept = 0, dropped = 0;
    for (const idEntry& a : packs)
      for (const idEntry& b : packs) {
        if (&a == &b) continue;
        const pairSignals plain = compareGroups(p, kind, a.ex.list(), b.ex.list());
        const pairSignals packed = compareGroupsOver(p, kind, a.ex.list(), b.ex.list(), &b, &a, kNoFloor);
        EXPECT_EQ(packed.OK, plain.OK);
        EXPECT_EQ(packed.How, plain.How);
        EXPECT_NEAR(packed.Score, plain.Score, 1e-4 + 1e-9);
        expectSignal(packed.Car, plain.Car, "car");
        expectSignal(packed.Pet, plain.Pet, "pet");
        EXPECT_FALSE(packed.Face || packed.Look);

        const double floor = 0.7;
        const pairSignals cut = compareGroupsOver(p, kind, a.ex.list(), b.ex.list(), &b, &a, floor);
        if (cut.OK) {
          ++kept;
          EXPECT_EQ(cut.Score, packed.Score);
          EXPECT_EQ(cut.Car, packed.Car);
        } else if (packed.OK) {
          ++dropped;
          EXPECT_LT(plain.Score, floor);
        }
      }
    if (kind == "vehicle") {
      // The data must reach both sides of the floor, or the check above proves nothing.
      EXPECT_GT(kept, 0);
      EXPECT_GT(dropped, 0);
    }
  }
}

TEST(CompareGroupsPacked, APlateMatchIsNeverCutByTheLookFloor) {
  groupMaker m;
  const groupMaker::base look = m.baseLook(), other = m.baseLook();
  idEntry a, b;
  std::vector<exemplar> ga = m.group("vehicle", look, look, 4), gb = m.group("vehicle", other, other, 4);
  ga[2].Plate = "AB123CD";
  gb[3].Plate = "AB123CD";
  a.ex = ga, b.ex = gb;
  packLooks(a), packLooks(b);
  const pairSignals r = compareGroupsOver(matchParams{}, "vehicle", ga, gb, &b, &a, 0.99);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.How, "plate");
  EXPECT_EQ(r.Score, 1);
}

}  // namespace
}  // namespace wv::comparetest
