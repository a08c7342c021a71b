// The notifier: alerts to the installation's channels (its own apps and browsers, ntfy, e-mail, ...),
// the recent alerts, and the signed media links that alerts carry.
//
// Until it is built, this is its seam: nothing is delivered and no link is taken as signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

class App;
class Request;
struct Channel;  // core/settings.h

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

// Whether the request carries a valid signed media link (query exp and sig).
// Not available yet: no link is taken as signed.
inline bool checkSigned(App& app, const Request& req) {
  (void)app, (void)req;
  return false;
}

}  // namespace wv
