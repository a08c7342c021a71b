// The notifier: alerts to the installation's channels (its own apps and browsers, ntfy, e-mail, ...),
// the recent alerts, and the signed media links that alerts carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fanout.h"
#include "base/json.h"
#include "events/alertchoices.h"

namespace wv {

struct EventServices;
class Request;
class HttpClient;        // base/httpclient.h
class VapidSigner;       // events/webpush.h
class PushFailures;      // events/webpush.h
struct Channel;          // core/settings.h
struct NotificationsCfg;  // core/settings.h
struct User;             // core/users.h
class alertPlan;         // events/devicealerts.h
struct HttpRequest;      // base/httpclient.h

// How the phone app lays out a device's alerts (document kind "alertphone").
struct PhoneAlerts {
  std::string Layout;  // "each", "summary" or "single"
  int Keep = 0;        // alerts kept per camera: 5, 10, 25, or 0 for all
  int Animate = 0;     // how many of the newest alerts move: 1, 2 or 3
  std::string Popup;   // "off", "important" or "all"
  int PopupSecs = 0;
  std::string PopupAt;    // "top" or "bottom"
  std::string PopupSize;  // "small" or "large"
  bool PopupSound = false;
  int64_t Updated = 0;

  static constexpr auto jsonFields() {
    using R = PhoneAlerts;
    return json::fields(json::field("layout", &R::Layout),
                        json::field("keep", &R::Keep),
                        json::field("animate", &R::Animate),
                        json::field("popup", &R::Popup),
                        json::field("popupSecs", &R::PopupSecs),
                        json::field("popupAt", &R::PopupAt),
                        json::field("popupSize", &R::PopupSize),
                        json::field("popupSound", &R::PopupSound),
                        json::field("updated", &R::Updated, json::omitEmpty));
  }
};

// One alert. The fields without a JSON key steer delivery and are never written out.
struct Notification {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Camera;
  int64_t EventID = 0;
  std::string Image;  // server path of the picture
  std::string Gif;    // server path of the animation
  std::string URL;    // the page of the browser application to open
  std::string Priority;  // "normal" or "high"
  int64_t TS = 0;        // Unix ms
  std::vector<std::string> Channels;  // channel ids it is limited to; empty: all
  std::string Media;                  // "snapshot" or "gif"; empty: the settings' choice
  std::string Cat;                    // the alert category
  bool DevOnly = false;               // only devices whose own choices take it
  std::string Target;                 // the one device it is meant for
  std::optional<AlertAsk> Ask;
  std::optional<PhoneAlerts> Phone;
  bool Test = false;
  std::shared_ptr<alertPlan> plan;  // the device decisions every delivery of one sending shares
  std::string autoTitle;            // the title as built; rebuilt at sending while the title still equals it
  bool whoNew = false;              // someone never seen before is in the event
  std::string whoAlert;             // the alert choice of the people seen ("never" stops the alert)
  bool whoKnown = false;            // whoNew and whoAlert have been filled

  static constexpr auto jsonFields() {
    using R = Notification;
    return json::fields(json::field("id", &R::ID),
                        json::field("title", &R::Title),
                        json::field("body", &R::Body),
                        json::field("camera", &R::Camera, json::omitEmpty),
                        json::field("eventId", &R::EventID, json::omitEmpty),
                        json::field("image", &R::Image, json::omitEmpty),
                        json::field("gif", &R::Gif, json::omitEmpty),
                        json::field("url", &R::URL),
                        json::field("priority", &R::Priority),
                        json::field("ts", &R::TS),
                        json::field("label", &R::Cat, json::omitEmpty),
                        json::field("ask", &R::Ask, json::omitEmpty),
                        json::field("phone", &R::Phone, json::omitEmpty),
                        json::field("test", &R::Test, json::omitEmpty));
  }
};

// A file that a channel attaches to an alert.
struct MediaFile {
  std::string path;  // absolute
  std::string type;  // "image/gif" or "image/jpeg"
};

// The alert sender: completes a notification (links, title, who, question), waits briefly for the
// event's picture and animation, keeps the last 50 sent to channels, and delivers it to every enabled
// channel through the application's fan-out pool (base/fanout.h), each channel a peer of its own. The
// channel of the system's own apps and browsers ("app") sends one live message per open stream and one
// web push per push subscription, each shaped by that device's alert choices and each a send of the
// pool (grouped by the subscription's user); the eight outside services have one operation each
// (events/channels.cpp). Every send is bound by the pool's deadline.
//
// Notifier() is a stand-in without an application for tests: it keeps nothing and sends nothing.
class Notifier {
 public:
  Notifier();
  explicit Notifier(const EventServices& app);
  virtual ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Completes and delivers the notification. Runs in the caller's task and may wait about 24 seconds
  // for the event's media, so callers that must not block run it in a task of their own.
  virtual void Send(Notification n);
  // A copy of the recent notifications (at most 50), newest first.
  virtual std::vector<Notification> Recent();
  // Sends one notification through one channel, whatever its enabled flag.
  virtual Status deliver(const Channel& ch, const Notification& n);
  // The web-push half of the app channel: one push to each subscription whose device takes it, all at
  // once; returns when every push has been answered or given up. (The app channel's own delivery does
  // not wait for them.)
  virtual Status webPushAll(const Notification& n);

  // The event's animation (when wanted, the event has one and n links one) or picture file.
  std::optional<MediaFile> mediaFile(bool wantGif, const Notification& n);
  // The public address followed by the path, signed for 7 days when asked; empty without a public
  // address or a path.
  std::string absURL(std::string_view path, bool sign);

  // The client the channels and pushes share (a request ends at the fan-out pool's deadline); tests
  // point it at their own authority.
  HttpClient& http() { return *client_; }

  // Which push endpoints keep failing; tests put one on a fake clock in its place before sending.
  std::unique_ptr<PushFailures> pushFailures;

  // The outside channels (events/channels.cpp, email.cpp): each builds one request from the
  // notification, sends it once and gives the service's refusal or the transport error.
  Status ntfy(const Channel& ch, const Notification& n);
  Status telegram(const Channel& ch, const Notification& n);
  Status pushover(const Channel& ch, const Notification& n);
  Status discord(const Channel& ch, const Notification& n);
  Status gotify(const Channel& ch, const Notification& n);
  Status webhook(const Channel& ch, const Notification& n);
  Status homeAssistant(const Channel& ch, const Notification& n);
  Status email(const Channel& ch, const Notification& n);
  // Sends a request with the shared client: a status below 300 is success; otherwise "<code> <reason>:
  // <the first 300 bytes of the answer, cut at a whole character and trimmed>".
  Status post(const HttpRequest& req);

  // Time, injectable so that tests of the waits in Send take no real time. sleep gives false when the
  // wait was cut short (the server is stopping); clock measures the waits; wallMs is "now" for the
  // notification's time and the quiet hours.
  std::function<bool(Duration)> sleep;
  std::function<TimePoint()> clock;
  std::function<int64_t()> wallMs;

 protected:
  // The notification as the device gets it, or nothing: the decision of the sending's alert plan.
  virtual std::optional<Notification> shape(alertPlan& plan, std::string_view deviceID, const User* user,
                                            const Notification& n);

 private:
  Status deliverApp(Notification n);
  // Hands the delivery to one channel to the fan-out pool.
  void deliverInTask(const Channel& ch, Notification n);
  // Reads the subscriptions page by page and hands one push for each device that takes the
  // notification to the pool, tied to `batch` when given (else to the notifier's own sends).
  Status pushAll(const Notification& n, FanOut::Batch* batch);

  std::unique_ptr<const EventServices> app_;
  std::unique_ptr<HttpClient> client_;  // shared by the channels and pushes
  std::unique_ptr<VapidSigner> vapid_;
  std::mutex mu_;
  std::vector<Notification> recent_;  // newest first, at most kRecentAlerts
  // Every send this notifier handed to the pool without waiting for it: the notifier outlives them.
  FanOut::Batch sends_;
};

// How many sent notifications the recent list keeps.
inline constexpr std::size_t kRecentAlerts = 50;

// The contact named in web-push requests when the public address is not https: push services refuse
// contacts at local or reserved names.
inline constexpr std::string_view kPushContact = "mailto:alerts@wardvale.org";

// Whether the quiet hours of the notification settings hold at atMs: false unless they are on; else
// whether the time of day in the site's zone lies in the window (from inclusive, to exclusive; a window
// may run past midnight; an empty bound or equal bounds is no window).
bool inQuietHours(const EventServices& app, const NotificationsCfg& cfg, int64_t atMs);
// The same now.
bool inQuietHours(const EventServices& app, const NotificationsCfg& cfg);

// An error text of a channel with the secrets a request address may carry masked: passwords and
// secret query values, the channel's secret settings wherever they appear (a bot token in a path), and
// the path of its webhook link.
std::string maskChannelSecrets(std::string_view text, const Channel& ch);

// ---- Signed media links ----
// A signed link lets whoever holds it fetch one media file without a session until it expires: the
// link's path, then "exp" (Unix seconds) and "sig", the first 32 lower-case hexadecimal digits of the
// HMAC-SHA-256 of "<path>|<exp>" under the installation's signing key (document secret/sign, made on
// first use and kept from then on).

// Links handed out are valid this long, and no link is taken that claims to live longer.
inline constexpr int64_t kSignedLinkSeconds = 7 * 86400;

// The installation's signing key (the HMAC key is this text itself). Made and stored when the document
// is missing or holds no key; a failed read is an error, never a new key, since a new key would break
// every link already sent.
Result<std::string> signKey(const EventServices& app);

// The signature of a path and an expiry: 32 lower-case hexadecimal digits; empty when the key cannot
// be had.
std::string signPath(const EventServices& app, std::string_view path, int64_t expUnix);

// The link (path and optional query) with exp and sig added, valid for ttlSeconds from now; empty when
// the key cannot be had (no link rather than one that never works).
std::string signURL(const EventServices& app, std::string_view link, int64_t ttlSeconds);


}  // namespace wv
