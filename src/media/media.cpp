#include "media/media.h"

#include "core/http.h"

namespace wv {

void CompatStream(App& app, Response& res, Request& req, const std::string& path, double ss) {
  (void)app, (void)req, (void)path, (void)ss;
  res.setStatus(501);
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write("{\"error\":\"compatible playback is not available yet\"}\n");
}

}  // namespace wv
