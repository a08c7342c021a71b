// Post-processing of a closed event: its missing animation, the judgement of motion and object events
// and the AI event check; and the verification gate every camera alert passes before it goes out.
//
// The gate fails open: whatever cannot be waited for, read or asked lets the alert go. It keeps no
// state of its own; its waits run on GateClock, which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"

namespace wv {

struct MotionServices;
struct Camera;  // core/camera.h
struct Event;   // events/events.h

// The gate's clock (its steady time; none: the application's) and a wait that ends early (false) when
// ctx ends.
struct GateClock {
  const TimeSource* time = nullptr;
  std::function<bool(const Ctx&, Duration)> sleep = sleepCtx;
};

// Post-processes the closed event (within 120 s): cuts its missing animation from the recording,
// judges a motion or object event not judged yet, asks the AI about other events when the settings
// ask for it, announces "processed" and hands the event to the collections. Stops silently when the
// event cannot be read or its camera is gone.
void postProcess(const MotionServices& app, const Ctx& ctx, int64_t id);

// Whether the camera alert for the event may go out. Waits (until ctx ends) for the event's picture,
// for its animation where the alert shows one or the judge needs it, then asks the judge or the AI.
bool passesVerification(const MotionServices& app, const Ctx& ctx, const Camera& cam, const Event& ev,
                        const GateClock& clock = GateClock{});

// Sends the hub message "event" {"phase": "update", "event": ev} to the browsers of the event's camera.
void announceEventUpdate(const MotionServices& app, const Event& ev);

// The animation's path beside a snapshot: a final ".jpg" replaced by ".gif", else ".gif" appended.
std::string gifPathFor(const std::string& snapshot);

// The value's JSON text; empty text if it cannot be encoded.
template <class T>
std::string mustJSON(const T& v) {
  return json::encode(v);
}

}  // namespace wv
