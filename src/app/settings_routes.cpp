#include "app/settings_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "ai/ai.h"
#include "ai/ai_models.h"
#include "app/app.h"
#include "app/wire_events.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/media_store.h"
#include "base/random.h"
#include "base/text.h"
#include "base/waithook.h"
#include "core/camera.h"
#include "core/camera_id.h"
#include "core/hub.h"
#include "core/layout.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "events/automations.h"
#include "events/events.h"
#include "events/notify.h"
#include "media/media.h"
#include "net/api.h"
#include "app/app_route.h"
#include "ops/backup.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "teaching/coach.h"

namespace wv {

WV_JSON_CODEC(Layout);

namespace {

using namespace std::chrono_literals;

// Documents and test requests are a few kilobytes; the settings keep the default limit.
constexpr std::size_t kDocBody = 64 << 10;
// What an outside system may post to a hook.
constexpr std::size_t kHookBody = 64 << 10;
// An event picture read for the AI test.
constexpr off_t kMaxPicture = 32 << 20;

constexpr Duration kAITestLimit = 60s;
constexpr Duration kHookReset = 5s;
constexpr int kTestPictureWidth = 640;

constexpr std::string_view kAITestSystem =
    "You review pictures from a home security camera. Answer only with one JSON object, no other text. "
    "(Except for this test: start with one short sentence.)";
constexpr std::string_view kAITestPictureQuestion =
    "This is a picture from a home security camera's motion alert. In one short sentence: what is in it, "
    "and is it worth an alert? Then on a new line reply with JSON: "
    R"({"real": true or false, "reason": if not real one of )"
    R"("web","insect","rain","shadow","plants","headlights","other"})";
constexpr std::string_view kAITestPlainQuestion = "Reply with the words: connection works";

constexpr std::string_view kLayoutSystem = "You design camera wall layouts. Reply with JSON only.";

ReplaceableWait resetWait;

// True when the browser sent nothing new for a secret.
bool keepsStored(std::string_view v) { return v.empty() || v == kSecretBullets; }

// Whether two secret tokens are the same, in time that depends on neither: both are hashed first, so
// not even their lengths show. An empty token matches nothing.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// The non-secret configuration of two channels agrees: a missing key counts as empty.
bool sameAddress(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  auto covered = [](const auto& from, const auto& other) {
    for (const auto& [key, value] : from) {
      if (isChannelSecretKey(key)) continue;
      auto it = other.find(key);
      if (value != (it == other.end() ? std::string() : it->second)) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

// A picture below the media folder named by its path relative to it, opened by the media store's rule.
Result<std::string> readMediaFile(const App& app, std::string_view rel) {
  return app.mediaStore->readAll(rel, kMaxPicture);
}

// The newest picture of a motion or object event that reads and shrinks, with its event id and camera.
struct TestPicture {
  std::string jpeg;
  int64_t eventID = 0;
  std::string camera;
};

std::optional<TestPicture> eventPicture(App& app) {
  auto rows = app.db().query<int64_t, std::string, std::string>(
      "SELECT id,camera,snapshot FROM events WHERE snapshot<>'' AND kind IN ('motion','object') "
      "ORDER BY start DESC LIMIT 5");
  if (!rows) return std::nullopt;
  for (auto& [id, camera, snapshot] : *rows) {
    auto bytes = readMediaFile(app, snapshot);
    if (!bytes) continue;
    auto small = shrinkJPEG(*bytes, kTestPictureWidth);
    if (!small) continue;
    return TestPicture{std::move(*small), id, std::move(camera)};
  }
  return std::nullopt;
}

struct AITestReply {
  std::string answer;
  int64_t eventId = 0;
  std::string camera;

  static constexpr auto jsonFields() {
    using R = AITestReply;
    return json::fields(json::field("answer", &R::answer), json::field("eventId", &R::eventId),
                        json::field("camera", &R::camera));
  }
};

struct AILayoutIn {
  std::string instruction;
  std::string aspect;
  int units = 0;

  static constexpr auto jsonFields() {
    using R = AILayoutIn;
    return json::fields(json::field("instruction", &R::instruction), json::field("aspect", &R::aspect),
                        json::field("units", &R::units));
  }
};

// A camera as the layout prompt describes it.
struct LayoutCamera {
  std::string id;
  std::string name;
  std::string pictureShape;

  static constexpr auto jsonFields() {
    using R = LayoutCamera;
    return json::fields(json::field("id", &R::id), json::field("name", &R::name),
                        json::field("pictureShape", &R::pictureShape));
  }
};

std::string layoutPrompt(std::string_view shape, int units, std::string_view cameras, std::string_view wish) {
  return fmt::format(
      "Design a wall-screen layout for a security camera system.\n"
      "Screen shape (width/height): {}. The screen is a grid of {} columns x {} rows; every box covers whole "
      "grid squares, boxes must not overlap, and together they should fill the screen.\n"
      "Cameras: {}\n"
      "Owner's wish: {}\n"
      "Give important cameras more space, keep each box roughly the shape of its camera picture, and use every "
      "camera the owner mentions (all cameras if they don't say).\n"
      "Reply with JSON only: "
      R"({{"name":"short name","cells":[{{"camera":"id","x":0,"y":0,"w":6,"h":6,)"
      R"("quality":"main|sub|auto","audio":false,"fit":"cover|contain"}}]}})",
      shape, units, units, cameras, wish);
}

}  // namespace

void setHookResetWait(std::function<bool(const Ctx&, Duration)> wait) {
  resetWait.set(std::move(wait));
}

Channel testChannel(Channel ch, const Settings& stored) {
  const Channel* was = nullptr;
  if (!ch.ID.empty() && stored.Notifications.Channels) {
    for (const auto& sc : *stored.Notifications.Channels) {
      if (sc.ID == ch.ID) was = &sc;
    }
  }
  if (was && was->Kind == ch.Kind && sameAddress(was->Config, ch.Config)) {
    keepChannelSecrets(ch, stored);
    return ch;
  }
  for (auto& [key, value] : ch.Config) {
    if (isChannelSecretKey(key) && value == kSecretBullets) value.clear();
  }
  return ch;
}

AIProvider testProvider(AIProvider p, const Settings& stored) {
  p.Enabled = true;
  keepProviderKey(p, stored.AI.Providers);
  return p;
}

BackupTarget testBackupTarget(BackupTarget t, const Settings& stored) {
  if (!keepsStored(t.SecretKey)) return t;
  t.SecretKey.clear();
  if (t.ID.empty()) return t;
  for (const auto& st : stored.Storage.Backups) {
    if (st.ID == t.ID && st.Kind == t.Kind && st.Path == t.Path && st.Endpoint == t.Endpoint &&
        st.Region == t.Region && st.Bucket == t.Bucket && st.AccessKey == t.AccessKey && st.Prefix == t.Prefix)
      t.SecretKey = st.SecretKey;
  }
  return t;
}

void hSettings(App& app, Route& r) { writeJSON(r.res, 200, settingsForUI(*app.Settings())); }

void hSettingsSave(App& app, Route& r) {
  // From the read of the current record to its store: a body carries only what its page changed, so
  // two saves at once must not both start from the same record and drop the other's changes.
  const App::SettingsWrite held = app.writeSettings();
  std::shared_ptr<const Settings> current = app.Settings();
  // Decoded over the current record: a group the body leaves out stays as it is, and a body without
  // storage.viewDays (or with null) keeps the stored value.
  Settings next = copySettings(*current);
  // The plate token starts blank, as the browser has it: left out of the body it is kept only while
  // the reader stays the same (keepSettingsSecrets), rather than riding along to an edited address.
  next.ALPR.Token.clear();
  if (auto st = readJSON(r.req, next); !st) return writeErr(r.res, 400, st.error());

  if (next.Storage.ViewDays < 0 || next.Storage.ViewDays > 3650)
    return writeErr(r.res, 400, "Keep smooth playback copies for between 0 and 3650 days.");
  next.VAPID = current->VAPID;
  // A stored key never follows an account whose kind or address was edited: it is typed again.
  for (const AIProvider& p : next.AI.Providers) {
    AIProvider probe = p;
    if (keepProviderKey(probe, current->AI.Providers) && kindNeedsKey(p.Kind))
      return writeErr(r.res, 400, "Paste the API key first");
  }
  keepSettingsSecrets(next, *current);

  next.Timezone = std::string(trimSpaceASCII(next.Timezone));
  if (!next.Timezone.empty() && (next.Timezone == "Local" || !loadZone(next.Timezone)))
    return writeErr(r.res, 400, "That time zone isn't known. Pick one from the list, like Australia/Adelaide.");
  next.Clock = next.Clock == "24" ? "24" : "12";

  for (auto& b : next.Storage.Backups) {
    if (b.ID.empty()) b.ID = randID(4);
  }
  if (next.Notifications.Channels) {
    for (auto& ch : *next.Notifications.Channels) {
      if (ch.ID.empty()) ch.ID = randID(4);
    }
  }
  for (auto& p : next.AI.Providers) {
    if (p.ID.empty()) p.ID = randID(4);
  }

  if (!next.Storage.Path.empty()) {
    if (auto st = mkdirAll(next.Storage.Path, 0755); !st)
      return writeErr(r.res, 400, "can't use that storage folder: " + st.error().message());
  }
  if (auto st = app.SaveSettings(held, std::move(next)); !st) return writeErr(r.res, 500, st.error());

  app.db().Activity("info", "settings", "Settings saved by " + (r.user ? r.user->Username : std::string()));
  writeJSON(r.res, 200, settingsForUI(*app.Settings()));
}

void hTestNotify(App& app, Route& r) {
  Channel posted;
  (void)readJSON(r.req, posted);  // what decoded is tried
  std::shared_ptr<const Settings> s = app.Settings();
  Channel ch = testChannel(std::move(posted), *s);

  Notification n;
  n.ID = randID(6);
  n.Title = "Test alert from " + s->SiteName;
  n.Body = "If you can read this, alerts work.";
  n.URL = "/";
  n.Priority = "normal";
  n.TS = nowMs();
  if (auto evs = ListEvents(eventServices(app), EventQuery{.Limit = 1}); evs && !evs->empty()) {
    const Event& ev = evs->front();
    if (!ev.Snapshot.empty()) {
      n.EventID = ev.ID;
      n.Camera = ev.Camera;
      n.Image = fmt::format("/api/events/{}/snapshot.jpg", ev.ID);
      if (!ev.Gif.empty()) n.Gif = fmt::format("/api/events/{}/preview.gif", ev.ID);
      n.URL = fmt::format("/#/events/{}", ev.ID);
    }
  }
  if (auto st = app.notify->deliver(ch, n); !st) return writeErr(r.res, 400, st.error());
  writeOK(r.res);
}

void hTestAI(App& app, Route& r) {
  AIProvider posted;
  (void)readJSON(r.req, posted);  // what decoded is tried
  AIProvider account = testProvider(std::move(posted), *app.Settings());
  Ctx ctx = withTimeout(r.req.ctx(), kAITestLimit);

  std::optional<TestPicture> pic = eventPicture(app);
  if (!pic) {
    for (const Camera& cam : app.Cameras()) {
      if (ctx.done()) break;
      if (auto shot = Snapshot(app, ctx, cam, kTestPictureWidth)) {
        pic = TestPicture{std::move(*shot), 0, {}};
        break;
      }
    }
  }
  std::vector<std::string> pictures;
  std::string_view question = kAITestPlainQuestion;
  if (pic) {
    pictures.push_back(std::move(pic->jpeg));
    question = kAITestPictureQuestion;
  }
  auto answer = askProvider(ctx, account, kAITestSystem, question, pictures);
  if (!answer) return writeErr(r.res, 400, answer.error());
  writeJSON(r.res, 200, AITestReply{std::move(*answer), pic ? pic->eventID : 0, pic ? pic->camera : ""});
}

void hDeviceSave(App& app, Route& r) {
  Device dev;
  if (auto st = readJSON(r.req, dev); !st) return writeErr(r.res, 400, st.error());
  std::string id(r.param("id"));
  if (!id.empty()) {
    dev.ID = id;
    // The live state is the device's own, never the editor's copy of it.
    if (auto cur = app.devices->Get(id)) {
      dev.State = cur->State;
      dev.LastChange = cur->LastChange;
    }
  } else {
    dev.ID = slugify(dev.Name) + "_" + randID(2);
  }
  if (dev.Name.empty()) return writeErr(r.res, 400, "give the device a name");
  if (auto st = app.devices->Save(dev); !st) return writeErr(r.res, 500, st.error());
  // The manager may have completed it (a new webhook token).
  if (auto saved = app.devices->Get(dev.ID)) return writeJSON(r.res, 200, *saved);
  writeJSON(r.res, 200, dev);
}

void hAutomationSave(App& app, Route& r) {
  Automation rule;
  if (auto st = readJSON(r.req, rule); !st) return writeErr(r.res, 400, st.error());
  std::string_view id = r.param("id");
  rule.ID = id.empty() ? randID(5) : std::string(id);
  if (rule.Name.empty()) return writeErr(r.res, 400, "give the rule a name");
  if (rule.Triggers.empty() || rule.Actions.empty())
    return writeErr(r.res, 400, "a rule needs at least one 'when' and one 'do'");
  for (auto& t : rule.Triggers) {
    if (t.Type == "webhook" && t.Token.empty()) t.Token = randID(12);
  }
  if (auto st = app.db().PutDoc("automation", rule.ID, rule); !st) return writeErr(r.res, 500, st.error());
  app.automation->Reload();
  writeJSON(r.res, 200, rule);
}

void hLayoutSave(App& app, Route& r) {
  Layout layout;
  if (auto st = readJSON(r.req, layout); !st) return writeErr(r.res, 400, st.error());
  std::string_view id = r.param("id");
  layout.ID = id.empty() ? randID(4) : std::string(id);
  if (layout.Name.empty()) layout.Name = "Screen";
  if (layout.Cols <= 0) layout.Cols = 2;
  if (layout.Rows <= 0) layout.Rows = 2;
  if (auto st = app.db().PutDoc("layout", layout.ID, layout); !st) return writeErr(r.res, 500, st.error());
  std::string doc = json::encode(layout);
  // Each page is shown only the cells of the cameras its user may see (a stream without a user is the
  // server's own, which camera messages reach too).
  app.hub->send("layout", json::Raw{doc}, {},
                [raw = json::Raw{doc}](std::string_view, const User* user) -> std::optional<json::Raw> {
                  return user ? layoutFor(raw, user) : raw;
                });
  writeJSONText(r.res, 200, doc);
}

void hAILayout(App& app, Route& r) {
  AILayoutIn in;
  (void)readJSON(r.req, in);  // what decoded is used
  if (in.units < 4 || in.units > 48) in.units = 12;

  std::vector<LayoutCamera> cams;
  for (const Camera& c : app.Cameras()) {
    const Features& f = c.Features;
    std::string shape = f.Width > 0 && f.Height > 0 ? fmt::format("{}:{}", f.Width, f.Height) : "16:9";
    cams.push_back({c.ID, c.Name, std::move(shape)});
  }
  std::string shape = in.aspect.empty() ? "16/9" : in.aspect;
  std::string prompt = layoutPrompt(shape, in.units, json::encode(cams), in.instruction);

  auto answer = app.ai->AskModel(r.req.ctx(), "", "", kLayoutSystem, prompt, {});
  if (!answer) return writeErr(r.res, 400, answer.error());
  std::map<std::string, json::Raw> proposal;
  if (auto st = extractJSON(*answer, proposal); !st) return writeErr(r.res, 400, st.error());
  json::Raw units{std::to_string(in.units)};
  proposal["cols"] = units;
  proposal["rows"] = units;
  writeJSON(r.res, 200, proposal);
}

void hHook(App& app, Route& r) {
  const std::string token(r.param("token"));
  std::string payload = "{}";
  std::string state = r.req.queryValue("state");
  if (r.req.method() == "POST") {
    auto body = r.req.readBody(kHookBody);
    json::Document doc;
    if (body && doc.parseFirst(*body) && doc.root().kind() == json::Node::Kind::object) {
      json::Node root = doc.root();
      payload.clear();
      json::Writer w(payload);
      root.write(w);
      if (state.empty()) {
        // As a decoded object would have it: the last "state" key counts.
        for (std::size_t i = root.size(); i-- > 0;) {
          if (root.keyAt(i) != "state") continue;
          if (root.at(i).kind() == json::Node::Kind::string) state = root.at(i).str();
          break;
        }
      }
    }
  }

  bool known = false;
  for (const Device& dev : app.devices->List()) {
    if (dev.Source != "webhook" || !dev.Webhook || !sameToken(dev.Webhook->Token, token)) continue;
    known = true;
    if (state.empty()) state = "triggered";
    app.devices->SetState(dev.ID, lowerASCII(state), json::Raw{payload});
    if (dev.Kind == "button" || dev.Kind == "doorbell") {
      app.tasks().spawn([&app, id = dev.ID](const Ctx& ctx) {
        if (resetWait(ctx, kHookReset)) app.devices->SetState(id, "idle", std::nullopt);
      });
    }
  }
  if (!known) {
    for (const Automation& rule : app.automation->Rules()) {
      for (const Trigger& t : rule.Triggers) {
        if (t.Type == "webhook" && sameToken(t.Token, token)) known = true;
      }
    }
  }
  if (!known) return writeErr(r.res, 404, "unknown hook");

  TriggerCtx t;
  t.Type = "webhook";
  t.Token = token;
  t.State = state;
  t.Payload = json::Raw{std::move(payload)};
  app.automation->Fire(std::move(t));
  writeOK(r.res);
}

void hTestBackup(App& app, Route& r) {
  BackupTarget posted;
  (void)readJSON(r.req, posted);  // what decoded is tried
  BackupTarget target = testBackupTarget(std::move(posted), *app.Settings());
  if (auto st = app.backup->Test(r.req.ctx(), target); !st) return writeErr(r.res, 400, st.error());
  writeOK(r.res);
}

void routesSettingsAPI(Router& r, App& app) {
  r.route("GET /api/settings", "admin", withApp(app, hSettings), {.bodyLimit = kSmallBody});
  r.route("POST /api/settings/test-backup", "admin", withApp(app, hTestBackup), {.bodyLimit = kSmallBody, .longLived = true});
  // The whole settings document, as large as the decoder reads (long zone and channel lists).
  r.route("PUT /api/settings", "admin", withApp(app, hSettingsSave), {.bodyLimit = kMaxJSONBody});
  // The test buttons wait on outside services (an alert service, an AI): no handler slot is held.
  r.route("POST /api/settings/test-notify", "admin", withApp(app, hTestNotify), {.bodyLimit = kDocBody, .longLived = true});
  r.route("POST /api/settings/test-ai", "admin", withApp(app, hTestAI), {.bodyLimit = kDocBody, .longLived = true});
  r.route("POST /api/devices", "admin", withApp(app, hDeviceSave), {.bodyLimit = kDocBody});
  r.route("PUT /api/devices/{id}", "admin", withApp(app, hDeviceSave), {.bodyLimit = kDocBody});
  r.route("POST /api/automations", "admin", withApp(app, hAutomationSave), {.bodyLimit = kDocBody});
  r.route("PUT /api/automations/{id}", "admin", withApp(app, hAutomationSave), {.bodyLimit = kDocBody});
  r.route("POST /api/layouts", "admin", withApp(app, hLayoutSave), {.bodyLimit = kDocBody});
  r.route("PUT /api/layouts/{id}", "admin", withApp(app, hLayoutSave), {.bodyLimit = kDocBody});
  r.route("POST /api/ai/layout", "admin", withApp(app, hAILayout), {.bodyLimit = kDocBody, .longLived = true});
  r.route("GET /api/hooks/{token}", "", withApp(app, hHook));
  r.route("POST /api/hooks/{token}", "", withApp(app, hHook), {.bodyLimit = kHookBody});
}

}  // namespace wv
