#include "media/gifcrop.h"

#include "core/http.h"

namespace wv {

void hEventSnapshotCrop(App& app, Request& req, Response& res) {
  (void)app, (void)req;
  notAvailableYet(res, "cropped pictures are not available yet");
}

}  // namespace wv
