// Alert questions: the buttons and the ask book, the throttle, building a question for alerts and for the
// sheet on a fake clock with a small people cache, what each device gets, answering every word through
// the real routes, and the waiting list's tidying, order and visibility.
#include "teaching/ask.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/wire_events.h"
#include "app/wire_rest.h"
#include "app_fixture.h"
#include "core/hub.h"
#include "route_fixture.h"
#include "testkit.h"
#include "core/camera.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "events/event.h"
#include "fake_time.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"

namespace wv {
namespace {

constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;

TEST(AskTables, QuickButtonsAndTheBook) {
  struct Quick {
    std::string kind;
    std::string json;
  };
  for (const Quick& q : std::vector<Quick>{
           {"who", R"([{"id":"name","label":"Who is this?","open":true},{"id":"passerby","label":"Just a passer-by"},{"id":"legit","label":"Legit"}])"},
           {"confirm", R"([{"id":"yes","label":"Yes, it’s Ann"},{"id":"other","label":"Someone else","open":true},{"id":"legit","label":"Legit"}])"},
           {"useful", R"([{"id":"legit","label":"Legit"}])"},
           {"odd", R"([{"id":"legit","label":"Legit"}])"}}) {
    AlertAsk a{.Kind = q.kind, .Name = "Ann"};
    askQuick(a);
    EXPECT_EQ(json::encode(a.Quick), q.json) << q.kind;
  }

  struct Step {
    std::string word;
    askBook want;
  };
  askBook b{.LastAsked = 5, .Yes = 1, .No = 0, .Streak = 2, .Passerby = true};
  for (const Step& s : std::vector<Step>{{"yes", {5, 2, 0, 3, true}},
                                         {"legit", {5, 2, 0, 3, true}},
                                         {"name", {5, 2, 0, 0, false}},
                                         {"yes", {5, 3, 0, 1, false}},
                                         {"other", {5, 3, 1, 0, false}},
                                         {"passerby", {5, 3, 1, 0, true}},
                                         {"notperson", {5, 3, 2, 0, true}},
                                         {"YES", {5, 3, 2, 0, true}}}) {
    b.answered(s.word);
    EXPECT_EQ(json::encode(b), json::encode(s.want)) << s.word;
  }
  EXPECT_FALSE(askBook{.Streak = 2}.confident());
  EXPECT_TRUE(askBook{.Streak = 3}.confident());
  EXPECT_EQ(json::encode(askBook{}), R"({"lastAsked":0,"yes":0,"no":0,"streak":0})");
}

TEST(AskTables, TheThrottleKeepsARollingHour) {
  askThrottle t;
  const int64_t t0 = 1'000'000'000;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(t.allow(t0 + i * kMin)) << i;
  EXPECT_FALSE(t.allow(t0 + 6 * kMin));
  EXPECT_FALSE(t.allow(t0 + kHour - 1));  // a refusal records nothing
  EXPECT_TRUE(t.allow(t0 + kHour));       // the first has left the window
  EXPECT_FALSE(t.allow(t0 + kHour + 1));
  EXPECT_TRUE(t.allow(t0 + kHour + kMin));
}

// The device's question for every choice and kind of user.
TEST(AskTables, WhatEachDeviceGets) {
  const User admin{.ID = "a", .Role = "admin"};
  User adminNoPeople = admin;
  adminNoPeople.People = false;
  User adminPeople = admin;
  adminPeople.People = true;
  const User viewer{.ID = "v", .Role = "viewer"};
  User viewerPeople = viewer;
  viewerPeople.People = true;
  const AlertAsk who{.Kind = "who", .Event = 7, .Identity = 3, .Sighting = 4, .Question = "Who is this?"};
  const AlertAsk useful = usefulAsk(7);

  struct Case {
    const User* user;
    std::string choice;
    std::string whoGets;     // the kind the "who" question becomes, "" none
    std::string usefulGets;  // likewise for "useful"
  };
  const std::vector<Case> cases = {
      {&admin, "", "who", "useful"},          {&admin, "on", "who", "useful"},
      {&admin, "off", "", ""},                {&admin, "people", "who", ""},
      {&admin, "maybe", "who", "useful"},     {&adminPeople, "", "who", "useful"},
      {&adminNoPeople, "", "", ""},           {&adminNoPeople, "on", "useful", "useful"},
      {&adminNoPeople, "people", "", ""},     {&viewer, "", "", ""},
      {&viewer, "on", "useful", "useful"},    {&viewer, "people", "", ""},
      {&viewerPeople, "on", "useful", "useful"}, {nullptr, "", "", ""},
      {nullptr, "on", "useful", "useful"},
  };
  for (const Case& c : cases) {
    const std::string label = (c.user ? c.user->ID + (c.user->People ? (*c.user->People ? "+" : "-") : "") : "none") +
                              "/" + c.choice;
    DeviceAlerts d{.Ask = c.choice};
    auto w = askForDevice(c.user, who, d);
    EXPECT_EQ(w ? w->Kind : "", c.whoGets) << label;
    if (w && w->Kind == "useful") {
      EXPECT_EQ(json::encode(*w), json::encode(useful)) << label;  // a fresh question, nobody's name in it
    }
    if (w && w->Kind == "who") {
      EXPECT_EQ(json::encode(*w), json::encode(who)) << label;
    }
    auto u = askForDevice(c.user, useful, d);
    EXPECT_EQ(u ? u->Kind : "", c.usefulGets) << label;
  }
  EXPECT_FALSE(askForDevice(&admin, std::nullopt, DeviceAlerts{.Ask = "on"}));
}

// A real App on a fake clock with a small people cache in place of recognition; the routes served by a
// router of their own with the caller chosen by the test.
class Ask : public AppFixture {
 protected:
  void SetUp() override {
    timeSource = &clock;
    AppFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC","clock":"24"})"));
    for (const char* id : {"front", "back"}) {
      Camera c;
      c.ID = id;
      c.Name = std::string(id) == "front" ? "Front door" : "Back yard";
      c.MainURL = std::string("rtsp://127.0.0.1:8554/") + id;
      ASSERT_TRUE(app->SaveCamera(c));
    }
    svc = askServices(*app);
    svc.throttle = std::make_shared<askThrottle>();
    svc.peopleOn = [this] { return on; };
    svc.entry = [this](int64_t id) -> std::optional<PeopleEntry> {
      auto it = cache.find(id);
      if (it == cache.end()) return std::nullopt;
      return it->second;
    };
    svc.nameOf = [this](int64_t id) {
      auto it = cache.find(id);
      return it == cache.end() ? std::string() : it->second.Name;
    };
    svc.sightingIdentity = [this](int64_t sid) -> std::optional<int64_t> {
      auto it = sightings.find(sid);
      if (it == sightings.end()) return std::nullopt;
      return it->second;
    };
    svc.answerPeople = [this](int64_t sid, const std::string& word, int64_t chosen,
                              const std::string& name) -> Result<int64_t> {
      peopleCalls.push_back(fmt::format("{} {} {} {}", sid, word, chosen, name));
      return peopleAnswer;
    };
    svc.adminSend = [this](std::string type, std::string data) { live.push_back(type + " " + data); };
    svc.eventUpdated = [this](const Event& ev) { live.push_back("event " + std::to_string(ev.ID) + " " + ev.Verdict); };

    GuardHooks hooks;
    hooks.authenticate = [this](CoreHost&, Request&) { return who; };
    router = std::make_unique<Router>(app->host(), hooks);
    routesAsk([this](auto&&... a) { router->route(std::forward<decltype(a)>(a)...); }, svc);
  }
  void TearDown() override {
    router.reset();
    app->tasks().stop();
    AppFixture::TearDown();
  }

  static PeopleEntry person(std::string name, bool named) {
    return PeopleEntry{.Name = std::move(name), .Named = named, .Kind = "person"};
  }
  // An event on the camera whose who list holds the subjects (identity, sighting[, kind]).
  struct Subject {
    int64_t id;
    int64_t sid;
    std::string kind = "person";
  };
  int64_t addEvent(const std::string& camera, const std::vector<Subject>& subjects = {},
                   const std::string& snapshot = "", const std::string& verdict = "", bool reviewed = false) {
    std::string who = "[";
    for (const Subject& s : subjects)
      who += fmt::format(R"({}{{"id":{},"name":"","kind":"{}","sid":{}}})", who.size() > 1 ? "," : "", s.id, s.kind,
                         s.sid);
    who += "]";
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
        "starred,verdict) VALUES(?,'object','person','',0.9,?,?,'','',?,'',?,?,0,?)",
        camera, clock.wallMs() - 5000, clock.wallMs(), snapshot, R"({"who":)" + who + "}", reviewed ? 1 : 0,
        verdict);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  Event event(int64_t id) {
    auto ev = GetEvent(eventServices(*app), id);
    EXPECT_TRUE(ev) << id;
    return ev ? *ev : Event{};
  }
  // The kind (and name) of the question built now.
  std::string built(int64_t id, bool forAlert) {
    AlertAsk a = askBuild(svc, event(id), forAlert);
    return a.Kind + (a.Name.empty() ? "" : " " + a.Name) + (a.Identity ? " " + std::to_string(a.Identity) : "");
  }
  askBook book(int64_t id) { return askBookOf(svc, id); }
  int64_t rowCount() { return app->db().queryOne<int64_t>("SELECT count(*) FROM alert_questions")->value_or(-1); }
  std::string rowOf(int64_t ev) {
    auto r = app->db().queryOne<std::string, std::string>(
        "SELECT state,answer FROM alert_questions WHERE event_id=?", ev);
    if (!r || !*r) return "none";
    return std::get<0>(**r) + "/" + std::get<1>(**r);
  }
  void addRow(int64_t ev, const AlertAsk& a, int64_t created, const std::string& camera = "front",
              const std::string& data = "") {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO alert_questions(event_id,camera,kind,identity,sid,data,created) VALUES(?,?,?,?,?,?,?)", ev, camera,
        a.Kind, a.Identity, a.Sighting, data.empty() ? json::encode(a) : data, created));
  }

  static Auth as(std::string role, std::vector<std::string> cameras = {}, std::optional<bool> people = std::nullopt) {
    Auth a;
    a.user.ID = "u" + role;
    a.user.Username = role + "-user";
    a.user.Role = std::move(role);
    a.user.Cameras = std::move(cameras);
    a.user.People = people;
    a.session.kind = "web";
    a.via = "bearer";
    return a;
  }
  struct Got {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body); }
    std::string error() const { return json()["error"].str(); }
  };
  Got call(const std::string& method, const std::string& target, std::string body = "",
           std::optional<Auth> caller = as("admin")) {
    who = std::move(caller);
    Headers h;
    if (who) h.set("Authorization", "Bearer x");
    Request req(method, target, std::move(h), std::move(body));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body()};
  }
  Got answer(int64_t ev, const std::string& body, std::optional<Auth> caller = as("admin")) {
    return call("POST", "/api/ask/" + std::to_string(ev) + "/answer", body, std::move(caller));
  }

  FakeTime clock{1'797'000'000'000};
  AskServices svc;
  bool on = true;
  std::map<int64_t, PeopleEntry> cache;
  std::map<int64_t, int64_t> sightings;  // sighting -> identity it is filed under now
  std::vector<std::string> peopleCalls;
  Result<int64_t> peopleAnswer = 0;
  std::vector<std::string> live;
  std::optional<Auth> who;
  std::unique_ptr<Router> router;
};

TEST_F(Ask, BuildingForAlertsAndForTheSheet) {
  cache = {{1, person("Ann", true)}, {2, person("Person 2", false)}, {3, person("Bob", true)},
           {4, PeopleEntry{.Name = "Rex", .Named = true, .Kind = "animal"}}};

  // People off: the useful question with its single button.
  on = false;
  const int64_t e1 = addEvent("front", {{1, 11}});
  AlertAsk off = askBuild(svc, event(e1), true);
  EXPECT_EQ(json::encode(off),
            fmt::format(R"({{"kind":"useful","event":{},"question":"Was this alert useful?","quick":[{{"id":"legit","label":"Legit"}}]}})",
                        e1));
  on = true;

  // Subjects that can't be asked about: no sighting, not in the cache, not a person.
  EXPECT_EQ(built(addEvent("front", {{1, 0}}), true), "useful");
  EXPECT_EQ(built(addEvent("front", {{99, 5}}), true), "useful");
  EXPECT_EQ(built(addEvent("front", {{4, 41, "animal"}}), true), "useful");
  EXPECT_EQ(book(1).LastAsked, 0);

  // A named person: confirmed, and the book remembers when.
  AlertAsk a = askBuild(svc, event(e1), true);
  EXPECT_EQ(a.Kind, "confirm");
  EXPECT_EQ(a.Identity, 1);
  EXPECT_EQ(a.Sighting, 11);
  EXPECT_EQ(a.Question, "Is this Ann?");
  EXPECT_EQ(a.Quick.at(0).Label, "Yes, it\u2019s Ann");
  const int64_t asked = clock.wallMs();
  EXPECT_EQ(book(1).LastAsked, asked);

  // At most once an hour per person; the sheet consults neither the hour nor the throttle.
  clock.advance(59 * kMin);
  EXPECT_EQ(built(e1, true), "useful");
  EXPECT_EQ(built(e1, false), "confirm Ann 1");
  EXPECT_EQ(book(1).LastAsked, asked);
  clock.advance(kMin);
  EXPECT_EQ(built(e1, true), "confirm Ann 1");

  // Right three times in a row: alerts stop asking; one "Someone else" and they ask again.
  clock.advance(kHour);
  askBook b = book(1);
  for (int i = 0; i < 3; ++i) b.answered("yes");
  saveAskBook(svc, 1, b);
  EXPECT_EQ(built(e1, true), "useful");
  EXPECT_EQ(built(e1, false), "confirm Ann 1");
  b.answered("other");
  saveAskBook(svc, 1, b);
  EXPECT_EQ(built(e1, true), "confirm Ann 1");

  // A passer-by is passed over, by alerts and by the sheet, for the next person of the event.
  askBook p;
  p.answered("passerby");
  saveAskBook(svc, 2, p);
  const int64_t e2 = addEvent("front", {{2, 21}, {3, 31}});
  EXPECT_EQ(built(e2, false), "confirm Bob 3");
  EXPECT_EQ(book(3).LastAsked, 0);
  EXPECT_EQ(built(e2, true), "confirm Bob 3");
  EXPECT_EQ(built(addEvent("front", {{2, 22}}), false), "useful");
  // Unmarked, the unnamed person is asked who they are.
  saveAskBook(svc, 2, askBook{});
  AlertAsk w = askBuild(svc, event(addEvent("front", {{2, 23}})), true);
  EXPECT_EQ(json::encode(w),
            fmt::format(R"({{"kind":"who","event":{},"identity":2,"sighting":23,"question":"Who is this?","quick":[{{"id":"name","label":"Who is this?","open":true}},{{"id":"passerby","label":"Just a passer-by"}},{{"id":"legit","label":"Legit"}}]}})",
                        w.Event));
}

TEST_F(Ask, SixPeopleQuestionsAnHourForTheWholeServer) {
  for (int64_t id = 101; id <= 108; ++id) cache[id] = person("P" + std::to_string(id), true);
  const int64_t t0 = clock.wallMs();
  for (int64_t id = 101; id <= 106; ++id) {
    EXPECT_EQ(built(addEvent("front", {{id, id * 10}}), true), fmt::format("confirm P{} {}", id, id));
    clock.advance(kMin);
  }
  EXPECT_EQ(built(addEvent("front", {{107, 1070}}), true), "useful");
  EXPECT_EQ(book(107).LastAsked, 0);  // not asked: the hour of the person isn't spent
  EXPECT_EQ(built(addEvent("front", {{107, 1071}}), false), "confirm P107 107");
  clock.advanceTo(t0 + kHour);
  EXPECT_EQ(built(addEvent("front", {{107, 1072}}), true), "confirm P107 107");
  EXPECT_EQ(built(addEvent("front", {{108, 1080}}), true), "useful");
}

TEST_F(Ask, TheStoredQuestionIsReused) {
  cache = {{1, person("Ann", true)}};
  Event none;
  EXPECT_FALSE(askFor(svc, none));

  const int64_t e = addEvent("front", {{1, 11}});
  auto first = askFor(svc, event(e));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, "confirm");
  auto row = app->db().queryOne<std::string, std::string, int64_t, int64_t, std::string, int64_t>(
      "SELECT camera,kind,identity,sid,state,created FROM alert_questions WHERE event_id=?", e);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::make_tuple(std::string("front"), std::string("confirm"), int64_t{1}, int64_t{11},
                                   std::string("open"), clock.wallMs()));

  // A second alert a minute later: the book and the throttle would say no now, the stored question stands.
  clock.advance(kMin);
  auto second = askFor(svc, event(e));
  ASSERT_TRUE(second);
  EXPECT_EQ(json::encode(*second), json::encode(*first));
  EXPECT_EQ(rowCount(), 1);

  // A row that doesn't decode counts as none.
  const int64_t bad = addEvent("front");
  addRow(bad, usefulAsk(bad), clock.wallMs(), "front", "not json");
  EXPECT_FALSE(askStored(svc, bad));
  EXPECT_FALSE(askStored(svc, 424242));
}

TEST_F(Ask, TheSheetOffersAPeopleQuestionThatBecamePossible) {
  cache = {{1, person("Ann", true)}};
  on = false;
  const int64_t e = addEvent("front", {{1, 11}});
  ASSERT_EQ(askFor(svc, event(e))->Kind, "useful");
  EXPECT_EQ(askSheet(svc, event(e)).Kind, "useful");
  on = true;
  AlertAsk s = askSheet(svc, event(e));
  EXPECT_EQ(s.Kind, "confirm");
  EXPECT_EQ(book(1).LastAsked, 0);
  // A stored people question is shown as it was stored, even once nobody could be asked about.
  const int64_t e2 = addEvent("front", {{1, 12}});
  ASSERT_EQ(askFor(svc, event(e2))->Kind, "confirm");
  cache.clear();
  EXPECT_EQ(askSheet(svc, event(e2)).Kind, "confirm");
}

TEST_F(Ask, TheSheetRoute) {
  cache = {{1, person("Ann", true)}};
  // Named persons for the picker: newest seen first, the asked-about one left out.
  for (auto [id, name, named, kind, last] : std::vector<std::tuple<int, std::string, int, std::string, int>>{
           {1, "Ann", 1, "person", 50}, {2, "Bea", 1, "person", 70}, {3, "Cy", 1, "person", 60},
           {4, "Person 4", 0, "person", 90}, {5, "Van", 1, "vehicle", 99}})
    ASSERT_TRUE(app->db().exec("INSERT INTO identities(id,kind,name,named,last_seen,created) VALUES(?,?,?,?,?,1)", id,
                               kind, name, named, last));
  const int64_t e = addEvent("front", {{1, 11}}, "events/front/a.jpg");
  ASSERT_EQ(askFor(svc, event(e))->Name, "Ann");
  cache[1].Name = "Annie";  // renamed since the alert

  Got g = call("GET", "/api/ask/" + std::to_string(e));
  ASSERT_EQ(g.status, 200) << g.body;
  Json j = g.json();
  EXPECT_EQ(j["ask"]["kind"], "confirm");
  EXPECT_EQ(j["ask"]["name"], "Annie");
  EXPECT_EQ(j["ask"]["question"], "Is this Annie?");
  EXPECT_EQ(j["ask"]["quick"][0]["label"], "Yes, it\u2019s Annie");
  EXPECT_EQ(j["state"], "open");
  EXPECT_EQ(j["answer"], "");
  EXPECT_EQ(j["title"].str().empty(), false);
  EXPECT_EQ(j["camera"], "front");
  EXPECT_EQ(j["start"], clock.wallMs() - 5000);
  EXPECT_EQ(j["verdict"], "");
  EXPECT_TRUE(j["reason"].isNull());
  EXPECT_EQ(j["snapshot"], true);
  EXPECT_EQ(j["reasons"].dump(),
            R"([{"key":"plants","name":"Wind or trees"},{"key":"web","name":"Spider web"},{"key":"insect","name":"Insects"},{"key":"rain","name":"Rain or snow"},{"key":"shadow","name":"Shadows or lights"},{"key":"pet","name":"An animal"},{"key":"road","name":"Car on the road"},{"key":"other","name":"Something else"}])");
  EXPECT_EQ(j["people"].dump(), R"([{"id":2,"name":"Bea"},{"id":3,"name":"Cy"}])");
  EXPECT_EQ(j["canPeople"], true);

  // Anyone who isn't asked about people gets the useful question and no people, whatever is stored.
  for (const Auth& a : {as("viewer"), as("admin", {}, false)}) {
    Json v = call("GET", "/api/ask/" + std::to_string(e), "", a).json();
    EXPECT_EQ(v["ask"].dump(),
              fmt::format(R"({{"kind":"useful","event":{},"question":"Was this alert useful?","quick":[{{"id":"legit","label":"Legit"}}]}})", e))
        << a.user.People.has_value();
    EXPECT_EQ(v["people"].dump(), "[]");
    EXPECT_EQ(v["canPeople"], false);
  }
  // Not visible, or no such event: 404.
  EXPECT_EQ(call("GET", "/api/ask/" + std::to_string(e), "", as("viewer", {"back"})).status, 404);
  EXPECT_EQ(call("GET", "/api/ask/999999").status, 404);
  EXPECT_EQ(call("GET", "/api/ask/" + std::to_string(e), "", std::nullopt).status, 401);
}

TEST_F(Ask, AnsweringTheAlertItself) {
  const int64_t e = addEvent("front");
  addRow(e, usefulAsk(e), clock.wallMs());

  // A viewer who sees the camera may say Legit, not answer about people.
  Got legit = answer(e, R"({"answer":"legit"})", as("viewer"));
  ASSERT_EQ(legit.status, 200) << legit.body;
  EXPECT_EQ(legit.body, "{\"ok\":true,\"message\":\"Thanks. Alerts like this keep coming.\"}\n");
  EXPECT_EQ(event(e).Verdict, "real");
  EXPECT_EQ(rowOf(e), "answered/legit");
  EXPECT_EQ(live, (std::vector<std::string>{
                      fmt::format(R"(ask {{"event":{},"state":"answered","answer":"legit"}})", e),
                      fmt::format("event {} real", e)}));
  Got yes = answer(e, R"({"answer":"yes"})", as("viewer"));
  EXPECT_EQ(yes.status, 400);
  EXPECT_EQ(yes.error(), "Only an admin can answer about people.");

  // Capitals and blanks, no reason: the reason "other". A note of 250 bytes is cut on a character.
  std::string note = std::string(199, 'a') + "\u00e9" + std::string(49, 'b');  // é takes bytes 200 and 201
  ASSERT_EQ(note.size(), 250u);
  live.clear();
  Got nu = answer(e, fmt::format(R"({{"answer":"  NotUseful ","note":"  {}  "}})", note));
  ASSERT_EQ(nu.status, 200) << nu.body;
  EXPECT_EQ(nu.json()["message"], "Got it. Fewer alerts like this.");
  Event after = event(e);
  EXPECT_EQ(after.Verdict, "false");
  EXPECT_EQ(after.Data["reason"].text, "\"other\"");
  const std::string kept = std::string(199, 'a') + "\u2026";
  EXPECT_EQ(after.Data["reasonNote"].text, "\"" + kept + "\"");
  auto line = app->db().queryOne<std::string>(
      "SELECT reason FROM train_log WHERE ref=? ORDER BY id DESC LIMIT 1", "event:" + std::to_string(e));
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "Your words: " + kept);
  EXPECT_EQ(rowOf(e), "answered/notuseful");
  EXPECT_EQ(live.at(0), fmt::format(R"(ask {{"event":{},"state":"answered","answer":"notuseful"}})", e));

  // A reason chip: its key, normalised; a reason of blanks is no reason.
  ASSERT_EQ(answer(e, R"({"answer":"notuseful","reason":"Spider web"})").status, 200);
  EXPECT_EQ(event(e).Data["reason"].text, "\"web\"");
  ASSERT_EQ(answer(e, R"({"answer":"notuseful","reason":" \t "})").status, 200);
  EXPECT_EQ(event(e).Data["reason"].text, "\"other\"");

  // An event that never had an alert still teaches and still tells the pages.
  const int64_t quiet = addEvent("front");
  live.clear();
  ASSERT_EQ(answer(quiet, R"({"answer":"legit"})").status, 200);
  EXPECT_EQ(event(quiet).Verdict, "real");
  EXPECT_EQ(rowOf(quiet), "none");
  EXPECT_EQ(live.size(), 2u);

  // What isn't an answer, and who can't see the camera.
  Got bad = answer(e, "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "That didn\u2019t look like an answer.");
  EXPECT_EQ(answer(e, R"({"answer":"legit"})", as("viewer", {"back"})).status, 404);
}

TEST_F(Ask, AnsweringAboutPeople) {
  cache = {{1, person("Ann", true)}, {2, person("Person 2", false)}, {7, person("Bob", true)}};
  const int64_t e = addEvent("front", {{1, 11}});
  ASSERT_EQ(askFor(svc, event(e))->Kind, "confirm");
  sightings = {{11, 1}};

  // The refusals, in their order, each changing nothing.
  struct Refused {
    std::string body;
    std::optional<Auth> caller;
    bool peopleOn;
    int status;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {R"({"answer":"maybe"})", as("admin"), true, 400, "That isn\u2019t an answer this question knows."},
      {R"({"answer":"yes"})", as("viewer"), true, 400, "Only an admin can answer about people."},
      {R"({"answer":"yes"})", as("viewer", {}, true), true, 400, "Only an admin can answer about people."},
      {R"({"answer":"yes"})", as("admin", {}, false), true, 400, "Your account can't see People, Cars & Animals."},
      {R"({"answer":"yes"})", as("admin"), false, 400, "People, Cars & Animals is off."},
      {R"({"answer":"name","name":")" + std::string(41, 'x') + R"("})", as("admin"), true, 400,
       "Give a name of 1 to 40 letters."},
      // Two reasons at once: the earlier check speaks.
      {R"({"answer":"yes"})", as("viewer"), false, 400, "Only an admin can answer about people."},
      {R"({"answer":"yes"})", as("admin", {}, false), false, 400, "Your account can't see People, Cars & Animals."},
      {R"({"answer":"maybe","name":")" + std::string(41, 'x') + R"("})", as("admin"), true, 400,
       "Give a name of 1 to 40 letters."},
  };
  for (const Refused& r : refused) {
    on = r.peopleOn;
    Got g = answer(e, r.body, r.caller);
    EXPECT_EQ(g.status, r.status) << r.body;
    EXPECT_EQ(g.error(), r.error) << r.body;
  }
  on = true;
  EXPECT_TRUE(peopleCalls.empty());
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(rowOf(e), "open/");
  EXPECT_EQ(book(1).Yes, 0);
  // 40 letters of two bytes each are a name of 40.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\u00e9";
  peopleAnswer = 1;
  EXPECT_EQ(answer(e, R"({"answer":"name","name":")" + forty + R"("})").status, 200);
  peopleCalls.clear();
  saveAskBook(svc, 1, askBook{});

  struct Case {
    std::string body;
    Result<int64_t> ends;
    std::string call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"answer":"yes"})", 1, "11 yes 0 ", "Thanks. It learns Ann better."},
      {R"({"answer":" Name ","name":"  Carl "})", 1, "11 name 0 Carl", "Thanks. Now it\u2019s Ann."},
      {R"({"answer":"notperson"})", 0, "11 notperson 0 ", "Thanks. That photo is gone from People."},
      {R"({"answer":"other","sighting":12,"name":"Dee"})", 55, "12 other 0 Dee", "Thanks. Now it\u2019s them."},
  };
  for (const Case& c : cases) {
    peopleAnswer = c.ends;
    live.clear();
    Got g = answer(e, c.body);
    ASSERT_EQ(g.status, 200) << c.body << g.body;
    EXPECT_EQ(g.json()["message"], c.message) << c.body;
    EXPECT_EQ(peopleCalls.back(), c.call) << c.body;
    EXPECT_EQ(live.size(), 2u) << c.body;
  }
  EXPECT_EQ(rowOf(e), "answered/other");
  // The people manager's refusal, as a sentence.
  peopleAnswer = fail("type their name");
  Got typed = answer(e, R"({"answer":"name"})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.error(), "Type their name.");
  peopleAnswer = fail("not found");
  EXPECT_EQ(answer(e, R"({"answer":"yes"})").status, 404);

  // Ann's book through it all: yes (streak 1), name (streak 0), notperson (no 1); sighting 12 isn't
  // readable, so "other" counted against the question's person, and identity 55 gained a yes.
  EXPECT_EQ(json::encode(book(1)), R"({"lastAsked":0,"yes":1,"no":2,"streak":0})");
  EXPECT_EQ(json::encode(book(55)), R"({"lastAsked":0,"yes":1,"no":0,"streak":1})");
}

TEST_F(Ask, SomeoneElseMovesTheStreak) {
  cache = {{1, person("Ann", true)}, {7, person("Bob", true)}};
  const int64_t e = addEvent("front", {{1, 11}});
  ASSERT_EQ(askFor(svc, event(e))->Kind, "confirm");
  saveAskBook(svc, 1, askBook{.Yes = 2, .Streak = 2});
  saveAskBook(svc, 7, askBook{.Yes = 1, .Streak = 1});
  sightings = {{11, 1}};
  peopleAnswer = 7;
  Got g = answer(e, R"({"answer":"other","identity":7})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json()["message"], "Thanks. Now it\u2019s Bob.");
  EXPECT_EQ(peopleCalls, (std::vector<std::string>{"11 other 7 "}));
  EXPECT_EQ(json::encode(book(1)), R"({"lastAsked":0,"yes":2,"no":1,"streak":0})");
  EXPECT_EQ(json::encode(book(7)), R"({"lastAsked":0,"yes":2,"no":0,"streak":2})");
}

TEST_F(Ask, JustAPasserBy) {
  cache = {{2, person("Person 2", false)}};
  const int64_t e = addEvent("front", {{2, 21}});
  ASSERT_EQ(askFor(svc, event(e))->Kind, "who");

  // The question's identity, when the sighting can't be read.
  Got g = answer(e, R"({"answer":"passerby"})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json()["message"], "OK. You won\u2019t be asked about them again.");
  EXPECT_TRUE(book(2).Passerby);
  EXPECT_TRUE(peopleCalls.empty());
  auto line = app->db().queryOne<std::string, std::string, std::string, std::string, std::string>(
      "SELECT source||'/'||area||'/'||kind,camera,ref,msg,reason FROM train_log WHERE ref LIKE 'people:%'");
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, std::make_tuple(std::string("owner/people/feedback"), std::string("front"),
                                    std::string("people:2"),
                                    std::string("You said Person 2 is just a passer-by. You won\u2019t be asked about "
                                                "them again."),
                                    std::string("")));
  EXPECT_EQ(rowOf(e), "answered/passerby");

  // A useful question and no sighting: nobody to answer about. A sighting given but unreadable and
  // no identity in the question: not found.
  const int64_t plain = addEvent("front");
  addRow(plain, usefulAsk(plain), clock.wallMs());
  Got none = answer(plain, R"({"answer":"passerby"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "There is no person in this alert to answer about.");
  Got gone = answer(plain, R"({"answer":"passerby","sighting":77})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "Not found.");
  EXPECT_EQ(rowOf(plain), "open/");
}

TEST_F(Ask, TheWaitingListTidiesOrdersAndFilters) {
  const int64_t now = clock.wallMs();
  cache = {{1, person("Ann", true)}};
  // Oldest first in creation: a stale one, people and useful questions, one of each kind of leftover.
  const int64_t stale = addEvent("front");
  addRow(stale, usefulAsk(stale), now - 7 * kDay - 1);
  const int64_t edge = addEvent("front");
  addRow(edge, usefulAsk(edge), now - 7 * kDay);  // exactly seven days: still open
  const int64_t person1 = addEvent("front", {{1, 11}}, "events/front/p.jpg");
  AlertAsk confirm{.Kind = "confirm", .Event = person1, .Identity = 1, .Sighting = 11, .Name = "Old name",
                   .Question = "Is this Old name?"};
  askQuick(confirm);
  addRow(person1, confirm, now - 3 * kHour);
  const int64_t reviewed = addEvent("front", {}, "", "", true);
  addRow(reviewed, usefulAsk(reviewed), now - 2 * kHour);
  const int64_t judged = addEvent("front", {}, "", "false");
  addRow(judged, usefulAsk(judged), now - 2 * kHour);
  const int64_t judgedWho = addEvent("front", {}, "", "real");
  AlertAsk whoAsk{.Kind = "who", .Event = judgedWho, .Identity = 2, .Sighting = 21, .Question = "Who is this?"};
  askQuick(whoAsk);
  addRow(judgedWho, whoAsk, now - 2 * kHour);  // a people question stays open after a verdict
  const int64_t deleted = addEvent("front");
  addRow(deleted, usefulAsk(deleted), now - kHour);
  const int64_t newest = addEvent("front");
  addRow(newest, usefulAsk(newest), now - kMin);
  const int64_t back = addEvent("back");
  addRow(back, usefulAsk(back), now - 2 * kMin, "back");
  const int64_t broken = addEvent("front");
  addRow(broken, usefulAsk(broken), now - 3 * kMin, "front", "{broken");
  const int64_t done = addEvent("front");
  addRow(done, usefulAsk(done), now - kMin);
  ASSERT_TRUE(app->db().exec("UPDATE alert_questions SET state='answered',answer='legit' WHERE event_id=?", done));
  // Deleted once later events were added, so that its id isn't taken again.
  ASSERT_TRUE(app->db().exec("DELETE FROM events WHERE id=?", deleted));

  const Auth admin = as("admin");
  std::vector<AskWaiting> list = askWaiting(svc, &admin.user);
  auto idsOf = [](const std::vector<AskWaiting>& l) {
    std::vector<int64_t> ids;
    for (const AskWaiting& w : l) ids.push_back(w.Event);
    return ids;
  };
  EXPECT_EQ(idsOf(list), (std::vector<int64_t>{judgedWho, person1, newest, back, edge}));
  EXPECT_EQ(rowOf(stale), "expired/");
  EXPECT_EQ(rowOf(edge), "open/");
  EXPECT_EQ(rowOf(reviewed), "answered/elsewhere");
  EXPECT_EQ(rowOf(judged), "answered/elsewhere");
  EXPECT_EQ(rowOf(deleted), "expired/");
  EXPECT_EQ(rowOf(broken), "open/");
  EXPECT_EQ(rowOf(done), "answered/legit");
  auto at = app->db().queryOne<int64_t>("SELECT answered FROM alert_questions WHERE event_id=?", reviewed);
  EXPECT_EQ(at->value_or(0), now);

  ASSERT_EQ(list.size(), 5u);
  const AskWaiting& p = list[1];
  EXPECT_EQ(p.Camera, "front");
  EXPECT_EQ(p.Start, now - 5000);
  EXPECT_TRUE(p.Snapshot);
  EXPECT_FALSE(p.Title.empty());
  EXPECT_EQ(p.Ask.Name, "Ann");  // refreshed
  EXPECT_EQ(p.Ask.Question, "Is this Ann?");
  EXPECT_FALSE(list[2].Snapshot);
  EXPECT_EQ(list[3].Camera, "back");

  // A user with a camera list sees only those cameras; anyone not asked about people (here also an
  // administrator kept out of People) gets no names.
  const Auth frontViewer = as("viewer", {"front"});
  std::vector<AskWaiting> mine = askWaiting(svc, &frontViewer.user);
  EXPECT_EQ(idsOf(mine), (std::vector<int64_t>{judgedWho, person1, newest, edge}));
  const Auth noPeople = as("admin", {}, false);
  for (const std::vector<AskWaiting>& l : {mine, askWaiting(svc, &noPeople.user)}) {
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(json::encode(l[0].Ask), json::encode(usefulAsk(judgedWho)));
    EXPECT_EQ(json::encode(l[1].Ask), json::encode(usefulAsk(person1)));
  }

  // Through the route: the same list for an administrator who sees every camera; viewers are refused.
  Got g = call("GET", "/api/ask-waiting");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json()["questions"].size(), 5u);
  EXPECT_EQ(g.json()["questions"][0]["ask"]["kind"], "who");
  EXPECT_EQ(call("GET", "/api/ask-waiting", "", as("viewer")).status, 403);

  // Not now on one, then Skip all; a body that doesn't read skips nothing but still tells the pages.
  live.clear();
  EXPECT_EQ(call("POST", "/api/ask-waiting/skip", fmt::format(R"({{"events":[{},{}]}})", newest, done)).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(rowOf(newest), "skipped/");
  EXPECT_EQ(rowOf(done), "answered/legit");
  EXPECT_EQ(call("POST", "/api/ask-waiting/skip", "{oops").status, 200);
  EXPECT_EQ(rowOf(edge), "open/");
  ASSERT_EQ(call("POST", "/api/ask-waiting/skip", R"({"all":true})").status, 200);
  EXPECT_EQ(call("GET", "/api/ask-waiting").body, "{\"questions\":[]}\n");
  EXPECT_EQ(rowOf(edge), "skipped/");
  EXPECT_EQ(rowOf(broken), "skipped/");
  EXPECT_EQ(live, std::vector<std::string>(3, R"(ask {"state":"skipped"})"));
}

// The list remembers which rows to show between looks; a write to either table or a row growing old
// enough to expire makes it look again.
TEST_F(Ask, TheWaitingListSeesChangesAndTime) {
  const Auth admin = as("admin");
  auto ids = [&] {
    std::vector<int64_t> out;
    for (const AskWaiting& w : askWaiting(svc, &admin.user)) out.push_back(w.Event);
    return out;
  };
  const int64_t e1 = addEvent("front");
  addRow(e1, usefulAsk(e1), clock.wallMs());
  EXPECT_EQ(ids(), std::vector<int64_t>{e1});
  EXPECT_EQ(ids(), std::vector<int64_t>{e1});
  ASSERT_TRUE(app->db().exec("UPDATE events SET reviewed=1 WHERE id=?", e1));
  EXPECT_EQ(ids(), std::vector<int64_t>{});
  EXPECT_EQ(rowOf(e1), "answered/elsewhere");

  const int64_t e2 = addEvent("front");
  addRow(e2, usefulAsk(e2), clock.wallMs());
  EXPECT_EQ(ids(), std::vector<int64_t>{e2});
  clock.advance(7 * kDay);
  EXPECT_EQ(ids(), std::vector<int64_t>{e2});
  clock.advance(1);
  EXPECT_EQ(ids(), std::vector<int64_t>{});
  EXPECT_EQ(rowOf(e2), "expired/");
}

}  // namespace
}  // namespace wv

namespace wv {
namespace {

// The routes as the application registers them, with its own wiring: real recognition (switched off
// here), the real teaching and the live messages on the hub.
class AskApp : public RouteFixture {};

TEST_F(AskApp, TheApplicationsRoutes) {
  Camera c;
  c.ID = "front";
  c.Name = "Front door";
  c.MainURL = "rtsp://127.0.0.1:8554/front";
  ASSERT_TRUE(app->SaveCamera(c));
  auto r = app->db().execResult(
      "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
      "starred,verdict) VALUES('front','object','person','',0.9,1,2,'','','','','{\"who\":[{\"id\":1,\"kind\":\"person\",\"sid\":2}]}',0,0,'')");
  ASSERT_TRUE(r);
  const int64_t ev = r->lastInsertId;
  const std::string path = "/api/ask/" + std::to_string(ev);
  auto stored = askFor(*app, *GetEvent(eventServices(*app), ev));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Kind, "useful");  // recognition is off

  User admin{.ID = "uadmin", .Username = "admin-user", .Role = "admin"};
  auto live = app->hub->SubscribeDev(admin, "s-aaaa");

  Got sheet = call("GET", path);
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  EXPECT_EQ(Json::parse(sheet.body)["ask"]["kind"], "useful");
  EXPECT_EQ(Json::parse(sheet.body)["title"], "Person at Front door");

  Got off = call("POST", path + "/answer", R"({"answer":"yes","sighting":2})");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(Json::parse(off.body)["error"], "People, Cars & Animals is off.");

  Got legit = call("POST", path + "/answer", R"({"answer":"legit"})", as("viewer"));
  ASSERT_EQ(legit.status, 200) << legit.body;
  // The event update goes to everyone who sees the camera; the question's state only to administrators.
  const std::string askFrame = "event: ask\ndata: {\"event\":" + std::to_string(ev) +
                               ",\"state\":\"answered\",\"answer\":\"legit\"}";
  const std::string updateFrame =
      "event: event\ndata: {\"phase\":\"update\",\"event\":{\"id\":" + std::to_string(ev);
  std::string frames;
  EXPECT_TRUE(eventually([&] {
    while (auto f = live->queue.tryPop()) frames += *f->bytes;
    return frames.find(askFrame) != std::string::npos && frames.find(updateFrame) != std::string::npos;
  })) << frames;
  EXPECT_NE(frames.find("\"verdict\":\"real\""), std::string::npos) << frames;

  EXPECT_EQ(call("GET", "/api/ask-waiting").body, "{\"questions\":[]}\n");
  EXPECT_EQ(call("POST", "/api/ask-waiting/skip", R"({"all":true})").status, 200);
}

}  // namespace
}  // namespace wv
