#include "ops/readiness.h"

#include "net/http.h"

namespace wv {

void hReadiness(Request&, Response& res) {
  notAvailableYet(res, "the readiness checklist is not available yet");
}

}  // namespace wv
