#include "teaching/askdevice.h"

#include "core/users.h"
#include "events/alertchoices.h"

namespace wv {

std::optional<AlertAsk> askForDevice(const User* user, const std::optional<AlertAsk>& ask, const DeviceAlerts& c) {
  if (!ask) return std::nullopt;
  const bool admin = user && user->Role == "admin";
  std::string_view choice = c.Ask;
  if (choice != "on" && choice != "off" && choice != "people") choice = admin ? "on" : "off";
  if (choice == "off") return std::nullopt;
  const bool aboutPeople = ask->Kind == "confirm" || ask->Kind == "who";
  if (aboutPeople && !admin) {
    if (choice == "people") return std::nullopt;  // the person question is the only one it would take
    return AlertAsk{.Kind = "useful",
                    .Event = ask->Event,
                    .Question = "Was this alert useful?",
                    .Quick = {AskBtn{.ID = "legit", .Label = "Legit"}}};
  }
  if (choice == "people" && !aboutPeople) return std::nullopt;
  return ask;
}

}  // namespace wv
