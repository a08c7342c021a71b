// The motion training routes: the live motion view, ignore areas, learning figures and the teach queue.
//
// Until they are built, this is their seam.
#pragma once

namespace wv {

class App;

// Registers the motion training routes. Not available yet: registers none.
template <class Route>
void routesMotionTraining(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
