#include "media/recview.h"

#include "core/http.h"

namespace wv {

void hRecordingView(App& app, Request& req, Response& res) {
  (void)app, (void)req;
  notAvailableYet(res, "playback copies are not available yet");
}

}  // namespace wv
