// Post-processing of a closed event: its missing animation, the judgement of motion and object events
// and the AI event check; and the verification gate every camera alert passes before it goes out.
//
// Until it is built, this is its seam; only the judge is wired in.
#pragma once

#include <cstdint>

#include "base/ctx.h"
#include "motion/judge.h"

namespace wv {

class App;
struct Camera;  // core/camera.h
struct Event;   // events/events.h

// Post-processes the closed event. Only the judge's part is built so far: a motion or object event
// not judged yet is judged now.
inline void postProcess(App& app, const Ctx& ctx, int64_t id) { judgeClosedEvent(app, ctx, id); }

// Whether the camera alert for the event may go out; may wait (until ctx ends) for the event's media
// and the judge. Not available yet: every alert passes, as when no check is on.
inline bool passesVerification(App& app, const Ctx& ctx, const Camera& cam, const Event& ev) {
  (void)app, (void)ctx, (void)cam, (void)ev;
  return true;
}

}  // namespace wv
