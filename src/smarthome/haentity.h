// Home Assistant's state records as the server reads them: the plain entity shape (HAEntity,
// smarthome/homedevices.h) that lists, rules and speech share, and the readable sentence of a state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "smarthome/homedevices.h"

namespace wv {

// The member of an object by key (the last one when a key repeats), or none: also when obj is no object.
std::optional<json::Node> jsonMember(const json::Node& obj, std::string_view key);
// The member's text, or empty text when it is missing or not text.
std::string jsonText(const json::Node& obj, std::string_view key);

// An RFC 3339 time ("2026-12-17T10:00:00.5+01:00", any offset, "Z" or "z", fractional seconds) as
// Unix milliseconds; none when the text is not such a time.
std::optional<int64_t> parseRFC3339Ms(std::string_view text);

// One state record as an entity; none when its "entity_id" has no usable dot (none, first or last).
// Values of the wrong JSON type count as missing.
std::optional<HAEntity> parseHAEntity(const json::Node& record);
std::optional<HAEntity> parseHAEntity(std::string_view recordJSON);

// The state in everyday words: "Not available", the binary sensor's class words, the value with its
// unit, or the state with its first byte upper-cased and "_" as spaces.
std::string haReadable(const HAEntity& e);

}  // namespace wv

namespace wv {

// One cached state record with what readers take from it, worked out once when it arrives: a stored
// record is never changed, so readers keep it after the lock is released.
struct HARecord {
  json::Raw record;                // the record as received (compact)
  std::string state;               // "state" when it is text, else empty
  bool hasState = false;           // whether "state" is text
  json::Raw attributes;            // "attributes" when it is an object, else empty
  std::optional<HAEntity> entity;  // none when the record is refused
  json::Raw row;                   // {"entityId", "name", "state", "deviceClass"} of the entity list route
};

// The cached form of a record stored under entityID.
HARecord makeHARecord(std::string_view entityID, const json::Node& record);

}  // namespace wv
