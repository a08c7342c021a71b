// A camera's quiet schedule: the daily window in which its alerts hold back, but for the labels it keeps.
#pragma once

#include <string_view>

namespace wv {

struct Camera;  // core/camera.h
struct Event;   // events/event.h

// Whether the camera's alerts are hushed for the event at the site's time of day hhmm ("HH:MM"): the
// camera has a hush window, the event is no doorbell press (neither its kind nor its label is
// "doorbell"), hhmm lies in the window (inWindow) and the event's label is not one the window keeps
// (letter case ignored).
bool hushNow(const Camera& cam, const Event& ev, std::string_view hhmm);

}  // namespace wv
