#include "ops/readiness.h"

#include "core/http.h"

namespace wv {

void hReadiness(App&, Request&, Response& res) {
  res.setStatus(501);
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write("{\"error\":\"the readiness checklist is not available yet\"}\n");
}

}  // namespace wv
