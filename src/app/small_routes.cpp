/*
 * Turns HTTP requests into calls on the application's parts and writes their results back as JSON,
 * a short status or a file. routesSmall ties each method and path to a handler, with the access it
 * needs and its body limit; the handler reads path values and the body, makes its call and replies
 * on every path it can take. A body that fails to decode is not an error in itself: the request
 * record keeps its defaults and the handler goes on with those. File names from a path pass
 * plainFileName before they are used. The only state kept between requests is the LayoutsCache,
 * shared under its mutex.
 */
#include "app/small_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ai/ai.h"
#include "app/app.h"
#include "app/wire_events.h"
#include "app/system_routes.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/root.h"
#include "core/brands.h"
#include "core/camera.h"
#include "core/layout.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/automations.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/rules_actions.h"
#include "motion/learn.h"
#include "motion/motion.h"
#include "net/api.h"
#include "app/app_route.h"
#include "net/webui.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "streams/camera_routes.h"
#include "streams/retention.h"

namespace wv {

// The encoded layout list for users who see every camera. mu guards both fields, which change
// together: text is current only while docs equals the table's present change count. Neither is
// filled until the first request that needs them.
struct LayoutsCache {
  std::mutex mu;
  uint64_t docs = 0;  // the docs table's change count the text was read at
  // The string is replaced, not edited, so a request that copied the pointer can go on sending the
  // old text after releasing the lock, while another request installs a new one.
  std::shared_ptr<const std::string> text;
};

std::shared_ptr<LayoutsCache> newLayoutsCache() { return std::make_shared<LayoutsCache>(); }

// An empty camera list means no restriction, not no access. A missing user gets false and is
// therefore filtered like a restricted one.
bool seesEveryCamera(const User* user) { return user && (user->Role == "admin" || user->Cameras.empty()); }

// Rewrites the layout key by key in its original order, changing only arrays under "cells". With
// the cells [{camera:"a"}, {camera:"b"}, {}] and a user who may see only "a", the first and third
// cells remain.
json::Raw layoutFor(const json::Raw& layout, const User* user) {
  if (seesEveryCamera(user)) return layout;
  json::Document doc;
  if (!doc.parse(layout.text) || doc.root().kind() != json::Node::Kind::object) return layout;
  const json::Node root = doc.root();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  for (std::size_t i = 0; i < root.size(); ++i) {
    w.key(root.keyAt(i));
    const json::Node v = root.at(i);
    // Keys are read without regard to letter case, as a stored layout is decoded.
    if (!equalFoldASCII(root.keyAt(i), "cells") || v.kind() != json::Node::Kind::array) {
      v.write(w);
      continue;
    }
    w.beginArray();
    for (std::size_t j = 0; j < v.size(); ++j) {
      const json::Node cell = v.at(j);
      // A cell is kept unless a camera it names is refused. The result is accumulated over all
      // keys, so if a cell holds both "camera" and "Camera", one refused id is enough to drop it.
      // Cells that are not objects, or whose camera is empty or not a string, stay.
      bool visible = true;
      if (cell.kind() == json::Node::Kind::object)
        for (std::size_t k = 0; k < cell.size(); ++k)
          if (equalFoldASCII(cell.keyAt(k), "camera") && cell.at(k).kind() == json::Node::Kind::string &&
              !cell.at(k).str().empty())
            visible = visible && userCanSee(user, cell.at(k).str());
      if (visible) cell.write(w);
    }
    w.endArray();
  }
  w.endObject();
  return json::Raw{std::move(out)};
}

namespace {

using namespace std::chrono_literals;

constexpr Duration kManualGap = 30s;
// GetEvent's error when there is no such event.
constexpr std::string_view kNoEvent = "sql: no rows in result set";

// A decimal id from the path; text that is not a number is 0, which names nothing.
int64_t pathInt(std::string_view s) {
  int64_t v = 0;
  // from_chars stops at the first character it cannot use, so the end has to be checked as well as
  // the error: "12" gives 12, "12x" parses as 12 but stops early and gives 0, and a number too
  // large for 64 bits reports an error and gives 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// ---- Request and reply records ----

struct ModeIn {
  std::string Mode;
  static constexpr auto jsonFields() { return json::fields(json::field("mode", &ModeIn::Mode)); }
};

struct ReviewedIn {
  // Milliseconds, on the same scale as nowMs(). Zero or a negative value makes hEventsReviewed use
  // the present moment.
  int64_t Before = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("before", &ReviewedIn::Before)); }
};

struct CommandIn {
  std::string Command;
  static constexpr auto jsonFields() { return json::fields(json::field("command", &CommandIn::Command)); }
};

struct TeachIn {
  std::string Instruction;
  static constexpr auto jsonFields() { return json::fields(json::field("instruction", &TeachIn::Instruction)); }
};

// The defaults are themselves the reply for a camera whose motion state is not active: hMotion
// fills in the rest only when it is. The grid size is not touched by hMotion, so it is reported as
// 9 by 16 either way.
struct MotionOut {
  bool Active = false;
  int GridH = 9;
  int GridW = 16;
  // Stays unset when there is no heat data, which keeps "no data" distinct from a list with
  // nothing in it.
  std::optional<std::vector<uint32_t>> Heat;
  double Level = 0;
  std::string Status;
  static constexpr auto jsonFields() {
    using R = MotionOut;
    return json::fields(json::field("active", &R::Active), json::field("gridH", &R::GridH),
                        json::field("gridW", &R::GridW),   json::field("heat", &R::Heat),
                        json::field("level", &R::Level),   json::field("status", &R::Status));
  }
};

struct DownloadFile {
  std::string Name;
  int64_t Size = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("name", &DownloadFile::Name), json::field("size", &DownloadFile::Size));
  }
};

// ---- Live state and push ----

void hPushKey(App& app, Route& r) {
  // json::encode supplies the quotes and escaping, so its result can be joined straight into the
  // object. Only the public half of the key pair is sent.
  writeJSONText(r.res, 200, "{\"key\":" + json::encode(app.Settings()->VAPID.Public) + "}");
}

void hRecentNotifications(App& app, Route& r) {
  std::vector<Notification> out;
  // A notification without a camera belongs to none in particular and is shown to everyone; the
  // others follow the user's camera access.
  for (Notification& n : app.notify->Recent())
    if (n.Camera.empty() || userCanSee(r.user, n.Camera)) out.push_back(std::move(n));
  writeJSON(r.res, 200, out);
}

void hMode(App& app, Route& r) {
  ModeIn in;
  (void)readJSON(r.req, in);  // an undecodable body is an empty mode, which SetMode refuses
  if (auto st = SetMode(eventServices(app), in.Mode, r.user->Username); !st) return writeErr(r.res, 400, st.error());
  writeJSONText(r.res, 200, "{\"mode\":" + json::encode(in.Mode) + "}");
}

// ---- Cameras ----

void hTrigger(App& app, Route& r) {
  const std::string id(r.param("id"));
  if (!userCanSee(r.user, id)) return writeErr(r.res, 403, "no access");
  EventIn in;
  in.Camera = id;
  in.Kind = "manual";
  in.Label = "manual";
  in.Score = 1.0;
  in.Source = "user";
  // Data holds raw JSON, so the name must be encoded into a quoted, escaped string first; a bare
  // name would make the event's JSON invalid.
  in.Data["by"] = json::Raw{json::encode(r.user->Username)};
  in.Gap = kManualGap;
  app.events->Trigger(std::move(in));
  writeOK(r.res);
}

void hBrands(Route& r) { writeJSON(r.res, 200, brands()); }

void hCameraDelete(App& app, Route& r) {
  // Not between an editor save's read and its store, which would bring the camera back: both take
  // the registry's camera write lock.
  if (auto st = app.DeleteCamera(r.param("id")); !st) return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

void hCameraOrder(App& app, Route& r) {
  std::vector<std::string> ids;
  (void)readJSON(r.req, ids);  // an undecodable body orders nothing
  if (auto st = app.OrderCameras(ids); !st) return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

// ---- Exports and downloads ----

// Sends the opened file as an attachment named `name`; a missing or unusable one is the plain 404.
void sendAttachment(Request& req, Response& res, const Result<Fd>& fd, std::string_view name, std::string_view type) {
  if (!fd) return notFound(req, res);
  // The name goes between the quotes unescaped, so callers must have passed it through
  // plainFileName, which refuses double quotes and control characters. The header is set before
  // serveFile, since it has to go out ahead of the content.
  res.headers().set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  if (!serveFile(req, res, fd->get(), {.contentType = type})) {
    // Without this the 404 page would itself be offered as a download under the file's name.
    res.headers().del("Content-Disposition");
    notFound(req, res);
  }
}

// Takes the part from the last dot on, dot included: "clip.tar.gz" is looked up as ".gz". A name
// without a dot has an empty type.
std::string_view typeOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : extensionType(name.substr(dot));
}

// A malformed name, a hidden one and an export the user may not see all get the same 404, so the
// reply does not reveal that a forbidden export exists.
void hExportFile(App& app, Route& r) {
  std::string_view name = r.param("name");
  // A hidden name is a file still being written (or left by an older version), never an export.
  if (!plainFileName(name) || name.starts_with('.') || !userCanSeeExport(r.user, name))
    return writeErr(r.res, 404, "not found");
  auto part = PathPart::of(name);
  if (!part) return writeErr(r.res, 404, "not found");
  sendAttachment(r.req, r.res, app.mediaStore->openRead({"exports", *part}), name, typeOf(name));
}

// Deleting what is not there counts as success, so a repeated request gets the same answer. There
// is no per-camera check as in hExportFile, because the route is for administrators only.
void hExportDelete(App& app, Route& r) {
  std::string_view name = r.param("name");
  // Both branches must have the type Result<PathPart>, hence the explicit failure; PathPart::of is
  // not reached for a name that plainFileName refuses.
  auto part = plainFileName(name) ? PathPart::of(name) : Result<PathPart>(fail("not a file name"));
  if (!part) return writeErr(r.res, 404, "not found");
  auto dir = app.media().openDir({"exports"});
  if (!dir) return writeOK(r.res);  // no exports folder: nothing to delete
  const std::string file(name);
  struct stat st;
  // The lookup is relative to the opened folder and does not follow a symbolic link, so a link is
  // seen as a link, fails the regular-file test and is left alone along with its target.
  if (::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return writeOK(r.res);  // only a regular file is an export
  // ENOENT here means the file vanished after the check above, perhaps through a second delete;
  // the wanted state is reached, so it is not an error.
  if (::unlinkat(dir->get(), file.c_str(), 0) != 0 && errno != ENOENT)
    return writeErr(r.res, 500, "delete " + file + ": " + std::strerror(errno));
  writeOK(r.res);
}

// An unset folder, one that cannot be opened and one that cannot be listed all end in an empty
// list with status 200, not an error.
void hDownloads(App& app, Route& r) {
  std::vector<DownloadFile> out;
  const std::string dir = downloadsDir(app);
  if (!dir.empty()) {
    Root root(dir);
    if (auto d = root.openDir()) {
      if (auto entries = listDir(d->get(), dir)) {
        for (const DirEntry& e : *entries) {
          struct stat st;
          // The entry is examined again without following links, both to get its size and to leave
          // out links and anything else that is not a regular file. A file removed since the
          // listing is skipped too.
          if (!e.file || ::fstatat(d->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
          out.push_back({e.name, static_cast<int64_t>(st.st_size)});
        }
      }
    }
  }
  writeJSON(r.res, 200, out);
}

void hDownloadFile(App& app, Route& r) {
  const std::string dir = downloadsDir(app);
  std::string_view name = r.param("file");
  if (dir.empty() || !plainFileName(name)) return notFound(r.req, r.res);
  auto part = PathPart::of(name);
  if (!part) return notFound(r.req, r.res);
  // Android packages get their type here and do not go through typeOf. The comparison is
  // case-sensitive, so a name ending in ".APK" takes the ordinary lookup.
  std::string_view type = name.ends_with(".apk") ? "application/vnd.android.package-archive" : typeOf(name);
  // With O_NONBLOCK, opening a named pipe for reading returns at once; without it the open would
  // wait for a writer and hold up the request.
  sendAttachment(r.req, r.res, Root(dir).open({*part}, O_RDONLY | O_NONBLOCK), name, type);
}

// ---- Events ----

void hEventsReviewed(App& app, Route& r) {
  ReviewedIn in;
  (void)readJSON(r.req, in);  // an undecodable body marks everything before now
  // The bound is exclusive: with 1000, an event that started at 999 is marked and one that started
  // at 1000 is not.
  const int64_t before = in.Before > 0 ? in.Before : nowMs();
  const User& u = *r.user;
  Status st;
  if (u.Role == "admin" || u.Cameras.empty()) {
    st = app.db().exec("UPDATE events SET reviewed=1 WHERE start<? AND reviewed=0", before);
  } else {
    // The user's cameras travel as one JSON array that json_each unfolds into rows, so the
    // statement has a single placeholder for a list of any length: ["a","b"] matches events of a
    // or b. Events of other cameras keep their state.
    st = app.db().exec(
        "UPDATE events SET reviewed=1 WHERE start<? AND reviewed=0 AND camera IN (SELECT value FROM json_each(?))",
        before, json::encode(u.Cameras));
  }
  if (!st) return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

void hEventAI(App& app, Route& r) {
  auto ev = GetEvent(eventServices(app), pathInt(r.param("id")));
  // A missing event is told from a store failure by the error's text alone, so kNoEvent must stay
  // equal to what GetEvent reports. If the two drifted apart, an unknown id would be answered with
  // 500 instead of 404.
  if (!ev && ev.error().message() != kNoEvent) return writeErr(r.res, 500, ev.error());
  if (!ev) return writeErr(r.res, 404, "not found");
  auto verdict = app.ai->VerifyEvent(r.req.ctx(), *ev);
  if (!verdict) return writeErr(r.res, 400, verdict.error());
  // The verdict is applied to the event before the reply is written, so by the time the caller has
  // the answer this step has already run.
  applyAIVerdict(motionServices(app), *ev, aiAnswerOf(*verdict));
  writeJSON(r.res, 200, *verdict);
}

void hEventDelete(App& app, Route& r) {
  // The reply is ok whether or not a row had this id, so deleting the same event twice gives the
  // same answer.
  deleteEvents(app, "SELECT id, snapshot, gif FROM events WHERE id=?", pathInt(r.param("id")));
  writeOK(r.res);
}

// ---- Devices, rules and screens ----

void hDevices(App& app, Route& r) {
  writeJSONText(r.res, 200, *app.devices->listJSON(r.user->Role == "admin"));
}

void hDeviceCommand(App& app, Route& r) {
  CommandIn in;
  (void)readJSON(r.req, in);  // an undecodable body is an empty command, which the device refuses
  if (auto st = app.devices->Command(r.param("id"), in.Command); !st) return writeErr(r.res, 400, st.error());
  writeOK(r.res);
}

void hDeviceDelete(App& app, Route& r) {
  app.devices->Delete(r.param("id"));
  writeOK(r.res);
}

void hHAEntities(App& app, Route& r) { writeJSON(r.res, 200, app.devices->HAEntities()); }

void hAutomations(App& app, Route& r) {
  writeJSON(r.res, 200, automationsFor(app.automation->Rules(), r.user->Role == "admin"));
}

void hAutomationDelete(App& app, Route& r) {
  if (auto st = app.db().DelDoc("automation", r.param("id")); !st) return writeErr(r.res, 500, st.error());
  // Comes after the delete and only when that succeeded: a failed delete returns above and leaves
  // the loaded rules as they were.
  app.automation->Reload();
  writeOK(r.res);
}

void hAutomationRun(App& app, Route& r) {
  // The rule is held by value and then moved into the task, because the task can outlive this
  // request and its locals.
  std::optional<Automation> rule;
  for (Automation& a : app.automation->Rules()) {
    if (a.ID == r.param("id")) {
      rule = std::move(a);
      break;
    }
  }
  if (!rule) return writeErr(r.res, 404, "not found");
  // The actions may take minutes: the rule runs as the application's work, not the request's.
  app.tasks().spawn([&app, rule = std::move(*rule)](const Ctx&) {
    TriggerCtx t;
    t.Type = "manual";
    app.automation->execute(rule, std::move(t));
  });
  // Means that the run was handed over, not that it finished; what the actions do later is not
  // reported to the caller.
  writeOK(r.res);
}

void hLayouts(App& app, Route& r) {
  LayoutsCache& c = *app.layoutsCache;
  DB& db = app.db();
  // This branch neither reads nor fills the cache. Storing a filtered list there would show one
  // user's selection to everybody, and serving the stored one would name cameras this user may not
  // see.
  if (const User* user = userOf(r); !seesEveryCamera(user)) {
    // The shared text names every camera: a user with a camera list is shown only theirs.
    auto list = db.ListDocs<Layout>("layout");
    if (list.err) return writeErr(r.res, 500, *list.err);
    for (Layout& l : list.docs)
      std::erase_if(l.Cells, [&](const Cell& cell) { return !cell.Camera.empty() && !userCanSee(user, cell.Camera); });
    return writeJSON(r.res, 200, list.docs);
  }
  // Read before the store is: a write committed after this point moves it, and what was read is then
  // not kept.
  const uint64_t docs = db.changes("docs");
  std::shared_ptr<const std::string> text;
  {
    // The lock covers only the copy of the pointer. Reading the store and encoding happen outside
    // it, so a slow rebuild does not hold up other requests; two requests may then rebuild at the
    // same time, each with its own text.
    std::lock_guard lock(c.mu);
    // The null test is needed as well as the count: docs starts at 0, so a table whose count is
    // still 0 would otherwise match a cache that was never filled.
    if (c.text && c.docs == docs) text = c.text;
  }
  if (!text) {
    auto list = db.ListDocs<Layout>("layout");
    if (list.err) return writeErr(r.res, 500, *list.err);
    text = std::make_shared<const std::string>(json::encode(list.docs));
    std::lock_guard lock(c.mu);
    // If the count was 7 before the read and a write made it 8 meanwhile, the text still answers
    // this request but is not stored, because it could be missing that write. The next request
    // compares against 8 and reads again.
    if (db.changes("docs") == docs) {
      c.docs = docs;
      c.text = text;
    }
  }
  writeJSONText(r.res, 200, *text);
}

void hLayoutDelete(App& app, Route& r) {
  // The layout cache needs no clearing here: its text is used only while the docs change count
  // stands still, and removing a document moves it.
  if (auto st = app.db().DelDoc("layout", r.param("id")); !st) return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

// ---- AI and learning ----

void hAIKinds(Route& r) {
  auto kinds = aiKinds();
  if (!kinds) return notAvailableYet(r.res, kinds.error().message());
  writeJSON(r.res, 200, *kinds);
}

void hAITeach(App& app, Route& r) {
  TeachIn in;
  (void)readJSON(r.req, in);  // an undecodable body is an empty instruction
  auto draft = app.ai->Teach(r.req.ctx(), in.Instruction);
  if (!draft) return writeErr(r.res, 400, draft.error());
  // The draft is already JSON text and is sent as it stands; encoding it again would turn it into
  // one quoted string.
  writeJSONText(r.res, 200, draft->text);
}

void hMotion(App& app, Route& r) {
  MotionLevel lv = app.motion->Level(r.param("id"));
  MotionOut out;
  if (lv.active) {
    out.Active = true;
    if (!lv.heat.empty()) out.Heat = std::move(lv.heat);
    out.Level = lv.level;
    out.Status = std::move(lv.status);
  }
  writeJSON(r.res, 200, out);
}

void hLearnedReset(App& app, Route& r) {
  const std::string id(r.param("id"));
  // Held from the read of the camera to its save, so that no other holder of the write lock can
  // store a change in between that this save would overwrite with the older copy.
  const App::CameraWrite held = app.writeCamera();
  auto now = app.Camera(id);
  if (!now) return writeErr(r.res, 404, "not found");
  // Changes go into a copy; the registry's camera stays as it is until SaveCamera succeeds.
  Camera cam = *now;
  cam.Detect.Server.Learned.clear();
  if (auto st = app.db().DelDoc("maskscore", id); !st) return writeErr(r.res, 500, st.error());
  if (auto st = app.db().DelDoc("junkspots", id); !st) return writeErr(r.res, 500, st.error());
  if (auto st = app.learn->Reset(id, ""); !st) return writeErr(r.res, 500, st.error());
  // Saving comes last. If any removal above fails, the handler returns with the camera's own
  // learned list still in place, and the request can be repeated.
  if (auto st = app.SaveCamera(held, std::move(cam)); !st) return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

void hLearned(App& app, Route& r) { writeJSON(r.res, 200, app.learn->Stats()); }

void hLearnedDelete(App& app, Route& r) {
  if (auto st = app.learn->Reset(r.param("camera"), r.req.queryValue("label")); !st)
    return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

}  // namespace

bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The bytes are taken as unsigned on purpose. With a signed char, the bytes of a UTF-8 letter
  // such as é (0xC3 0xA9) would be negative, fall below 0x20 and be refused. A leading dot is
  // allowed here; hExportFile refuses it separately.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == '"' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// hBrands and hAIKinds need nothing from the application and are registered directly; the other
// handlers get it through withApp. A handler that skips a check of its own, such as hExportDelete,
// relies on the access named here, so loosening a route means revisiting its handler.
void routesSmall(Router& r, App& app) {
  const RouteOptions none{.bodyLimit = kSmallBody};
  // Answers that wait on a camera, an AI, a device or a file transfer hold no handler slot.
  const RouteOptions lasting{.bodyLimit = kSmallBody, .longLived = true};
  r.route("GET /api/push/key", "", withApp(app, hPushKey), none);
  r.route("GET /api/notifications/recent", "user", withApp(app, hRecentNotifications), none);
  r.route("POST /api/mode", "user", withApp(app, hMode), none);
  r.route("POST /api/cameras/{id}/trigger", "user", withApp(app, hTrigger), none);
  r.route("GET /api/brands", "admin", hBrands, none);
  r.route("DELETE /api/cameras/{id}", "admin", withApp(app, hCameraDelete), none);
  r.route("POST /api/cameras/order", "admin", withApp(app, hCameraOrder), none);
  r.route("GET /api/exports/{name}", "user", withApp(app, hExportFile), lasting);
  r.route("DELETE /api/exports/{name}", "admin", withApp(app, hExportDelete), none);
  r.route("POST /api/events/reviewed", "user", withApp(app, hEventsReviewed), none);
  r.route("POST /api/events/{id}/ai", "admin", withApp(app, hEventAI), lasting);
  r.route("DELETE /api/events/{id}", "admin", withApp(app, hEventDelete), none);
  r.route("GET /api/devices", "user", withApp(app, hDevices), none);
  r.route("POST /api/devices/{id}/command", "admin", withApp(app, hDeviceCommand), lasting);
  r.route("DELETE /api/devices/{id}", "admin", withApp(app, hDeviceDelete), none);
  r.route("GET /api/homeassistant/entities", "admin", withApp(app, hHAEntities), none);
  r.route("GET /api/automations", "user", withApp(app, hAutomations), none);
  r.route("DELETE /api/automations/{id}", "admin", withApp(app, hAutomationDelete), none);
  r.route("POST /api/automations/{id}/run", "admin", withApp(app, hAutomationRun), none);
  r.route("GET /api/layouts", "user", withApp(app, hLayouts), none);
  r.route("DELETE /api/layouts/{id}", "admin", withApp(app, hLayoutDelete), none);
  r.route("GET /api/ai/kinds", "admin", hAIKinds, none);
  r.route("POST /api/ai/teach", "admin", withApp(app, hAITeach), lasting);
  r.route("GET /api/cameras/{id}/motion", "admin", withApp(app, hMotion), none);
  r.route("POST /api/cameras/{id}/learned-reset", "admin", withApp(app, hLearnedReset), none);
  r.route("GET /api/learned", "admin", withApp(app, hLearned), none);
  r.route("DELETE /api/learned/{camera}", "admin", withApp(app, hLearnedDelete), none);
  // The companion apps are downloaded before anyone signs in.
  r.route("GET /api/downloads", kOwnCheck, withApp(app, hDownloads), none);
  r.route("GET /downloads/{file}", kOwnCheck, withApp(app, hDownloadFile), lasting);
}

}  // namespace wv
