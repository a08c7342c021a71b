#include "media/gifcrop.h"

#include "core/http.h"

namespace wv {

void hEventSnapshotCrop(App& app, Request& req, Response& res) {
  (void)app, (void)req;
  res.setStatus(501);
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write("{\"error\":\"cropped pictures are not available yet\"}\n");
}

}  // namespace wv
