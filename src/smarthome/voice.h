// Speech: spoken alerts on speakers and browsers, and listening through camera microphones.
#pragma once

#include <string>

#include "core/notbuilt.h"
#include "smarthome/devices.h"

namespace wv {

class App;
class Request;
class Response;

// GET /api/rules/who: the named identities offered when building rules. Seam until speech is built:
// it answers 501.
void hRulesWho(App& app, Request& req, Response& res);

// Registers the voice routes (with the smart-home routes). Until the area is built they answer 501.
template <class Route>
void routesVoice(App& app, Route&& route) {
  const std::string na = "voice announcements are not available yet";
  route("GET /api/voice/clip/{file}", "", notBuilt(na));
  route("GET /api/voice", "admin", notBuilt(na));
  route("PUT /api/voice", "admin", notBuilt(na));
  route("POST /api/voice/download", "admin", notBuilt(na));
  route("POST /api/voice/test", "admin", notBuilt(na));
  route("GET /api/voice/preview", "admin", notBuilt(na));
  route("GET /api/rules/who", "admin", [](auto& r) { hRulesWho(r.app, r.req, r.res); });
  routesSmartHome(app, route);
}

}  // namespace wv
