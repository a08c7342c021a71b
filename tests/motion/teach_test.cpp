// The motion training routes on a real App through its real router and guard: who may call each, the
// settings' limits and refusals, the ignore and unlearn lists, an owner's answer and everything it
// touches (row, open event, training log, learner, graduation), the figures of a seeded database and
// the teach queue.
#include "motion/motiontrain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/events.h"
#include "events/idle_handoffs.h"
#include "json_value.h"
#include "motion/aigrad.h"
#include "motion/learn.h"
#include "motion/trainlog.h"
#include "route_fixture.h"
#include "store/db.h"
#include "teach_fakes.h"
#include "testkit.h"
#include "app/wire_events.h"

namespace wv {
namespace {

constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Every test starts with two server-detected cameras, porch and yard, and with the app's learner
// replaced by a TeachLearner, so what an answer teaches is read from its call log. The tests seed
// rows straight into the database with add and sample, then look at the result through call or
// through the motion functions themselves.
class Teach : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    learner = new TeachLearner(motionServices(*app));
    // The app's pointer takes ownership here. The fixture keeps the raw pointer just to read the
    // log, so it must not delete it or use it once the app is gone.
    app->learn.reset(learner);
    for (const char* id : {"porch", "yard"}) {
      Camera c;
      c.ID = id;
      c.Name = std::string(id) == "porch" ? "Porch" : "Yard";
      c.MainURL = std::string("rtsp://127.0.0.1:8554/") + id;
      c.Detect.Source = "server";
      // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference
      // app->Camera("porch") without checking it.
      ASSERT_TRUE(app->SaveCamera(c));
    }
  }
  void TearDown() override {
    // The tasks stop first, while the app and the learner they may still be using exist.
    app->tasks().stop();
    RouteFixture::TearDown();
  }

  struct Got {
    int status = 0;
    Json body;
    std::string cache;
  };
  // The caller is an admin unless one is given, and std::nullopt sends the request with no login
  // at all. The answer's body is parsed as JSON whatever the status, so error texts can be read
  // from body["error"].
  Got call(const std::string& method, const std::string& target, std::string body = "",
           std::optional<Auth> caller = as("admin")) {
    // The qualified names are needed: inside this class plain Got and call mean the ones declared
    // here, which hide the base fixture's.
    RouteFixture::Got g = RouteFixture::call(method, target, std::move(body), std::move(caller));
    return {g.status, Json::parse(g.body), std::string(g.headers.get("Cache-Control"))};
  }

  // The defaults describe an event the teach queue accepts: motion on porch, a minute old, ended,
  // with a snapshot and no verdict. A test overrides the one field that matters, so the reason a
  // row is counted or left out shows at the call. Designated initializers must keep the order of
  // the fields below.
  struct Ev {
    std::string camera = "porch";
    std::string kind = "motion";
    int64_t agoMs = 60'000;
    bool ended = true;
    std::string snapshot = "events/porch/x.jpg";
    std::string verdict;
    std::string data = "{}";
  };
  // Inserts the event as a row, past the event manager, and returns its row id. An end of 0 marks
  // an event that is still open; an ended one lasts 5 seconds. A failed insert fails the test and
  // returns 0.
  int64_t add(const Ev& e) {
    const int64_t start = nowMs() - e.agoMs;
    auto res = app->db().execResult(
        "INSERT INTO events(camera,kind,label,start,end,snapshot,verdict,data) VALUES(?,?,'motion',?,?,?,?,?)",
        e.camera, e.kind, start, e.ended ? start + 5000 : 0, e.snapshot, e.verdict, e.data);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->lastInsertId : 0;
  }
  // Adds a training example for porch; a created of 0 means now. The ASSERT leaves just this
  // helper, so after a failed insert the calling test is marked failed but runs on.
  void sample(const std::string& label, int64_t event, const std::string& source = "owner", int64_t created = 0) {
    ASSERT_TRUE(app->db().exec("INSERT INTO samples(camera,event_id,label,features,source,created) VALUES(?,?,?,?,?,?)",
                               "porch", event, label, "[]", source, created ? created : nowMs()));
  }

  TeachLearner* learner = nullptr;
};

// Tries the routes as nobody, as a user who may see both cameras, as a user limited to yard, and
// as an admin. The teach case needs a stored event, so one is added first and its id put into the
// path.
TEST_F(Teach, RolesAndCameraVisibility) {
  const int64_t ev = add({});
  const Auth viewer = as("user");
  const Auth yardOnly = as("user", {"yard"});
  struct Case {
    std::string method, path, body;
    bool adminOnly;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/cameras/porch/motion/live", "", true},
      {"PUT", "/api/cameras/porch/motion/ignore", R"({"ignore":[1]})", true},
      {"GET", "/api/cameras/porch/learning", "", false},
      {"PUT", "/api/cameras/porch/learning", R"({"sure":0.9})", true},
      {"GET", "/api/cameras/porch/train", "", false},
      {"POST", fmt::format("/api/events/{}/teach", ev), R"({"real":true})", false},
      {"GET", "/api/learn/reasons", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(call(c.method, c.path, c.body, std::nullopt).status, 401);
    Got user = call(c.method, c.path, c.body, viewer);
    EXPECT_EQ(user.status, c.adminOnly ? 403 : 200);
    // The limited user is tried where a plain user is let in and the path leads to a camera. The
    // list of reasons belongs to no camera, so there is nothing to hide.
    if (!c.adminOnly && c.path != "/api/learn/reasons") {
      Got hidden = call(c.method, c.path, c.body, yardOnly);
      // A hidden camera or event gives the same 404 and text as one that does not exist, checked
      // with made-up ids below, so the answer does not tell the caller that it is there.
      EXPECT_EQ(hidden.status, 404);
      EXPECT_EQ(hidden.body["error"], c.path.starts_with("/api/events") ? "event not found" : "camera not found");
    }
    EXPECT_EQ(call(c.method, c.path, c.body).status, 200);
  }
  for (const std::string path : {"/api/cameras/nope/learning", "/api/cameras/nope/motion/live"}) {
    Got g = call("GET", path);
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.body["error"], "camera not found");
  }
  Got g = call("POST", "/api/events/999999/teach", R"({"real":true})");
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body["error"], "event not found");
}

// The cases run in order against one camera and their effects add up, so the checks after the loop
// depend on which accepted value came last. Moving a case can change what they must expect.
TEST_F(Teach, LearningSettingsLimitsAndRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::map<std::string, Json> want;  // fields of the answer
  };
  // Numbers out of range are accepted and adjusted, while unknown words and wrong types are
  // refused with 400. So sure 0.3 becomes 0.5 and 1 becomes 0.99, sensitivity 0 becomes 1 and 250
  // becomes 100. A budget of 9000 is cut to 5000, but -4 becomes 200 and not a lower limit.
  // "balanced" is stored as the empty string.
  const std::vector<Case> cases = {
      {R"({"alerts":"fewer"})", 200, "", {{"alerts", "fewer"}}},
      {R"({"alerts":"balanced"})", 200, "", {{"alerts", ""}}},
      {R"({"alerts":"sometimes"})", 400, "alerts must be fewer, balanced or all", {}},
      {R"({"hide":"on"})", 200, "", {{"hide", "on"}, {"hideOn", true}}},
      {R"({"hide":"maybe"})", 400, "hide must be on, off or empty", {}},
      {R"({"sure":0.3})", 200, "", {{"sure", 0.5}}},
      {R"({"sure":1})", 200, "", {{"sure", 0.99}}},
      {R"({"aiBudget":-4})", 200, "", {{"aiBudget", 200}}},
      {R"({"aiBudget":9000})", 200, "", {{"aiBudget", 5000}}},
      {R"({"sensitivity":0})", 200, "", {{"sensitivity", 1}}},
      {R"({"sensitivity":250})", 200, "", {{"sensitivity", 100}}},
      {R"({"aiCheck":true,"coachWeekly":true})", 200, "", {{"aiOn", true}, {"coachWeekly", true}}},
      {R"({"sure":"high"})", 400, "", {}},
      {"not json", 400, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Got g = call("PUT", "/api/cameras/porch/learning", c.body);
    EXPECT_EQ(g.status, c.status) << g.body;
    // An empty error in a case means its text is not compared; for bodies that fail to parse the
    // status is enough.
    if (!c.error.empty()) { EXPECT_EQ(g.body["error"], c.error); }
    for (const auto& [k, v] : c.want) EXPECT_EQ(g.body[k], v) << k;
  }
  auto cam = app->Camera("porch");
  EXPECT_EQ(cam->Detect.Learn.AIBudget, 5000);
  EXPECT_EQ(cam->Detect.Learn.Alerts, "");
  EXPECT_EQ(cam->Detect.Server.Sensitivity, 100);

  // A refused value saves nothing, not even the keys before it.
  Got g = call("PUT", "/api/cameras/porch/learning", R"({"coachWeekly":false,"aiBudget":-1,"hide":"never"})");
  EXPECT_EQ(g.status, 400);
  cam = app->Camera("porch");
  // The table left CoachWeekly true and the budget at 5000. Had the earlier keys been saved, they
  // would now read false and 200.
  EXPECT_TRUE(cam->Detect.Learn.CoachWeekly);
  EXPECT_EQ(cam->Detect.Learn.AIBudget, 5000);
}

TEST_F(Teach, IgnoreAndUnlearnLists) {
  Camera c = *app->Camera("porch");
  c.Detect.Server.Learned = {7, 2, 40};
  ASSERT_TRUE(app->SaveCamera(c));
  // Cell 90 has a score but is not in the learned list, which shows that unlearning clears a score
  // even where there is no learned cell to remove.
  ASSERT_TRUE(app->db().PutDoc("maskscore", "porch", maskScores{{"2", 6}, {"7", 5}, {"40", 9}, {"90", 1}}));

  // The ignore list holds a duplicate and two numbers outside the grid, 200 and -1; what remains
  // is stored sorted, as 3 and 5.
  Got g = call("PUT", "/api/cameras/porch/motion/ignore", R"({"ignore":[5,5,200,-1,3],"unlearn":[2,90]})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body, Json::parse(R"({"ignore":[3,5],"learned":[7,40]})"));
  auto cam = app->Camera("porch");
  EXPECT_EQ(cam->Detect.Server.Ignore, (std::vector<int>{3, 5}));
  EXPECT_EQ(cam->Detect.Server.Learned, (std::vector<int>{7, 40}));
  maskScores scores;
  ASSERT_TRUE(app->db().GetDoc("maskscore", "porch", scores));
  // Unlearning 2 and 90 drops both scores along with the learned cell 2; the scores of 7 and 40
  // are untouched.
  EXPECT_EQ(scores, (maskScores{{"40", 9}, {"7", 5}}));

  // Without "unlearn" the learned list stays; an empty ignore list clears it.
  g = call("PUT", "/api/cameras/porch/motion/ignore", R"({"ignore":[]})");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.body, Json::parse(R"({"ignore":[],"learned":[7,40]})"));

  g = call("PUT", "/api/cameras/porch/motion/ignore", R"({"ignore":"all"})");
  EXPECT_EQ(g.status, 400);
}

// The grid is 16 by 9, so valid cells run from 0 to 143. The second case sits on that edge: 143
// stays and 144 goes.
TEST(CleanCells, KeepsGridCellsOnceInOrder) {
  EXPECT_EQ(cleanCells({5, 5, 200, -1, 3}), (std::vector<int>{3, 5}));
  EXPECT_EQ(cleanCells({143, 144, 0}), (std::vector<int>{0, 143}));
  EXPECT_TRUE(cleanCells({}).empty());
}

TEST_F(Teach, LiveViewFillsJunkSpots) {
  const int64_t now = nowMs();
  ASSERT_TRUE(app->db().PutDoc("junkspots", "porch",
                               json::Raw{fmt::format(R"({{"0":{{"s":3,"t":{0}}},"5":{{"s":3,"t":{0}}},"143":{{"s":0.5,"t":{0}}}}})", now)}));
  Got g = call("GET", "/api/cameras/porch/motion/live");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.cache, "no-store");
  // The 144 cells are packed four to a hex digit, lowest bit first, which makes 36 digits. Cell 0
  // is bit 0 of the first digit, giving 1; cell 5 is bit 1 of the second, giving 2. Cell 143 would
  // set the last digit, but its score of 0.5 is too low to count as a junk spot.
  EXPECT_EQ(g.body["junk"], "12" + std::string(34, '0'));
  EXPECT_EQ(g.body["w"], 16);
  EXPECT_EQ(g.body["h"], 9);
}

TEST_F(Teach, ReasonsList) {
  Got g = call("GET", "/api/learn/reasons", "", as("user"));
  ASSERT_EQ(g.status, 200);
  // The whole array is compared, order included, so adding, renaming or moving a reason means
  // changing this list too. The keys are what an answer sends as its reason.
  EXPECT_EQ(g.body, Json::parse(R"([{"key":"web","name":"Spider web"},{"key":"insect","name":"Insect or moth"},)"
                                R"({"key":"rain","name":"Rain or snow"},{"key":"shadow","name":"Shadow or light change"},)"
                                R"({"key":"plants","name":"Tree or plants"},{"key":"headlights","name":"Headlights"},)"
                                R"({"key":"pet","name":"Our own pet"},{"key":"parked","name":"Parked car"},)"
                                R"({"key":"road","name":"Car on the road"},{"key":"other","name":"Something else"}])"));
}

TEST_F(Teach, AnswerReachesRowOpenEventLogLearnerAndGraduation) {
  // An open event of the manager, judged "not real" by the camera's lean.
  EventManager::Options o;
  o.handoffs = idleHandoffs();
  // The manager is put in place before the Trigger below, because the test needs an event that is
  // open in memory as well as stored.
  app->events = std::make_unique<EventManager>(eventServices(*app), std::move(o));
  Camera c = *app->Camera("porch");
  c.Enabled = true;
  ASSERT_TRUE(app->SaveCamera(c));
  app->events->Trigger(EventIn{.Camera = "porch", .Kind = "motion", .Label = "motion", .Score = 0.5, .Source = "server"});
  std::vector<Event> open;
  // The event may become active before its row is written, so the wait goes on until it has an id;
  // the path and the SQL below both need it.
  ASSERT_TRUE(eventually([&] { return (open = app->events->Active()).size() == 1 && open[0].ID > 0; }));
  const int64_t id = open[0].ID;
  const std::string judge = R"({"guess":"not real","sure":0.9,"by":"local","hidden":true,"examples":30,"at":1,"lean":"not real","leanSure":0.9})";
  // The judge's verdict is written twice, to the row here and to the manager's copy by
  // patchActive, so both start as auto-false and the answer has to change both. The json(?) stores
  // the judge as an object; a plain parameter would be stored as a string.
  ASSERT_TRUE(app->db().exec("UPDATE events SET verdict='auto-false', data=json_set(data,'$.judge',json(?)) WHERE id=?",
                             judge, id));
  app->events->patchActive(id, {{"judge", json::Raw{judge}}}, "auto-false", false, "");

  CallLog hub;
  User admin;
  admin.Role = "admin";
  // Subscribing after the event was opened and patched keeps those changes out of the log, so the
  // first message taken below is the one the answer causes.
  auto sub = app->hub->SubscribeDev(admin, "", [&](const hubMsg& m) {
    if (m.Type == "event") hub.add(m.Data.text);
    return false;
  });

  // Not real, for a reason given as "what".
  Got g = call("POST", fmt::format("/api/events/{}/teach", id), R"({"real":false,"what":"rain"})", as("user"));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body, Json::parse(R"({"ok":true,"verdict":"false","reason":"rain"})"));

  Event row = *GetEvent(eventServices(*app), id);
  EXPECT_EQ(row.Verdict, "false");
  EXPECT_TRUE(row.Reviewed);
  EXPECT_EQ(row.Data["owner"].text, R"("false")");
  EXPECT_EQ(row.Data["reason"].text, R"("rain")");
  EXPECT_TRUE(row.Data.contains("judge"));  // merged, not replaced
  // The manager holds its own copy of an open event and writes it back on its next save. If the
  // answer reached just the row, that save would put auto-false back.
  open = app->events->Active();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Verdict, "false");
  EXPECT_EQ(open[0].Data["owner"].text, R"("false")");
  EXPECT_EQ(open[0].Data["reason"].text, R"("rain")");
  // The open event's next save keeps the answer.
  app->events->save(open[0]);
  EXPECT_EQ(GetEvent(eventServices(*app), id)->Verdict, "false");

  // The learner is told in the background, possibly after the response has gone out, hence the
  // wait. For a not-real answer the text it gets is the reason.
  EXPECT_TRUE(eventually([&] { return learner->calls.has(fmt::format("teach {} false \"rain\"", id)); }));
  bool logged = false;
  for (const auto& e : TrainLog(motionServices(*app), "porch", "owner", "events", 0, 10))
    logged = logged || (e.Ref == fmt::format("event:{}", id) && e.Msg.find("as Not useful") != std::string::npos);
  EXPECT_TRUE(logged);
  const gradState grad = gradStateOf(motionServices(*app), "porch");
  ASSERT_EQ(grad.Checks.size(), 1u);
  EXPECT_EQ(grad.Checks[0].Ev, id);
  // The judge guessed "not real" and the owner said the same, so this check counts as agreement.
  EXPECT_TRUE(grad.Checks[0].Agree);
  EXPECT_EQ(grad.Checks[0].By, "owner");
  EXPECT_TRUE(eventually([&] { return hub.size() >= 1; }));
  Json m = Json::parse(hub.take().at(0));
  EXPECT_EQ(m["phase"], "update");
  EXPECT_EQ(m["event"]["verdict"], "false");

  // Answered again as real, with blanks around what was seen: the answer replaces the first.
  g = call("POST", fmt::format("/api/events/{}/teach", id), R"({"real":true,"what":"  person  ","reason":"rain"})");
  ASSERT_EQ(g.status, 200) << g.body;
  // A real answer has no reason: the "rain" sent along is dropped and the earlier one cleared. The
  // trimmed "what" goes to the learner instead.
  EXPECT_EQ(g.body, Json::parse(R"({"ok":true,"verdict":"real","reason":""})"));
  EXPECT_EQ(app->events->Active()[0].Verdict, "real");
  EXPECT_TRUE(eventually([&] { return learner->calls.has(fmt::format("teach {} real \"person\"", id)); }));
  // The check made by the first answer now reads as disagreement, since the guess "not real"
  // stands against "real".
  EXPECT_FALSE(gradStateOf(motionServices(*app), "porch").Checks[0].Agree);

  // A not-real answer takes the reason over "what"; the text is limited to 40 bytes.
  g = call("POST", fmt::format("/api/events/{}/teach", id), R"({"real":false,"what":"a moth","reason":"insect"})");
  EXPECT_EQ(g.body["reason"], "insect");
  // 41 bytes is one over the limit, the smallest length that must be refused.
  g = call("POST", fmt::format("/api/events/{}/teach", id),
           fmt::format(R"({{"real":true,"what":"{}"}})", std::string(41, 'x')));
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body["error"], "that name is too long");
  g = call("POST", fmt::format("/api/events/{}/teach", id), R"({"real":"yes"})");
  EXPECT_EQ(g.status, 400);

  // An answer the row cannot take is an error, and the open event keeps the stored answer.
  ASSERT_TRUE(app->db().exec(
      "CREATE TRIGGER locked BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  g = call("POST", fmt::format("/api/events/{}/teach", id), R"({"real":true})");
  EXPECT_EQ(g.status, 500);
  // The last answer stored was the "insect" one, so the verdict is still "false"; the two refused
  // requests changed nothing. The failed one asked for real, which shows that the open event is
  // not changed when the row cannot be.
  EXPECT_EQ(app->events->Active()[0].Verdict, "false");
  // The callback refers to the local hub log, so it has to be removed before that log is
  // destroyed.
  app->hub->Unsubscribe(sub);
}

TEST_F(Teach, FiguresOnASeededDatabase) {
  const int64_t now = nowMs();
  const int64_t today = dayStartMs(motionServices(*app));
  // Six porch examples: two "person" are real, the false alarm and three junk ones are not. Taught
  // today is 3, as the two from "ai" and the one stamped before midnight are left out. The reasons
  // count junk labels from either source, giving rain 2 and web 1.
  sample("person", 1);
  sample("person", 2, "ai");
  sample("false alarm", 3);
  sample("junk:rain", 3, "owner", today - 1000);  // taught before today
  sample("junk:rain", 4);
  sample("junk:web", 5, "ai");
  ASSERT_TRUE(app->db().exec("INSERT INTO samples(camera,event_id,label,features,source,created) VALUES('yard',9,'person','[]','owner',?)", now));

  // Builds an event's data with the judge's guess and, unless owner is empty, the owner's answer.
  // That is inserted in front of the last closing brace, so it sits beside "judge" and not inside
  // it.
  auto judged = [](const char* guess, bool hidden, const char* owner) {
    std::string d = fmt::format(R"({{"judge":{{"guess":"{}","hidden":{}}}}})", guess, hidden ? "true" : "false");
    if (owner[0]) d.insert(d.size() - 1, fmt::format(R"(,"owner":"{}")", owner));
    return d;
  };
  // Answered needs both a guess and an owner's answer: this row, the next two and the 20-day-old
  // one make 4. Two of them agree, and one was hidden although the owner called it real.
  add({.data = judged("not real", true, "false")});   // agreed
  add({.data = judged("not real", true, "real")});    // hidden wrong
  add({.data = judged("real", false, "real")});       // agreed
  add({.data = judged("", false, "real")});           // no guess: not answered
  add({.data = judged("real", false, "")});           // no answer: waits in the queue
  add({.agoMs = 20 * kDayMs, .data = judged("real", false, "false")});  // old, still counted
  // Data that does not parse must not break the figures; the row still counts as waiting for
  // review.
  add({.data = "not json"});
  // These three recent rows are the AI's: 3 checked, 2 with an owner's answer, 1 agreeing. They
  // have no judge, so they add nothing to the answered figure above.
  add({.data = R"({"ai":{"real":true},"owner":"real"})"});
  add({.data = R"({"ai":{"real":false},"owner":"real"})"});
  add({.data = R"({"ai":{"real":false}})"});
  add({.agoMs = 15 * kDayMs, .data = R"({"ai":{"real":true},"owner":"real"})"});  // too old for the AI figures
  add({.verdict = "auto-false", .data = R"({"judge":{"guess":"not real","hidden":true}})"});
  // This row and the three after it each fail one condition of the queue. Ten rows are left to
  // review, because the queue goes by the verdict column, which is empty even where data holds an
  // owner's answer.
  add({.snapshot = ""});
  add({.ended = false});
  add({.kind = "doorbell"});
  add({.camera = "yard"});

  Camera c = *app->Camera("porch");
  // Saving the camera directly goes around the route's limits. The figures then show 0.85 for this
  // value, not the 0.5 the route would have stored.
  c.Detect.Learn.Sure = 0.3;
  c.Detect.Server.Ignore = {1, 2};
  c.Detect.Server.Learned = {3};
  c.Detect.Server.Sensitivity = 60;
  c.Detect.AIVerify = true;
  ASSERT_TRUE(app->SaveCamera(c));

  Got g = call("GET", "/api/cameras/porch/learning", "", as("user"));
  ASSERT_EQ(g.status, 200) << g.body;
  Json want = Json::parse(R"({"camera":"porch","examples":6,"real":2,"notReal":4,"taughtToday":3,"hiddenToday":0,
    "aiToday":0,"aiBudget":200,"answered":4,"agreed":2,"hiddenWrong":1,"toReview":10,"hide":"","hideOn":false,
    "sure":0.85,"need":20,"aiOn":true,"aiReady":false,"sensitivity":60,"source":"server","ignored":2,"learned":1,
    "alerts":"","junkSpots":0,"reasons":{"rain":2,"web":1},"aiChecked":3,"aiAnswered":2,"aiAgreed":1,
    "coachWeekly":false,"coachReady":false})");
  // Events of today's figures depend on the hour the test runs at; they are checked below.
  Json body = g.body;
  // All the events but the two old ones start a minute ago. In the first minute after midnight
  // that is yesterday and the figure is 0; otherwise the three rows hidden by the judge count.
  EXPECT_EQ(body["hiddenToday"].integer(), (now - 60'000 >= today) ? 3 : 0);
  for (const auto& k : want.keys()) {
    if (k == "hiddenToday") continue;
    EXPECT_EQ(body[k], want[k]) << k;
  }
  // Comparing the keys as well makes the test fail when the answer gains a field that is not
  // listed above.
  EXPECT_EQ(body.keys(), want.keys());
}

TEST_F(Teach, HideOnFollowsTheSettingAndExamples) {
  struct Case {
    std::string hide;
    int examples;
    bool on;
  };
  // "on" and "off" decide whatever the number of examples. With the empty setting hiding starts at
  // 20 examples, so 19 and 20 test both sides of the limit.
  for (const Case& c : std::vector<Case>{{"on", 0, true}, {"off", 500, false}, {"", 19, false}, {"", 20, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.hide, c.examples));
    // Each round starts from an empty table, since the count covers all the camera's examples and
    // would otherwise include those of the rounds before.
    ASSERT_TRUE(app->db().exec("DELETE FROM samples"));
    for (int i = 0; i < c.examples; ++i) sample(i % 2 ? "person" : "false alarm", i);
    Camera cam = *app->Camera("porch");
    cam.Detect.Learn.Hide = c.hide;
    ASSERT_TRUE(app->SaveCamera(cam));
    const LearnStats s = LearningStats(motionServices(*app), *app->Camera("porch"));
    EXPECT_EQ(s.Examples, c.examples);
    EXPECT_EQ(s.HideOn, c.on);
  }
}

TEST_F(Teach, QueueFiltersAndLimits) {
  // Starts are a second apart, which gives the newest-first order checked below no ties.
  for (int i = 0; i < 45; ++i) add({.agoMs = 60'000 + i * 1000});
  add({.agoMs = 1000, .verdict = "auto-false"});  // the newest, hidden by the judge: still asks
  add({.verdict = "real"});
  add({.verdict = "false"});
  // Events older than the queue's window are left out, and so are the answered, open, pictureless,
  // non-motion and yard ones around this line. What waits is 45 plus the auto-false one, 46.
  add({.agoMs = 15 * kDayMs});
  add({.ended = false});
  add({.snapshot = ""});
  add({.kind = "visit"});
  add({.camera = "yard"});

  // 40 is both the default and the cap: no limit, an unreadable one, 0 and 500 give the same page.
  // toReview still counts all 46, not just those on the page.
  for (const std::string q : {"", "?limit=500", "?limit=abc", "?limit=0"}) {
    Got g = call("GET", "/api/cameras/porch/train" + q, "", as("user"));
    ASSERT_EQ(g.status, 200) << q;
    EXPECT_EQ(g.body["events"].size(), 40u) << q;
    EXPECT_EQ(g.body["stats"]["toReview"], 46) << q;
  }
  Got g = call("GET", "/api/cameras/porch/train?limit=3");
  ASSERT_EQ(g.body["events"].size(), 3u);
  EXPECT_EQ(g.body["events"][0]["verdict"], "auto-false");
  EXPECT_GT(g.body["events"][1]["start"].integer(), g.body["events"][2]["start"].integer());
  EXPECT_EQ(TrainQueue(motionServices(*app), "yard", 10).size(), 1u);
}

TEST_F(Teach, DayStartsAtTheSitesMidnight) {
  // 2026-03-08 12:00 UTC: New York moved to summer time that night, Tokyo is already on the 8th.
  const int64_t noon = 1'772'971'200'000;
  struct Case {
    std::string zone;
    int64_t want;
  };
  // Noon UTC is 08:00 in New York, but midnight there was 7 hours earlier, at 05:00 UTC, because
  // the clock skipped an hour; taking 8 hours off would land an hour too early. In Tokyo it is
  // 21:00, so the day began at 15:00 UTC on the 7th.
  for (const Case& c : std::vector<Case>{{"America/New_York", 1'772'946'000'000},
                                         {"Asia/Tokyo", 1'772'895'600'000},
                                         {"UTC", 1'772'928'000'000}}) {
    // The zone is saved in the site's settings on each round, so the result must follow the
    // setting and not the time zone of the machine running the test.
    Settings s = *app->Settings();
    s.Timezone = c.zone;
    ASSERT_TRUE(app->SaveSettings(s));
    EXPECT_EQ(dayStartMsAt(motionServices(*app), noon), c.want) << c.zone;
  }
}

}  // namespace
}  // namespace wv
