// Camera clocks: cameras print their own clock on every picture, so once a day the server reads each
// camera's clock and, when it is more than two seconds off, sets it to the server's time and the
// site's time zone: over ONVIF with a POSIX time-zone rule, else with the Reolink SetTime command.
//
// The last result of every camera checked is kept in memory for the process (empty after a restart)
// and shown by GET /api/cameras-clock; POST runs a check of every camera at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class Router;
struct Route;
struct Camera;

// The result of one camera's check.
struct clockStatus {
  std::string Camera;
  std::string Name;
  double OffBy = 0;  // whole seconds the camera was ahead (negative: behind); 0 when unread
  bool Synced = false;
  std::string Via;    // "onvif" or "reolink"
  std::string Error;  // the advice when the clock could not be set
  int64_t Checked = 0;  // Unix ms when the check started

  static constexpr auto jsonFields() {
    using R = clockStatus;
    return json::fields(json::field("camera", &R::Camera),
                        json::field("name", &R::Name),
                        json::field("offBy", &R::OffBy),
                        json::field("synced", &R::Synced),
                        json::field("via", &R::Via, json::omitEmpty),
                        json::field("error", &R::Error, json::omitEmpty),
                        json::field("checked", &R::Checked));
  }
};

// The ports tried after the camera's own HTTP port, in order (8000 and 80). Tests point them at
// their fake cameras so parallel runs never compete for the well-known ports.
std::vector<int> clockFallbackPorts();
void setClockFallbackPorts(std::vector<int> ports);

// The stored result of every camera checked since start, in no particular order.
std::vector<clockStatus> lastClocks();

// Checks one camera under ctx: reads its clock over ONVIF on its HTTP port (80 when 0) and then on
// the fallback ports, sets it when more than 2 s off, else tries the Reolink SetTime command.
clockStatus syncClock(StreamsServices& svc, const Ctx& ctx, const Camera& cam);
// Checks every enabled camera with a host at once, each under its own 40 s limit; stores each result
// and gives them in the order they finished.
std::vector<clockStatus> SyncClocks(StreamsServices& svc, const Ctx& ctx);

// The daily task: a first run after 90 s, then every 24 hours, unless noClockSync is on. `sleep`
// waits (cut short by ctx) and gives whether the full time passed; tests drive it.
void clockLoop(StreamsServices& svc, const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep);
void clockLoop(StreamsServices& svc, const Ctx& ctx);

// The POSIX TZ rule of an IANA zone ("CET-1CEST,M3.5.0,M10.5.0/3"): the footer of its zone file, else
// a fixed rule from its current offset. An empty or unknown name means the server's own zone. Only
// names the zone loader accepts are opened, and only inside the zone folder.
std::string posixTZ(std::string_view zone);
// The same with the zone folder and the server's zone file given.
std::string posixTZ(std::string_view zone, const std::string& zoneDir, const std::string& localtime);
// The footer rule of a zone file's contents, if it has a usable one.
std::optional<std::string> tzFooter(std::string_view file);
// A fixed rule for an offset east of UTC in seconds: "<+0530>-5:30", "<-05>+5", "<+00>-0".
std::string fixedTZ(int offsetSeconds);

// A length of time for people: "1.5 hours", "2 minutes", "60 seconds" (of its absolute value).
std::string fmtSecs(double seconds);

// GET (the stored results) and POST (a run now) /api/cameras-clock; administrators only.
void hClocks(StreamsServices& svc, Route& r);
void routesClocks(Router& r, StreamsServices& svc);

}  // namespace wv
