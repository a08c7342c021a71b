// The notifier: alerts to the installation's channels (its own apps and browsers, ntfy, e-mail, ...),
// the recent alerts, and the signed media links that alerts carry.
//
// Until the notifier is built, it is a seam: nothing is delivered. The signed links are real.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

class App;
class Request;
struct Channel;  // core/settings.h
class alertPlan;  // events/devicealerts.h

// One quick-answer button of an alert question.
struct AskBtn {
  std::string ID;     // the answer word the button sends
  std::string Label;
  bool Open = false;  // the button opens the answer sheet instead of answering at once

  static constexpr auto jsonFields() {
    using R = AskBtn;
    return std::tuple{json::field("id", &R::ID), json::field("label", &R::Label),
                      json::field("open", &R::Open, json::omitEmpty)};
  }
};

// The question an alert carries (built by the teaching loop).
struct AlertAsk {
  std::string Kind;  // "useful", "confirm" or "who"
  int64_t Event = 0;
  int64_t Identity = 0;
  int64_t Sighting = 0;
  std::string Name;
  std::string Question;
  std::vector<AskBtn> Quick;

  static constexpr auto jsonFields() {
    using R = AlertAsk;
    return std::tuple{json::field("kind", &R::Kind),
                      json::field("event", &R::Event),
                      json::field("identity", &R::Identity, json::omitEmpty),
                      json::field("sighting", &R::Sighting, json::omitEmpty),
                      json::field("name", &R::Name, json::omitEmpty),
                      json::field("question", &R::Question),
                      json::field("quick", &R::Quick)};
  }
};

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
    return std::tuple{json::field("layout", &R::Layout),
                      json::field("keep", &R::Keep),
                      json::field("animate", &R::Animate),
                      json::field("popup", &R::Popup),
                      json::field("popupSecs", &R::PopupSecs),
                      json::field("popupAt", &R::PopupAt),
                      json::field("popupSize", &R::PopupSize),
                      json::field("popupSound", &R::PopupSound),
                      json::field("updated", &R::Updated, json::omitEmpty)};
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
    return std::tuple{json::field("id", &R::ID),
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
                      json::field("test", &R::Test, json::omitEmpty)};
  }
};

// The alert sender. Not available yet: it keeps no alerts and delivers nothing.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(App& app) { (void)app; }
  virtual ~Notifier() = default;

  // A copy of the recent notifications (at most 50), in stored order.
  virtual std::vector<Notification> Recent() { return {}; }
  // Sends one notification through one channel, whatever its enabled flag.
  virtual Status deliver(const Channel& ch, const Notification& n) {
    (void)ch, (void)n;
    return fail("alert delivery is not available yet");
  }
  // Sends the notification as a web push to every push subscription.
  virtual Status webPushAll(const Notification& n) {
    (void)n;
    return fail("web push is not available yet");
  }
};

// ---- Signed media links ----
// A signed link lets whoever holds it fetch one media file without a session until it expires: the
// link's path, then "exp" (Unix seconds) and "sig", the first 32 lower-case hexadecimal digits of the
// HMAC-SHA-256 of "<path>|<exp>" under the installation's signing key (document secret/sign, made on
// first use and kept from then on).

// Links handed out are valid this long, and no link is taken that claims to live longer.
inline constexpr int64_t kSignedLinkSeconds = 7 * 86400;

// The signature of a path and an expiry: 32 lower-case hexadecimal digits.
std::string signPath(App& app, std::string_view path, int64_t expUnix);

// The link (path and optional query) with exp and sig added, valid for ttlSeconds from now.
std::string signURL(App& app, std::string_view link, int64_t ttlSeconds);

// Whether the request carries a valid signature for its own path: the first exp and sig of the query,
// exp not passed and at most kSignedLinkSeconds ahead, sig exactly 32 digits matching (compared in
// constant time).
bool checkSigned(App& app, const Request& req);

}  // namespace wv
