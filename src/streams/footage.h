// The footage log (server starts and stops, recording failures, full disks) and the footage check.
//
// Until they are built, this is their seam: notes are not kept and the check loop only waits.
#pragma once

#include <string_view>

#include "base/ctx.h"

namespace wv {

class App;

// One row of the footage log: camera empty for notes about the whole server.
inline void footageNote(App& app, std::string_view camera, std::string_view kind, std::string_view detail) {
  (void)app, (void)camera, (void)kind, (void)detail;
}

// The footage check, every 10 minutes after a first pass at 3 minutes.
inline void footageLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

}  // namespace wv
