// Alert questions: an alert that asks the household whether an event was real, and its answers.
#pragma once

#include <optional>
#include <string>

#include "events/alertchoices.h"
#include "net/notbuilt.h"
#include "teaching/askdevice.h"

namespace wv {

struct Event;  // events/event.h

// The question to attach to the event's alert, stored for the event when one is made. Seam until
// alert questions are built: no question.
inline std::optional<AlertAsk> askFor(const Event& ev) {
  (void)ev;
  return std::nullopt;
}

// Registers the alert-question routes. Until the area is built they answer 501.
template <class Route>
void routesAsk(Route&& route) {
  const std::string na = "alert questions are not available yet";
  route("GET /api/ask/{id}", "user", notBuilt(na));
  route("POST /api/ask/{id}/answer", "user", notBuilt(na));
  route("GET /api/ask-waiting", "admin", notBuilt(na));
  route("POST /api/ask-waiting/skip", "admin", notBuilt(na));
}

}  // namespace wv
