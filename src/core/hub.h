// Hub: the live message hub that pushes changes to open browsers.
//
// Until it is built, this is its seam: there are no subscribers, and the keep-alive task only waits.
#pragma once

#include "base/ctx.h"

namespace wv {

class Hub {
 public:
  virtual ~Hub() = default;
  // Sends a comment to every stream every 25 seconds so that it stays open.
  virtual void keepAlive(const Ctx& ctx) { ctx.wait(); }
};

}  // namespace wv
