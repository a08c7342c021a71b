// The alerts view: the unseen alert cards of the full-screen Alerts page and marking them seen
// (events/alertcards.h).
#pragma once

#include <cstddef>
#include <memory>

#include "events/alertcards.h"
#include "events/services.h"
#include "core/router.h"

namespace wv {

// A seen request holds at most kMaxSeenIDs ids that count; the body may carry a few more (they are
// passed over), each id at most 20 digits and a comma.
inline constexpr std::size_t kSeenBody = 64 << 10;

// GET /api/alerts/unseen and POST /api/alerts/seen.
template <class Route>
void routesAlertsView(const EventServices& app, Route&& route) {
  auto sv = std::make_shared<const EventServices>(app);
  route("GET /api/alerts/unseen", "user", [sv](auto& r) { hAlertsUnseen(*sv, r); },
        RouteOptions{.bodyLimit = kSmallBody});
  route("POST /api/alerts/seen", "user", [sv](auto& r) { hAlertsSeen(*sv, r); }, RouteOptions{.bodyLimit = kSeenBody});
}

}  // namespace wv
