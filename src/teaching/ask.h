// Alert questions: an alert that asks the household whether an event was real, and its answers.
#pragma once

namespace wv {

class App;

// Registers the alert-question routes. Seam until alert questions are built: it registers none.
template <class Route>
void routesAsk(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
