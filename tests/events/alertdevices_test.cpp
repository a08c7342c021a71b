// Alert devices over the real HTTP front (router, guard, sessions): the device list from sessions,
// push subscriptions and open streams, the caller's device, choices and phone settings, test alerts
// reaching only their device (live stream and the stand-in push service) and signing devices out.
#include "events/alertdevices.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/httpclient.h"
#include "core/auth_state.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "events/notify.h"
#include "fakes/fake_push/control.h"
#include "json_value.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "settings_edit.h"
#include "sse_client.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Runs the alert device routes behind a real HttpServer on a local port, with clients that hold
// sessions of an administrator (ann) and a viewer limited to one camera (vic). signIn returns a
// raw token, which then authenticates call and openStream and from which dev works out the device
// id the routes use. Push subscriptions and events are written straight into the database, and
// FakePush records what is delivered. Session times come from the fixture's clock, which the
// helpers move on after each new row so that the order of devices is fixed. Streams have to be
// closed before the server stops.
constexpr std::string_view kGone = "That device isn't signed in any more. Refresh the page.";

TEST(AlertDeviceHelpers, DelayTableAndSentences) {
  struct Delay {
    const char* query;
    int secs;
  };
  // Text that isn't wholly a number ("5x") and a number too large to hold both mean no delay,
  // while a readable number above the limit is cut to it: 40 gives 15.
  for (const Delay& d : std::vector<Delay>{{"", 0},
                                           {"?delay=0", 0},
                                           {"?delay=-3", 0},
                                           {"?delay=abc", 0},
                                           {"?delay=5x", 0},
                                           {"?delay=99999999999999999999", 0},
                                           {"?delay=1", 1},
                                           {"?delay=5", 5},
                                           {"?delay=15", 15},
                                           {"?delay=40", 15}}) {
    Request req("POST", std::string("/api/alert-devices/this/test") + d.query);
    EXPECT_EQ(testDelay(req), std::chrono::seconds(d.secs)) << d.query;
  }
  EXPECT_EQ(sentence("pick a picture style"), "Pick a picture style.");
  // A sentence that starts with a quotation mark has no first letter to raise, so it just gets its
  // full stop.
  EXPECT_EQ(sentence("\"people\" is not something"), "\"people\" is not something.");
  // A character of several bytes is kept whole.
  EXPECT_EQ(sentence("\u201cAsk me\u201d is off"), "\u201cAsk me\u201d is off.");
  // The accented letter takes two bytes in UTF-8. It stays in lower case; changing its first byte
  // alone would leave invalid text.
  EXPECT_EQ(sentence("\u00e9t\u00e9"), "\u00e9t\u00e9.");
}

// Owns the router, the server, the thread that serves and the open streams. Each test gets its own
// set, with both users and both cameras already saved.
class AlertDevicesRoutes : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Set before the first sign-in, so that sessions start and expire by the test's clock and not
    // by the machine's.
    app->auth->now = [this] { return clock.load(); };
    // The media choice "gif" is what makes the default picture "animated"; a later test changes it
    // to "snapshot" and gets "still".
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC","clock":"24","notifications":{"media":"gif"}})"));
    for (const char* id : {"front", "back"}) {
      Camera c;
      c.ID = id;
      c.Name = std::string(id) == "front" ? "Front door" : "Back yard";
      c.MainURL = std::string("rtsp://127.0.0.1:8554/") + id;
      ASSERT_TRUE(app->SaveCamera(c));
    }
    addUser("ann", "admin");
    addUser("vic", "viewer", {"back"});
    router = std::make_unique<Router>(app->host());
    app->routes(*router);
    // Port 0 lets the system pick a free port, which call and openStream read from the server
    // afterwards.
    server = std::make_unique<HttpServer>("127.0.0.1:0", securityHeaders(router->handler()));
    auto st = server->start();
    ASSERT_TRUE(st) << st.error().message();
    // serve blocks until shutdown, so it needs a thread of its own. Without std::launch::async the
    // call could be put off until someone waits for it, and no request would be answered.
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }
  // The order matters: close the clients, tell the server to stop, wait until serve has returned,
  // then destroy the server before the router whose handler it uses. The App's tasks stop after
  // that, so no request can start another. The checks cover a SetUp that failed halfway, since
  // TearDown runs then too.
  void TearDown() override {
    streams.clear();
    if (server) server->shutdown(0s);
    if (serving.valid()) serving.wait();
    server.reset();
    router.reset();
    app->tasks().stop();
    AppFixture::TearDown();
  }

  // Writes the user document directly, without the user routes. The id is the name with seven
  // zeros, so "ann" becomes "ann0000000"; uid repeats that rule and has to change with it.
  void addUser(const std::string& name, const std::string& role, std::vector<std::string> cams = {}) {
    User u;
    u.ID = name + "0000000";
    u.Username = name;
    u.Role = role;
    u.Cameras = std::move(cams);
    ASSERT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
  }
  static std::string uid(const std::string& name) { return name + "0000000"; }

  // A new session of the user at the clock's time (then moved on a second): its raw token.
  std::string signIn(const std::string& name, const std::string& kind, const std::string& label) {
    auto u = userByID(app->host(), uid(name));
    EXPECT_TRUE(u);
    auto raw = NewSessionPerm(app->host(), *u, kind, label, 0, "");
    EXPECT_TRUE(raw);
    // Two sessions never share a time, which gives "newest first" one right answer.
    clock += 1000;
    return raw.value_or("");
  }
  // A device id is worked out from the hash of the session's token, so a test can name a device
  // without asking the server.
  static std::string dev(const std::string& raw) { return sessionDeviceID(hashToken(raw)); }

  struct Got {
    int status = 0;
    std::string body;
    // Parses the body anew at each call; keep the result when several fields are needed.
    Json json() const { return Json::parse(body); }
    std::string error() const { return json()["error"].str(); }
  };
  Got call(const std::string& method, const std::string& target, const std::string& token,
           const std::string& body = "") {
    // A failed connection is reported here and gives status 0, which no route answers with.
    HttpClient c;
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    // The content type goes out just with a body, so an empty body reaches the route as a request
    // without one.
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    auto res = c.Do(Ctx(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return {};
    return {res->status, res->body};
  }

  // Opens the live stream of the token and waits until it is subscribed.
  StreamClient& openStream(const std::string& token) {
    streams.push_back(std::make_unique<StreamClient>(server->port(), "/api/stream", token));
    // Reading the greeting also takes it off the stream, so the next frame a test reads is the
    // first real message.
    EXPECT_EQ(streams.back()->frame(), std::string(": hello\n\n"));
    // The reference stays good when more streams are opened: the vector may move its pointers, but
    // not the clients they own.
    return *streams.back();
  }

  // The session argument is a device id. When it matches a live session, the subscription marks
  // that device; when it is empty or its session is gone, the subscription is listed as a device
  // of its own.
  void addPushSub(const Json& sub, const std::string& user, const std::string& name, const std::string& session) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO push_subs(endpoint,user_id,data,name,created,session) VALUES(?,?,?,?,?,?)",
        sub["endpoint"].str(), uid(user), sub.dump(), name, clock.load(), session));
    clock += 1000;
  }
  // Stores just the paths of the pictures and makes no files. Two empty paths give an event
  // without a picture.
  int64_t addEvent(const std::string& camera, const std::string& snapshot, const std::string& gif, int64_t start) {
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,"
        "starred,verdict) VALUES(?,'object','person','',0.9,?,?,'','',?,?,'{}',0,0,'')",
        camera, start, start + 5000, snapshot, gif);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& d : list.items()) out.push_back(d["id"].str());
    return out;
  }
  // An id that isn't listed gives an empty Json, so the checks on its fields report the missing
  // device.
  static Json entry(const Json& list, const std::string& id) {
    for (const Json& d : list.items())
      if (d["id"].str() == id) return d;
    return Json();
  }

  // Atomic because the server's threads read it while the test moves it on. The fixed start keeps
  // the times the same in each run.
  std::atomic<int64_t> clock{1'797'000'000'000};
  std::unique_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
  std::future<Status> serving;
  std::vector<std::unique_ptr<StreamClient>> streams;
};

// Builds one of each kind: plain browsers, an app made from a browser session, a wall screen, an
// assistant key, and push subscriptions with and without a living session.
TEST_F(AlertDevicesRoutes, TheListFromSessionsPushAndStreams) {
  const std::string laptop = signIn("ann", "web", "Laptop");
  const std::string tablet = signIn("ann", "web", "Tablet");
  const std::string vicPhone = signIn("vic", "web", "Vic's phone");
  (void)signIn("ann", "kiosk", "Hall screen");
  (void)signIn("ann", "mcp", "Assistant");
  // An app made from the tablet's browser session: the tablet is then the app.
  Got made = call("POST", "/api/auth/device-token", tablet, R"({"name":"Android app"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string phone = made.json()["token"].str();
  // This session was made by the route and not by signIn, so the clock has to be moved on here.
  clock += 1000;

  FakePush push;
  Json s1 = push.subscribe(), s2 = push.subscribe(), s3 = push.subscribe();
  addPushSub(s1, "ann", "Laptop", dev(laptop));            // marks the laptop's entry
  addPushSub(s2, "ann", "", "s-00000000000000ff");         // its session is gone: an entry of its own
  addPushSub(s3, "vic", "Old phone", "s-00000000000000ee");
  openStream(vicPhone);

  Got list = call("GET", "/api/alert-devices", laptop);
  ASSERT_EQ(list.status, 200) << list.body;
  // Vic's phone signed in before the two push entries were added but comes ahead of them, because
  // its stream was opened last. After it the later subscription, p3, precedes p2, and the app's
  // session is older than both.
  const Json all = list.json();
  const std::string p2 = pushDeviceID(s2["endpoint"].str()), p3 = pushDeviceID(s3["endpoint"].str());
  // The caller first, then the newest; the tablet's browser session is hidden behind its app, and
  // wall screens and assistant keys are never devices.
  EXPECT_EQ(ids(all), (std::vector<std::string>{dev(laptop), dev(vicPhone), p3, p2, dev(phone)}));

  Json me = entry(all, dev(laptop));
  EXPECT_EQ(me["kind"], "browser");
  EXPECT_EQ(me["name"], "Laptop");
  EXPECT_EQ(me["user"], "ann");
  EXPECT_EQ(me["userId"], uid("ann"));
  EXPECT_EQ(me["this"], true);
  // The laptop has a push subscription tied to its session but no open stream; push and online are
  // told apart.
  EXPECT_EQ(me["push"], true);
  EXPECT_EQ(me["online"], false);
  EXPECT_EQ(me["custom"], false);
  EXPECT_EQ(me["alerts"], Json::parse(R"({"enabled":true,"rules":"camera","cameras":[],"what":["person","vehicle",
      "animal","package","doorbell","motion","visit","sound","other"],"picture":"animated","quietOn":false,
      "quietFrom":"22:00","quietTo":"07:00","modes":[]})"));
  // The exact comparison also shows that there is no "updated" key, which appears once phone
  // settings have been saved.
  EXPECT_EQ(me["phone"], Json::parse(R"({"layout":"each","keep":10,"animate":3,"popup":"all","popupSecs":8,
      "popupAt":"top","popupSize":"large","popupSound":false})"));
  EXPECT_EQ(entry(all, dev(phone))["kind"], "app");
  EXPECT_EQ(entry(all, dev(phone))["name"], "Android app");
  EXPECT_EQ(entry(all, dev(vicPhone))["online"], true);
  EXPECT_EQ(entry(all, dev(vicPhone))["user"], "vic");
  Json alone = entry(all, p2);
  // A subscription without a name is called "Browser", one with a name keeps it, and both get the
  // ending that tells them from a signed-in device.
  EXPECT_EQ(alone["name"], "Browser (alerts while closed)");
  EXPECT_EQ(alone["kind"], "browser");
  EXPECT_EQ(alone["push"], true);
  EXPECT_EQ(entry(all, p3)["name"], "Old phone (alerts while closed)");

  // Anyone else sees only their own devices.
  EXPECT_EQ(ids(call("GET", "/api/alert-devices", vicPhone).json()),
            (std::vector<std::string>{dev(vicPhone), p3}));

  // The tablet's browser session speaks as its app, and so does the app's own key.
  for (const std::string* token : {&tablet, &phone}) {
    Got self = call("GET", "/api/alert-devices/this", *token);
    ASSERT_EQ(self.status, 200) << self.body;
    EXPECT_EQ(self.json()["id"], dev(phone));
    EXPECT_EQ(self.json()["kind"], "app");
    EXPECT_EQ(self.json()["this"], true);
  }
  // Nothing is counted for the app before the stream opens. The stream then uses the browser
  // session's token and is counted under the app's id, so whatever is sent to the app finds it.
  EXPECT_EQ(app->hub->Devices().count(dev(phone)), 0u);
  openStream(tablet);
  EXPECT_EQ(app->hub->Devices()[dev(phone)], 1);

  // Once the app's session has expired, the tablet is itself again, and listed as the caller.
  ASSERT_TRUE(app->db().exec("UPDATE sessions SET expires=? WHERE token=?", clock.load() - 1, hashToken(phone)));
  Got self = call("GET", "/api/alert-devices/this", tablet);
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json()["id"], dev(tablet));
  EXPECT_EQ(self.json()["kind"], "browser");
  // Five were listed before and the expired app has dropped out, leaving the laptop, Vic's phone
  // and the two push entries. The tablet's browser session doesn't return in its place.
  EXPECT_EQ(ids(call("GET", "/api/alert-devices", laptop).json()).size(), 4u);  // still hidden from others
}

TEST_F(AlertDevicesRoutes, AnotherUsersDeviceIsAsGoneAsAMissingOne) {
  const std::string laptop = signIn("ann", "web", "Laptop");
  const std::string vicPhone = signIn("vic", "web", "Vic's phone");
  for (const std::string path : {"/alerts", "/phone"}) {
    Got other = call("GET", "/api/alert-devices/" + dev(laptop) + path, vicPhone);
    Got missing = call("GET", "/api/alert-devices/s-0123456789abcdef" + path, vicPhone);
    EXPECT_EQ(other.status, 404);
    // The two bodies must be equal, so the answer doesn't tell a caller whether the id belongs to
    // someone else or to nobody.
    EXPECT_EQ(other.body, missing.body);
    EXPECT_EQ(other.error(), kGone);
  }
  // The administrator's request further down still uses the laptop's token, so it also shows that
  // this refused sign-out left the session alone.
  EXPECT_EQ(call("DELETE", "/api/alert-devices/" + dev(laptop), vicPhone).error(), kGone);
  EXPECT_EQ(call("POST", "/api/alert-devices/" + dev(laptop) + "/test", vicPhone).error(), kGone);
  // An administrator reaches it, and "this" is always one's own.
  EXPECT_EQ(call("GET", "/api/alert-devices/" + dev(vicPhone) + "/alerts", laptop).status, 200);
  EXPECT_EQ(call("GET", "/api/alert-devices/this/alerts", vicPhone).status, 200);
}

TEST_F(AlertDevicesRoutes, WallScreensAndAssistantKeysGetNoDevice) {
  const std::string screen = signIn("ann", "kiosk", "Hall screen");
  // The guard keeps screen links to what they show.
  EXPECT_EQ(call("GET", "/api/alert-devices/this", screen).status, 403);

  // Asked all the same, the handler has no device for them.
  for (const char* kind : {"kiosk", "mcp"}) {
    // The session is made by hand and given straight to the handler, past the guard that answered
    // 403 above. Both rounds use the same token hash, so the kind alone decides.
    Session s;
    s.kind = kind;
    s.tokenHash = hashToken(screen);
    auto u = userByID(app->host(), uid("ann"));
    ASSERT_TRUE(u);
    Request req("GET", "/api/alert-devices/this");
    Response res;
    // The route holds references and pointers to these locals, so they have to outlive the
    // handler's call.
    Route rt{req, res, "/api/alert-devices/this"};
    rt.user = &*u;
    rt.session = &s;
    hAlertDeviceThis(eventServices(*app), rt);
    EXPECT_EQ(res.status(), 404) << kind;
    EXPECT_EQ(Json::parse(res.body())["error"],
              "This sign-in can't get alerts (wall screens and assistant keys don't).")
        << kind;
  }
}

TEST_F(AlertDevicesRoutes, ChoicesAndPhoneSettingsSaveCheckAndReset) {
  const std::string laptop = signIn("ann", "web", "Laptop");
  const std::string vicPhone = signIn("vic", "web", "Vic's phone");
  const std::string vicAlerts = "/api/alert-devices/" + dev(vicPhone) + "/alerts";

  Got fresh = call("GET", vicAlerts, laptop);
  EXPECT_EQ(fresh.json()["custom"], false);
  EXPECT_EQ(fresh.json()["alerts"]["picture"], "animated");

  // An administrator sets Vic's device here. The subjects are trimmed, put in lower case and freed
  // of duplicates: " Person " and "PERSON" become one "person".
  Got saved = call("PUT", vicAlerts, laptop,
                   R"({"enabled":true,"rules":"custom","what":[" Person ","PERSON","motion"],"cameras":["back"],
                       "picture":"still","modes":["away"],"user":"someone","ask":"people"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["custom"], true);
  EXPECT_EQ(saved.json()["alerts"]["what"], Json::parse(R"(["person","motion"])"));
  // The body left out the quiet hours, so they were filled in from the defaults.
  EXPECT_EQ(saved.json()["alerts"]["quietFrom"], "22:00");
  EXPECT_FALSE(saved.json()["alerts"].contains("user"));
  auto stored = app->alerts->get(dev(vicPhone));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->User, uid("vic"));  // the device's owner, whatever the body said
  EXPECT_EQ(entry(call("GET", "/api/alert-devices", vicPhone).json(), dev(vicPhone))["custom"], true);

  struct Bad {
    const char* body;
    const char* error;
  };
  // Apart from the first and the two unreadable ones, the bodies carry a valid picture style, so
  // it can't be the picture rule that refuses them. The sentences are compared whole because they
  // are shown to the owner as they are.
  const std::vector<Bad> bad = {
      {R"({"enabled":true,"picture":""})", "Pick a picture style: animated preview, still picture or text only."},
      {R"({"enabled":true,"picture":"still","what":["people"]})",
       "\"people\" is not something alerts can be about. Use people, vehicles, animals, packages, doorbell, motion, "
       "visits or anything else."},
      {R"({"enabled":true,"picture":"still","ask":"maybe"})",
       "\u201cAsk me about alerts\u201d is off, on or only about people."},
      // The device's owner may not see the front door.
      {R"({"enabled":true,"rules":"custom","picture":"still","what":["person"],"cameras":["front"]})",
       "This device's account can't see Front door, so it can't get alerts from it."},
      {R"({"enabled":true,"picture":"still","quietOn":true,"quietFrom":"07:00","quietTo":"07:00"})",
       "Quiet hours start and end at the same time. Pick two different times."},
      {"not json", "That didn't look like alert settings."},
      {"[1,2]", "That didn't look like alert settings."},
  };
  for (const Bad& b : bad) {
    Got g = call("PUT", vicAlerts, vicPhone, b.body);
    EXPECT_EQ(g.status, 400) << b.body;
    EXPECT_EQ(g.error(), b.error) << b.body;
  }
  EXPECT_EQ(app->alerts->get(dev(vicPhone))->Picture, "still");  // refusals changed nothing

  // Back to the standard: the defaults, with the picture of the settings' media choice.
  ASSERT_TRUE(editSettings(*app, R"({"notifications":{"media":"snapshot"}})"));
  Got reset = call("DELETE", vicAlerts, vicPhone);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["custom"], false);
  // This "still" is the default that follows from the "snapshot" setting and not the choice saved
  // earlier; with the "gif" of SetUp it would be "animated".
  EXPECT_EQ(reset.json()["alerts"]["picture"], "still");
  EXPECT_FALSE(app->alerts->get(dev(vicPhone)));
  // The reset removes the document instead of storing the defaults in it, so the device goes on
  // following later changes to the media setting.
  auto doc = app->db().queryOne<int64_t>("SELECT count(*) FROM docs WHERE kind='alertdev'");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ(**doc, 0);

  // Phone settings of one's own device.
  const std::string phone = "/api/alert-devices/this/phone";
  EXPECT_EQ(call("GET", phone, vicPhone).json()["layout"], "each");
  Got p = call("PUT", phone, vicPhone, R"({"layout":"summary","keep":0,"animate":0,"popup":"important"})");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.json()["layout"], "summary");
  // A zero is kept here but not for animate, where the 0 sent comes back as the default 3. The
  // seconds of the pop-up weren't sent and get their default, 8.
  EXPECT_EQ(p.json()["keep"], 0);
  EXPECT_EQ(p.json()["animate"], 3);
  EXPECT_EQ(p.json()["popupSecs"], 8);
  EXPECT_GT(p.json()["updated"].integer(), 0);
  EXPECT_EQ(call("GET", phone, vicPhone).json()["popup"], "important");
  for (const Bad& b : std::vector<Bad>{{R"({"popupSecs":4})", "The pop-up stays 3, 5, 8 or 15 seconds."},
                                      {R"({"keep":7})", "Keep 5, 10, 25 or all alerts per camera."},
                                      {"{", "That didn't look like phone alert settings."}}) {
    Got g = call("PUT", phone, vicPhone, b.body);
    EXPECT_EQ(g.status, 400) << b.body;
    EXPECT_EQ(g.error(), b.error) << b.body;
  }
  Got pr = call("DELETE", phone, vicPhone);
  EXPECT_EQ(pr.json()["layout"], "each");
  EXPECT_FALSE(pr.json().contains("updated"));
  // The second part of the pair says whether settings are stored or the first part is just the
  // defaults.
  EXPECT_FALSE(app->alerts->phoneOf(dev(vicPhone)).second);
}

TEST_F(AlertDevicesRoutes, ATestAlertReachesOnlyItsDevice) {
  FakePush push;
  // The test push service has its own certificate authority, and without this the notifier's
  // client would not accept the connection. It has to be set before the first alert goes out.
  app->notify->http().caFile = push.caFile();
  const std::string laptop = signIn("ann", "web", "Laptop");
  const std::string tablet = signIn("ann", "web", "Tablet");
  const std::string vicPhone = signIn("vic", "web", "Vic's phone");
  // This device has neither a stream nor a push subscription, so a test alert has no way to reach
  // it.
  const std::string idle = signIn("ann", "web", "Idle");
  Json ps = push.subscribe(), pt = push.subscribe();
  addPushSub(ps, "ann", "Laptop", dev(laptop));
  addPushSub(pt, "ann", "Tablet", dev(tablet));
  StreamClient& mine = openStream(laptop);
  StreamClient& other = openStream(tablet);
  StreamClient& vic = openStream(vicPhone);

  // The newest event with a picture that the owner may see gives the alert its picture.
  const int64_t old = addEvent("front", "events/front/a.jpg", "events/front/a.gif", clock - 60'000);
  (void)addEvent("front", "", "", clock - 1000);  // no picture
  // Ann may test any of the devices she can reach, but with no way to deliver the alert the route
  // answers with an error instead of a false "ok".
  EXPECT_EQ(call("POST", "/api/alert-devices/" + dev(idle) + "/test", laptop).error(),
            "This device isn't connected for alerts right now. Open the app (or turn on alerts in this browser) "
            "and try again.");

  Got sent = call("POST", "/api/alert-devices/this/test", laptop);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json(), Json::parse(R"({"ok":true,"online":true,"push":true})"));
  auto frame = mine.frame();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->starts_with("event: notification\ndata: ")) << *frame;
  // 26 is the length of "event: notification\ndata: ": 19 characters, a line break and 6 more. The
  // rest is the JSON and the line breaks that end the frame.
  Json n = Json::parse(frame->substr(26));
  EXPECT_EQ(n["title"], "Test alert for Laptop");
  EXPECT_EQ(n["body"].str().rfind("If you can read this, alerts reach this device. Picture: ", 0), 0u) << n;
  EXPECT_EQ(n["body"].str().back(), '.');
  // The event of a second ago has no picture, so the one of a minute ago is chosen.
  EXPECT_EQ(n["eventId"], old);
  EXPECT_EQ(n["camera"], "front");
  // The links name the event and not the stored file, so the picture is fetched through the
  // event's route.
  EXPECT_EQ(n["image"], "/api/events/" + std::to_string(old) + "/snapshot.jpg");
  EXPECT_EQ(n["gif"], "/api/events/" + std::to_string(old) + "/preview.gif");
  EXPECT_EQ(n["url"], "/#/events/" + std::to_string(old));
  EXPECT_EQ(n["test"], true);
  EXPECT_EQ(n["id"].str().size(), 16u);
  EXPECT_EQ(n["phone"]["layout"], "each");

  // The push service got the laptop's push alone.
  ASSERT_TRUE(eventually([&] { return push.received().size() >= 1 && app->tasks().running() == 0; }));
  // The wait above also required that no task is running, so a second push sent by mistake would
  // be in this list by now.
  Json got = push.received();
  ASSERT_EQ(got.size(), 1u) << got;
  EXPECT_EQ(got[0]["id"], ps["id"]);
  EXPECT_EQ(got[0]["status"], 201);
  EXPECT_EQ(Json::parse(got[0]["payload"].str())["title"], "Test alert for Laptop");

  // The others' streams got nothing before the next message for everyone.
  app->hub->send("mode", json::Raw{R"({"mode":"away"})"});
  // Frames arrive in the order they were sent. Had the test alert gone to this stream, it would be
  // read here in place of the mode message, so nothing has to wait for a timeout.
  EXPECT_EQ(other.frame(), std::string("event: mode\ndata: {\"mode\":\"away\"}\n\n"));
  EXPECT_EQ(vic.frame(), std::string("event: mode\ndata: {\"mode\":\"away\"}\n\n"));
  EXPECT_EQ(mine.frame(), std::string("event: mode\ndata: {\"mode\":\"away\"}\n\n"));

  // Vic may not see the front door: a plain test alert, no picture.
  Got plain = call("POST", "/api/alert-devices/this/test", vicPhone);
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Vic has no push subscription, so the open stream alone carries the alert.
  EXPECT_EQ(plain.json()["push"], false);
  auto vf = vic.frame();
  ASSERT_TRUE(vf);
  Json vn = Json::parse(vf->substr(26));
  // The text ends before the picture sentence and the link leads to the start page. Both events
  // are from the front door, which Vic's camera list leaves out.
  EXPECT_EQ(vn["body"], "If you can read this, alerts reach this device.");
  EXPECT_FALSE(vn.contains("image"));
  EXPECT_EQ(vn["url"], "/");
}

// Replaces the timer with a list, so the delays can be checked without waiting for them. The list
// and its mutex are locals of the test, so no delayed alert may be asked for once the body has
// ended.
TEST_F(AlertDevicesRoutes, ADelayedTestAlertWaitsOnTheApplicationsTimer) {
  struct Pending {
    Duration wait;
    std::function<void()> job;
  };
  std::mutex mu;
  std::vector<Pending> timers;
  app->alerts->after = [&](Duration d, std::function<void()> job) {
    // The server's thread adds timers while the test's thread reads them.
    std::lock_guard lock(mu);
    timers.push_back({d, std::move(job)});
  };
  const std::string laptop = signIn("ann", "web", "Laptop");
  StreamClient& mine = openStream(laptop);

  for (const char* q : {"?delay=0", "?delay=-3", "?delay=abc"}) {
    ASSERT_EQ(call("POST", std::string("/api/alert-devices/this/test") + q, laptop).status, 200) << q;
    auto f = mine.frame();
    ASSERT_TRUE(f) << q;
    EXPECT_TRUE(f->starts_with("event: notification")) << q;
  }
  // A delay of zero sends the alert directly; it isn't handed to the timer with no wait.
  EXPECT_TRUE(timers.empty());

  ASSERT_EQ(call("POST", "/api/alert-devices/this/test?delay=40", laptop).status, 200);
  ASSERT_EQ(call("POST", "/api/alert-devices/this/test?delay=5", laptop).status, 200);
  EXPECT_FALSE(mine.frame(200ms));  // nothing yet: the reply went at once
  // The jobs are moved out under the lock and run after it is released. A job that asked for
  // another timer while the lock was held would block itself.
  std::vector<Pending> due;
  {
    std::lock_guard lock(mu);
    due = std::move(timers);
  }
  ASSERT_EQ(due.size(), 2u);
  // The 40 seconds asked for were cut to 15, and the timers stand in the order of the requests.
  EXPECT_EQ(due[0].wait, 15s);
  EXPECT_EQ(due[1].wait, 5s);
  // Running the second job alone must send its alert: each job is complete in itself and doesn't
  // depend on the one before.
  due[1].job();
  auto f = mine.frame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->starts_with("event: notification")) << *f;
}

TEST_F(AlertDevicesRoutes, SigningDevicesOut) {
  FakePush push;
  const std::string laptop = signIn("ann", "web", "Laptop");
  const std::string tablet = signIn("ann", "web", "Tablet");
  Json sub = push.subscribe();
  // With no session this subscription is a device of its own, reached by the id made from its
  // endpoint.
  addPushSub(sub, "ann", "Old phone", "");
  const std::string p = pushDeviceID(sub["endpoint"].str());
  // Both devices get stored settings first, so the checks below can show that signing out removes
  // those too.
  ASSERT_EQ(call("PUT", "/api/alert-devices/" + dev(tablet) + "/alerts", laptop, R"({"enabled":false,"picture":"text"})")
                .status,
            200);
  ASSERT_EQ(call("PUT", "/api/alert-devices/" + p + "/phone", laptop, R"({"layout":"single"})").status, 200);

  // The caller's own device is refused under both of its names, "this" and its real id.
  for (const std::string& own : {std::string("this"), dev(laptop)}) {
    Got g = call("DELETE", "/api/alert-devices/" + own, laptop);
    EXPECT_EQ(g.status, 400) << own;
    EXPECT_EQ(g.error(), "This is the device you're using. Use Sign out instead.") << own;
  }

  ASSERT_EQ(call("DELETE", "/api/alert-devices/" + dev(tablet), laptop).body, "{\"ok\":true}\n");
  // The token itself has stopped working; the device isn't merely hidden from the list.
  EXPECT_EQ(call("GET", "/api/auth/me", tablet).status, 401);
  EXPECT_FALSE(app->alerts->get(dev(tablet)));

  ASSERT_EQ(call("DELETE", "/api/alert-devices/" + p, laptop).status, 200);
  auto left = app->db().queryOne<int64_t>("SELECT count(*) FROM push_subs");
  ASSERT_TRUE(left && *left);
  // A device that is just a push subscription has no session to end, so signing it out deletes the
  // subscription's row.
  EXPECT_EQ(**left, 0);
  EXPECT_FALSE(app->alerts->phoneOf(p).second);
  EXPECT_EQ(ids(call("GET", "/api/alert-devices", laptop).json()), (std::vector<std::string>{dev(laptop)}));
  // A second sign-out gets the same answer as a device that never existed.
  EXPECT_EQ(call("DELETE", "/api/alert-devices/" + p, laptop).error(), kGone);
}

// The id has to be looked up as plain text. In an SQL LIKE pattern "%" matches any text and "_"
// any one character, so "s-" with sixteen underscores would otherwise find a session nobody named.
TEST_F(AlertDevicesRoutes, SessionsByDeviceIdArePlainPrefixes) {
  const std::string laptop = signIn("ann", "web", "Laptop");
  const std::string id = dev(laptop);
  auto row = sessionByDevice(eventServices(*app), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device, id);
  EXPECT_EQ(row->userId, uid("ann"));
  EXPECT_EQ(row->kind, "web");
  EXPECT_EQ(row->name, "Laptop");
  // Pattern characters, other lengths and the push form find nothing.
  for (const std::string& bad : std::vector<std::string>{"s-%", "s-________________", "s-" + id.substr(2, 15) + "%",
                                                        id.substr(0, 17), id + "0", "p-" + id.substr(2), "this"})
    EXPECT_FALSE(sessionByDevice(eventServices(*app), bad)) << bad;
  // Moves the expiry to a millisecond before the clock's time. The rows are still in the table, so
  // the lookup itself has to leave out expired sessions.
  ASSERT_TRUE(app->db().exec("UPDATE sessions SET expires=?", clock.load() - 1));
  EXPECT_FALSE(sessionByDevice(eventServices(*app), id));
}

}  // namespace
}  // namespace wv
