// Stored stays: the story of one stay, lists and their limits, deletion with files, forgetting, and the
// removal of old stays.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "json_value.h"
#include "visits/records.h"
#include "watch_rig.h"

namespace wv::visittest {
namespace {

// Stays come from the rig or from plain INSERTs, and direct SQL updates then put their rows into
// the state a case needs. The record functions run on the watcher's services, and the outcome is
// checked by reading the stay back as well as by side effects: files on disk, rows in the moments
// table and the log of event deletions. GetVisit therefore also serves as the test of whether a
// stay still exists. Times are set relative to kT0, which the story test takes as the present.
class Records : public WatchRig {};

// The snapshot flag decides whether the event carries a picture path; the story shows that only as
// "picture" true or false.
Event personEvent(int64_t id, int64_t start, bool snapshot) {
  Event ev;
  ev.ID = id;
  ev.Camera = "drive";
  ev.Kind = "object";
  ev.Label = "person";
  ev.Start = start;
  if (snapshot) ev.Snapshot = "events/drive/x.jpg";
  return ev;
}

TEST_F(Records, StoryMergesMomentsAndPersonEventsAroundTheStay) {
  std::vector<EventQuery> asked;
  std::vector<Event> found;
  makeWatcher([&](VisitServices& s) {
    // Captures by reference, so a test can change what is found between calls and inspect each
    // query afterwards.
    s.listEvents = [&](const EventQuery& q) -> Result<std::vector<Event>> {
      asked.push_back(q);
      return found;
    };
  });
  // Taken after makeWatcher, so that these services carry the replaced listEvents.
  VisitServices& s = *watcher->services();
  const int64_t stop = kT0 - 60'000;
  const int64_t id = stay("drive", stop);
  // Two moments stored out of time order, one of them at the time of an event.
  insertMoment(s, {.VisitID = id, .T = stop + 9000, .Kind = "got_out", .Box = {0.1, 0.2, 0.05, 0.1}, .Track = 4});
  // Inserted second, so it gets id 2, yet it must come first in the story because its time is
  // earlier.
  insertMoment(s, {.VisitID = id, .T = stop, .Kind = "stopped", .Box = {0.3, 0.4, 0.2, 0.2}, .Track = 2});
  // The events are also given latest first, so the story cannot rely on the order of its source.
  found = {personEvent(77, stop + 9000, true), personEvent(78, stop + 3000, false)};

  auto v = GetVisit(s, id, true);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Cameras, std::vector<std::string>{"drive"});
  EXPECT_EQ(asked[0].Labels, std::vector<std::string>{"person"});
  // The search starts 10 s before the stop, so a person who appears just ahead of it is still
  // found.
  EXPECT_EQ(asked[0].After, stop - 10'000);
  EXPECT_EQ(asked[0].Before, kT0 + 10'000);  // still parked: up to now
  EXPECT_EQ(asked[0].Limit, 50);
  EXPECT_FALSE(asked[0].Hidden);

  Json j = Json::parse(json::encode(*v));
  EXPECT_EQ(j["departedAt"], Json::parse("0"));
  // Entries are sorted by time: 0, 3, 9 and 9 s after the stop. At the tie the stored moment
  // precedes the event. Entries made from events have id 0 and name their source in eventId.
  EXPECT_EQ(j["moments"],
            Json::parse(fmt::format(
                R"([{{"id":2,"visitId":{0},"t":{1},"kind":"stopped","box":[0.3,0.4,0.2,0.2],
                      "picture":false,"closeup":false,"track":2}},
                    {{"id":0,"visitId":{0},"t":{2},"kind":"event","picture":false,"closeup":false,
                      "eventId":78,"label":"Person"}},
                    {{"id":1,"visitId":{0},"t":{3},"kind":"got_out","box":[0.1,0.2,0.05,0.1],
                      "picture":false,"closeup":false,"track":4}},
                    {{"id":0,"visitId":{0},"t":{3},"kind":"event","picture":true,"closeup":false,
                      "eventId":77,"label":"Person"}}])",
                id, stop, stop + 3000, stop + 9000)));

  // A departed stay's story ends 10 s after it left.
  ASSERT_TRUE(app->db().exec("UPDATE visits SET departed_at=?, state='done' WHERE id=?", stop + 30'000, id));
  ASSERT_TRUE(GetVisit(s, id, true));
  EXPECT_EQ(asked.back().Before, stop + 40'000);

  // Nothing stored and nothing around: no moments key at all.
  found.clear();
  const int64_t bare = stay("drive", stop);
  auto b = GetVisit(s, bare, true);
  ASSERT_TRUE(b);
  EXPECT_FALSE(Json::parse(json::encode(*b)).contains("moments"));

  // An unknown id is an error with this exact text, not an empty stay.
  auto none = GetVisit(s, 999, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sql: no rows in result set");
}

TEST_F(Records, ScanKeepsBadBoxAndDataQuiet) {
  VisitServices& s = *watcher->services();
  const int64_t id = stay("drive", kT0);
  // Neither text can be read as what its column should hold. The stay must still load, with a null
  // box and no data key, and the picture path comes out as a plain true.
  ASSERT_TRUE(app->db().exec("UPDATE visits SET box='oops', data='not json', picture='visits/a.jpg' WHERE id=?", id));
  auto v = GetVisit(s, id, false);
  ASSERT_TRUE(v);
  Json j = Json::parse(json::encode(*v));
  EXPECT_EQ(j["box"], Json::parse("null"));
  EXPECT_FALSE(j.contains("data"));
  EXPECT_EQ(j["picture"], Json::parse("true"));
  EXPECT_FALSE(j.contains("plate"));
}

TEST_F(Records, ListFiltersAndLimits) {
  VisitServices& s = *watcher->services();
  ASSERT_TRUE(app->db().tx([&](Tx& t) -> Status {
    // 501 rows are one more than the largest limit accepted. Odd numbers are "drive" and even ones
    // "gate"; multiples of 3 are active.
    for (int i = 0; i < 501; ++i) {
      auto st = t.exec("INSERT INTO visits (camera,arrived_at,stopped_at,state,created) VALUES (?,?,?,?,?)",
                       i % 2 ? "drive" : "gate", kT0 + i, kT0 + i, i % 3 ? "done" : "active", kT0);
      if (!st) return st;
    }
    return {};
  }));
  struct Case {
    int limit;
    // A limit outside 1 to 500 falls back to 100 and is not clamped: 501 gives 100 rows, not 500.
    std::size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {501, 100}, {500, 500}, {7, 7}};
  for (const Case& c : cases) {
    // An empty camera list means every camera, and a time of 0 sets no upper bound.
    auto got = ListVisits(s, {}, false, 0, c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want) << c.limit;
  }
  // Leaves the odd multiples of 3 below 100, that is 3, 9, up to 99: 17 stays, well under the
  // limit.
  auto drive = ListVisits(s, {"drive"}, true, kT0 + 100, 500);
  ASSERT_TRUE(drive);
  ASSERT_FALSE(drive->empty());
  // Starts at the largest value so that the first stay passes. The strict comparison works because
  // no two stops share a time.
  int64_t last = INT64_MAX;
  for (const Visit& v : *drive) {
    EXPECT_EQ(v.Camera, "drive");
    EXPECT_EQ(v.State, "active");
    EXPECT_LT(v.StoppedAt, kT0 + 100);
    EXPECT_LT(v.StoppedAt, last);  // newest stop first
    last = v.StoppedAt;
  }
  EXPECT_EQ(ListVisits(s, {"drive", "gate"}, false, 0, 500)->size(), 500u);
}

TEST_F(Records, DeleteRemovesFilesMomentsAndEventButNothingOutsideVisits) {
  VisitServices& s = *watcher->services();
  const int64_t id = stay("drive", kT0);
  const int64_t m = insertMoment(s, {.VisitID = id, .T = kT0 + 5, .Kind = "got_out"});
  const std::string car = mediaFile("visits/drive/2026-05-28/1-car.jpg");
  const std::string close = mediaFile("visits/drive/2026-05-28/1-car-8k.jpg");
  const std::string mpic = mediaFile("visits/drive/2026-05-28/1-m1.jpg");
  const std::string outside = mediaFile("events/drive/keep.jpg");
  // The event id is what makes the deletion reach beyond the stay's own rows and files, seen below
  // as "deleteEvent 41".
  ASSERT_TRUE(app->db().exec("UPDATE visits SET picture=?, closeup=?, event_id=41 WHERE id=?", car, close, id));
  // A stored path that climbs out of the visits folder is never used.
  ASSERT_TRUE(app->db().exec("UPDATE visit_moments SET picture=?, closeup=? WHERE id=?", mpic,
                             "visits/../events/drive/keep.jpg", m));

  DeleteVisit(s, watcher.get(), id);
  EXPECT_FALSE(exists(car));
  EXPECT_FALSE(exists(close));
  EXPECT_FALSE(exists(mpic));
  // The moment's closeup path starts with "visits/" but resolves to this file, so a check of the
  // prefix alone would have let it be deleted.
  EXPECT_TRUE(exists(outside));
  // The fallback of -1 keeps a query without a row from passing as a count of zero.
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM visit_moments")->value_or(-1), 0);
  EXPECT_FALSE(GetVisit(s, id, false));
  EXPECT_EQ(log.take(), std::vector<std::string>{"deleteEvent 41"});

  // An absolute path is not used either; a stay whose event is gone still goes whole.
  const int64_t two = stay("drive", kT0);
  // Points to a real file inside the visits folder, so only the path's being absolute can be the
  // reason it is kept.
  const std::string abs = cfg.MediaDir + "/" + mediaFile("visits/drive/2026-05-28/abs.jpg");
  ASSERT_TRUE(app->db().exec("UPDATE visits SET picture=? WHERE id=?", abs, two));
  DeleteVisit(s, watcher.get(), two);
  EXPECT_TRUE(std::filesystem::exists(abs));
  // The refused path does not hold up the deletion of the row itself.
  EXPECT_FALSE(GetVisit(s, two, false));
  EXPECT_TRUE(log.take().empty());
}

TEST_F(Records, CleanRemovesOnlyOldFinishedStays) {
  VisitServices& s = *watcher->services();
  const int64_t day = 86'400'000;
  const int64_t oldDone = stay("drive", kT0 - 3 * day);
  const int64_t oldActive = stay("drive", kT0 - 3 * day);
  const int64_t newDone = stay("drive", kT0 - day / 2);
  const std::string pic = mediaFile("visits/drive/old/1-car.jpg");
  // Finishes two of the three stays; oldActive stays active, so its age alone must not get it
  // removed.
  ASSERT_TRUE(app->db().exec("UPDATE visits SET state='done', departed_at=stopped_at+1, picture=? WHERE id IN (?,?)",
                             pic, oldDone, newDone));
  insertMoment(s, {.VisitID = oldDone, .T = kT0 - 3 * day, .Kind = "stopped"});

  // Zero days turns the removal off: even the finished stay from 3 days ago survives.
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"eventDays":0}})"));
  cleanVisits(s);
  EXPECT_TRUE(GetVisit(s, oldDone, false));

  // With 2 days the limit lies between the stays: 3 days old is past it, half a day is not.
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"eventDays":2}})"));
  cleanVisits(s);
  EXPECT_FALSE(GetVisit(s, oldDone, false));
  EXPECT_FALSE(exists(pic));
  EXPECT_TRUE(GetVisit(s, oldActive, false));
  EXPECT_TRUE(GetVisit(s, newDone, false));
  // The only moment belonged to oldDone, so it must have gone with its stay.
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM visit_moments")->value_or(-1), 0);
}

TEST(VisitMediaPath, BuiltFromCheckedParts) {
  auto p = visitMediaPath("drive", kT0, 12, "m3-8k");
  ASSERT_TRUE(p);
  // Only the start of the date folder is checked, so the test does not depend on which day kT0
  // falls on.
  EXPECT_TRUE(p->starts_with("visits/drive/20")) << *p;
  EXPECT_TRUE(p->ends_with("/12-m3-8k.jpg")) << *p;
  // A camera or picture name that could add or climb a folder level yields no path at all, rather
  // than a cleaned-up one.
  EXPECT_FALSE(visitMediaPath("..", kT0, 1, "car"));
  EXPECT_FALSE(visitMediaPath("a/b", kT0, 1, "car"));
  EXPECT_FALSE(visitMediaPath("drive", kT0, 1, "x/../y"));
}

}  // namespace
}  // namespace wv::visittest
