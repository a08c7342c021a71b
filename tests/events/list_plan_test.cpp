// The plans SQLite makes for the events list and its counts, on a database that was never analysed
// (as the server's is not). Every form finds its rows through an index or a bounded range: the list's
// page is found as ids in an index that holds every filter column (an offset is skipped there, not in
// the rows), walking it newest first and stopping after the page; a list of cameras or labels takes
// at most a page and its offset from each. A search walks the text index newest id first. Any other
// plan, a scan among them, fails here.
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

// The plan of a statement, one line per step.
template <class... A>
std::vector<std::string> planOf(App& app, const std::string& sql, const A&... args) {
  std::vector<std::string> steps;
  auto rs = app.db().rows("EXPLAIN QUERY PLAN " + sql, args...);
  EXPECT_TRUE(rs) << rs.error().message();
  if (!rs) return steps;
  while (rs->next()) steps.push_back(rs->row().text(3));
  return steps;
}

const std::string kPage = "SEARCH events USING INTEGER PRIMARY KEY (rowid=?)";
const std::string kIds = "LIST SUBQUERY 1";
const std::string kSort = "USE TEMP B-TREE FOR ORDER BY";
const std::string kMatch = "SEARCH e USING INTEGER PRIMARY KEY (rowid=?)";
const std::string kNotLate = "USING ROWID SEARCH ON TABLE ev_late FOR IN-OPERATOR";

struct Form {
  const char* name;
  EventQuery q;
  std::vector<std::string> want;
};

// The page's rows by id, after the ids found by `find`.
std::vector<std::string> byIndex(std::vector<std::string> find) {
  std::vector<std::string> out = {kPage, kIds};
  out.insert(out.end(), find.begin(), find.end());
  out.push_back(kSort);
  return out;
}

std::vector<Form> forms() {
  const std::string cam = "SEARCH events USING COVERING INDEX ev_cam_start ";
  const std::string label = "SEARCH events USING COVERING INDEX ev_label_start ";
  const std::string kind = "SEARCH events USING COVERING INDEX ev_kind_start ";
  return {
      {"newest", {}, byIndex({"SCAN events USING INDEX ev_start"})},
      {"newest, deep", {.Offset = 600}, byIndex({"SCAN events USING INDEX ev_start"})},
      {"hidden too", {.Hidden = true}, byIndex({"SCAN events USING COVERING INDEX ev_start"})},
      {"a jump back", {.Before = 5000, .Offset = 600}, byIndex({"SEARCH events USING INDEX ev_start (start<?)"})},
      {"a window", {.After = 1000, .Before = 5000}, byIndex({"SEARCH events USING INDEX ev_start (start>? AND start<?)"})},
      {"one camera", {.Cameras = {"porch"}, .Offset = 600}, byIndex({cam + "(camera=?)"})},
      {"cameras", {.Cameras = {"porch", "drive", "yard"}}, byIndex({cam + "(camera=?)", kSort})},
      {"cameras in a window", {.Cameras = {"porch", "drive"}, .After = 1000, .Before = 5000, .Offset = 600},
       byIndex({cam + "(camera=? AND start>? AND start<?)", kSort})},
      {"one label", {.Labels = {"package"}, .Offset = 600}, byIndex({label + "(label=?)"})},
      {"labels", {.Labels = {"vehicle", "animal"}}, byIndex({label + "(label=?)", kSort})},
      {"one kind", {.Kinds = {"doorbell"}, .Offset = 600}, byIndex({kind + "(kind=?)"})},
      {"kinds", {.Kinds = {"object", "doorbell"}}, byIndex({kind + "(kind=?)", kSort})},
      {"camera and label", {.Cameras = {"porch"}, .Labels = {"package"}}, byIndex({label + "(label=?)"})},
      {"label and kind", {.Labels = {"person"}, .Kinds = {"object"}}, byIndex({kind + "(kind=?)"})},
      {"starred", {.Starred = true, .Offset = 600}, byIndex({"SCAN events USING COVERING INDEX ev_starred"})},
      {"unseen", {.Unseen = true, .Offset = 600}, byIndex({"SCAN events USING COVERING INDEX ev_unseen"})},
      {"camera, starred", {.Cameras = {"porch"}, .Starred = true}, byIndex({cam + "(camera=?)"})},
      {"every filter but the search",
       {.Cameras = {"porch"}, .Labels = {"person", "vehicle"}, .Kinds = {"object"}, .After = 1000, .Before = 5000,
        .Starred = true, .Unseen = true},
       byIndex({kind + "(kind=? AND start>? AND start<?)"})},
      // A search: the text index walked newest id first (its bounds the newest event before Before and
      // the oldest from After on, found in the start index), each match read by id unless it is late;
      // the late events read by id on their own; the two merged.
      {"a search",
       {.Q = "cleo", .Offset = 600},
       {"MERGE (UNION ALL)", "LEFT", "CO-ROUTINE (subquery-2)", "SCAN ev_text VIRTUAL TABLE INDEX 192:M1", kMatch,
        kNotLate, "SCAN (subquery-2)", kSort, "RIGHT", "CO-ROUTINE (subquery-4)", "SCAN ev_late", kMatch, kSort,
        "SCAN (subquery-4)", kSort}},
      {"a search back in time",
       {.Before = 5000, .Q = "walks up"},
       {"MERGE (UNION ALL)", "LEFT", "CO-ROUTINE (subquery-4)", "SCAN ev_text VIRTUAL TABLE INDEX 192:M1<",
        "SCALAR SUBQUERY 2", "SEARCH events USING COVERING INDEX ev_start (start<?)", kNotLate, "REUSE SUBQUERY 2",
        kMatch, kNotLate, "SCAN (subquery-4)", kSort, "RIGHT", "CO-ROUTINE (subquery-6)", "SCAN ev_late", kMatch,
        kSort, "SCAN (subquery-6)", kSort}},
      {"a search in a window, on a camera",
       {.Cameras = {"porch"}, .After = 1000, .Before = 5000, .Q = "ann"},
       {"MERGE (UNION ALL)", "LEFT", "CO-ROUTINE (subquery-6)", "SCAN ev_text VIRTUAL TABLE INDEX 192:M1<>",
        "SCALAR SUBQUERY 2", "SEARCH events USING COVERING INDEX ev_start (start<?)", kNotLate, "SCALAR SUBQUERY 4",
        "SEARCH events USING COVERING INDEX ev_start (start>?)", kNotLate, "REUSE SUBQUERY 2", "REUSE SUBQUERY 4",
        kMatch, kNotLate, "SCAN (subquery-6)", kSort, "RIGHT", "CO-ROUTINE (subquery-8)", "SCAN ev_late", kMatch,
        kSort, "SCAN (subquery-8)", kSort}},
      {"a short search walks the start index", {.Q = "an"}, byIndex({"SCAN events USING INDEX ev_start"})},
  };
}

using EventsPlan = AppFixture;

TEST_F(EventsPlan, EveryFormOfTheListReadsAnIndexOrABoundedRange) {
  for (const Form& f : forms()) {
    auto plan = ListEventsPlan(eventServices(*app), f.q);
    ASSERT_TRUE(plan) << f.name << ": " << plan.error().message();
    EXPECT_EQ(*plan, f.want) << f.name;
    // The plan is that of the statement that lists: it runs with the same parameters.
    EXPECT_TRUE(ListEvents(eventServices(*app), f.q)) << f.name;
  }
}

TEST_F(EventsPlan, TheCountsReadARangeOfAnIndex) {
  // As the code asks them: the unseen count in all (UnseenCount) and per camera (the state summary), the
  // assistant's overview (EventsSummary), and the events a stopped server left open (every start).
  using Steps = std::vector<std::string>;
  EXPECT_EQ(planOf(*app, "SELECT COUNT(*) FROM events WHERE reviewed=0 AND verdict<>'auto-false' AND start >= ?", 1),
            Steps{"SEARCH events USING COVERING INDEX ev_unseen (start>?)"});
  EXPECT_EQ(planOf(*app,
                   "SELECT camera, COUNT(*), MIN(start) FROM events INDEXED BY ev_unseen WHERE reviewed=0 AND "
                   "verdict<>'auto-false' AND start >= ? GROUP BY camera",
                   1),
            (Steps{"SEARCH events USING COVERING INDEX ev_unseen (start>?)", "USE TEMP B-TREE FOR GROUP BY"}));
  EXPECT_EQ(planOf(*app,
                   "SELECT camera,label,COUNT(*) FROM events INDEXED BY ev_start WHERE start >= ? GROUP BY camera,label",
                   1),
            (Steps{"SEARCH events USING INDEX ev_start (start>?)", "USE TEMP B-TREE FOR GROUP BY"}));
  EXPECT_EQ(planOf(*app,
                   "SELECT id,camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
                   "starred,verdict FROM events WHERE end=0 ORDER BY id"),
            Steps{"SCAN events USING INDEX ev_open"});
}

TEST_F(EventsPlan, APlantedScanIsCaught) {
  // Without its index a label walks every event newest first, reading each row for its label.
  ASSERT_TRUE(app->db().exec("DROP INDEX ev_label_start"));
  const auto all = forms();
  const Form labels = *std::find_if(all.begin(), all.end(), [](const Form& f) { return f.name == std::string("labels"); });
  auto plan = ListEventsPlan(eventServices(*app), labels.q);
  ASSERT_TRUE(plan);
  EXPECT_NE(*plan, labels.want);
  EXPECT_EQ(*plan, byIndex({"SCAN events USING INDEX ev_start"}));
}

}  // namespace
}  // namespace wv
