#include "media/gifcrop.h"

#include <cmath>

#include "base/text.h"
#include "core/app.h"
#include "core/db.h"
#include "core/http.h"
#include "core/settings.h"
#include "events/events.h"

namespace wv {

void hEventSnapshotCrop(App& app, Request& req, Response& res) {
  (void)app, (void)req;
  notAvailableYet(res, "cropped pictures are not available yet");
}

bool gifCropOn(const Settings& s) { return !equalFoldASCII(s.Performance.GifCrop, "off"); }

void setGifTime(App& app, int64_t id, int64_t startMs, double seconds) {
  if (id <= 0 || startMs <= 0) return;
  const int64_t lenMs = std::llround(seconds * 1000);
  // Merged into the data as it is in the row; data that is not JSON starts again as an object.
  (void)app.db().exec(
      "UPDATE events SET data=json_set(CASE WHEN json_valid(data) THEN data ELSE '{}' END,'$.gifAt',?,'$.gifLen',?) "
      "WHERE id=?",
      startMs, lenMs, id);
  if (app.events)
    app.events->patchActive(id, {{"gifAt", json::Raw{std::to_string(startMs)}}, {"gifLen", json::Raw{std::to_string(lenMs)}}},
                            "", false, "");
}

}  // namespace wv
