#include "app/small_routes.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_routes.h"
#include "base/clock.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/secrets.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "events/automations.h"
#include "events/events.h"
#include "events/notify.h"
#include "json_value.h"
#include "core/router.h"
#include "route_fixture.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rules whose actions wait until the test lets them go on.
class HeldRules : public AutomationEngine {
 public:
  // One rule with the id "porch", so a run of any other id has nothing to find.
  std::vector<Automation> Rules() override { return {Automation{.ID = "porch", .Name = "Porch"}}; }
  // Notes the start before it blocks, so a test can see that the action is running while it is
  // still held. The note joins rule id and trigger type, as in "porch manual".
  void execute(const Automation& rule, TriggerCtx t) override {
    started.add(rule.ID + " " + t.Type);
    released.wait();
  }
  CallLog started;
  std::promise<void> release;
  // Built from the promise above, so it must stay declared after it: members are initialised in
  // declaration order. A shared future lets more than one held action wait for the same release.
  std::shared_future<void> released = release.get_future().share();
};

// Its device has both the webhook and the HTTP part filled in, so a part missing from an answer
// was taken out by the route and was not simply empty.
class OneDevice : public DeviceManager {
 public:
  std::vector<Device> List() override {
    Device d;
    d.ID = "gate";
    d.Name = "Gate";
    d.Source = "webhook";
    d.Webhook = DevWebhook{.Token = "hook-secret"};
    d.HTTP = DevHTTP{.OnURL = "http://user:pw@relay.lan/on"};
    return {d};
  }
};

class KeptEvents : public EventManager {
 public:
  // Keeps the event and does nothing else, so a test can read exactly what a route passed on, or
  // that nothing was.
  void Trigger(EventIn in) override { got.push_back(std::move(in)); }
  std::vector<EventIn> got;
};

class KeptNotifications : public Notifier {
 public:
  // One entry for each case of the camera filter: the camera "front", no camera at all, and
  // another camera.
  std::vector<Notification> Recent() override {
    return {Notification{.ID = "1", .Camera = "front"}, Notification{.ID = "2"},
            Notification{.ID = "3", .Camera = "back"}};
  }
};

class SmallRoutes : public RouteFixture {
 protected:
  // Goes through SaveCamera, so the camera is known both to the running application and to the
  // store. The ASSERT leaves only this helper when it fails; the calling test goes on.
  void addCamera(const std::string& id, int order) {
    Camera c;
    c.ID = c.Name = id;
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    c.Order = order;
    ASSERT_TRUE(app->SaveCamera(c));
  }

  // Writes the row directly, with the start in milliseconds and no value for the reviewed column,
  // which counts as not reviewed until a route changes it.
  void addEvent(const std::string& camera, int64_t start) {
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera, kind, start) VALUES(?, 'motion', ?)", camera, start));
  }
  // A query that fails or gives no row becomes -1, which no expected count can equal, so a
  // database error is not mistaken for "none reviewed".
  int64_t reviewedOf(const std::string& camera) {
    auto n = app->db().queryOne<int64_t>("SELECT count(*) FROM events WHERE camera=? AND reviewed=1", camera);
    return n && *n ? **n : -1;
  }

};

TEST_F(SmallRoutes, DownloadsAreOpenToAllAndListOnlyFiles) {
  const std::string dl = cfg.DataDir + "/downloads";
  // The files below are written by temporaries that close at the end of their statement, so the
  // content is on disk before the first request and the sizes are right.
  fs::create_directories(dl + "/sub");
  { std::ofstream(dl + "/wardvale.apk") << "apk"; }
  { std::ofstream(dl + "/notes.txt") << "hello"; }
  { std::ofstream(dl + "/sub/inner.apk") << "x"; }
  // The link points to a file that is itself listed and served, so leaving it out can only come
  // from its being a link.
  fs::create_symlink(dl + "/notes.txt", dl + "/link.txt");

  Got list = call("GET", "/api/downloads", "", std::nullopt);
  ASSERT_EQ(list.status, 200);
  // Names come sorted and sizes are in bytes: "hello" is 5 and "apk" is 3. The folder and the link
  // are left out, and inner.apk shows that subfolders are not searched.
  EXPECT_EQ(list.body, R"([{"name":"notes.txt","size":5},{"name":"wardvale.apk","size":3}])" "\n");

  Got apk = call("GET", "/downloads/wardvale.apk", "", std::nullopt);
  ASSERT_EQ(apk.status, 200);
  EXPECT_EQ(apk.body, "apk");
  EXPECT_EQ(apk.headers.get("Content-Type"), "application/vnd.android.package-archive");
  EXPECT_EQ(apk.headers.get("Content-Disposition"), "attachment; filename=\"wardvale.apk\"");

  // A missing file, a link and a folder get the same answer, so the caller can't tell which of
  // them it was.
  for (const char* path : {"/downloads/missing.apk", "/downloads/link.txt", "/downloads/sub"}) {
    Got g = call("GET", path, "", std::nullopt);
    EXPECT_EQ(g.status, 404) << path;
    EXPECT_EQ(g.body, "404 page not found\n") << path;
  }
}

TEST_F(SmallRoutes, NoDownloadFolderListsNothing) {
  // A data folder without "downloads" is a normal state: the list is an empty array, not null or
  // an error.
  EXPECT_EQ(call("GET", "/api/downloads", "", std::nullopt).body, "[]\n");
  EXPECT_EQ(call("GET", "/downloads/wardvale.apk", "", std::nullopt).status, 404);
}

TEST_F(SmallRoutes, HostileExportAndDownloadNamesGetNotFound) {
  const std::string media = app->mediaPath();
  const std::string exports = media + "/exports";
  const std::string dl = cfg.DataDir + "/downloads";
  fs::create_directories(exports + "/folder");
  fs::create_directories(dl);
  // Files whose names hold what a name must not: they exist, and still nobody reaches them.
  const std::vector<std::string> hostile = {"a\\b.mp4", "a\"b.mp4", "a\x01" "b.mp4", "a\x7f" "b.mp4"};
  // Each name is created in both folders, so a 404 further down means the name was refused and not
  // that the file was absent.
  for (const auto& n : hostile) {
    std::ofstream(exports + "/" + n) << "x";
    std::ofstream(dl + "/" + n) << "x";
  }
  { std::ofstream(media + "/secret.mp4") << "secret"; }
  fs::create_symlink(media + "/secret.mp4", exports + "/link.mp4");

  // Writes every byte except ASCII letters, digits, '.' and '-' as %XX, so "a\b.mp4" is requested
  // as "a%5Cb.mp4" and the byte 0x7f as "%7F". The loop takes unsigned char because std::isalnum
  // is undefined for negative values.
  auto encode = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '.' || c == '-') out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  // Names the path cleaning takes apart never reach a file; those that do reach one are refused.
  std::vector<std::string> reaching;
  for (const auto& n : hostile) reaching.push_back(encode(n));
  // These are already encoded and must not pass through encode(), which would turn '%' into "%25"
  // and so ask for a different name. "%2F" is a slash that arrives inside the name, "%00" a zero
  // byte.
  for (const char* n : {"a%2Fb", "a%00b", "..%2Fsecret.mp4", "%2E%2E%2Fsecret.mp4"}) reaching.push_back(n);
  for (const auto& n : reaching) {
    for (const char* prefix : {"/api/exports/", "/downloads/"}) {
      Got g = call("GET", prefix + n);
      EXPECT_EQ(g.status, 404) << prefix << n << " " << g.body;
      EXPECT_EQ(g.body.find("secret"), std::string::npos) << prefix << n;
    }
    EXPECT_EQ(call("DELETE", "/api/exports/" + n).status, 404) << n;
  }
  // An empty name or one made of dots may end at another path once it is cleaned, so no status is
  // expected here, only that the file outside the folder does not show up in the answer.
  for (const char* n : {"", ".", "..", "%2E", "%2E%2E"}) {
    for (const std::string method : {"GET", "DELETE"}) {
      Got g = call(method, std::string("/api/exports/") + n);
      EXPECT_EQ(g.body.find("secret"), std::string::npos) << method << " " << n;
    }
    EXPECT_EQ(call("GET", std::string("/downloads/") + n).body.find("secret"), std::string::npos) << n;
  }
  // Only a regular file is deleted: not a folder, nor a link or what it points to.
  for (const char* n : {"folder", "link.mp4"}) {
    // The answer is 200 although nothing is removed, so the status proves nothing by itself; the
    // checks on disk below do.
    EXPECT_EQ(call("DELETE", std::string("/api/exports/") + n).status, 200) << n;
  }
  EXPECT_TRUE(fs::is_directory(exports + "/folder"));
  EXPECT_TRUE(fs::is_symlink(exports + "/link.mp4"));
  EXPECT_EQ(readFile(media + "/secret.mp4"), "secret");
  // The DELETE requests in the loop above named these files too, and must have left them in place.
  for (const auto& n : hostile) EXPECT_TRUE(fs::exists(exports + "/" + n)) << n;
}

TEST_F(SmallRoutes, ExportsAreServedToWhoMaySeeThemAndDeleted) {
  const std::string exports = app->mediaPath() + "/exports";
  fs::create_directories(exports);
  { std::ofstream(exports + "/front-1.mp4") << "clip"; }

  // No event or export record is added, so the name "front-1.mp4" is all that ties this clip to
  // the camera "front".
  Got own = call("GET", "/api/exports/front-1.mp4", "", as("viewer", {"front"}));
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "clip");
  EXPECT_EQ(own.headers.get("Content-Disposition"), "attachment; filename=\"front-1.mp4\"");
  // A clip of a camera the user may not see is answered with 404, like a file that does not exist,
  // and not with 403.
  EXPECT_EQ(call("GET", "/api/exports/front-1.mp4", "", as("viewer", {"back"})).status, 404);
  EXPECT_EQ(call("GET", "/api/exports/none.mp4").body, "404 page not found\n");

  EXPECT_EQ(call("DELETE", "/api/exports/front-1.mp4").status, 200);
  EXPECT_FALSE(fs::exists(exports + "/front-1.mp4"));
  EXPECT_EQ(call("DELETE", "/api/exports/front-1.mp4").status, 200);  // nothing to delete
}

TEST_F(SmallRoutes, ReviewedMarksWhatStartedBeforeForWhatTheUserMaySee) {
  // One moment is the base for all events, so they lie exactly an hour before or after it and the
  // time the test takes does not matter.
  const int64_t now = nowMs();
  addEvent("front", now - kHour);
  addEvent("back", now - kHour);
  addEvent("front", now + kHour);

  // A viewer of the front camera marks only the front camera's events.
  ASSERT_EQ(call("POST", "/api/events/reviewed", "", as("viewer", {"front"})).status, 200);
  EXPECT_EQ(reviewedOf("front"), 1);
  EXPECT_EQ(reviewedOf("back"), 0);
  // An empty body means now; an administrator marks every camera's.
  ASSERT_EQ(call("POST", "/api/events/reviewed", "").status, 200);
  EXPECT_EQ(reviewedOf("back"), 1);
  EXPECT_EQ(reviewedOf("front"), 1);  // the later event stays unreviewed
  // The bound is two hours ahead and the later front event starts one hour ahead, so it now falls
  // before the bound and the count goes from 1 to 2.
  ASSERT_EQ(call("POST", "/api/events/reviewed", "{\"before\":" + std::to_string(now + 2 * kHour) + "}").status, 200);
  EXPECT_EQ(reviewedOf("front"), 2);
}

TEST_F(SmallRoutes, EventDeleteWithANonNumericIdDeletesNothing) {
  addEvent("front", nowMs());
  // The single event has the id 1. "1x" must not be read as 1, and "999" is a valid number without
  // a row; each is answered like a successful delete.
  for (const char* id : {"abc", "0", "1x", "999"}) {
    Got g = call("DELETE", std::string("/api/events/") + id);
    EXPECT_EQ(g.status, 200) << id;
    EXPECT_EQ(g.body, "{\"ok\":true}\n") << id;
  }
  // The outer value() is the result of the query, the inner one the optional row; either one
  // missing fails the test by throwing.
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT count(*) FROM events").value().value(), 1);
  EXPECT_EQ(call("DELETE", "/api/events/1").status, 200);
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT count(*) FROM events").value().value(), 0);
}

TEST_F(SmallRoutes, CameraOrderKeepsThePositionOfAnUnknownId) {
  addCamera("a", 0);
  addCamera("b", 1);
  addCamera("c", 2);
  ASSERT_EQ(call("POST", "/api/cameras/order", R"(["c","ghost","a"])").status, 200);
  // The order is the index in the posted list: "c" gets 0, "ghost" uses up 1 and "a" gets 2. If
  // unknown ids were skipped, "a" would get 1. "b" is not in the list and keeps the 1 it was saved
  // with.
  std::map<std::string, int> want = {{"a", 2}, {"b", 1}, {"c", 0}};
  for (const auto& [id, order] : want) {
    EXPECT_EQ(app->Camera(id)->Order, order) << id;
    Camera stored;
    // The stored record is read as well as the one in memory, since the route has to change both.
    ASSERT_TRUE(app->db().GetDoc("camera", id, stored).value_or(false));
    EXPECT_EQ(stored.Order, order) << id;
    EXPECT_EQ(stored.MainURL, "rtsp://127.0.0.1:8554/" + id) << id;  // the rest of the record stays
  }
  // A body that can't be parsed is answered with 200 as well.
  EXPECT_EQ(call("POST", "/api/cameras/order", "not json").status, 200);
}

TEST_F(SmallRoutes, RuleRunAnswersAtOnce) {
  auto rules = std::make_unique<HeldRules>();
  // Taken before the move, because the application owns the object afterwards. It stays valid as
  // long as app->automation is not replaced.
  HeldRules* held = rules.get();
  app->automation = std::move(rules);

  EXPECT_EQ(call("POST", "/api/automations/other/run").status, 404);
  // The actions are still waiting when the answer is there.
  Got g = call("POST", "/api/automations/porch/run");
  EXPECT_EQ(g.status, 200);
  // The action runs in the background, so its start may come a little after the answer and has to
  // be polled for.
  EXPECT_TRUE(eventually([&] { return held->started.has("porch manual"); }));
  // Must come before stop(): the action is blocked until now, and stop() would wait for it in
  // vain. The checks above are EXPECTs, so this line is reached even when one of them fails.
  held->release.set_value();
  EXPECT_TRUE(app->tasks().stop(10s));
}

TEST_F(SmallRoutes, AViewerNeverSeesADevicesWebhookOrHTTPParts) {
  app->devices = std::make_unique<OneDevice>();
  Json viewer = Json::parse(call("GET", "/api/devices", "", as("viewer")).body);
  ASSERT_EQ(viewer.size(), 1u);
  EXPECT_FALSE(viewer[0].contains("webhook"));
  EXPECT_FALSE(viewer[0].contains("http"));
  // The administrator's answer is the counterpart: it shows that the parts missing for the viewer
  // are really there on the device.
  Json admin = Json::parse(call("GET", "/api/devices").body);
  EXPECT_EQ(admin[0]["webhook"]["token"].str(), "hook-secret");
  EXPECT_TRUE(admin[0].contains("http"));
}

TEST_F(SmallRoutes, LayoutListFollowsEverySaveAndDelete) {
  // The list is read once before the first save, so an answer kept from this moment would be
  // noticed in the checks below.
  EXPECT_EQ(call("GET", "/api/layouts", "", as("viewer")).body, "[]\n");
  Got hall = call("POST", "/api/layouts", R"({"name":"Hall"})");
  ASSERT_EQ(hall.status, 200);
  Got door = call("POST", "/api/layouts", R"({"name":"Door"})");
  ASSERT_EQ(door.status, 200);
  // Asks for the list again on each call, as a viewer, while the changes are made as
  // administrator. The names are sorted because their order is not part of this test.
  auto names = [&] {
    std::vector<std::string> out;
    for (const Json& l : Json::parse(call("GET", "/api/layouts", "", as("viewer")).body).items())
      out.push_back(l["name"].str());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Door", "Hall"}));
  const std::string hallID = Json::parse(hall.body)["id"].str();
  ASSERT_EQ(call("PUT", "/api/layouts/" + hallID, R"({"name":"Big hall"})").status, 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"Big hall", "Door"}));
  ASSERT_EQ(call("DELETE", "/api/layouts/" + Json::parse(door.body)["id"].str()).status, 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"Big hall"}));
}

// A wall screen's cells name cameras: a user with a camera list is shown only the cells of theirs (and
// those naming none), in the layout list, in the state snapshot and in the live message of a save.
TEST_F(SmallRoutes, WallScreenCellsShowOnlyCamerasTheUserMaySee) {
  // The cells are those expected, in layout order, with "" for one that names no camera. The rows
  // show that a camera list does not limit an administrator, that "BACK" matches "back" whatever
  // the case, and that a viewer without a list sees all.
  struct Caller {
    const char* name;
    Auth who;
    std::vector<std::string> cells;
  } callers[] = {
      {"admin", as("admin", {"front"}), {"front", "back", ""}},
      {"viewer of front", as("viewer", {"front"}), {"front", ""}},
      {"viewer of BACK", as("viewer", {"BACK"}), {"back", ""}},
      {"viewer of every camera", as("viewer"), {"front", "back", ""}},
  };
  // The subscriptions have to exist before the layout is saved, or its live message would not
  // reach them. The filter keeps other message types out of the queues, so the first frame is the
  // layout.
  std::vector<std::shared_ptr<hubSub>> subs;
  for (const Caller& c : callers)
    subs.push_back(app->hub->SubscribeDev(c.who.user, "", [](const hubMsg& m) { return m.Type == "layout"; }));
  ASSERT_EQ(call("POST", "/api/layouts",
                 R"({"name":"Hall","cells":[{"camera":"front","w":1},{"camera":"back","x":1,"w":1},{"y":1,"w":2}]})")
                .status,
            200);
  auto cellsOf = [](const Json& layout) {
    std::vector<std::string> out;
    for (const Json& cell : layout["cells"].items()) out.push_back(cell.contains("camera") ? cell["camera"].str() : "");
    return out;
  };
  for (std::size_t i = 0; i < std::size(callers); ++i) {
    const Caller& c = callers[i];
    Json listed = Json::parse(call("GET", "/api/layouts", "", c.who).body);
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(cellsOf(listed[0]), c.cells) << c.name;
    EXPECT_EQ(listed[0]["name"].str(), "Hall") << c.name;
    Json state = Json::parse(call("GET", "/api/state", "", c.who).body);
    ASSERT_EQ(state["layouts"].size(), 1u) << c.name;
    EXPECT_EQ(cellsOf(state["layouts"][0]), c.cells) << c.name;
    // tryPop() does not wait, so the message must already be queued when the POST has been
    // answered.
    auto frame = subs[i]->queue.tryPop();
    ASSERT_TRUE(frame && frame->bytes) << c.name;
    const std::string& bytes = *frame->bytes;
    const std::size_t data = bytes.find("data: ");
    ASSERT_NE(data, std::string::npos) << bytes;
    // The JSON begins after "data: ", which is 6 characters long. It goes through the same
    // cellsOf() as the list and the snapshot, so all three are held to one expectation.
    EXPECT_EQ(cellsOf(Json::parse(bytes.substr(data + 6))), c.cells) << c.name;
  }
  for (const auto& sub : subs) app->hub->Unsubscribe(sub);
}

TEST_F(SmallRoutes, CameraBoundAnswersFollowWhatTheUserMaySee) {
  auto events = std::make_unique<KeptEvents>();
  KeptEvents* kept = events.get();
  app->events = std::move(events);
  app->notify = std::make_unique<KeptNotifications>();

  Got refused = call("POST", "/api/cameras/back/trigger", "", as("viewer", {"front"}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"no access\"}\n");
  // The refusal comes before the event service is asked, so no event may have been passed on.
  EXPECT_TRUE(kept->got.empty());
  // An id no camera has still goes to the event service: it decides.
  ASSERT_EQ(call("POST", "/api/cameras/ghost/trigger").status, 200);
  ASSERT_EQ(kept->got.size(), 1u);
  const EventIn& in = kept->got[0];
  EXPECT_EQ(in.Camera, "ghost");
  EXPECT_EQ(in.Kind, "manual");
  EXPECT_EQ(in.Source, "user");
  // Data holds raw JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(in.Data.at("by").text, "\"admin-user\"");
  EXPECT_EQ(in.Gap, Duration(30s));

  std::vector<std::string> ids;
  for (const Json& n : Json::parse(call("GET", "/api/notifications/recent", "", as("viewer", {"front"})).body).items())
    ids.push_back(n["id"].str());
  // The viewer of "front" gets "1" for that camera and "2" because it names no camera; "3" belongs
  // to "back" and is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
}

TEST_F(SmallRoutes, MotionOfACameraWithoutADetector) {
  Camera c;
  c.ID = c.Name = "off";
  c.MainURL = "rtsp://127.0.0.1:8554/off";
  c.Enabled = false;
  ASSERT_TRUE(app->SaveCamera(c));
  Got g = call("GET", "/api/cameras/off/motion");
  EXPECT_EQ(g.status, 200);
  // The answer keeps its full shape without a detector: the grid size is given, heat is null
  // rather than an empty array, and level is 0.
  EXPECT_EQ(g.body, R"({"active":false,"gridH":9,"gridW":16,"heat":null,"level":0,"status":""})" "\n");
}

TEST_F(SmallRoutes, FailedStoreWritesAreReportedAndNothingToDeleteIsFine) {
  addCamera("front", 0);
  // Nothing to delete is fine.
  for (const char* path : {"/api/layouts/none", "/api/automations/none", "/api/cameras/none"})
    EXPECT_EQ(call("DELETE", path).status, 200) << path;

  // The rows are put straight into the store, because the triggers below run per row: a DELETE
  // that matches nothing would not fire them and would succeed.
  ASSERT_TRUE(app->db().exec("INSERT INTO docs(kind, id, data, updated) VALUES('layout', 'l1', '{}', 0), "
                             "('automation', 'r1', '{}', 0)"));
  // RAISE(ABORT) makes the statement fail with this text, which the loop below looks for in the
  // answer. It has to be set up after the rows and the camera are saved.
  ASSERT_TRUE(app->db().exec("CREATE TRIGGER no_writes BEFORE DELETE ON docs BEGIN SELECT RAISE(ABORT, 'the disk "
                             "is read-only'); END"));
  ASSERT_TRUE(app->db().exec("CREATE TRIGGER no_updates BEFORE UPDATE ON docs BEGIN SELECT RAISE(ABORT, 'the "
                             "disk is read-only'); END"));
  for (const char* path : {"/api/layouts/l1", "/api/automations/r1", "/api/cameras/front"}) {
    Got g = call("DELETE", path);
    EXPECT_EQ(g.status, 500) << path;
    EXPECT_NE(g.body.find("the disk is read-only"), std::string::npos) << path << " " << g.body;
  }
  EXPECT_NE(app->Camera("front"), nullptr);  // the camera stays where the store kept it

  // "ghost" takes position 0, so "front" would move to 1. Its order still being 0 afterwards shows
  // that memory did not run ahead of the failed write.
  Got order = call("POST", "/api/cameras/order", R"(["ghost","front"])");
  EXPECT_EQ(order.status, 500);
  EXPECT_EQ(app->Camera("front")->Order, 0);
}

TEST(PlainFileName, RefusesWhatIsNotOneHarmlessName) {
  // Only the exact names "." and ".." are refused, so "..apk" passes, and so do bytes above 0x7f,
  // as in the UTF-8 name. The name with a zero byte is given its length of 3, since it would
  // otherwise end at "a" and be a valid name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"front-1.mp4", true}, {"wardvale.apk", true}, {"..apk", true}, {"a b.mp4", true}, {"caf\xc3\xa9.mp4", true},
      {"", false},           {".", false},           {"..", false},    {"a/b", false},    {"a\\b", false},
      {"a\"b", false},      {"a\nb", false},       {"a\rb", false},  {"a\tb", false},   {std::string("a\0b", 3), false},
      {"a\x7f", false},     {"/", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(plainFileName(name), ok) << name;
}

TEST(TestBackupTarget, StoredKeyOnlyForAnUnchangedDestination) {
  Settings stored;
  stored.Storage.Backups = {
      BackupTarget{.ID = "b1", .Kind = "s3", .Endpoint = "https://s3.lan", .Bucket = "cams", .AccessKey = "ak",
                   .SecretKey = "sk1", .Prefix = "home/"},
  };
  // Equals the stored target except that it has no secret key. Each case below changes one field
  // of it, so a different result is due to that field alone.
  const BackupTarget same{.ID = "b1", .Kind = "s3", .Endpoint = "https://s3.lan", .Bucket = "cams", .AccessKey = "ak",
                          .Prefix = "home/"};
  // Changes a copy, so the cases do not affect each other.
  auto with = [&](auto change) {
    BackupTarget t = same;
    change(t);
    return t;
  };
  const std::string bullets(kSecretBullets);
  struct Case {
    const char* name;
    BackupTarget posted;
    std::string wantKey;
  };
  const std::vector<Case> cases = {
      {"blank", same, "sk1"},
      {"masked", with([&](BackupTarget& t) { t.SecretKey = bullets; }), "sk1"},
      {"typed", with([](BackupTarget& t) { t.SecretKey = "sk2"; }), "sk2"},
      {"other name", with([](BackupTarget& t) { t.Name = "Renamed"; }), "sk1"},
      {"other endpoint", with([](BackupTarget& t) { t.Endpoint = "https://evil.example"; }), ""},
      {"other bucket", with([](BackupTarget& t) { t.Bucket = "mine"; }), ""},
      {"other access key", with([](BackupTarget& t) { t.AccessKey = "ak2"; }), ""},
      {"other prefix", with([](BackupTarget& t) { t.Prefix = "x/"; }), ""},
      {"other region", with([](BackupTarget& t) { t.Region = "eu"; }), ""},
      {"other kind", with([](BackupTarget& t) { t.Kind = "folder"; }), ""},
      {"no id", with([](BackupTarget& t) { t.ID = ""; }), ""},
      {"unknown id", with([](BackupTarget& t) { t.ID = "b9"; }), ""},
  };
  // A blank or masked key is replaced by the stored "sk1" while the destination is the same, and a
  // typed key is used as it is. A different name keeps the stored key; a changed endpoint, bucket,
  // access key, prefix, region or kind, or an id that matches nothing, leaves the key empty.
  for (const auto& c : cases) EXPECT_EQ(testBackupTarget(c.posted, stored).SecretKey, c.wantKey) << c.name;
}

}  // namespace
}  // namespace wv
