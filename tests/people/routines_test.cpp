// Routines: the usual window and its edges, the sentence and its parts, the week and the clock changes
// of a named zone, and the points read from a real database file with the out-of-routine flag on top.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/timeloc.h"
#include "people/routines.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Unix ms of a UTC wall-clock time.
int64_t utcMs(int y, int mo, int d, int h, int mi) {
  std::tm t = calendarTm(y, mo, d, h, mi, 0);
  return static_cast<int64_t>(::timegm(&t)) * 1000;
}

// 2025-06-02 was a Monday; day 5 is the Saturday after it.
int64_t juneAt(int day, int minuteOfDay) { return utcMs(2025, 6, 2 + day, 0, 0) + minuteOfDay * kMin; }

routinePoint point(int64_t ts, std::string zone = "Driveway", std::string what = "walked past",
                   std::string camera = "drive", int64_t dur = 0) {
  return {ts, std::move(zone), std::move(camera), std::move(what), dur};
}

routine learn(const std::vector<routinePoint>& points, std::string_view kind = "person",
              const CameraNamer& namer = {}) {
  return learnRoutine(points, nullptr, kind, namer);
}

int hoursTotal(const routine& r) {
  int total = 0;
  for (const auto& day : r.Hours)
    for (int n : day) total += n;
  return total;
}

TEST(Routines, ClockMinutes) {
  const std::pair<int, std::string> cases[] = {{0, "12:00 am"},    {425, "7:05 am"},  {719, "11:59 am"},
                                               {720, "12:00 pm"},  {750, "12:30 pm"}, {780, "1:00 pm"},
                                               {1439, "11:59 pm"}, {1440, "12:00 am"}};
  for (const auto& [minute, want] : cases) EXPECT_EQ(clockMin(minute), want) << minute;
}

TEST(Routines, UsualWindow) {
  struct Case {
    std::vector<int> minutes;
    std::pair<int, int> want;
    const char* why;
  };
  const Case cases[] = {
      {{}, {-1, -1}, "none"},
      {{480, 485}, {-1, -1}, "fewer than three"},
      {{490, 480, 485}, {480, 490}, "unsorted input"},
      {{481, 489, 493}, {480, 495}, "start rounds down, end up"},
      {{1430, 5, 20}, {1430, 20}, "through midnight"},
      {{1400, 1420, 1437}, {1400, 0}, "end rounds up into the next day"},
      {{0, 180, 360}, {0, 360}, "a span of 360 minutes is kept"},
      {{0, 180, 361}, {-1, -1}, "a span of 361 minutes is not"},
      {{100, 110, 200, 210}, {100, 200}, "equal spans: the earliest start"},
      // Ten minutes: 70 % is seven, so the three far ones stay out; an eighth would stretch it past 6 h.
      {{480, 485, 490, 495, 500, 505, 510, 900, 1000, 1100}, {480, 510}, "seven of ten"},
      // Eleven minutes: 70 % rounds up to eight, which must reach the 8:00 pm one.
      {{480, 485, 490, 495, 500, 505, 510, 800, 1300, 1310, 1320}, {480, 800}, "eight of eleven"},
  };
  for (const Case& c : cases) EXPECT_EQ(usualWindow(c.minutes), c.want) << c.why;
}

TEST(Routines, OutsideWindow) {
  struct Case {
    int from, to, minute;
    bool want;
  };
  const Case cases[] = {
      {-1, -1, 0, false},      {-1, -1, 720, false},     // no window
      {480, 540, 599, false},  {480, 540, 601, true},    // 8:00-9:00 am: 9:59 in, 10:01 out
      {480, 540, 420, false},  {480, 540, 419, true},    // an hour before the start
      {1410, 60, 121, true},   {1410, 60, 1355, false},  // 11:30 pm-1:00 am: 2:01 out, 10:35 pm in
      {1410, 60, 120, false},  {1410, 60, 1350, false},  // its widened edges
      {1410, 60, 1349, true},  {1410, 60, 0, false},    {1410, 60, 720, true},
      {1300, 1400, 20, false}, {1300, 1400, 21, true},                        // widened past midnight at the end
      {30, 120, 1410, false},  {30, 120, 1409, true},                         // and at the start
      {1400, 0, 1339, true},   {1400, 0, 60, false},    {1400, 0, 61, true},  // end rounded to 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(outsideWindow(c.from, c.to, c.minute), c.want) << c.from << "-" << c.to << " at " << c.minute;
}

TEST(Routines, NoPointsAndTooFewToLearnFrom) {
  routine none = learn({});
  EXPECT_EQ(none.Summary, "");
  EXPECT_EQ(none.From, -1);
  EXPECT_EQ(none.To, -1);

  struct Case {
    std::vector<routinePoint> points;
    std::string summary;
  };
  const Case cases[] = {
      {{point(juneAt(0, 480))}, "Seen once"},
      {{point(juneAt(0, 480)), point(juneAt(1, 480))}, "Seen twice"},
      {{point(juneAt(0, 480)), point(juneAt(0, 490)), point(juneAt(0, 500)), point(juneAt(0, 510)),
        point(juneAt(0, 520))},
       "Seen 5 times"},
  };
  for (const Case& c : cases) {
    routine r = learn(c.points);
    EXPECT_EQ(r.Summary, c.summary);
    EXPECT_EQ(r.From, -1) << c.summary;
    EXPECT_EQ(r.To, -1) << c.summary;
    EXPECT_EQ(r.Days, "") << c.summary;
    EXPECT_FALSE(r.Regular) << c.summary;
    EXPECT_EQ(r.Zone, "Driveway") << c.summary;  // what is known is still filled in
    EXPECT_EQ(hoursTotal(r), static_cast<int>(c.points.size())) << c.summary;
  }
}

TEST(Routines, WorkedExampleSentence) {
  routine r = learn({point(juneAt(0, 7 * 60 + 31)), point(juneAt(1, 7 * 60 + 50)), point(juneAt(3, 8 * 60 + 14))});
  EXPECT_EQ(r.Summary, "Usually walks past on Driveway weekdays 7:30 am\u20138:15 am");
  EXPECT_EQ(r.Days, "weekdays");
  EXPECT_EQ(r.From, 450);
  EXPECT_EQ(r.To, 495);
  EXPECT_TRUE(r.Regular);
  EXPECT_EQ(r.Camera, "drive");
  EXPECT_EQ(r.DurMs, 0);
  EXPECT_EQ(r.Hours[1][7], 1);  // Monday
  EXPECT_EQ(r.Hours[2][7], 1);
  EXPECT_EQ(r.Hours[4][8], 1);  // Thursday
  EXPECT_EQ(hoursTotal(r), 3);
}

// Which days of the week: at least 80 % on weekdays or on weekends, else "most days" from four days on.
TEST(Routines, DaysOfTheWeek) {
  struct Case {
    std::vector<int> days;  // from Monday 2 June 2025; 5 and 6 are the weekend
    std::string want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 5}, "weekdays"},    // exactly 80 %
      {{0, 1, 2, 5, 6}, "most days"},   // 60 % over five days
      {{5, 6, 12, 13, 7}, "weekends"},  // 80 % on Saturdays and Sundays
      {{0, 5, 6}, ""},                  // mixed over three days only
      {{0, 0, 5}, ""},                  // two days
      {{0, 5, 6, 7}, "most days"},      // half and half over four days
  };
  for (const Case& c : cases) {
    std::vector<routinePoint> points;
    for (int d : c.days) points.push_back(point(juneAt(d, 480)));
    routine r = learn(points);
    EXPECT_EQ(r.Days, c.want) << ::testing::PrintToString(c.days);
    EXPECT_EQ(r.From, 480);
    EXPECT_EQ(r.Summary, "Usually walks past on Driveway" + (c.want.empty() ? "" : " " + c.want) + " around 8:00 am");
  }
}

// The parts of the sentence for one set of points: three days at 8:00, 8:05 and 8:10 am, one of them a
// Saturday so the days stay unworded.
TEST(Routines, SentenceParts) {
  auto three = [](std::string zone, std::string what, std::string camera = "drive") {
    return std::vector<routinePoint>{point(juneAt(0, 480), zone, what, camera),
                                     point(juneAt(1, 485), zone, what, camera),
                                     point(juneAt(5, 490), zone, what, camera)};
  };
  const CameraNamer namer = [](const std::string& id) { return id == "drive" ? "Front gate" : "?"; };
  struct Case {
    std::vector<routinePoint> points;
    std::string kind;
    bool named;
    std::string want;
  };
  const Case cases[] = {
      {three("Driveway", "walked past"), "person", false, "Usually walks past on Driveway around 8:00 am"},
      {three("Driveway", "drove past"), "vehicle", false, "Usually drives past on Driveway around 8:00 am"},
      {three("Driveway", "at the door"), "person", false, "Usually comes to the door on Driveway around 8:00 am"},
      {three("Driveway", "got out"), "person", false, "Usually gets out on Driveway around 8:00 am"},
      {three("Driveway", "seen"), "animal", false, "Usually seen on Driveway around 8:00 am"},
      {three("Driveway", "parked"), "vehicle", false, "Usually parks on Driveway around 8:00 am"},
      // Doings outside the table fall back on the kind; an unknown kind or none has no start.
      {three("Driveway", "loitered"), "person", false, "Usually seen on Driveway around 8:00 am"},
      {three("Driveway", ""), "animal", false, "Usually seen on Driveway around 8:00 am"},
      {three("Driveway", "loitered"), "parcel", false, " on Driveway around 8:00 am"},
      {three("Driveway", "loitered"), "", false, " on Driveway around 8:00 am"},
      // Without a zone the camera's name stands for the place, when it can be named.
      {three("", "walked past"), "person", true, "Usually walks past at Front gate around 8:00 am"},
      {three("", "walked past"), "person", false, "Usually walks past around 8:00 am"},
      {three("Driveway", "walked past"), "person", true, "Usually walks past on Driveway around 8:00 am"},
      {three("", "walked past", ""), "person", true, "Usually walks past around 8:00 am"},
  };
  for (const Case& c : cases) {
    routine r = learn(c.points, c.kind, c.named ? namer : CameraNamer{});
    EXPECT_EQ(r.Summary, c.want);
    EXPECT_EQ(r.From, 480);
    EXPECT_EQ(r.To, 490);
    EXPECT_TRUE(r.Regular);
  }
}

TEST(Routines, TimeOfTheSentence) {
  struct Case {
    std::vector<int> minutes;  // on consecutive weekdays
    int from, to;
    std::string time;
  };
  const Case cases[] = {
      {{480, 485, 500}, 480, 500, " around 8:00 am"},        // a span of 20 is still "around"
      {{480, 485, 501}, 480, 505, " 8:00 am\u20138:25 am"},  // 25 is a range
      {{1430, 5, 20}, 1430, 20, " around 11:50 pm"},         // through midnight: its start
      {{1400, 1420, 1437}, 1400, 0, " around 11:20 pm"},     // ends at midnight
      {{0, 180, 361}, -1, -1, ""},                           // too spread: no time at all
  };
  for (const Case& c : cases) {
    std::vector<routinePoint> points;
    for (std::size_t i = 0; i < c.minutes.size(); ++i)
      points.push_back(point(juneAt(static_cast<int>(i), c.minutes[i])));
    routine r = learn(points);
    EXPECT_EQ(r.From, c.from) << c.time;
    EXPECT_EQ(r.To, c.to) << c.time;
    EXPECT_EQ(r.Summary, "Usually walks past on Driveway weekdays" + c.time);
  }
}

TEST(Routines, ParkedStay) {
  // Parked on most sightings, stays of 20, 30 and 90 minutes: the median is 30.
  std::vector<routinePoint> parked = {
      point(juneAt(0, 480), "Driveway", "parked", "drive", 90 * kMin),
      point(juneAt(1, 480), "Driveway", "parked", "drive", 20 * kMin),
      point(juneAt(2, 480), "Driveway", "parked", "drive", 30 * kMin),
      point(juneAt(3, 480), "Driveway", "drove past", "drive", 0),
  };
  routine r = learn(parked, "vehicle");
  EXPECT_EQ(r.DurMs, 30 * kMin);
  EXPECT_EQ(r.Summary, "Usually parks on Driveway weekdays around 8:00 am, usually ~30 min");

  // An even count takes the upper middle; a stay of zero or less is no stay.
  parked[3] = point(juneAt(3, 480), "Driveway", "parked", "drive", 40 * kMin);
  parked.push_back(point(juneAt(4, 480), "Driveway", "parked", "drive", -5 * kMin));
  EXPECT_EQ(learn(parked, "vehicle").DurMs, 40 * kMin);

  // Mostly driving past: the stay is known but not worded.
  std::vector<routinePoint> passing = parked;
  for (int d = 7; d < 14; ++d) passing.push_back(point(juneAt(d, 480), "Driveway", "drove past"));
  routine p = learn(passing, "vehicle");
  EXPECT_EQ(p.DurMs, 40 * kMin);
  EXPECT_EQ(p.Summary, "Usually drives past on Driveway weekdays around 8:00 am");
}

// Equal counts pick the value first in byte order, whatever the order of the points.
TEST(Routines, TiesGoToTheFirstInByteOrder) {
  std::vector<routinePoint> points = {
      point(juneAt(0, 480), "Driveway", "walked past", "yard"),
      point(juneAt(1, 480), "Alley", "parked", "yard"),
      point(juneAt(2, 480), "alley", "parked", "drive"),
      point(juneAt(3, 480), "Driveway", "walked past", "drive"),
      point(juneAt(4, 480), "Alley", "", "Yard"),
  };
  for (int turn = 0; turn < 2; ++turn) {
    routine r = learn(points, "vehicle");
    EXPECT_EQ(r.Zone, "Alley");    // two each for Alley and Driveway; "alley" sorts after both
    EXPECT_EQ(r.Camera, "drive");  // two each for drive and yard
    EXPECT_EQ(r.Summary, "Usually parks on Alley weekdays around 8:00 am");  // parked ties walked past
    std::reverse(points.begin(), points.end());
  }
}

// Hours and days are read on the zone's wall clock: 8:00 am stays hour 8 on both sides of a clock change,
// and a day ends at local midnight.
TEST(Routines, ClockChangesOfANamedZone) {
  const date::time_zone* london = loadZone("Europe/London");
  ASSERT_NE(london, nullptr);
  // 8:00 am in London around 30 March 2025 (GMT to BST) and 26 October 2025 (BST to GMT), in UTC.
  const std::vector<routinePoint> points = {
      point(utcMs(2025, 3, 28, 8, 0)),  point(utcMs(2025, 3, 29, 8, 0)),   // Fri, Sat on GMT
      point(utcMs(2025, 3, 30, 7, 0)),  point(utcMs(2025, 3, 31, 7, 0)),   // Sun (the change), Mon on BST
      point(utcMs(2025, 10, 24, 7, 0)), point(utcMs(2025, 10, 25, 7, 0)),  // Fri, Sat on BST
      point(utcMs(2025, 10, 26, 8, 0)), point(utcMs(2025, 10, 27, 8, 0)),  // Sun (the change), Mon on GMT
  };
  routine r = learnRoutine(points, london, "person", {});
  for (int wd : {0, 1, 5, 6}) EXPECT_EQ(r.Hours[wd][8], 2) << wd;
  for (int wd = 0; wd < 7; ++wd) EXPECT_EQ(r.Hours[wd][7], 0) << wd;
  EXPECT_EQ(r.From, 480);
  EXPECT_EQ(r.To, 480);
  EXPECT_EQ(r.Summary, "Usually walks past on Driveway most days around 8:00 am");
  // Read in UTC the same points straddle two hours.
  routine utc = learnRoutine(points, nullptr, "person", {});
  EXPECT_EQ(utc.From, 420);
  EXPECT_EQ(utc.To, 480);

  // The hour skipped in spring and the hour seen twice in autumn, on the Sunday of each change.
  routine nights =
      learnRoutine(std::vector<routinePoint>{point(utcMs(2025, 3, 30, 0, 59)), point(utcMs(2025, 3, 30, 1, 0)),
                                             point(utcMs(2025, 10, 26, 0, 30)), point(utcMs(2025, 10, 26, 1, 30))},
                   london, "person", {});
  EXPECT_EQ(nights.Hours[0][0], 1);  // 00:59 GMT
  EXPECT_EQ(nights.Hours[0][2], 1);  // 02:00 BST: there was no 1 o'clock
  EXPECT_EQ(nights.Hours[0][1], 2);  // 01:30 BST, then 01:30 GMT

  // 11:30 pm on Tuesday 10 June, 00:30 on Wednesday and 00:30 on Thursday, London summer time: three
  // local days on two UTC days.
  const std::vector<routinePoint> late = {point(utcMs(2025, 6, 10, 22, 30)), point(utcMs(2025, 6, 10, 23, 30)),
                                          point(utcMs(2025, 6, 11, 23, 30))};
  routine l = learnRoutine(late, london, "person", {});
  EXPECT_TRUE(l.Regular);
  EXPECT_EQ(l.Hours[2][23], 1);
  EXPECT_EQ(l.Hours[3][0], 1);
  EXPECT_EQ(l.Hours[4][0], 1);
  EXPECT_EQ(l.From, 1410);
  EXPECT_EQ(l.To, 30);
  EXPECT_FALSE(learnRoutine(late, nullptr, "person", {}).Regular);
}

class RoutinesDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-routines-test");
    ASSERT_FALSE(dir_.empty());
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void sighting(int64_t identity, int64_t ts, std::string_view zones, std::string_view camera = "drive",
                std::string_view kind = "person", std::string_view what = "walked past", int64_t visit = 0) {
    ASSERT_TRUE(db_->exec(
        "INSERT INTO sightings(identity, kind, camera, visit_id, ts, zones, what, created) VALUES(?,?,?,?,?,?,?,0)",
        identity, kind, camera, visit, ts, zones, what));
  }
  void visit(int64_t id, int64_t stopped, int64_t departed) {
    ASSERT_TRUE(db_->exec(
        "INSERT INTO visits(id, camera, arrived_at, stopped_at, departed_at, created) VALUES(?,'drive',?,?,?,0)", id,
        stopped - kMin, stopped, departed));
  }

  std::string dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(RoutinesDb, PointsNewestFirstWithTheirFirstZone) {
  const int64_t t0 = juneAt(0, 480);
  sighting(1, t0 + 2 * kMin, " Driveway , Garden", "drive", "person", "at the door");
  sighting(1, t0, "", "yard");
  sighting(1, t0 + 3 * kMin, "Porch");
  sighting(2, t0 + 9 * kMin, "Porch");  // another identity
  sighting(1, t0 + 1 * kMin, ",Garden", "yard");

  std::vector<routinePoint> all = routinePoints(*db_, 1, {}, 10);
  ASSERT_EQ(all.size(), 4u);
  std::vector<int64_t> ts;
  for (const auto& p : all) ts.push_back(p.TS);
  EXPECT_EQ(ts, (std::vector<int64_t>{t0 + 3 * kMin, t0 + 2 * kMin, t0 + 1 * kMin, t0}));
  EXPECT_EQ(all[0].Zone, "Porch");
  EXPECT_EQ(all[1].Zone, "Driveway");
  EXPECT_EQ(all[1].What, "at the door");
  EXPECT_EQ(all[1].Camera, "drive");
  EXPECT_EQ(all[2].Zone, "");
  EXPECT_EQ(all[3].Zone, "");
  EXPECT_EQ(all[3].Camera, "yard");

  // The limit keeps the newest; the filter then drops points, never reaching further back for more.
  std::vector<routinePoint> two = routinePoints(*db_, 1, {}, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].TS, t0 + 2 * kMin);
  std::vector<routinePoint> drive = routinePoints(
      *db_, 1, [](const std::string& cam) { return cam == "drive"; }, 3);
  ASSERT_EQ(drive.size(), 2u);
  EXPECT_EQ(drive[0].TS, t0 + 3 * kMin);
  EXPECT_EQ(drive[1].TS, t0 + 2 * kMin);
  EXPECT_TRUE(routinePoints(*db_, 1, {}, 0).empty());
  EXPECT_TRUE(routinePoints(*db_, 1, {}, -1).empty());
  EXPECT_TRUE(routinePoints(*db_, 7, {}, 10).empty());
}

TEST_F(RoutinesDb, ParkedStayOnlyForVehiclesOnEndedVisits) {
  const int64_t t0 = juneAt(0, 480);
  visit(1, t0, t0 + 25 * kMin);  // ended
  visit(2, t0, 0);               // still there
  sighting(5, t0 + 5 * kMin, "Driveway", "drive", "vehicle", "parked", 1);
  sighting(5, t0 + 4 * kMin, "Driveway", "drive", "person", "got out", 1);  // a person on the same visit
  sighting(5, t0 + 3 * kMin, "Driveway", "drive", "vehicle", "parked", 2);
  sighting(5, t0 + 2 * kMin, "Driveway", "drive", "vehicle", "parked", 0);  // no visit
  sighting(5, t0 + 1 * kMin, "Driveway", "drive", "vehicle", "parked", 9);  // a visit that is gone

  std::vector<routinePoint> p = routinePoints(*db_, 5, {}, 10);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].Dur, 25 * kMin);
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i].Dur, 0) << i;
}

TEST_F(RoutinesDb, UnreadableRowsAndAFailedQueryGiveFewerPoints) {
  sighting(1, juneAt(0, 480), "Driveway");
  ASSERT_TRUE(
      db_->exec("INSERT INTO sightings(identity, kind, camera, ts, created) VALUES(1, 'person', 'drive', 'soon', 0)"));
  std::vector<routinePoint> p = routinePoints(*db_, 1, {}, 10);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].TS, juneAt(0, 480));

  db_->close();
  EXPECT_TRUE(routinePoints(*db_, 1, {}, 10).empty());
  EXPECT_FALSE(outOfRoutine(*db_, nullptr, 1, juneAt(9, 0)));
}

TEST_F(RoutinesDb, OutOfRoutine) {
  const date::time_zone* london = loadZone("Europe/London");
  ASSERT_NE(london, nullptr);
  // Identity 1: five weekdays, four of them between 8:00 and 9:00 am London summer time (from 7:00 UTC)
  // and one in the afternoon.
  const int utcStarts[] = {0, 20, 40, 60, 420};
  for (int d = 0; d < 5; ++d) sighting(1, juneAt(d, 7 * 60 + utcStarts[d]), "Driveway");
  // Identity 2: the same but only four sightings. Identity 3: five on two days (not a regular).
  for (int d = 0; d < 4; ++d) sighting(2, juneAt(d, 7 * 60), "Driveway");
  for (int i = 0; i < 5; ++i) sighting(3, juneAt(i % 2, 7 * 60 + i), "Driveway");
  // Identity 4: five days, spread over the whole day: no window.
  for (int d = 0; d < 5; ++d) sighting(4, juneAt(d, d * 300), "Driveway");

  const routine usual = learnRoutine(routinePoints(*db_, 1, {}, 400), london, "", {});
  ASSERT_EQ(usual.From, 480);
  ASSERT_EQ(usual.To, 540);
  struct Case {
    int64_t identity;
    int localMinute;  // on Tuesday 10 June, London summer time
    bool want;
  };
  const Case cases[] = {
      {1, 9 * 60 + 59, false}, {1, 10 * 60 + 1, true}, {1, 7 * 60, false}, {1, 6 * 60 + 59, true}, {1, 3 * 60, true},
      {2, 3 * 60, false},      {3, 3 * 60, false},     {4, 3 * 60, false}, {9, 3 * 60, false},  // no sightings at all
  };
  for (const Case& c : cases) {
    const int64_t ts = juneAt(8, c.localMinute - 60);  // BST is UTC + 1
    EXPECT_EQ(outOfRoutine(*db_, london, c.identity, ts), c.want) << c.identity << " at " << c.localMinute;
  }
}

}  // namespace
}  // namespace wv
