// Calling a Home Assistant service over its REST API.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace wv {

class Ctx;
struct HACfg;  // core/settings.h

// POSTs data (a JSON object) to <address>/api/services/<domain>/<service> (both path-escaped) with the
// long-lived token as a bearer token, within 15 seconds. Fails with "Home Assistant isn't connected
// (Settings › Smart home)" unless the link is enabled with an address, and with "Home Assistant:
// <status> <the first 200 bytes of the answer>" for a status of 300 or more.
Status haCallService(const Ctx& ctx, const HACfg& cfg, std::string_view domain, std::string_view service,
                     const json::Raw& data);

}  // namespace wv
