// MotionManager: server-side motion detection per camera. It starts its five-second janitor with it.
//
// Until it is built, this is its seam: no detector runs. The later code replaces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

class App;
struct Camera;

// What a running detector reports of its camera (the route answers gridW 16 and gridH 9 with it).
struct MotionLevel {
  std::string status;          // the detector's status text
  std::vector<uint32_t> heat;  // one counter per cell of the 16 x 9 grid
  double level = 0;            // per cent of the picture that changed in the last frame
  bool active = false;         // a detector runs for the camera
};

class MotionManager {
 public:
  MotionManager() = default;
  explicit MotionManager(App& app) { (void)app; }
  virtual ~MotionManager() = default;
  // Starts, restarts or stops the per-camera work for this camera list.
  virtual void Sync(const std::vector<Camera>& cams) { (void)cams; }
  // Cancels every detector without waiting for them.
  virtual void StopAll() {}
  // The camera's detector readings; all empty and not active when no detector runs.
  virtual MotionLevel Level(std::string_view cameraID) {
    (void)cameraID;
    return {};
  }
};

}  // namespace wv
