#include "recognition/localdet.h"

#include "core/http.h"

namespace wv {

void hLocalTest(App& app, Request& req, Response& res) {
  (void)app, (void)req;
  res.setStatus(501);
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write("{\"error\":\"the object recogniser test is not available yet\"}\n");
}

}  // namespace wv
