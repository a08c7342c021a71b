// The event store's read side and the owner's flags, the house mode and push device ids, through the
// real App on a temporary data folder.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "base/clock.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "events/automations.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/rules_actions.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"

namespace wv {
namespace {

// The keep_until that starring gives a recording. It is written out as a number here, so a change
// of the stored value fails these tests.
constexpr int64_t kForever = 4611686018427387903;  // 2^62 - 1
constexpr int64_t kDayMs = 86'400'000;

// The columns of one row with defaults for an open motion event: end 0 means not ended. Tests name
// only the fields they care about, and designated initialisers must follow the order of
// declaration.
struct Seed {
  std::string camera = "porch";
  std::string kind = "motion";
  std::string label = "motion";
  std::string sublabel;
  double score = 0;
  int64_t start = 1000;
  int64_t end = 0;
  // Stored as text with commas between the names; an empty string means no zones.
  std::string zones;
  std::string source;
  std::string snapshot;
  std::string gif;
  // Raw text and not a JSON value, so that a test can store something that does not parse.
  std::string data = "{}";
  // An integer like the column, as is starred, so that values other than 0 and 1 can be stored
  // too.
  int reviewed = 0;
  int starred = 0;
  std::string verdict;
};

// Writes rows straight into the tables, without the event manager, so tests choose ids, times and
// odd values freely. The functions under test then read or change them through the application's
// database.
class Events : public AppFixture {
 protected:
  int64_t add(const Seed& r) {
    auto res = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
        "starred,verdict) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        r.camera, r.kind, r.label, r.sublabel, r.score, r.start, r.end, r.zones, r.source, r.snapshot, r.gif,
        r.data, r.reviewed, r.starred, r.verdict);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->lastInsertId : 0;
  }
  // Stream and path are the same for each recording; the tests tell them apart by the id returned.
  int64_t addRecording(const std::string& camera, int64_t start, int64_t end, int64_t keep) {
    auto res = app->db().execResult(
        "INSERT INTO recordings(camera,stream,start,end,path,keep_until) VALUES(?,'main',?,?,'x.mp4',?)", camera,
        start, end, keep);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->lastInsertId : 0;
  }
  // Gives -1 for a missing recording or a failed query, which differs from the keep times used
  // here.
  int64_t keepOf(int64_t recording) {
    auto k = app->db().queryOne<int64_t>("SELECT keep_until FROM recordings WHERE id=?", recording);
    return k && *k ? **k : -1;
  }
  template <class T>
  T column(const std::string& col, int64_t id) {
    // A column name cannot be bound as a parameter, so it is joined into the statement; pass fixed
    // column names only.
    auto v = app->db().queryOne<T>("SELECT " + col + " FROM events WHERE id=?", id);
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : T{};
  }
  // In the order written, since the ids rise with each entry.
  std::vector<std::tuple<std::string, std::string, std::string>> activity() {
    auto rows =
        app->db().query<std::string, std::string, std::string>("SELECT level,area,msg FROM activity ORDER BY id");
    EXPECT_TRUE(rows);
    return rows ? *rows : decltype(activity()){};
  }

};

// Keeps the order of the list, so comparing the ids also checks the sorting.
std::vector<int64_t> idsOf(const std::vector<Event>& evs) {
  std::vector<int64_t> out;
  for (const auto& e : evs) out.push_back(e.ID);
  return out;
}

// ---- GetEvent ----

TEST_F(Events, GetEventReadsEveryColumnAndEncodesAsTheApiSendsIt) {
  // The row is chosen so that conversions show. Starred is 2 and reads as false, because just 1
  // counts as starred; the data keys are stored with owner first and come out sorted; the id is 1
  // because the database is new.
  int64_t id = add({.camera = "porch", .kind = "object", .label = "person", .sublabel = "Ann", .score = 0.9,
                    .start = 1000, .end = 2000, .zones = "front,yard", .source = "camera",
                    .snapshot = "events/porch/2026-05-01/1.jpg", .data = R"({"owner":"real","box":[0.1,0.2]})",
                    .reviewed = 1, .starred = 2, .verdict = "real"});
  auto ev = GetEvent(eventServices(*app), id);
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(json::encode(*ev),
            R"({"id":1,"camera":"porch","kind":"object","label":"person","subLabel":"Ann","score":0.9,)"
            R"("start":1000,"end":2000,"zones":["front","yard"],"source":"camera",)"
            R"("snapshot":"events/porch/2026-05-01/1.jpg","gif":"","data":{"box":[0.1,0.2],"owner":"real"},)"
            R"("reviewed":true,"starred":false,"verdict":"real"})");
}

TEST_F(Events, GetEventWithoutZonesAndWithBrokenDataStillReads) {
  // Text that is not JSON, JSON that is not an object, and no text at all. Each gives an empty map
  // instead of an error, so one bad value does not hide the event.
  for (std::string data : {"not json", "[1,2]", ""}) {
    int64_t id = add({.zones = "", .data = data});
    auto ev = GetEvent(eventServices(*app), id);
    ASSERT_TRUE(ev) << data << ": " << ev.error().message();
    EXPECT_TRUE(ev->Zones.empty()) << data;
    EXPECT_TRUE(ev->Data.empty()) << data;
    std::string text = json::encode(*ev);
    // Empty zones and data are still sent as a list and an object, not as null and not left out,
    // so a reader of the API need not check for them.
    EXPECT_NE(text.find(R"("zones":[],)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("data":{},)"), std::string::npos) << text;
  }
}

TEST_F(Events, GetEventOfAnUnknownIdGivesTheNoRowsError) {
  auto ev = GetEvent(eventServices(*app), 42);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "sql: no rows in result set");
}

// ---- ListEvents ----

TEST_F(Events, ListEventsAppliesEachFilterNewestFirst) {
  // Six events a second apart, so newest first is e6 down to e1. Each differs from the others in
  // the fields the filters look at.
  int64_t e1 = add({.camera = "a", .kind = "motion", .label = "motion", .start = 1000});
  int64_t e2 = add({.camera = "b", .kind = "object", .label = "person", .sublabel = "Ann", .start = 2000});
  int64_t e3 = add({.camera = "a", .kind = "object", .label = "vehicle", .start = 3000, .starred = 1});
  int64_t e4 = add({.camera = "c", .kind = "doorbell", .label = "doorbell", .start = 4000, .reviewed = 1});
  // The one event the list leaves out unless hidden ones are asked for. The owner's own "false" on
  // e6 does not hide that event.
  int64_t e5 = add({.camera = "a", .kind = "motion", .label = "motion", .start = 5000, .verdict = "auto-false"});
  int64_t e6 = add({.camera = "b", .kind = "object", .label = "animal", .start = 6000,
                    .data = R"({"note":"Car on the drive"})", .verdict = "false"});

  struct Case {
    const char* name;
    EventQuery q;
    std::vector<int64_t> want;
  };
  // Unseen leaves out e4, which is reviewed, and e5, which is hidden. The search looks through the
  // data as text, so "note" finds e6 by its key and "car" by its value. Limit and offset apply
  // after filtering and sorting: with 2 and 2, e6 and e4 are skipped and e3 and e2 returned.
  const std::vector<Case> cases = {
      {"no filter leaves out auto-false", {}, {e6, e4, e3, e2, e1}},
      {"hidden includes auto-false", {.Hidden = true}, {e6, e5, e4, e3, e2, e1}},
      {"cameras", {.Cameras = {"a", "c"}}, {e4, e3, e1}},
      {"camera with no events", {.Cameras = {"-none-"}}, {}},
      {"labels", {.Labels = {"person", "animal"}}, {e6, e2}},
      {"kinds", {.Kinds = {"object"}}, {e6, e3, e2}},
      {"after is inclusive", {.After = 3000}, {e6, e4, e3}},
      {"before is exclusive", {.Before = 3000}, {e2, e1}},
      {"after and before", {.After = 2000, .Before = 5000}, {e4, e3, e2}},
      {"negative bounds filter nothing", {.After = -1, .Before = -1}, {e6, e4, e3, e2, e1}},
      {"starred", {.Starred = true}, {e3}},
      {"unseen", {.Unseen = true}, {e6, e3, e2, e1}},
      {"q in the sub-label, any letter case", {.Q = "ann"}, {e2}},
      {"q in the label", {.Q = "PERSON"}, {e2}},
      {"q in the data", {.Q = "car"}, {e6}},
      {"q in a data key", {.Q = "note"}, {e6}},
      {"conditions are joined", {.Cameras = {"a"}, .Kinds = {"motion"}, .Hidden = true}, {e5, e1}},
      {"limit", {.Limit = 2}, {e6, e4}},
      {"limit and offset", {.Limit = 2, .Offset = 2}, {e3, e2}},
  };
  for (const auto& c : cases) {
    auto got = ListEvents(eventServices(*app), c.q);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(idsOf(*got), c.want) << c.name;
  }
}

TEST_F(Events, RowsThatDoNotReadAreSkippedAndRefused) {
  int64_t good = add({.start = 1000});
  int64_t textStart = add({.start = 2000});
  int64_t textScore = add({.start = 3000});
  // SQLite lets text be stored in a numeric column when it does not look like a number, so such
  // rows can exist and the readers have to handle them.
  ASSERT_TRUE(app->db().exec("UPDATE events SET start='yesterday' WHERE id=?", textStart));
  ASSERT_TRUE(app->db().exec("UPDATE events SET score='high' WHERE id=?", textScore));
  auto got = ListEvents(eventServices(*app), {});
  ASSERT_TRUE(got) << got.error().message();
  // The list passes over the two rows and still succeeds, while asking for one of them by id gives
  // an error: there is nothing else to return.
  EXPECT_EQ(idsOf(*got), std::vector<int64_t>{good});
  for (int64_t id : {textStart, textScore}) EXPECT_FALSE(GetEvent(eventServices(*app), id)) << id;
}

TEST_F(Events, EventsSummaryCountsPerCameraAndLabelWithTheUnseen) {
  add({.camera = "a", .label = "person", .start = 500});  // before
  add({.camera = "a", .label = "person", .start = 1000});
  add({.camera = "a", .label = "person", .start = 2000, .reviewed = 1});
  add({.camera = "a", .label = "motion", .start = 3000, .verdict = "auto-false"});
  add({.camera = "b", .label = "car", .start = 4000});
  // From 1000 on, camera a has two persons and one motion, and b one car. The hidden motion counts
  // under its label but not as unseen, and neither does the reviewed person, so two are unseen.
  EXPECT_EQ(json::encode(EventsSummary(eventServices(*app), 1000)), R"({"_unseen":2,"a":{"motion":1,"person":2},"b":{"car":1}})");
  EXPECT_EQ(json::encode(EventsSummary(eventServices(*app), 5000)), R"({"_unseen":0})");
  // With the table gone the query fails and the result has no _unseen at all, which sets a failure
  // apart from a time span without events, where it is 0.
  ASSERT_TRUE(app->db().exec("ALTER TABLE events RENAME TO events_gone"));
  EXPECT_EQ(json::encode(EventsSummary(eventServices(*app), 0)), "{}");
}

TEST_F(Events, ListEventsMatchesListEntriesExactly) {
  // An id with a quote, an angle bracket and a comma. Joining the ids with commas and splitting
  // them again would turn this one into two, and escaping it carelessly would match nothing.
  int64_t odd = add({.camera = R"(x"<y,z)"});
  add({.camera = "x"});
  add({.camera = "y,z"});
  auto got = ListEvents(eventServices(*app), {.Cameras = {R"(x"<y,z)"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(idsOf(*got), std::vector<int64_t>{odd});
}

TEST_F(Events, ListEventsEmptyIsAnEmptyList) {
  auto got = ListEvents(eventServices(*app), {});
  ASSERT_TRUE(got) << got.error().message();
  // An empty result is a list with nothing in it and not null.
  EXPECT_EQ(json::encode(*got), "[]");
}

TEST_F(Events, ListEventsLimitOutsideOneTo500Is100) {
  // One transaction for all rows, as 501 separate commits would be slow. A failed insert returns
  // its error and fails the test here.
  ASSERT_TRUE(app->db().tx([](Tx& t) -> Status {
    for (int i = 0; i < 501; ++i) {
      if (auto st = t.exec("INSERT INTO events(camera,kind,start) VALUES('a','motion',?)", i + 1); !st) return st;
    }
    return {};
  }));
  // A limit out of range falls back to 100 and is not cut to the nearest bound: 501 gives 100, not
  // 500. The 501 rows make sure that 500 is reached by the limit and not by running out of rows.
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 100}, {-5, 100}, {501, 100}, {1000, 100},
                                                                 {1, 1}, {500, 500}}) {
    auto got = ListEvents(eventServices(*app), {.Limit = limit});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), want) << "limit " << limit;
  }
}

// ---- UpdateEventFlags ----

TEST_F(Events, UpdateEventFlagsStoresReviewedAndStarred) {
  int64_t id = add({});
  // An empty optional leaves its column alone. The steps set one flag at a time and then clear
  // both, checking after each that the other flag did not change by accident.
  UpdateEventFlags(eventServices(*app), id, true, std::nullopt, std::nullopt);
  EXPECT_EQ(column<int64_t>("reviewed", id), 1);
  EXPECT_EQ(column<int64_t>("starred", id), 0);
  UpdateEventFlags(eventServices(*app), id, std::nullopt, true, std::nullopt);
  EXPECT_EQ(column<int64_t>("reviewed", id), 1);
  EXPECT_EQ(column<int64_t>("starred", id), 1);
  UpdateEventFlags(eventServices(*app), id, false, false, std::nullopt);
  EXPECT_EQ(column<int64_t>("reviewed", id), 0);
  EXPECT_EQ(column<int64_t>("starred", id), 0);
}

TEST_F(Events, UpdateEventFlagsTakesOnlyTheOwnersVerdicts) {
  int64_t id = add({.verdict = "auto-false"});
  struct Step {
    std::string verdict;
    bool ok;
    std::string stored;
  };
  // The steps build on each other, so a refused verdict must leave what the step before stored.
  // Even auto-false is refused, though it is the stored value: an owner may give real, false or
  // the empty answer that clears it.
  for (const auto& [verdict, ok, stored] : std::vector<Step>{{"maybe", false, "auto-false"},
                                                              {"auto-false", false, "auto-false"},
                                                              {"real", true, "real"},    // taught: the answer stays
                                                              {"false", true, "false"},  // and replaces the last one
                                                              {"", true, ""}}) {
    // A refused verdict changes nothing else of the same call either.
    auto st = UpdateEventFlags(eventServices(*app), id, true, std::nullopt, verdict);
    EXPECT_EQ(st.has_value(), ok) << verdict;
    // Each call also asks for reviewed, which shows whether a refused call still had an effect.
    // The last line of the loop sets it back to 0 for the next step.
    EXPECT_EQ(column<int64_t>("reviewed", id), ok ? 1 : 0) << verdict;
    EXPECT_EQ(column<std::string>("verdict", id), stored) << "after " << verdict;
    ASSERT_TRUE(UpdateEventFlags(eventServices(*app), id, false, std::nullopt, std::nullopt));
  }
}

TEST_F(Events, UpdateEventFlagsReportsAFailedUpdate) {
  int64_t id = add({});
  // The SQLite trigger makes updates fail while inserts and reads go on working.
  ASSERT_TRUE(app->db().exec(
      "CREATE TRIGGER locked BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  // Each flag is given alone, so that the error of each one is seen to reach the caller. The empty
  // verdict counts as given, unlike an empty optional.
  for (auto [reviewed, starred, verdict] :
       std::vector<std::tuple<std::optional<bool>, std::optional<bool>, std::optional<std::string>>>{
           {true, std::nullopt, std::nullopt}, {std::nullopt, true, std::nullopt}, {std::nullopt, std::nullopt, ""}}) {
    auto st = UpdateEventFlags(eventServices(*app), id, reviewed, starred, verdict);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("disk I/O error"), std::string::npos) << st.error().message();
  }
}

TEST_F(Events, UpdateEventFlagsOfAnUnknownEventChangesNothing) {
  int64_t id = add({});
  // Lies around the existing event, so it would lose its keep time if the unstar below hit the
  // wrong event.
  int64_t rec = addRecording("porch", 0, 5000, kForever);
  // The id is one past the only row, and the call sets all three flags at once, with a verdict
  // that would be refused anyway.
  UpdateEventFlags(eventServices(*app), id + 1, true, false, "maybe");
  EXPECT_EQ(column<int64_t>("reviewed", id), 0);
  EXPECT_EQ(column<std::string>("verdict", id), "");
  EXPECT_EQ(keepOf(rec), kForever);
}

TEST_F(Events, UnstarringGivesFootageAroundTheEventOrdinaryRetentionFromNow) {
  // Three days differs from a value the test could meet by chance; the new keep time is the
  // present plus this many days, 259'200'000 ms.
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"eventDays":3}})"));
  int64_t id = add({.camera = "a", .start = 100'000, .end = 200'000, .starred = 1});
  // The window is the event widened by 60 s: recordings that end after 40 000 and start before 260 000.
  int64_t endsInside = addRecording("a", 30'000, 41'000, kForever);
  // Ends exactly where the window begins. Both ends of the window are exclusive, so this one and
  // the one starting at 260 000 stay as they are.
  int64_t endsAtEdge = addRecording("a", 30'000, 40'000, kForever);
  int64_t startsInside = addRecording("a", 259'999, 300'000, kForever);
  int64_t startsAtEdge = addRecording("a", 260'000, 300'000, kForever);
  // Inside the window but with an ordinary keep time, which unstarring must not lengthen.
  int64_t ordinaryKeep = addRecording("a", 150'000, 160'000, 5'000);
  // Exactly 2^61. A keep time counts as kept for good only above that, so this one is not touched,
  // while 2^62 - 1 is.
  int64_t justAt2p61 = addRecording("a", 150'000, 160'000, 2'305'843'009'213'693'952);
  int64_t otherCamera = addRecording("b", 150'000, 160'000, kForever);

  // The call reads the clock itself, so the new keep time is known only to lie between these two
  // readings plus three days.
  int64_t before = nowMs();
  UpdateEventFlags(eventServices(*app), id, std::nullopt, false, std::nullopt);
  int64_t after = nowMs();

  EXPECT_EQ(column<int64_t>("starred", id), 0);
  for (int64_t rec : {endsInside, startsInside}) {
    EXPECT_GE(keepOf(rec), before + 3 * kDayMs) << rec;
    EXPECT_LE(keepOf(rec), after + 3 * kDayMs) << rec;
  }
  EXPECT_EQ(keepOf(endsAtEdge), kForever);
  EXPECT_EQ(keepOf(startsAtEdge), kForever);
  EXPECT_EQ(keepOf(ordinaryKeep), 5'000);
  EXPECT_EQ(keepOf(justAt2p61), 2'305'843'009'213'693'952);
  EXPECT_EQ(keepOf(otherCamera), kForever);
}

TEST_F(Events, UnstarringKeepsTheFootageOfAnotherStarredEventForGood) {
  // The recordings below belong to camera a; starring works here on cameras the application knows.
  for (const char* cam : {"a", "b"}) {
    Camera c;
    c.ID = cam;
    c.Name = cam;
    c.MainURL = std::string("rtsp://cam.invalid/") + cam;
    ASSERT_TRUE(app->SaveCamera(c));
  }
  // Times are set relative to the present, so that both events are recent and the new keep time
  // can be compared with t0.
  int64_t t0 = nowMs();
  int64_t mine = add({.camera = "a", .start = t0 - 200'000, .end = t0 - 150'000});
  int64_t other = add({.camera = "a", .start = t0 - 140'000, .end = t0 - 120'000});
  // Overlaps the last 10 s of mine and the first 10 s of other, so both starred events claim it.
  int64_t shared = addRecording("a", t0 - 160'000, t0 - 130'000, 0);  // both events' footage
  // Ends 30 s before the other event starts, which is far enough to be outside the footage kept
  // for that one.
  int64_t onlyMine = addRecording("a", t0 - 200'000, t0 - 170'000, 0);
  ASSERT_TRUE(UpdateEventFlags(eventServices(*app), mine, std::nullopt, true, std::nullopt));
  ASSERT_TRUE(UpdateEventFlags(eventServices(*app), other, std::nullopt, true, std::nullopt));
  EXPECT_EQ(keepOf(shared), kForever);
  EXPECT_EQ(keepOf(onlyMine), kForever);

  ASSERT_TRUE(UpdateEventFlags(eventServices(*app), mine, std::nullopt, false, std::nullopt));
  // Unstarring one event must look at the remaining starred ones before it lowers a keep time;
  // otherwise this footage would expire although other is still starred.
  EXPECT_EQ(keepOf(shared), kForever);
  EXPECT_LT(keepOf(onlyMine), kForever);
  // The footage gets a time in the future and does not expire at once.
  EXPECT_GT(keepOf(onlyMine), t0);
}

TEST_F(Events, UnstarringAnOpenEventCountsItAsEndingNow) {
  int64_t t0 = nowMs();
  // End 0 means still open. Taken literally, it would put the end of the window long before the
  // start and no recording would match.
  int64_t id = add({.camera = "a", .start = t0 - 10'000, .end = 0, .starred = 1});
  // The window reaches 60 s past the present, so this one, starting 30 s ahead, is inside, and the
  // one starting 120 s ahead is not.
  int64_t near = addRecording("a", t0 + 30'000, t0 + 40'000, kForever);
  int64_t far = addRecording("a", t0 + 120'000, t0 + 130'000, kForever);
  UpdateEventFlags(eventServices(*app), id, std::nullopt, false, std::nullopt);
  EXPECT_LT(keepOf(near), kForever);
  EXPECT_EQ(keepOf(far), kForever);
}

// ---- UnseenCount ----

TEST_F(Events, UnseenCountCountsUnreviewedShownEventsFromTheTimeOn) {
  add({.camera = "a", .start = 999});                           // before
  add({.camera = "a", .start = 1000});                          // at: counted
  add({.camera = "b", .start = 2000});                          // other camera: counted
  add({.camera = "a", .start = 3000, .reviewed = 1});           // reviewed
  add({.camera = "a", .start = 4000, .verdict = "auto-false"});  // hidden
  add({.camera = "a", .start = 5000, .verdict = "false"});       // answered, still unseen
  // The three are those at 1000, 2000 and 5000: the start time is inclusive, all cameras count
  // together, and an answer from the owner is not the same as having reviewed the event.
  EXPECT_EQ(UnseenCount(eventServices(*app), 1000), 3);
  EXPECT_EQ(UnseenCount(eventServices(*app), 6000), 0);
}

// ---- SetMode ----

TEST_F(Events, SetModeRefusesAnythingButTheFiveModesWithTheModeQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Away", R"(unknown mode "Away")"},
      {"", R"(unknown mode "")"},
      {"home ", R"(unknown mode "home ")"},
      {"off", R"(unknown mode "off")"},
      {"a\"b\\c", R"(unknown mode "a\"b\\c")"},
      {"night\n\t\r", R"(unknown mode "night\n\t\r")"},
      {std::string("\x01\x7f", 2), R"(unknown mode "\x01\x7f")"},
      {"\xff" "a", R"(unknown mode "\xffa")"},
      {"\xc0\xaf", R"(unknown mode "\xc0\xaf")"},            // overlong form of "/"
      {"\xed\xa0\x80", R"(unknown mode "\xed\xa0\x80")"},    // a surrogate
      {"caf\xc3\xa9", "unknown mode \"caf\xc3\xa9\""},         // printable: as it is
      {"\xc2\xa0", R"(unknown mode "\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"(unknown mode "\u2028")"},          // line separator
      {"\xf3\xb0\x80\x80", R"(unknown mode "\U000f0000")"},  // private use
  };
  for (const auto& [mode, msg] : cases) {
    auto st = SetMode(eventServices(*app), mode, "alice");
    ASSERT_FALSE(st) << mode;
    EXPECT_EQ(st.error().message(), msg);
  }
  // After all the refusals the mode is still the default and nothing was logged.
  EXPECT_EQ(modeSetting(*app->Settings()), "home");
  EXPECT_TRUE(activity().empty());
}

// Remembers what the rules were offered.
class SeenTriggers : public AutomationEngine {
 public:
  std::vector<std::string> modes;
  void Fire(TriggerCtx t) override { modes.push_back(t.Type + ":" + t.Mode); }
};

TEST_F(Events, SetModeSavesLogsSendsAndFiresOnAChangeOnly) {
  auto page = app->hub->SubscribeDev(std::nullopt, "");
  auto rules = std::make_unique<SeenTriggers>();
  // Taken before the pointer is moved into the application, which owns the object from then on.
  // The reference stays valid while app->automation is not replaced.
  SeenTriggers& seen = *rules;
  app->automation = std::move(rules);
  ASSERT_FALSE(SetMode(eventServices(*app), "off", "alice"));  // refused: nothing is sent or fired
  // A new application starts in home, so home comes last: each step is then a real change, and the
  // sixth call after the loop is the only one that is not.
  for (std::string mode : {"away", "night", "disarmed", "vacation", "home"}) {
    ASSERT_TRUE(SetMode(eventServices(*app), mode, "alice")) << mode;
    EXPECT_EQ(modeSetting(*app->Settings()), mode);
    json::Raw stored;
    // Reads the document back from the database, as the settings in memory could have changed
    // without being saved.
    ASSERT_TRUE(app->db().GetDoc("settings", "main", stored));
    EXPECT_EQ(Json::parse(stored.text)["mode"], mode);
  }
  ASSERT_TRUE(SetMode(eventServices(*app), "home", "automation: Night"));  // unchanged: nothing happens
  using Line = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(activity(), (std::vector<Line>{{"info", "mode", "Mode set to away (alice)"},
                                           {"info", "mode", "Mode set to night (alice)"},
                                           {"info", "mode", "Mode set to disarmed (alice)"},
                                           {"info", "mode", "Mode set to vacation (alice)"},
                                           {"info", "mode", "Mode set to home (alice)"}}));
  // Each change, and nothing for the unchanged one, went to open pages and to the rules.
  std::vector<std::string> frames, want, fired;
  while (auto f = page->queue.tryPop()) frames.push_back(*f->bytes);
  for (std::string mode : {"away", "night", "disarmed", "vacation", "home"}) {
    // One server-sent event: its name, its data, and the empty line that ends the frame.
    want.push_back("event: mode\ndata: {\"mode\":\"" + mode + "\",\"by\":\"alice\"}\n\n");
    fired.push_back("mode:" + mode);
  }
  EXPECT_EQ(frames, want);
  EXPECT_EQ(seen.modes, fired);
}

// ---- pushDeviceID ----

TEST(PushDeviceID, IsTheFirst16HexDigitsOfTheEndpointsSha256) {
  // The id is "p-" and the first 8 of the hash's 32 bytes, written as 16 hex digits, so the same
  // endpoint gives the same id each time. An empty endpoint is hashed like any other and is not an
  // error.
  EXPECT_EQ(pushDeviceID(""), "p-e3b0c44298fc1c14");
  EXPECT_EQ(pushDeviceID("https://fcm.googleapis.com/fcm/send/abc:123"), "p-8e36ae1fad638a20");
}

}  // namespace
}  // namespace wv
