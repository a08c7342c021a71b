#include "media/gifcrop.h"

#include <cmath>

#include "base/text.h"
#include "core/app.h"
#include "core/http.h"
#include "core/settings.h"
#include "motion/eventdata.h"

namespace wv {

void hEventSnapshotCrop(App& app, Request& req, Response& res) {
  (void)app, (void)req;
  notAvailableYet(res, "cropped pictures are not available yet");
}

bool gifCropOn(const Settings& s) { return !equalFoldASCII(s.Performance.GifCrop, "off"); }

void setGifTime(App& app, int64_t id, int64_t startMs, double seconds) {
  if (id <= 0 || startMs <= 0) return;
  setEventData(app, id, {{"gifAt", json::Raw{std::to_string(startMs)}},
                         {"gifLen", json::Raw{std::to_string(std::llround(seconds * 1000))}}});
}

}  // namespace wv
