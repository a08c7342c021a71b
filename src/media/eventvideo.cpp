#include "media/eventvideo.h"

#include "core/http.h"

namespace wv {

void serveEventVideo(App& app, Response& res, Request& req, const Event& ev, std::string_view quality) {
  (void)app, (void)req, (void)ev, (void)quality;
  res.setStatus(501);
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write("{\"error\":\"event videos are not available yet\"}\n");
}

}  // namespace wv
