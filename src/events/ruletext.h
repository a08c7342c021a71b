// Rule texts: the placeholders a rule's words may hold ({camera}, {name}, {time}, ...), the values
// they take from the happening that started the rule, and the filling itself.
//
// The values are made fresh for every text from snapshots of the settings, the cameras and the
// happening; nothing is shared between runs. Filling never fails: a placeholder without a value stays
// as written, and a value is never filled again, so outside words (an MQTT payload, a plate, a Home
// Assistant state) can't bring placeholders of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

struct EventServices;
struct HAEntity;
struct TriggerCtx;

// Placeholder name (lower case) -> value.
using PlaceholderVars = std::map<std::string, std::string, std::less<>>;

// What a filled text becomes, which decides how values are written into it. Links (a webhook step's
// address) are never filled, since a value could change where a request goes, and no filled text is
// ever handed to a shell.
enum class FillTarget {
  // Words read by people or spoken: values are copied as they are.
  Text,
  // A request body or message payload: when it parses as JSON (a bare string "{state}" too) or begins
  // with "{" or "[" (after white space) it is JSON, and each value is escaped as the inside of a JSON
  // string (no quotes added), so a value can't end the string it sits in or add fields. Any other
  // payload is filled like Text.
  Payload,
};

// One named identity offered to the AI rule writer.
struct namedIdentity {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;

  static constexpr auto jsonFields() {
    using R = namedIdentity;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind));
  }
};

// The values of the happening's placeholders at `now`: time, mode, the event's label, plate, zone and
// camera, the device's name and state, the greeting, then moreVars.
PlaceholderVars vars(const EventServices& app, const TriggerCtx& t, std::chrono::system_clock::time_point now);
PlaceholderVars vars(const EventServices& app, const TriggerCtx& t);

// Adds the remaining values to v: day, date, the camera named by the happening, name and who, the Home
// Assistant entity and state, the MQTT topic and message, the weather. Later values replace earlier
// ones of the same name.
void moreVars(const EventServices& app, PlaceholderVars& v, const TriggerCtx& t, std::chrono::system_clock::time_point now);

// "Good morning" from 05:00 to 11:59, "Good afternoon" from 12:00 to 16:59, else "Good evening", by
// the hour of a time of day in the site's zone.
std::string_view greetingAt(std::chrono::local_seconds t);

// The weather in words from the first entity of the list whose domain is "weather" and whose state is
// not "unavailable", such as "partly cloudy, 21 °C"; empty when there is none.
std::string weatherWords(const std::vector<HAEntity>& entities);
// The same from the device manager's Home Assistant entities; empty without a device manager.
std::string weatherWords(const EventServices& app);

// The text with every {name} that has a value replaced by it; names are trimmed and matched without
// regard to letter case. A name that has no value but holds "{" is looked up again from its last "{",
// so the JSON text {"text":"{label}"} fills, while {a{b} stays as written.
std::string fillPlaceholders(std::string_view text, const PlaceholderVars& v, FillTarget target = FillTarget::Text);

// The text filled with the happening's values; an empty text stays empty.
std::string templateText(const EventServices& app, std::string_view text, const TriggerCtx& t, FillTarget target = FillTarget::Text);

// The values for trying a spoken line: a "seen" happening at the camera (when none is given, the last
// door camera (isDoorCamera), else the first camera) of a named person called `name` (no one
// when empty). Without any camera, {camera} is "front door".
PlaceholderVars sampleVars(const EventServices& app, std::string_view name, std::string_view cameraID);

// The named identities, by name (at most 300), when people recognition is on; otherwise, or when the
// database can't be read, none.
std::vector<namedIdentity> namedIdentities(const EventServices& app);

}  // namespace wv
