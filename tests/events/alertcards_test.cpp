// Alert cards through the real routes on a real App: the window and limit, what is never a card, a
// viewer's camera list, marking seen, and the plan that keeps the query to the window.
#include "events/alertcards.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "json_value.h"
#include "core/router.h"
#include "route_fixture.h"
#include "store/db.h"
#include "testkit.h"
#include "app/wire_events.h"

namespace wv {
namespace {

// Runs alert card requests against a real App whose event rows the tests write themselves. SetUp
// saves the two cameras, add inserts an event with or without its question row, call sends a
// request as a chosen caller, and ids reduces a reply to card ids so that order can be compared as
// well as content. Event ages are offsets back from the current time, so a row's place in the
// window doesn't depend on when the tests run. The clamp test and the query plan test call their
// functions directly instead of going through a route.
class AlertCards : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    for (const char* id : {"porch", "yard"}) {
      Camera c;
      c.ID = id;
      c.Name = std::string(id) == "porch" ? "Porch" : "Back yard";
      c.MainURL = std::string("rtsp://127.0.0.1:8554/") + id;
      ASSERT_TRUE(app->SaveCamera(c));
    }
  }
  struct Got {
    int status = 0;
    Json body;
  };
  // Hides the base class's call and returns the body already parsed. The caller is an
  // administrator unless given; std::nullopt sends the request with nobody signed in.
  Got call(const std::string& method, const std::string& target, std::string body = "",
           std::optional<Auth> caller = as("admin")) {
    // The qualified name is needed: a plain call(...) here would find this method again and
    // recurse.
    RouteFixture::Got g = RouteFixture::call(method, target, std::move(body), std::move(caller));
    return {g.status, Json::parse(g.body)};
  }

  // The defaults describe an unseen person event on the porch a minute ago with a "useful"
  // question, so a test names just the fields it is about. Designated initialisers must follow the
  // order of the members, so reordering these breaks the tests' add({...}) calls.
  struct Ev {
    std::string camera = "porch";
    int64_t agoMs = kMin;
    std::string ask = "useful";  // "": no alert was sent
    int reviewed = 0;
    std::string verdict;
    std::string label = "person";
  };
  // Writes the event first because the question row needs its id. The event lasts about five
  // seconds, and the question is dated now whatever the event's age. A failed insert is reported
  // and gives id 0.
  int64_t add(const Ev& e) {
    auto res = app->db().execResult(
        "INSERT INTO events(camera,kind,label,start,end,reviewed,verdict) VALUES(?,'object',?,?,?,?,?)", e.camera,
        e.label, nowMs() - e.agoMs, nowMs() - e.agoMs + 5000, e.reviewed, e.verdict);
    // EXPECT, not ASSERT: the fatal form returns without a value, which a method returning an id
    // can't do.
    EXPECT_TRUE(res) << res.error().message();
    const int64_t id = res ? res->lastInsertId : 0;
    if (!e.ask.empty()) {
      EXPECT_TRUE(app->db().exec("INSERT INTO alert_questions(event_id,camera,kind,created) VALUES(?,?,?,?)", id,
                                 e.camera, e.ask, nowMs()));
    }
    return id;
  }
  std::vector<int64_t> ids(const Json& cards) {
    std::vector<int64_t> out;
    for (std::size_t i = 0; i < cards.size(); ++i) out.push_back(cards[i]["id"].integer());
    return out;
  }
  // Counts reviewed events over both cameras. A failed query gives -1, which no real count can
  // equal, so the comparison fails.
  int64_t reviewed() {
    auto n = app->db().queryOne<int64_t>("SELECT COUNT(*) FROM events WHERE reviewed=1");
    return n && *n ? **n : -1;
  }
};

// Both functions get the same numbers. A value out of range falls back to the default and isn't
// pinned to the nearest end: 169 hours gives 24, not 168, and a limit of 101 gives 50, not 100.
TEST(AlertCardClamps, WindowAndLimit) {
  struct Case {
    int64_t in;
    int hours, limit;
  };
  for (const Case& c : {Case{0, 24, 50}, Case{-1, 24, 50}, Case{1, 1, 1}, Case{48, 48, 48}, Case{100, 100, 100},
                        Case{101, 101, 50}, Case{168, 168, 50}, Case{169, 24, 50}, Case{200, 24, 50},
                        Case{500, 24, 50}, Case{INT64_MAX, 24, 50}}) {
    EXPECT_EQ(alertWindowHours(c.in), c.hours) << c.in;
    EXPECT_EQ(alertLimit(c.in), c.limit) << c.in;
  }
}

TEST_F(AlertCards, WindowOfHoursAndTheLimit) {
  const int64_t old = add({.agoMs = 30 * kHour});
  const int64_t recent = add({.camera = "yard", .agoMs = 2 * kHour, .ask = "who"});
  // Each of these must end up as 24 hours, which leaves out the event of 30 hours ago. Were 200
  // cut to 168 instead, that event would appear.
  for (const char* q : {"", "?hours=0", "?hours=200", "?hours=-3", "?hours=x", "?hours=24"}) {
    Got g = call("GET", std::string("/api/alerts/unseen") + q);
    ASSERT_EQ(g.status, 200) << q;
    EXPECT_EQ(ids(g.body["alerts"]), std::vector<int64_t>{recent}) << q;
    EXPECT_EQ(g.body["total"], 1) << q;
  }
  Got wide = call("GET", "/api/alerts/unseen?hours=48");
  EXPECT_EQ(ids(wide.body["alerts"]), (std::vector<int64_t>{recent, old}));
  EXPECT_EQ(wide.body["total"], 2);

  // The card: the event's keys, its title and the question's kind.
  const Json& card = wide.body["alerts"][0];
  EXPECT_EQ(card["camera"], "yard");
  EXPECT_EQ(card["reviewed"], false);
  // add writes no zones, and the card still carries an empty array instead of lacking the key.
  EXPECT_EQ(card["zones"], Json::parse("[]"));
  EXPECT_EQ(card["ask"], "who");
  EXPECT_NE(card["title"].str(), "");
  // The title uses the camera's name, "Back yard", not its id, "yard".
  EXPECT_NE(card["title"].str().find("Back yard"), std::string::npos) << card["title"].str();

  // Limits: 1..100 taken, anything else 50; the total counts every match.
  for (int i = 0; i < 58; ++i) add({.agoMs = 3 * kHour + i * kSec});
  struct Case {
    const char* q;
    std::size_t cards;
  };
  // The 58 new events are 3 hours to 3 hours 57 seconds old, so with the recent one the default
  // window holds 59. A limit of 500 must give 50; cut to 100 it would give 59.
  for (const Case& c : {Case{"", 50}, Case{"?limit=0", 50}, Case{"?limit=500", 50}, Case{"?limit=3", 3},
                        Case{"?limit=100", 59}}) {
    Got g = call("GET", std::string("/api/alerts/unseen") + c.q);
    EXPECT_EQ(g.body["alerts"].size(), c.cards) << c.q;
    EXPECT_EQ(g.body["total"], 59) << c.q;
    // The 58 events were inserted after this one and have higher ids but earlier starts, so the
    // order has to come from the start time.
    EXPECT_EQ(g.body["alerts"][0]["id"], recent) << c.q;  // newest first
  }
}

// Four events, two of them cards. The one without a question row shows that the list is built from
// events, not from questions.
TEST_F(AlertCards, HiddenAndReviewedEventsAreNeverCardsAnEventWithoutAQuestionIsOne) {
  add({.verdict = "auto-false"});
  add({.reviewed = 1});
  const int64_t plain = add({.agoMs = 2 * kMin, .ask = ""});
  const int64_t card = add({.verdict = "false"});  // the owner's "false" is still a card until seen
  Got g = call("GET", "/api/alerts/unseen?hours=168");
  EXPECT_EQ(ids(g.body["alerts"]), (std::vector<int64_t>{card, plain}));
  EXPECT_EQ(g.body["total"], 2);
  EXPECT_EQ(g.body["alerts"][0]["ask"], "useful");
  // Without a question the key is absent, not empty.
  EXPECT_FALSE(g.body["alerts"][1].contains("ask"));
}

// The cards of the week are the events the shell's unseen count counts (the bell, the Events link and
// Live show it), whoever asks: the bell never opens a page with other cards than its number.
TEST_F(AlertCards, TheWeeksCardsAreTheStatesUnseenCount) {
  add({.agoMs = kMin});
  add({.camera = "yard", .agoMs = 30 * kHour, .ask = ""});
  add({.agoMs = 6 * 24 * kHour, .ask = ""});
  add({.camera = "yard", .agoMs = 8 * 24 * kHour});  // older than the week: neither
  add({.agoMs = 2 * kMin, .verdict = "auto-false"});
  add({.camera = "yard", .agoMs = 3 * kMin, .reviewed = 1});
  struct Case {
    const char* who;
    Auth auth;
    int64_t count;
  };
  // The porch has two events that count (a minute and 6 days old) and the yard one (30 hours old),
  // so the administrator sees 3 and each viewer their own part.
  for (const Case& c : {Case{"admin", as("admin"), 3}, Case{"viewer of porch", as("user", {"porch"}), 2},
                        Case{"viewer of yard", as("user", {"yard"}), 1}}) {
    Got state = call("GET", "/api/state", "", c.auth);
    Got cards = call("GET", "/api/alerts/unseen?hours=168&limit=60", "", c.auth);
    EXPECT_EQ(state.body["unseen"], c.count) << c.who;
    EXPECT_EQ(cards.body["total"], c.count) << c.who;
    EXPECT_EQ(cards.body["alerts"].size(), static_cast<std::size_t>(c.count)) << c.who;
  }
}

TEST_F(AlertCards, AViewersCameraListLimitsCardsAndTotal) {
  const int64_t porch = add({.camera = "porch", .agoMs = 2 * kMin});
  const int64_t yard = add({.camera = "yard", .agoMs = 1 * kMin});
  struct Case {
    const char* who;
    Auth auth;
    std::vector<int64_t> cards;
  };
  // Camera ids match whatever their case. An empty list means every camera, while a list naming
  // just a missing camera means none. An administrator's list is ignored.
  for (const Case& c : {Case{"viewer of porch", as("user", {"PORCH"}), {porch}},
                        Case{"viewer of a gone camera", as("user", {"garage"}), {}},
                        Case{"viewer of all", as("user"), {yard, porch}},
                        Case{"admin with a list", as("admin", {"porch"}), {yard, porch}}}) {
    Got g = call("GET", "/api/alerts/unseen", "", c.auth);
    EXPECT_EQ(ids(g.body["alerts"]), c.cards) << c.who;
    EXPECT_EQ(g.body["total"], static_cast<int64_t>(c.cards.size())) << c.who;
  }
  EXPECT_EQ(call("GET", "/api/alerts/unseen", "", std::nullopt).status, 401);
}

// The ids are cut to 500 before reviewed ones are dropped. The same body sent again therefore
// marks 0, not the remaining 100, and a client with more ids has to send them in parts.
TEST_F(AlertCards, SeenMarksAtMostFiveHundredOnce) {
  std::string body = R"({"ids":[)";
  for (int i = 0; i < 600; ++i) body += fmt::format("{}{}", i == 0 ? "" : ",", add({.agoMs = kHour + i * kSec}));
  body += "]}";
  Got first = call("POST", "/api/alerts/seen", body);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, Json::parse(R"({"seen":500})"));
  EXPECT_EQ(reviewed(), 500);
  EXPECT_EQ(call("POST", "/api/alerts/seen", body).body, Json::parse(R"({"seen":0})"));
  EXPECT_EQ(call("GET", "/api/alerts/unseen").body["total"], 100);
}

TEST_F(AlertCards, SeenSkipsUnknownInvisibleAndReviewedIds) {
  const int64_t porch = add({.camera = "porch"});
  const int64_t yard = add({.camera = "yard"});
  const int64_t done = add({.reviewed = 1});
  // One unknown id, one the viewer can't see, one already reviewed, and the porch event twice:
  // just one row changes, so the reply counts rows and not ids.
  const std::string body = fmt::format(R"({{"ids":[999999,{},{},{},{}]}})", yard, done, porch, porch);
  Got g = call("POST", "/api/alerts/seen", body, as("user", {"porch"}));
  EXPECT_EQ(g.body, Json::parse(R"({"seen":1})"));
  EXPECT_EQ(reviewed(), 2);  // porch and the one reviewed before

  // Bodies that can't be read as a list of whole numbers are refused with a message; the empty
  // list below is valid and marks nothing.
  for (const char* bad : {"", "{", R"({"ids":["1"]})", R"({"ids":{}})"}) {
    Got b = call("POST", "/api/alerts/seen", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_NE(b.body["error"].str(), "") << bad;
  }
  EXPECT_EQ(call("POST", "/api/alerts/seen", R"({"ids":[]})").body, Json::parse(R"({"seen":0})"));
}

// Checks SQLite's own description of the plan, so renaming an index or changing the query's shape
// fails here even when the results stay right. The number is how many cameras the query is
// narrowed to; 0 is no narrowing.
TEST_F(AlertCards, TheQueryWalksTheWindowNotTheTable) {
  for (std::size_t cameras : {0, 2}) {
    std::string plan;
    for (const std::string& step : unseenAlertsPlan(eventServices(*app), cameras)) plan += step + "\n";
    // The count walks the window's unseen events (or the cameras' part of the window); the list reads
    // the window's unseen events newest first and stops at the limit, with nothing to sort.
    EXPECT_NE(plan.find(cameras == 0 ? "SEARCH e USING COVERING INDEX ev_unseen (start>?)"
                                     : "SEARCH e USING COVERING INDEX ev_cam_start (camera=? AND start>?)"),
              std::string::npos)
        << plan;
    EXPECT_NE(plan.find("SEARCH e USING INDEX ev_unseen (start>?)"), std::string::npos) << plan;
    // SQLite writes TEMP B-TREE when it has to sort or group rows itself. Its absence shows that
    // the index already delivers them in order, which is what lets the list stop at the limit.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    // An autoindex is one SQLite makes for a UNIQUE or PRIMARY KEY constraint, so this lookup
    // depends on that constraint on event_id.
    EXPECT_NE(plan.find("SEARCH aq USING INDEX sqlite_autoindex_alert_questions_1 (event_id=?)"), std::string::npos)
        << plan;
    EXPECT_NE(plan.find("SEARCH events USING COVERING INDEX ev_start (start>?)"), std::string::npos) << plan;
    // SCAN would mean a walk through a whole table or index, whose cost grows with the stored
    // history.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace wv
