// Speech: spoken alerts on speakers and browsers, and listening through camera microphones.
#pragma once

namespace wv {

class App;
class Request;
class Response;

// Registers the voice routes. Seam until speech is built: it registers none.
template <class Route>
void routesVoice(App& app, Route&& route) {
  (void)app, (void)route;
}

// GET /api/rules/who: the named identities offered when building rules. Seam until speech is built:
// it answers 501.
void hRulesWho(App& app, Request& req, Response& res);

}  // namespace wv
