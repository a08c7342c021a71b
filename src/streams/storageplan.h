// The storage plan: how long footage stays, which cameras record what, and whether it fits the disk.
//
// GET /api/storage/plan gives the report; PUT /api/storage/plan sets the days kept (for all footage,
// per camera and for playback copies) and the cameras' recording modes in one step. Saving a plan
// also clears the global size cap: the plan speaks in days, so retention then deletes only by age and
// by free space. GB here are 10^9 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "core/util.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class Router;
struct Route;

// One camera in the plan.
struct PlanCamera {
  std::string ID;
  std::string Name;
  std::string Mode;          // "continuous", "events" or "off"
  int Days = 0;              // effective keep-days
  int OwnDays = 0;           // the camera's own, 0: the main number
  int EventDays = 0;         // effective event keep-days
  double GBPerDay = 0;       // written in the last 24 hours, all streams, scaled to a day
  double FullGBPerDay = 0;   // a day of continuous recording of its recorded stream
  double StoredGB = 0;       // everything it has stored now
  double StoredDays = 0;     // days since its oldest stored segment began
  double ViewGBPerDay = 0;   // its playback copies per day

  static constexpr auto jsonFields() {
    using R = PlanCamera;
    return json::fields(json::field("id", &R::ID),
                        json::field("name", &R::Name),
                        json::field("mode", &R::Mode),
                        json::field("days", &R::Days),
                        json::field("ownDays", &R::OwnDays),
                        json::field("eventDays", &R::EventDays),
                        json::field("gbPerDay", &R::GBPerDay),
                        json::field("fullGBPerDay", &R::FullGBPerDay),
                        json::field("storedGB", &R::StoredGB),
                        json::field("storedDays", &R::StoredDays),
                        json::field("viewGBPerDay", &R::ViewGBPerDay));
  }
};

struct PlanDisk {
  uint64_t Free = 0;
  uint64_t Total = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("free", &PlanDisk::Free), json::field("total", &PlanDisk::Total));
  }
};

struct StoragePlan {
  int Days = 0;        // the global keep-days of footage
  int ViewDays = 0;    // the days playback copies are kept; 0: made only when watched
  double ViewGB = 0;   // forecast space of the playback copies
  bool ViewHW = false; // a hardware encoder makes playback copies
  PlanDisk Disk;
  std::vector<PlanCamera> Cameras;  // in the camera list's order

  static constexpr auto jsonFields() {
    using R = StoragePlan;
    return json::fields(json::field("days", &R::Days),       json::field("viewDays", &R::ViewDays),
                        json::field("viewGB", &R::ViewGB),   json::field("viewHW", &R::ViewHW),
                        json::field("disk", &R::Disk),       json::field("cameras", &R::Cameras));
  }
};

// The report as of now, with the recordings disk read by `disk`.
StoragePlan storagePlan(StreamsServices& svc);
StoragePlan storagePlan(StreamsServices& svc, int64_t nowMs, const std::function<DiskSpace(const std::string&)>& disk);

// GET /api/storage/plan: the report.
void hStoragePlan(StreamsServices& svc, Route& r);
// PUT /api/storage/plan: checks the whole plan, then stores the settings and the changed cameras, and
// answers with the new report.
void hStoragePlanSave(StreamsServices& svc, Route& r);

// GET and PUT /api/storage/plan (admin).
void routesStoragePlan(Router& r, StreamsServices& svc);

}  // namespace wv
