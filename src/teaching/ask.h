// Alert questions: an alert that asks the household whether an event was real, and its answers.
#pragma once

#include <string>

#include "core/notbuilt.h"

namespace wv {

class App;

// Registers the alert-question routes. Until the area is built they answer 501.
template <class Route>
void routesAsk(App& app, Route&& route) {
  (void)app;
  const std::string na = "alert questions are not available yet";
  route("GET /api/ask/{id}", "user", notBuilt(na));
  route("POST /api/ask/{id}/answer", "user", notBuilt(na));
  route("GET /api/ask-waiting", "admin", notBuilt(na));
  route("POST /api/ask-waiting/skip", "admin", notBuilt(na));
}

}  // namespace wv
