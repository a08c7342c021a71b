// The AI coach: a weekly look by an AI at a camera's learning choices, and the picture shrinking the
// AI requests share.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/notbuilt.h"

namespace wv {

// Runs the AI coach for cameras that ask for a weekly coach, every 6 hours after a 20-minute wait.
// Seam until the coach is built: it returns at once, holding no thread.
inline void coachLoop(const Ctx& ctx) { (void)ctx; }

// The JPEG scaled down to width (height in proportion, at least 1) and re-encoded at quality 75 when it
// is wider; otherwise the bytes unchanged. Seam until the coach is built: it always fails.
inline Result<std::string> shrinkJPEG(std::string_view jpeg, int width) {
  (void)jpeg, (void)width;
  return fail("picture shrinking is not available yet");
}

// Registers the coach routes. Until the area is built they answer 501.
template <class Route>
void routesCoach(Route&& route) {
  const std::string na = "the coach is not available yet";
  route("GET /api/cameras/{id}/coach", "admin", notBuilt(na));
  route("POST /api/cameras/{id}/coach", "admin", notBuilt(na));
  route("POST /api/cameras/{id}/coach/{sid}/apply", "admin", notBuilt(na));
  route("POST /api/cameras/{id}/coach/{sid}/skip", "admin", notBuilt(na));
  route("POST /api/cameras/{id}/coach-undo/{hid}", "admin", notBuilt(na));
}

}  // namespace wv
