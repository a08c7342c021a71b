// The services of the events folder (and, through app/wire_motion.h, of motion), built over the
// application object.
#pragma once

#include "events/services.h"
#include "app/wire_motion.h"

namespace wv {

class App;

// Every call reads the application's current managers, so fakes put in place later are seen.
EventServices eventServices(App& app);

}  // namespace wv
