#include "events/notify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <date/tz.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/clock.h"
#include "base/fanout.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/links.h"
#include "core/secrets.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "events/alerttext.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/services.h"
#include "events/webpush.h"
#include "net/http.h"
#include "people/identity.h"
#include "recognition/localdet.h"
#include "store/db.h"

namespace wv {

using namespace std::chrono_literals;

namespace {

// The stored signing key (document kind "secret", id "sign").
struct SignKeyDoc {
  std::string Key;  // 64 lower-case hexadecimal digits; the HMAC key is this text itself

  static constexpr auto jsonFields() { return json::fields(json::field("Key", &SignKeyDoc::Key)); }
};

int64_t nowUnix() { return nowMs() / 1000; }

// How long Send waits for the event's picture, and for its animation.
constexpr int kPictureReads = 20;
constexpr Duration kPictureEvery = 200ms;
constexpr Duration kAnimationEvery = 400ms;
// Subscriptions are read this many at a time, so a sending never holds the whole table.
constexpr int64_t kPushPage = 64;
// A stored subscription longer than this is not one a browser made (endpoint and two keys): skipped.
constexpr int64_t kMaxStoredSubscription = 4096;

// The alert's picture as a box of the event's data "crop": four numbers, a width and height above 0
// and at most 1.01, a left and top from -0.01 to 1.
bool readsAsBox(const json::Raw& v) {
  std::vector<double> b;
  if (!json::decode(v.text, b) || b.size() != 4) return false;
  return b[2] > 0 && b[3] > 0 && b[2] <= 1.01 && b[3] <= 1.01 && b[0] >= -0.01 && b[1] >= -0.01 && b[0] <= 1 &&
         b[1] <= 1;
}

// The web-push payload a browser's service worker shows.
struct PushPayload {
  std::string Title, Body, Image, URL, Tag, ID, Priority;
  int64_t EventID = 0;
  std::optional<AlertAsk> Ask;
  static constexpr auto jsonFields() {
    using R = PushPayload;
    return json::fields(json::field("title", &R::Title), json::field("body", &R::Body),
                        json::field("image", &R::Image), json::field("url", &R::URL),
                        json::field("tag", &R::Tag),     json::field("id", &R::ID),
                        json::field("priority", &R::Priority), json::field("eventId", &R::EventID),
                        json::field("ask", &R::Ask));
  }
};

}  // namespace

// ---- Signed media links ----

Result<std::string> signKey(const EventServices& app) {
  SignKeyDoc doc;
  auto got = app.db().GetDoc("secret", "sign", doc);
  if (!got) return fail(wrap(got.error(), "read the link-signing key"));
  if (*got && !doc.Key.empty()) return doc.Key;
  // One maker at a time, so two first uses cannot store different keys and hand out links that stop
  // working when the other's write lands.
  const auto lock = app.db().lockDocs("secret");
  doc = {};
  got = app.db().GetDoc("secret", "sign", doc);
  if (!got) return fail(wrap(got.error(), "read the link-signing key"));
  if (*got && !doc.Key.empty()) return doc.Key;
  doc.Key = randID(32);
  // A key that was not stored would sign links that the next read (a new key) refuses.
  if (auto st = app.db().PutDoc("secret", "sign", doc); !st) return fail(wrap(st.error(), "store the link-signing key"));
  return doc.Key;
}

std::string signPath(const EventServices& app, std::string_view path, int64_t expUnix) {
  auto key = signKey(app);
  if (!key) {
    logf("signed links: {}", key.error().message());
    return {};
  }
  const std::string text = std::string(path) + "|" + std::to_string(expUnix);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

std::string signURL(const EventServices& app, std::string_view link, int64_t ttlSeconds) {
  std::string_view path = link.substr(0, link.find('?'));
  int64_t exp = nowUnix() + ttlSeconds;
  std::string sig = signPath(app, path, exp);
  if (sig.empty()) return {};
  std::string out(link);
  out += link.find('?') == std::string_view::npos ? "?" : "&";
  out += "exp=" + std::to_string(exp) + "&sig=" + sig;
  return out;
}

bool checkSigned(const EventServices& app, const Request& req) {
  const std::string expText = req.queryValue("exp");
  const std::string sig = req.queryValue("sig");
  if (expText.empty() || sig.empty()) return false;
  int64_t exp = 0;
  auto [end, ec] = std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (ec != std::errc() || end != expText.data() + expText.size()) exp = 0;
  const int64_t now = nowUnix();
  // A link claiming to live longer than any link handed out was not made here.
  if (exp < now || exp > now + kSignedLinkSeconds) return false;
  if (sig.size() != 32) return false;
  const std::string want = signPath(app, req.path(), exp);
  return want.size() == 32 && CRYPTO_memcmp(want.data(), sig.data(), 32) == 0;
}

// ---- Quiet hours and masking ----

bool inQuietHours(const EventServices& app, const NotificationsCfg& cfg, int64_t atMs) {
  if (!cfg.QuietOn) return false;
  return inWindow(siteClock(*app.Settings(), atMs), cfg.QuietFrom, cfg.QuietTo);
}

bool inQuietHours(const EventServices& app, const NotificationsCfg& cfg) { return inQuietHours(app, cfg, nowMs()); }

std::string maskChannelSecrets(std::string_view text, const Channel& ch) {
  std::string out = redactLine(text);
  for (const auto& [key, value] : ch.Config) {
    if (value.empty()) continue;
    if (isChannelSecretKey(key)) replaceAll(out, value, kMaskToken);
    // A webhook link is a secret as a whole: its path carries the token, and error texts show the link
    // without its query, so the path is masked wherever it appears.
    if (equalFoldASCII(key, "webhook") || equalFoldASCII(key, "url")) {
      std::string shown = redactedURL(value);
      std::string origin = originOf(shown);
      if (!origin.empty() && shown.size() > origin.size() + 1)
        replaceAll(out, std::string_view(shown).substr(origin.size()), "/" + std::string(kMaskToken));
    }
  }
  // A bot token in a path ("/bot123456:ABC.../sendMessage"), whatever the settings hold now.
  for (std::size_t at = out.find("/bot"); at != std::string::npos; at = out.find("/bot", at + 4)) {
    std::size_t end = out.find_first_of("/ ?\"", at + 4);
    std::string_view tok = std::string_view(out).substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
    if (tok.find(':') != std::string_view::npos && tok != kMaskToken) out.replace(at + 4, tok.size(), kMaskToken);
  }
  return out;
}

// ---- Notifier ----

Notifier::Notifier()
    : pushFailures(std::make_unique<PushFailures>(systemTime())),
      client_(std::make_unique<HttpClient>()),
      vapid_(std::make_unique<VapidSigner>()) {
  sleep = [](Duration d) { return sleepCtx(Ctx(), d); };
  clock = [] { return Clock::now(); };
  wallMs = [] { return nowMs(); };
}

Notifier::Notifier(const EventServices& app) : Notifier() {
  app_ = std::make_unique<const EventServices>(app);
  // A peer that does not answer is given up at the pool's deadline.
  client_->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      app.fanout ? app.fanout->options().deadline : FanOut::Options{}.deadline);
  // A channel's refusal is judged by its status and the start of its answer: a long page is cut, never
  // a reason to lose the status.
  client_->maxBody = 1 << 20;
  client_->truncateBody = true;
  sleep = [tasks = &app.tasks()](Duration d) { return sleepCtx(tasks->ctx(), d); };
  clock = [time = &app.time()] { return time->steady(); };
  wallMs = [time = &app.time()] { return time->wallMs(); };
}

Notifier::~Notifier() {
  // Sends in the pool use this notifier's members: they end first (at their deadline at the latest).
  sends_.wait();
}

std::vector<Notification> Notifier::Recent() {
  std::lock_guard lock(mu_);
  return recent_;
}

std::optional<Notification> Notifier::shape(alertPlan& plan, std::string_view deviceID, const User* user,
                                            const Notification& n) {
  if (!app_ || !app_->alerts) return std::nullopt;
  return plan.get(*app_->alerts, deviceID, user, n);
}

std::optional<MediaFile> Notifier::mediaFile(bool wantGif, const Notification& n) {
  if (!app_ || n.EventID <= 0) return std::nullopt;
  auto ev = GetEvent(*app_, n.EventID);
  if (!ev) return std::nullopt;
  auto abs = [&](const std::string& p) { return p.starts_with('/') ? p : app_->mediaPath() + "/" + p; };
  if (wantGif && !ev->Gif.empty() && !n.Gif.empty()) return MediaFile{abs(ev->Gif), "image/gif"};
  if (!ev->Snapshot.empty()) return MediaFile{abs(ev->Snapshot), "image/jpeg"};
  return std::nullopt;
}

std::string Notifier::absURL(std::string_view path, bool sign) {
  if (!app_ || path.empty()) return {};
  std::string base = app_->Settings()->PublicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  if (!sign) return base + std::string(path);
  std::string signedPath = signURL(*app_, path, kSignedLinkSeconds);
  return signedPath.empty() ? std::string() : base + signedPath;
}

void Notifier::Send(Notification n) {
  if (!app_) return;
  const EventServices& app = *app_;
  const std::shared_ptr<const Settings> s = app.Settings();

  if (n.Priority.empty()) n.Priority = "normal";
  if (n.ID.empty()) n.ID = randID(8);
  n.TS = wallMs();
  if (n.Media.empty()) n.Media = s->Notifications.Media;
  const std::string media = n.Media;

  const bool quiet = n.Priority != "high" && inQuietHours(app, s->Notifications, n.TS);
  const bool toChannels = !quiet && !n.DevOnly && n.Target.empty();
  auto [devTakes, devAnimated] = app.alerts ? app.alerts->wants(toChannels, n) : std::pair{false, false};
  if (!toChannels && !devTakes) return;

  if (n.EventID > 0) {
    const int64_t id = n.EventID;
    n.URL = fmt::format("/#/events/{}", id);
    for (int i = 0; i < kPictureReads; ++i) {
      auto ev = GetEvent(app, id);
      if (!ev || !ev->Snapshot.empty() || !sleep(kPictureEvery)) break;
    }
    auto ev = GetEvent(app, id);
    const bool visitOrSound = ev && (ev->Kind == "visit" || ev->Kind == "sound");
    bool waitSubject = false;
    if (ev && !visitOrSound && app.peopleOn()) {
      auto cam = app.Camera(ev->Camera);
      if (cam) {
        const std::string& det = cam->Detect.Detector;
        const std::string cat = alertCategory(ev->Kind, ev->Label);
        waitSubject = (det.empty() || det == "local" || det == "none") && app.local && app.local->Available() &&
                      (cat == "person" || cat == "animal" || cat == "vehicle");
      }
    }
    if (ev && !visitOrSound && ((toChannels && media == "gif") || devAnimated || waitSubject)) {
      int g = s->Performance.GifSeconds;
      g = g == 0 ? 5 : std::clamp(g, 1, 10);
      const TimePoint deadline = clock() + std::chrono::seconds(g + 10);
      for (TimePoint now = clock(); now < deadline; now = clock()) {
        auto e = GetEvent(app, id);
        if (!e || !e->Gif.empty() || (waitSubject && e->Data.contains("gifAt"))) break;
        if (!sleep(std::min<Duration>(kAnimationEvery, deadline - now))) break;
      }
    }
    if (auto e = GetEvent(app, id)) {
      if (!e->Snapshot.empty()) {
        auto crop = e->Data.find("crop");
        const bool cropped = crop != e->Data.end() && readsAsBox(crop->second);
        n.Image = "/api/events/" + std::to_string(id) + (cropped ? "/snapshot-crop.jpg" : "/snapshot.jpg");
      }
      if (!n.autoTitle.empty() && n.Title == n.autoTitle) {
        n.Title = eventTitle(app, *e);
        n.autoTitle = n.Title;
      }
      if (!e->Gif.empty()) n.Gif = fmt::format("/api/events/{}/preview.gif", id);
      std::tie(n.whoNew, n.whoAlert) = app.notifyWho(*e);
      n.whoKnown = true;
      if (n.Target.empty()) n.Ask = app.askFor(*e);
      if (n.whoAlert == "never") return;
    }
  }
  if (n.URL.empty()) n.URL = "/";

  Notification forChannels = n;
  if (media == "snapshot") forChannels.Gif.clear();
  if (toChannels) {
    std::lock_guard lock(mu_);
    recent_.insert(recent_.begin(), forChannels);
    if (recent_.size() > kRecentAlerts) recent_.resize(kRecentAlerts);
  }

  n.plan = std::make_shared<alertPlan>();
  forChannels.plan = n.plan;
  const auto& channels = s->Notifications.Channels;
  if (!channels) return;
  for (const Channel& ch : *channels) {
    if (!ch.Enabled) continue;
    const bool named = n.Channels.empty() || std::any_of(n.Channels.begin(), n.Channels.end(), [&](const std::string& c) {
                         return equalFoldASCII(c, ch.ID);
                       });
    if (ch.Kind == "app") {
      if (named) {
        deliverInTask(ch, n);
      } else if (devTakes) {
        Notification only = n;
        only.DevOnly = true;
        deliverInTask(ch, std::move(only));
      }
    } else if (toChannels && named) {
      deliverInTask(ch, forChannels);
    }
  }
}

void Notifier::deliverInTask(const Channel& ch, Notification n) {
  auto send = [this, ch, n = std::move(n)](const Ctx&) {
    auto st = deliver(ch, n);
    if (st) return;
    const std::string why = maskChannelSecrets(st.error().message(), ch);
    logf("notify {}: {}", ch.Name, why);
    app_->problem("alerts", "", ch.ID, "Alerts to " + ch.Name + " failed", why);
  };
  // Each channel is one peer: its alerts go out one at a time, in order, never two threads for one
  // channel that does not answer.
  const std::string peer = "channel:" + ch.ID;
  if (!app_->fanout) return send(Ctx());
  if (!app_->fanout->submit(peer, peer, std::move(send), &sends_))
    logf("notify {}: alert dropped: too many alerts waiting for this channel", ch.Name);
}

Status Notifier::deliver(const Channel& ch, const Notification& n) {
  if (!app_) return fail("alert delivery is not available yet");
  if (ch.Kind == "app") return deliverApp(n);
  Status st;
  if (ch.Kind == "ntfy") st = ntfy(ch, n);
  else if (ch.Kind == "email") st = email(ch, n);
  else if (ch.Kind == "gotify") st = gotify(ch, n);
  else if (ch.Kind == "discord") st = discord(ch, n);
  else if (ch.Kind == "webhook") st = webhook(ch, n);
  else if (ch.Kind == "pushover") st = pushover(ch, n);
  else if (ch.Kind == "telegram") st = telegram(ch, n);
  else if (ch.Kind == "homeassistant") st = homeAssistant(ch, n);
  else return fail("unknown channel type {}", json::encode(ch.Kind));
  // The settings page's test shows the error as it stands: a token in a request address never rides on it.
  if (!st) return fail(maskChannelSecrets(st.error().message(), ch));
  return st;
}

Status Notifier::deliverApp(Notification n) {
  if (!n.plan) n.plan = std::make_shared<alertPlan>();
  if (n.Media.empty()) n.Media = app_->Settings()->Notifications.Media;
  // The hub shapes each open stream's copy under its own lock (then the plan's, then the store's).
  app_->hub->send("notification", {}, n.Camera, [this, &n](std::string_view dev, const User* user) -> std::optional<json::Raw> {
    auto mine = shape(*n.plan, dev, user, n);
    if (!mine) return std::nullopt;
    return json::Raw{json::encode(*mine)};
  });
  // The pushes go out through the pool; this delivery does not wait for them.
  return pushAll(n, nullptr);
}

Status Notifier::webPushAll(const Notification& n) {
  FanOut::Batch batch;
  return pushAll(n, &batch);  // the batch waits for its pushes as it goes
}

namespace {

// The alert-device ids of the sessions still valid: a subscription made under one of them is shaped
// for that sign-in.
std::set<std::string> liveSessionDevices(const EventServices& app) {
  std::set<std::string> out;
  if (auto rs = app.db().rows("SELECT token FROM sessions WHERE expires > ?", nowMs())) {
    std::string token;
    while (rs->next())
      if (rs->scan(token)) out.insert(sessionDeviceID(token));
  }
  return out;
}

}  // namespace

Status Notifier::pushAll(const Notification& n, FanOut::Batch* batch) {
  if (!app_) return fail("web push is not available yet");
  const EventServices& app = *app_;
  std::shared_ptr<alertPlan> plan = n.plan ? n.plan : std::make_shared<alertPlan>();
  const std::shared_ptr<const Settings> s = app.Settings();
  auto opts = std::make_shared<WebPushOpts>();
  opts->publicKey = s->VAPID.Public;
  opts->privateKey = s->VAPID.Private;
  std::string pub = s->PublicURL;
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  opts->subject = startsWithFoldASCII(pub, "https://") ? pub : std::string(kPushContact);
  opts->urgency = n.Priority == "high" ? "high" : "normal";
  opts->ttl = 3600;

  std::optional<std::set<std::string>> live;  // read once, when a subscription names a session
  std::map<std::string, std::optional<User>, std::less<>> users;
  int64_t after = 0;
  for (bool first = true;; first = false) {
    auto rows = app.db().query<int64_t, std::string, std::string, std::string, std::string>(
        "SELECT rowid, endpoint, user_id, data, session FROM push_subs WHERE rowid > ? AND length(data) <= ? "
        "ORDER BY rowid LIMIT ?",
        after, kMaxStoredSubscription, kPushPage);
    if (!rows) {
      if (first) return fail(rows.error());
      logf("web push: {}", rows.error());
      break;
    }
    for (const auto& [rowid, endpoint, userID, data, session] : *rows) {
      after = rowid;
      // A subscription whose user cannot be read has nobody to alert, and no rights to check.
      auto u = users.find(userID);
      if (u == users.end()) u = users.emplace(userID, app.userByID(userID)).first;
      const std::optional<User>& user = u->second;
      if (!user || (!n.Camera.empty() && !userCanSee(&*user, n.Camera))) continue;
      std::string dev = pushDeviceID(endpoint);
      if (!session.empty()) {
        if (!live) live = liveSessionDevices(app);
        if (live->contains(session)) dev = session;
      }
      auto mine = shape(*plan, dev, &*user, n);
      if (!mine) continue;
      auto sub = readSubscription(data);
      if (!sub) continue;

      PushPayload p{.Title = mine->Title,
                    .Body = mine->Body,
                    .Image = mine->Image.empty() ? std::string() : signURL(app, mine->Image, kSignedLinkSeconds),
                    .URL = mine->URL,
                    .Tag = "cam-" + mine->Camera,
                    .ID = mine->ID,
                    .Priority = mine->Priority,
                    .EventID = mine->EventID,
                    .Ask = mine->Ask};
      auto push = [this, &app, endpoint, sub = std::move(*sub), payload = json::encode(p), opts](const Ctx& ctx) {
        // A push service is on the internet: never a host on this machine or its network.
        HttpClient client = *client_;
        client.publicOnly = true;
        auto status = sendWebPush(ctx, client, *vapid_, sub, payload, *opts);
        if (!pushFailures->note(endpoint, status)) return;
        // Gone (404, 410), or failing for long: forget it and the choices of its device.
        if (!status || (*status != 404 && *status != 410))
          logf("web push: giving up {}: it failed {} times in a row", redactedURL(endpoint), kPushDropAfter);
        (void)app.db().exec("DELETE FROM push_subs WHERE endpoint=?", endpoint);
        if (app.alerts) app.alerts->remove(pushDeviceID(endpoint));
      };
      // Each subscription's user is one group of the pool: one user's slow endpoints delay only theirs.
      if (!app.fanout) {
        push(app.tasks().ctx());
      } else if (!app.fanout->submit("user:" + userID, "push:" + endpoint, std::move(push), batch ? batch : &sends_)) {
        logf("web push: a push to {} dropped: too many waiting", redactedURL(endpoint));
      }
    }
    if (static_cast<int64_t>(rows->size()) < kPushPage) break;
  }
  if (batch) batch->wait();
  return {};
}

}  // namespace wv
