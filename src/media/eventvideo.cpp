#include "media/eventvideo.h"

#include "core/http.h"

namespace wv {

void serveEventVideo(App& app, Response& res, Request& req, const Event& ev, std::string_view quality) {
  (void)app, (void)req, (void)ev, (void)quality;
  notAvailableYet(res, "event videos are not available yet");
}

}  // namespace wv
