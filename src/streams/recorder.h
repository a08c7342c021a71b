// RecorderManager: one recorder per camera and stream.
//
// Until the recorders are built, this is their seam: nothing records, Prepare finds no segments left
// from before the start, and the stop operations have nothing to stop. The later code replaces it.
#pragma once

#include <string>
#include <vector>

#include "base/ctx.h"

namespace wv {

struct Camera;

class RecorderManager {
 public:
  virtual ~RecorderManager() = default;
  // Collects the segments left from before the start (their paths), before any recorder runs.
  virtual std::vector<std::string> Prepare(const std::vector<Camera>& cams) {
    (void)cams;
    return {};
  }
  // Indexes the segments Prepare found. One pass.
  virtual void RecoverSegments(const std::vector<std::string>& left) { (void)left; }
  // Starts, restarts or stops the per-camera work for this camera list.
  virtual void Sync(const std::vector<Camera>& cams) { (void)cams; }
  // Stops every recorder, giving them up to `within` to close their segments.
  virtual void stopAll(Duration within) { (void)within; }
};

}  // namespace wv
