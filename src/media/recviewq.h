// The work queue of playback copies; its worker starts on first use.
//
// Until it is built, this is its seam.
#pragma once

namespace wv {

class App;

// Not available yet: holds no jobs and starts no worker.
class viewQueue {
 public:
  viewQueue() = default;
  explicit viewQueue(App& app) { (void)app; }
  virtual ~viewQueue() = default;
};

}  // namespace wv
