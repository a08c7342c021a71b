// The question an alert asks one device: the household's alert question filtered by what the device
// chose and who uses it.
#pragma once

#include <optional>

#include "events/alertchoices.h"

namespace wv {

struct User;

// The question an alert carries to one device, or none. The device's ask choice is "on", "off" or
// "people"; anything else is "on" for an administrator and "off" for anyone else. Only administrators
// are asked who someone is or to confirm a sighting: anyone else (or a device without a user) is asked
// instead whether the alert was useful. With "people" only such a person question comes through. An
// administrator whose account may not see People, Cars & Animals counts as anyone else here, since a
// person question carries the person's name.
std::optional<AlertAsk> askForDevice(const User* user, const std::optional<AlertAsk>& ask, const DeviceAlerts& c);

}  // namespace wv
