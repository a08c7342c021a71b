/*
 * Decides whether a quiet schedule holds back an event's alert: a missing schedule, a doorbell, a
 * time outside the window or a kept label each lets it through.
 */
#include "teaching/hush.h"

#include "base/text.h"
#include "core/camera.h"
#include "events/alertchoices.h"
#include "events/event.h"

namespace wv {

bool hushNow(const Camera& cam, const Event& ev, std::string_view hhmm) {
  const std::optional<AlertHush>& hush = cam.Notify.Hush;
  if (!hush) return false;
  if (ev.Kind == "doorbell" || ev.Label == "doorbell") return false;
  if (!inWindow(hhmm, hush->From, hush->To)) return false;
  for (const std::string& keep : hush->Keep) {
    if (equalFoldASCII(keep, ev.Label)) return false;
  }
  return true;
}

}  // namespace wv
