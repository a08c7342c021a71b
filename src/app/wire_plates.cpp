// The number-plate work's services, built over the application object. The people store and the
// recogniser client are taken as the application holds them when the services are made; the rest is
// read at each use.
#include <map>
#include <string>

#include "app/app.h"
#include "app/wire_events.h"
#include "app/wire_motion.h"
#include "app/wire_rest.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "events/events.h"
#include "motion/eventdata.h"
#include "people/people.h"
#include "people/plates.h"
#include "recognition/localdet.h"
#include "recognition/recogcfg.h"
#include "store/db.h"

namespace wv {

PlateServices plateServices(App& app) {
  App* a = &app;
  return {
      .db = &app.db(),
      .people = app.people.get(),
      .time = &app.time(),
      .media = [a] { return a->media(); },
      .zone = [a] { return Loc(*a->Settings()); },
      .local = app.local.get(),
      .recogCfg = [a] { return readRecogCfg(a->db()); },
      .getEvent = [a](int64_t id) { return GetEvent(eventServices(*a), id); },
      .setEventData = [a](int64_t id,
                          const std::map<std::string, json::Raw>& data) { setEventData(motionServices(*a), id, data); },
      .eventOpen =
          [a](int64_t id) {
            if (!a->events) return false;
            for (const Event& ev : a->events->Active())
              if (ev.ID == id) return true;
            return false;
          },
      .setSubLabel =
          [a](int64_t id, const std::string& subLabel) {
            if (a->events) a->events->setSubLabel(id, subLabel);
          },
      .publishUpdate = [a](const Event& ev) { publishEvent(eventServices(*a), "update", ev); },
  };
}

}  // namespace wv
