// The alerts view: the unseen alert cards of the full-screen Alerts page and marking them seen
// (events/alertcards.h).
#pragma once

#include <cstddef>

#include "events/alertcards.h"
#include "net/router.h"

namespace wv {

class App;

// A seen request holds at most kMaxSeenIDs ids that count; the body may carry a few more (they are
// passed over), each id at most 20 digits and a comma.
inline constexpr std::size_t kSeenBody = 64 << 10;

// GET /api/alerts/unseen and POST /api/alerts/seen.
template <class Route>
void routesAlertsView(App& app, Route&& route) {
  (void)app;
  route("GET /api/alerts/unseen", "user", hAlertsUnseen, RouteOptions{.bodyLimit = kSmallBody});
  route("POST /api/alerts/seen", "user", hAlertsSeen, RouteOptions{.bodyLimit = kSeenBody});
}

}  // namespace wv
