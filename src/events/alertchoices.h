// What an alert carries and what one device chooses about its alerts: the question an alert may ask
// (AlertAsk), a device's alert choices (DeviceAlerts) and the time window of quiet hours. Plain records,
// so the areas that decide questions and quiet times read them without the notifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wv {

// One quick-answer button of an alert question.
struct AskBtn {
  std::string ID;     // the answer word the button sends
  std::string Label;
  bool Open = false;  // the button opens the answer sheet instead of answering at once

  static constexpr auto jsonFields() {
    using R = AskBtn;
    return json::fields(json::field("id", &R::ID), json::field("label", &R::Label),
                        json::field("open", &R::Open, json::omitEmpty));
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
    return json::fields(json::field("kind", &R::Kind),
                        json::field("event", &R::Event),
                        json::field("identity", &R::Identity, json::omitEmpty),
                        json::field("sighting", &R::Sighting, json::omitEmpty),
                        json::field("name", &R::Name, json::omitEmpty),
                        json::field("question", &R::Question),
                        json::field("quick", &R::Quick));
  }
};

// One device's alert choices (document kind "alertdev", id the device id).
struct DeviceAlerts {
  bool Enabled = false;
  std::string Rules;                 // "camera" (each camera's settings) or "custom"
  std::vector<std::string> Cameras;  // with own rules; empty: all cameras
  std::vector<std::string> What;     // with own rules: the categories that alert
  std::string Picture;               // "animated", "still" or "text"
  bool QuietOn = false;
  std::string QuietFrom;  // "HH:MM" in the site's time zone
  std::string QuietTo;
  std::vector<std::string> Modes;  // with own rules: the house modes in which alerts come
  bool NewPeople = false;
  std::string Ask;   // "off", "on", "people", or empty for the standard
  std::string User;  // the owning user's id
  int64_t Updated = 0;

  static constexpr auto jsonFields() {
    using R = DeviceAlerts;
    return json::fields(json::field("enabled", &R::Enabled),
                        json::field("rules", &R::Rules),
                        json::field("cameras", &R::Cameras),
                        json::field("what", &R::What),
                        json::field("picture", &R::Picture),
                        json::field("quietOn", &R::QuietOn),
                        json::field("quietFrom", &R::QuietFrom),
                        json::field("quietTo", &R::QuietTo),
                        json::field("modes", &R::Modes),
                        json::field("newPeople", &R::NewPeople, json::omitEmpty),
                        json::field("ask", &R::Ask, json::omitEmpty),
                        json::field("user", &R::User, json::omitEmpty),
                        json::field("updated", &R::Updated, json::omitEmpty));
  }
};

// Whether the time of day hhmm ("HH:MM") lies in the window from (inclusive) to (exclusive), compared
// as text; a window whose start is later than its end runs past midnight. An empty bound, or equal
// bounds, is no window.
bool inWindow(std::string_view hhmm, std::string_view from, std::string_view to);

}  // namespace wv
