// Calling Home Assistant over its REST API: one service, a plain command on any entity, and the guard
// that decides who may lock, unlock, open or disarm things.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace wv {

class Ctx;
class DB;
class DeviceManager;  // smarthome/devices.h
struct HACfg;     // core/settings.h
struct VoiceCfg;  // smarthome/voice.h

// POSTs data (a JSON object) to <address>/api/services/<domain>/<service> (both path-escaped) with the
// long-lived token as a bearer token, within 15 seconds. Fails with "Home Assistant isn't connected
// (Settings › Smart home)" unless the link is enabled with an address, and with "Home Assistant:
// <status> <the first 200 bytes of the answer>" for a status of 300 or more.
Status haCallService(const Ctx& ctx, const HACfg& cfg, std::string_view domain, std::string_view service,
                     const json::Raw& data);

// Any REST request with a JSON answer: method to the base address (trailing "/" cut) followed by path
// as given, with the token as a bearer token and body (when given) as JSON, within 20 seconds and the
// caller's ctx. Fails with "can't reach Home Assistant: <why>" when it could not be sent, with the
// refused-token text for 401 and "Home Assistant: <status> <the first 200 bytes of the answer>" for any
// other status of 300 or more. When answer is given, the body (at most 32 MiB) must be JSON and lands
// there; otherwise it is not read.
Status haCall(const Ctx& ctx, std::string_view base, std::string_view token, std::string_view method,
              std::string_view path, const json::Raw* body, json::Raw* answer);

// Whether switching an entity of this domain locks, unlocks, opens or disarms something: "lock",
// "cover", "valve" and "alarm_control_panel".
bool riskyHADomain(std::string_view domain);

// Who may do risky things: "owner" always; "conversation" never; anyone else (the rules) only while the
// voice settings allow locks. None when allowed, else the refusal to show.
Status riskyAllowed(std::string_view origin, const VoiceCfg& cfg);

// Runs a plain command ("on", "off", "toggle", "lock", "unlock", "open", "close", ...) on an entity
// through the service of its domain, with {"entity_id": entity} as data. The risky domains first ask
// riskyAllowed for the origin ("owner", "rule" or "conversation") with the voice settings read from db,
// and a refusal calls nothing. Without a device manager nothing is connected.
Status haEntityCommand(DB& db, DeviceManager* devices, std::string_view entity, std::string_view command,
                       std::string_view origin);

}  // namespace wv
