/*
 * Works out how much disk space each camera's footage takes per day and in total, and saves
 * changes to what is recorded and for how many days. A GET reads the settings and cameras from the
 * registry, measures each camera from its rows in the recordings table and adds the estimate for
 * playback copies. A PUT checks the entire body before it writes anything, then saves the
 * settings, then the cameras that differ, and answers with a plan computed afresh. No figures are
 * kept here between requests.
 */
#include "streams/storageplan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"
#include "streams/recorder.h"
#include "streams/services.h"

namespace wv {

namespace {

// Decimal gigabytes (10^9 bytes, not 2^30), used for both the measured sizes and the playback
// copies so that they can be compared.
constexpr double kGB = 1e9;
// The error texts below spell this limit out as 3650, so they must change along with it.
constexpr int kMaxDays = 3650;

double round2(double v) { return std::round(v * 100) / 100; }
double round1(double v) { return std::round(v * 10) / 10; }

// The stream a camera records around the clock: "sub" without a sub-stream link is the main one.
// A text in double quotes with quotes, backslashes and control characters escaped.
std::string planQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass
        // the < 0x20 test and be escaped. A 0x01 byte comes out as \x01, while accented letters
        // pass through whole.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// globalDays and globalEventDays: the settings' days, for cameras without their own.
PlanCamera planCamera(StreamsServices& svc, const Camera& cam, int globalDays, int globalEventDays, int64_t now) {
  DB& db = svc.db;
  // A rolling 24 hours, not a calendar day. A recording that began before this moment is left out
  // entirely, even if it runs into the window.
  const int64_t dayStart = now - kDayMs;
  PlanCamera pc;
  pc.ID = cam.ID;
  pc.Name = cam.Name;
  pc.Mode = cam.Record.Mode;
  pc.Days = effectiveDays(cam.Record.ContinuousDays, globalDays);
  pc.OwnDays = cam.Record.ContinuousDays;
  pc.EventDays = effectiveDays(cam.Record.EventDays, globalEventDays);

  // Folds a failed query, a missing row and a NULL into one empty value. SUM and MIN give NULL
  // when the camera has no matching rows.
  auto one = [](auto r) -> std::optional<int64_t> { return r && *r ? **r : std::nullopt; };
  const auto last24 = one(db.queryOne<std::optional<int64_t>>(
      "SELECT SUM(size) FROM recordings WHERE camera=? AND start > ?", cam.ID, dayStart));
  const auto first =
      one(db.queryOne<std::optional<int64_t>>("SELECT MIN(start) FROM recordings WHERE camera=?", cam.ID));
  if (last24 && first) {
    // A camera younger than a day is scaled up by its real age: 10 GB since a first recording 6
    // hours ago gives 10 * 24 / 6 = 40 GB a day. The floor of one hour keeps the first few minutes
    // from producing a huge rate.
    const int64_t span = std::max(now - std::max(*first, dayStart), kHourMs);
    pc.GBPerDay = round2(static_cast<double>(*last24) / kGB * kDayMs / static_cast<double>(span));
  }

  // Divides by the time actually recorded rather than by elapsed time, so gaps don't lower the
  // rate: 2 GB over 2 hours of footage gives 24 GB a day, however those hours were spread. Only
  // one stream counts, since mixing streams would add up footage of the same moments.
  auto full = db.queryOne<std::optional<int64_t>, std::optional<int64_t>>(
      "SELECT SUM(size), SUM(end-start) FROM recordings WHERE camera=? AND stream=? AND start > ?", cam.ID,
      recordedStream(cam, cam.Record.Stream), dayStart);
  if (full && *full) {
    const auto& [size, ms] = **full;
    // A minute of footage or less is too short to project to a day; the field then keeps its
    // default.
    if (size && ms && *ms > 60'000) {
      pc.FullGBPerDay = round2(static_cast<double>(*size) / kGB * kDayMs / static_cast<double>(*ms));
    }
  }

  if (auto stored = one(db.queryOne<std::optional<int64_t>>("SELECT SUM(size) FROM recordings WHERE camera=?",
                                                            cam.ID))) {
    pc.StoredGB = round2(static_cast<double>(*stored) / kGB);
  }
  // Age of the oldest row, gaps included: a first recording 36 hours ago gives 1.5 days.
  if (first) pc.StoredDays = round1(static_cast<double>(now - *first) / kDayMs);
  return pc;
}

// The body of PUT /api/storage/plan.
struct PlanCameraIn {
  std::string ID;
  std::string Mode;
  // 0 means the camera follows the main number of days.
  int OwnDays = 0;

  static constexpr auto jsonFields() {
    using R = PlanCameraIn;
    return json::fields(json::field("id", &R::ID), json::field("mode", &R::Mode), json::field("ownDays", &R::OwnDays));
  }
};

struct PlanIn {
  int Days = 0;
  // Optional so that a body without it differs from an explicit 0: absent keeps the current
  // setting, 0 is a choice of its own.
  std::optional<int> ViewDays;
  std::vector<PlanCameraIn> Cameras;

  static constexpr auto jsonFields() {
    using R = PlanIn;
    return json::fields(json::field("days", &R::Days), json::field("viewDays", &R::ViewDays),
                        json::field("cameras", &R::Cameras));
  }
};

}  // namespace

StoragePlan storagePlan(StreamsServices& svc) { return storagePlan(svc, nowMs(), diskFree); }

// Takes the time and the disk reader as arguments, so a caller can fix both. All cameras are
// measured against the same now.
StoragePlan storagePlan(StreamsServices& svc, int64_t now, const std::function<DiskSpace(const std::string&)>& disk) {
  const auto settings = svc.reg.Settings();
  StoragePlan plan;
  plan.Days = continuousDays(*settings);
  plan.ViewDays = viewDays(*settings);
  const int globalEventDays = eventDays(*settings);
  // Without the callback the kind is empty, which counts as no hardware encoder.
  const std::string hw = svc.peers.hwKind ? svc.peers.hwKind() : std::string();
  plan.ViewHW = hw == "vaapi" || hw == "qsv" || hw == "nvidia";
  const DiskSpace d = disk(svc.reg.mediaPath());
  plan.Disk = {d.free, d.total};

  double viewGB = 0;
  for (const auto& cam : svc.reg.Cameras()) {
    PlanCamera pc = planCamera(svc, cam, plan.Days, globalEventDays, now);
    const double viewPerDay = static_cast<double>(svc.peers.viewBytesPerDay ? svc.peers.viewBytesPerDay(cam) : 0) / kGB;
    pc.ViewGBPerDay = round2(viewPerDay);
    // Copies are counted for the shorter of the two periods: 30 days of footage with 7 days of
    // copies at 2 GB a day adds 14 GB. The unrounded rate is summed, so rounding errors don't pile
    // up across cameras.
    viewGB += std::min(pc.Days, plan.ViewDays) * viewPerDay;
    plan.Cameras.push_back(std::move(pc));
  }
  plan.ViewGB = round2(viewGB);
  return plan;
}

void hStoragePlan(StreamsServices& svc, Route& r) { writeJSON(r.res, 200, storagePlan(svc)); }

void hStoragePlanSave(StreamsServices& svc, Route& r) {
  PlanIn in;
  if (!readJSON(r.req, in)) {
    return writeErr(r.res, 400, "That plan couldn't be read. Send days and a list of cameras.");
  }
  if (in.Days < 1 || in.Days > kMaxDays) return writeErr(r.res, 400, "Keep footage for between 1 and 3650 days.");
  if (in.ViewDays && (*in.ViewDays < 0 || *in.ViewDays > kMaxDays)) {
    return writeErr(r.res, 400,
                    "Keep smooth playback copies for between 0 and 3650 days (0 = make them only when watched).");
  }

  // Edited copies are only collected in this loop. A bad entry further down the list can then
  // still refuse the request with nothing saved.
  std::vector<Camera> changed;
  std::set<std::string, std::less<>> seen;
  for (const auto& c : in.Cameras) {
    auto cam = svc.reg.Camera(c.ID);
    if (!cam) {
      return writeErr(r.res, 400,
                      fmt::format("There is no camera called {}. Reload the page and try again.", planQuoted(c.ID)));
    }
    if (!seen.insert(c.ID).second) return writeErr(r.res, 400, cam->Name + " is in the list twice.");
    const std::string mode = lowerASCII(trimSpaceASCII(c.Mode));
    if (mode != "continuous" && mode != "events" && mode != "off") {
      return writeErr(r.res, 400,
                      "For " + cam->Name + ", pick 24/7 (continuous), events only (events) or nothing (off).");
    }
    if (c.OwnDays < 0 || c.OwnDays > kMaxDays) {
      return writeErr(r.res, 400,
                      "For " + cam->Name + ", its own number of days must be between 1 and 3650, or 0 to use the "
                                           "main number.");
    }
    // Compares the trimmed, lowercased mode, so " Events " for a camera already on events is no
    // change. Cameras left out of the list stay as they are.
    if (mode != cam->Record.Mode || c.OwnDays != cam->Record.ContinuousDays) {
      Camera edited = *cam;
      edited.Record.Mode = mode;
      edited.Record.ContinuousDays = c.OwnDays;
      changed.push_back(std::move(edited));
    }
  }

  const auto settings = svc.reg.Settings();
  const int copyDays = in.ViewDays.value_or(viewDays(*settings));
  // A maxGB other than 0 also triggers the save, even when both day counts already match.
  if (continuousDays(*settings) != in.Days || maxGB(*settings) != 0 || viewDays(*settings) != copyDays) {
    if (auto st = svc.peers.saveFootagePlan(in.Days, copyDays); !st) {
      return writeErr(r.res, 500, "Couldn't save the plan: " + st.error().message());
    }
  }
  for (auto& cam : changed) {
    // Copied first because the camera is moved into SaveCamera, and the error text still needs its
    // name.
    const std::string name = cam.Name;
    if (auto st = svc.reg.SaveCamera(std::move(cam)); !st) {
      return writeErr(r.res, 500, "Couldn't save " + name + ": " + st.error().message());
    }
  }

  const User* u = userOf(r);
  // The saves moved the cameras out of the vector's elements but left its length alone, so size()
  // still gives the number changed.
  svc.db.Activity("info", "storage",
                  fmt::format("Footage plan saved by {}: {} days, playback copies {} days, {} cameras changed",
                                u ? u->Username : "", in.Days, copyDays, changed.size()));
  writeJSON(r.res, 200, storagePlan(svc));
}

// The handlers hold svc by reference, so it must outlive the router's use of them.
void routesStoragePlan(Router& r, StreamsServices& svc) {
  r.route("GET /api/storage/plan", "admin", [&svc](Route& rt) { hStoragePlan(svc, rt); });
  r.route("PUT /api/storage/plan", "admin", [&svc](Route& rt) { hStoragePlanSave(svc, rt); });
}

}  // namespace wv
