// The services of the events and motion folders, built over the application object.
#pragma once

#include "events/services.h"
#include "motion/services.h"

namespace wv {

class App;

// Every call reads the application's current managers, so fakes put in place later are seen.
EventServices eventServices(App& app);
MotionServices motionServices(App& app);

}  // namespace wv
