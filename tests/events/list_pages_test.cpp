// The events list gives exactly what the plain statement over the whole table gives (every filter,
// a search by the text index, pages by offset and pages that go on from the last event held), on a
// store whose ids are not in start order everywhere: events inserted under an older start, under a
// freed lower id, events whose start, text or flags changed, events removed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "events/events.h"
#include "store/db.h"
#include "app/wire_events.h"

namespace wv {
namespace {

// The list as the plain statement gives it, reading every row (the indexes and the text index play no
// part), newest start first and of one start newest id first.
std::vector<int64_t> plainList(App& app, const EventQuery& q) {
  std::string sql = "SELECT id FROM events NOT INDEXED WHERE 1=1";
  SqlArgs args;
  auto in = [&](const char* column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    sql += std::string(" AND ") + column + " IN (";
    for (std::size_t i = 0; i < values.size(); ++i) {
      sql += i ? ",?" : "?";
      args.add(values[i]);
    }
    sql += ")";
  };
  in("camera", q.Cameras);
  in("label", q.Labels);
  in("kind", q.Kinds);
  if (q.After > 0) sql += " AND start >= " + std::to_string(q.After);
  if (q.Before > 0) sql += " AND start < " + std::to_string(q.Before);
  if (q.Starred) sql += " AND starred=1";
  if (q.Unseen) sql += " AND reviewed=0";
  if (!q.Hidden) sql += " AND verdict<>'auto-false'";
  if (!q.Q.empty()) {
    sql += " AND (label LIKE ? OR sublabel LIKE ? OR data LIKE ?)";
    for (int i = 0; i < 3; ++i) args.add("%" + q.Q + "%");
  }
  sql += " ORDER BY start DESC, id DESC LIMIT ? OFFSET ?";
  args.add((q.Limit < 1 || q.Limit > 500) ? 100 : q.Limit).add(q.Offset);
  std::vector<int64_t> out;
  auto rs = app.db().rows(sql, args);
  EXPECT_TRUE(rs) << rs.error().message();
  if (!rs) return out;
  while (rs->next()) out.push_back(rs->row().int64(0));
  return out;
}

std::vector<int64_t> listed(App& app, const EventQuery& q) {
  auto evs = ListEvents(eventServices(app), q);
  EXPECT_TRUE(evs) << evs.error().message();
  std::vector<int64_t> out;
  if (evs)
    for (const Event& e : *evs) out.push_back(e.ID);
  return out;
}

class EventPages : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    static const char* const kCams[] = {"porch", "drive", "yard"};
    struct Seen {
      const char *kind, *label;
    };
    static const Seen kSeen[] = {{"motion", "motion"}, {"object", "person"}, {"object", "vehicle"},
                                 {"object", "package"}, {"doorbell", "doorbell"}, {"sound", "sound"}};
    static const char* const kSub[] = {"", "Ann", "", "Cleo", "KX42 ABC", "", "Éva", ""};
    static const char* const kData[] = {
        R"({"box":[0.1,0.2,0.3,0.4]})", R"({"ai":{"description":"someone walks up the path"}})", "{}",
        R"({"note":"Car on the drive"})", "not json", R"({"say":"a \"quoted\" word, 100% sure_ish"})"};
    int64_t start = 1'000'000;
    for (int i = 0; i < 240; ++i) {
      if (i % 7 != 3) start += 1000 + (i * 37) % 900;  // every seventh shares the start before it
      // Every thirteenth arrives late: an older start under a newer id.
      const int64_t at = i % 13 == 5 ? start - 40'000 - i * 100 : start;
      const Seen& s = kSeen[(i * 5) % 6];
      add(kCams[i % 3], s.kind, s.label, kSub[i % 8], at, kData[i % 6], i % 9 < 2 ? 0 : 1, i % 11 == 0 ? 1 : 0,
          i % 17 == 4 ? "auto-false" : i % 19 == 2 ? "real" : "");
    }
    // Changes after the insert: a new sub-label and data, a moved start, removed events, and a removed
    // id given again to a new event with the newest start.
    exec("UPDATE events SET sublabel='Cleo' WHERE id IN (10, 20, 30)");
    exec(R"(UPDATE events SET data='{"ai":{"description":"a fox walks up the lawn"}}' WHERE id IN (40, 41))");
    exec("UPDATE events SET start=start-300000 WHERE id=200");
    exec("UPDATE events SET start=start+90000 WHERE id=50");
    exec("DELETE FROM events WHERE id IN (60, 61, 62, 239)");
    exec("UPDATE events SET label='person', kind='object' WHERE id=70");
    exec("UPDATE events SET reviewed=0, starred=1 WHERE id IN (80, 81)");
    // Cameras whose ids another's holds or that are too short for the text index, one of them given
    // events that were another camera's.
    exec("UPDATE events SET camera='porch2' WHERE id IN (18, 26, 27)");
    exec("UPDATE events SET camera='po' WHERE id IN (34, 35)");
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO events(id,camera,kind,label,sublabel,start,data) VALUES(61,'porch','object','person','Ann',?,"
        "'{}')",
        start + 5000));
  }

  void add(const char* cam, const char* kind, const char* label, const char* sub, int64_t start, const char* data,
           int reviewed, int starred, const char* verdict) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO events(camera,kind,label,sublabel,start,end,data,reviewed,starred,verdict) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)",
        cam, kind, label, sub, start, start + 5000, data, reviewed, starred, verdict));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(app->db().exec(sql)) << sql; }

  // A start some way into the store, for windows.
  int64_t startOf(int64_t id) {
    auto s = app->db().queryOne<int64_t>("SELECT start FROM events WHERE id=?", id);
    return s && *s ? **s : 0;
  }
};

TEST_F(EventPages, EveryFilterAndPageIsThePlainStatements) {
  const int64_t mid = startOf(120), late = startOf(190);
  struct Case {
    const char* name;
    EventQuery q;
  };
  const std::vector<Case> cases = {
      {"no filter", {}},
      {"hidden too", {.Hidden = true}},
      {"one camera", {.Cameras = {"porch"}}},
      {"two cameras", {.Cameras = {"porch", "yard"}}},
      {"labels", {.Labels = {"package", "person"}}},
      {"kind", {.Kinds = {"doorbell"}}},
      {"camera and label", {.Cameras = {"drive"}, .Labels = {"vehicle"}}},
      {"cameras and kind, hidden too", {.Cameras = {"porch", "drive"}, .Kinds = {"object"}, .Hidden = true}},
      {"starred", {.Starred = true}},
      {"unseen", {.Unseen = true}},
      {"camera, starred", {.Cameras = {"yard"}, .Starred = true}},
      {"a window", {.After = mid, .Before = late}},
      {"a jump back", {.Before = mid}},
      {"label in a window, unseen", {.Labels = {"person"}, .After = mid, .Unseen = true}},
      {"a name", {.Q = "cleo"}},
      {"a name in capitals", {.Q = "ANN"}},
      {"a plate", {.Q = "kx42"}},
      {"wildcards", {.Q = "KX%ABC"}},
      {"one-character wildcard", {.Q = "K_42"}},
      {"words in the data", {.Q = "walks up"}},
      {"a key of the data", {.Q = "box"}},
      {"a percent sign", {.Q = "100%"}},
      {"quotes", {.Q = R"("quoted")"}},
      {"a letter with an accent", {.Q = "Éva"}},
      {"its small letter, which LIKE tells apart", {.Q = "éva"}},
      {"two letters", {.Q = "an"}},
      {"nothing matches", {.Q = "zebra crossing"}},
      {"a search on a camera, starred or not", {.Cameras = {"porch"}, .Q = "ann"}},
      {"a search in a window", {.After = mid, .Before = late, .Q = "a"}},
      {"a search back in time", {.Before = late, .Q = "walks"}},
      {"a search from a time on", {.After = mid, .Q = "person"}},
      {"a search, hidden too", {.Q = "motion", .Hidden = true}},
      {"a search on a camera that took others' events", {.Cameras = {"porch2"}, .Q = "ann"}},
      {"a search on cameras, one id within the other", {.Cameras = {"porch", "porch2"}, .Q = "a"}},
      {"a search on a camera too short for the text index", {.Cameras = {"po", "yard"}, .Q = "ann"}},
      // A search within a large filter, of a common word and of a rare one.
      {"a common word in a large filter", {.Kinds = {"object", "motion"}, .Q = "person"}},
      {"a rare word in a large filter", {.Kinds = {"object"}, .Q = "fox"}},
      {"a search on cameras back in time", {.Cameras = {"porch", "drive"}, .Before = late, .Q = "walks"}},
      {"a search of the unseen", {.Unseen = true, .Q = "person"}},
  };
  for (const auto& c : cases) {
    for (int limit : {4, 100}) {
      for (int offset : {0, 3, 17}) {
        EventQuery q = c.q;
        q.Limit = limit;
        q.Offset = offset;
        EXPECT_EQ(listed(*app, q), plainList(*app, q)) << c.name << ", limit " << limit << ", offset " << offset;
      }
    }
  }
}

TEST_F(EventPages, PagesThatGoOnFromTheLastEventHeldListEverythingOnce) {
  // Ask for the next page with Before just after the last start held and Offset the number held of
  // that start: the pages put together are the whole list.
  for (EventQuery base : {EventQuery{}, EventQuery{.Cameras = {"porch", "drive"}}, EventQuery{.Q = "a"},
                          EventQuery{.Labels = {"person"}, .Hidden = true}, EventQuery{.Q = "walks"}}) {
    EventQuery all = base;
    all.Limit = 500;
    const std::vector<int64_t> want = plainList(*app, all);
    ASSERT_FALSE(want.empty());

    std::vector<Event> held;
    for (int page = 0; page < 200; ++page) {
      EventQuery q = base;
      q.Limit = 7;
      if (!held.empty()) {
        const int64_t last = held.back().Start;
        q.Before = last + 1;
        q.Offset = static_cast<int>(std::count_if(held.begin(), held.end(), [&](const Event& e) { return e.Start == last; }));
      }
      auto got = ListEvents(eventServices(*app), q);
      ASSERT_TRUE(got) << got.error().message();
      held.insert(held.end(), got->begin(), got->end());
      if (got->size() < 7) break;
    }
    std::vector<int64_t> ids;
    for (const Event& e : held) ids.push_back(e.ID);
    EXPECT_EQ(ids, want) << "cameras " << base.Cameras.size() << ", q " << base.Q;
  }
}

}  // namespace
}  // namespace wv
