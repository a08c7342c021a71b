#include "media/media.h"

#include "core/http.h"

namespace wv {

void CompatStream(App& app, Response& res, Request& req, const std::string& path, double ss) {
  (void)app, (void)req, (void)path, (void)ss;
  notAvailableYet(res, "compatible playback is not available yet");
}

}  // namespace wv
