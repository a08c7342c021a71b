// WarmManager: keep-warm pulls that keep camera streams open.
//
// Until it is built, this is its seam: Sync and StopAll do nothing. The later code replaces it.
#pragma once

#include <vector>

namespace wv {

struct Camera;

class WarmManager {
 public:
  virtual ~WarmManager() = default;
  // Starts, restarts or stops the per-camera work for this camera list.
  virtual void Sync(const std::vector<Camera>& cams) { (void)cams; }
  // Cancels all of its per-camera work.
  virtual void StopAll() {}
};

}  // namespace wv
