// The composition root's own route handlers: each gets the application it serves beside the route,
// which the registration captures (the router itself knows nothing of the application).
#pragma once

#include "core/router.h"

namespace wv {

class App;

using AppHandler = void (*)(App&, Route&);

// The route handler that calls h with app; app must outlive the router.
inline RouteHandler withApp(App& app, AppHandler h) {
  return [&app, h](Route& r) { h(app, r); };
}

}  // namespace wv
