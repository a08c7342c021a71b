// LocalDetector: the client of the companion recogniser service.
//
// Until it is built, this is its seam: Refresh learns nothing and says so, and no recogniser is known.
#pragma once

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class Request;
class Response;

class LocalDetector {
 public:
  LocalDetector() = default;
  virtual ~LocalDetector() = default;
  // Asks the recogniser service what it offers.
  virtual Status Refresh(const Ctx& ctx) {
    (void)ctx;
    return fail("the recogniser client is not available yet");
  }
  // The recogniser addresses to try, in order. Not available yet: none.
  virtual std::vector<std::string> candidates() { return {}; }
  // Whether a recogniser's address is known. Not available yet: never.
  virtual bool Available() { return false; }
};

// POST /api/detector/local/test: probes the recogniser. Not available yet: answers 501 with
// "the object recogniser test is not available yet".
void hLocalTest(Request& req, Response& res);

}  // namespace wv
