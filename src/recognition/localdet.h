// LocalDetector: the client of the companion recogniser service.
//
// Until it is built, this is its seam: Refresh learns nothing and says so.
#pragma once

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class LocalDetector {
 public:
  virtual ~LocalDetector() = default;
  // Asks the recogniser service what it offers.
  virtual Status Refresh(const Ctx& ctx) {
    (void)ctx;
    return fail("the recogniser client is not available yet");
  }
};

}  // namespace wv
