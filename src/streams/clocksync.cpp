#include "streams/clocksync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"
#include "streams/onvif.h"
#include "streams/reolink.h"
#include "streams/services.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRun = 90s;
constexpr auto kEvery = 24h;
constexpr auto kPerCamera = 40s;
constexpr auto kOnvifRequest = 8s;
constexpr double kTolerance = 2;  // seconds a clock may be off before it is set
constexpr std::size_t kZoneFileMax = 1 << 20;
constexpr std::size_t kFooterMax = 80;

const char* const kZoneDir = "/usr/share/zoneinfo";
const char* const kLocaltime = "/etc/localtime";

const char* const kAdviceReolink =
    "This camera doesn't let other apps set its clock. Set it once in the Reolink app: open the camera's "
    "settings › Date & time, pick your time zone and turn on daylight saving. Or turn on ONVIF there (Network "
    "› Advanced › Port settings) so Wardvale can keep it exact. Recordings and alerts still use the server's "
    "correct time.";
const char* const kAdviceOther =
    "This camera doesn't let other apps set its clock. Set its time zone and daylight saving in the camera's "
    "own app or web page. Recordings and alerts still use the server's correct time.";

// The last results and the fallback ports: one store for the process.
struct ClockStore {
  std::mutex mu;
  std::map<std::string, clockStatus> last;
  std::vector<int> fallback{8000, 80};
};

ClockStore& store() {
  static ClockStore s;
  return s;
}

// The zone's offset from UTC at t (0 without a zone).
std::chrono::seconds offsetAt(const date::time_zone* zone, std::chrono::system_clock::time_point t) {
  if (!zone) return {};
  try {
    return zone->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
  } catch (...) {
    return {};
  }
}

// At most kZoneFileMax bytes of a file; nothing when it cannot be read.
std::optional<std::string> readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || out.size() >= kZoneFileMax) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<int> clockFallbackPorts() {
  std::lock_guard lock(store().mu);
  return store().fallback;
}

void setClockFallbackPorts(std::vector<int> ports) {
  std::lock_guard lock(store().mu);
  store().fallback = std::move(ports);
}

std::vector<clockStatus> lastClocks() {
  std::lock_guard lock(store().mu);
  std::vector<clockStatus> out;
  out.reserve(store().last.size());
  for (const auto& [id, st] : store().last) out.push_back(st);
  return out;
}

// ---- Rules and texts ---------------------------------------------------------------------------------

std::optional<std::string> tzFooter(std::string_view file) {
  if (file.size() <= 3 || !file.starts_with("TZif")) return std::nullopt;
  while (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  auto nl = file.rfind('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view rule = trimSpaceASCII(file.substr(nl + 1));
  if (rule.empty() || rule.find('\0') != std::string_view::npos || rule.size() >= kFooterMax) return std::nullopt;
  return std::string(rule);
}

std::string fixedTZ(int offsetSeconds) {
  // POSIX counts west of UTC as positive, so the rule's sign is the opposite of the offset's; the
  // name in angle brackets is the usual one, with the offset's own sign.
  const char* sign = offsetSeconds < 0 ? "+" : "-";
  const char* name = offsetSeconds < 0 ? "-" : "+";
  const int abs = std::abs(offsetSeconds);
  const int h = abs / 3600, m = abs % 3600 / 60;
  if (m != 0) return fmt::format("<{}{:02}{:02}>{}{}:{:02}", name, h, m, sign, h, m);
  return fmt::format("<{}{:02}>{}{}", name, h, sign, h);
}

std::string posixTZ(std::string_view zone, const std::string& zoneDir, const std::string& localtime) {
  std::vector<std::string> files;
  // Only a name the zone loader accepts (a plain IANA name it found) is turned into a path.
  const date::time_zone* z = zone.empty() ? nullptr : loadZone(zone);
  if (z) files.push_back(zoneDir + "/" + std::string(zone));
  if (!z) {
    files.push_back(localtime);
    z = loadZone(serverZoneName());
  }
  for (const auto& path : files) {
    if (auto content = readSmall(path)) {
      if (auto rule = tzFooter(*content)) return *rule;
    }
  }
  return fixedTZ(static_cast<int>(offsetAt(z, std::chrono::system_clock::now()).count()));
}

std::string posixTZ(std::string_view zone) { return posixTZ(zone, kZoneDir, kLocaltime); }

std::string fmtSecs(double seconds) {
  const double v = std::fabs(seconds);
  if (v >= 3600) return fmt::format("{:.1f} hours", v / 3600);
  if (v >= 60) return fmt::format("{:.0f} minutes", v / 60);
  return fmt::format("{:.0f} seconds", v);
}

// ---- Checking ----------------------------------------------------------------------------------------

clockStatus syncClock(StreamsServices& svc, const Ctx& ctx, const Camera& cam) {
  clockStatus res;
  res.Camera = cam.ID;
  res.Name = cam.Name;
  res.Checked = nowMs();
  const auto settings = svc.reg.Settings();
  const date::time_zone* site = Loc(*settings);
  const std::string rule = posixTZ(settings->Timezone);
  std::vector<std::string> notes;

  std::vector<int> ports{cam.HTTPPort != 0 ? cam.HTTPPort : 80};
  for (int p : clockFallbackPorts()) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }

  for (int port : ports) {
    Onvif cli;
    cli.host = cam.Host;
    cli.port = port;
    cli.username = cam.Username;
    cli.password = cam.Password;
    cli.client.timeout = kOnvifRequest;

    auto camNow = cli.LocalClock(ctx);
    if (!camNow) {
      notes.push_back(fmt::format("onvif:{} {}", port, camNow.error().message()));
      continue;
    }
    // Both sides as plain date and time of day: the camera's reading and ours in the site's zone.
    const auto now = std::chrono::system_clock::now();
    const auto ours = now.time_since_epoch() + offsetAt(site, now);
    const double off = std::round(std::chrono::duration<double>(camNow->time_since_epoch() - ours).count());
    res.OffBy = off;
    if (std::fabs(off) <= kTolerance) {
      res.Synced = true;
      res.Via = "onvif";
      return res;
    }
    if (auto st = cli.SetClock(ctx, rule); st) {
      res.Synced = true;
      res.Via = "onvif";
      logf("clock: {} was {:+.0f}s off — set to this server's time ({})", cam.Name, off, rule);
      svc.db.Activity("info", "camera", fmt::format("{}'s clock was {} off — corrected", cam.Name, fmtSecs(off)));
      return res;
    } else {
      notes.push_back(fmt::format("onvif set: {}", st.error().message()));
    }
    break;  // the camera answered here: another port would be the same camera
  }

  // Whatever its brand: many cameras that refuse ONVIF (or lack it) still take Reolink's command.
  if (auto st = reolinkFor(cam)->SetClock(ctx, site); st) {
    res.Synced = true;
    res.Via = "reolink";
    return res;
  } else {
    notes.push_back("reolink: " + st.error().message());
  }

  logf("clock: {}: {}", cam.Name, fmt::join(notes, "; "));
  res.Error = equalFoldASCII(cam.Brand, "reolink") ? kAdviceReolink : kAdviceOther;
  return res;
}

std::vector<clockStatus> SyncClocks(StreamsServices& svc, const Ctx& ctx) {
  std::mutex mu;  // this run's reply list
  std::vector<clockStatus> out;
  const CameraList cams = svc.reg.Cameras();
  {
    std::vector<std::jthread> tasks;
    for (const Camera& cam : cams) {
      if (!cam.Enabled || cam.Host.empty()) continue;
      tasks.emplace_back([&svc, &ctx, &cam, &mu, &out] {
        clockStatus st = syncClock(svc, withTimeout(ctx, kPerCamera), cam);
        {
          std::lock_guard lock(store().mu);
          store().last[st.Camera] = st;
        }
        std::lock_guard lock(mu);
        out.push_back(std::move(st));
      });
    }
  }  // every task has ended here
  return out;
}

void clockLoop(StreamsServices& svc, const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep) {
  sleep(ctx, kFirstRun);
  while (!ctx.done()) {
    if (!svc.reg.Settings()->NoClockSync) SyncClocks(svc, ctx);
    sleep(ctx, kEvery);
  }
}

void clockLoop(StreamsServices& svc, const Ctx& ctx) { clockLoop(svc, ctx, sleepCtx); }

// ---- Web API -----------------------------------------------------------------------------------------

void hClocks(StreamsServices& svc, Route& r) {
  if (r.req.method() == "POST") return writeJSON(r.res, 200, SyncClocks(svc, r.req.ctx()));
  writeJSON(r.res, 200, lastClocks());
}

void routesClocks(Router& r, StreamsServices& svc) {
  auto h = [&svc](Route& rt) { hClocks(svc, rt); };
  r.route("GET /api/cameras-clock", "admin", h);
  // The body is not read: the run takes no options. A run may take its cameras' whole 40 s, so it
  // holds no handler slot meanwhile.
  r.route("POST /api/cameras-clock", "admin", h, {.bodyLimit = kSmallBody, .longLived = true});
}

}  // namespace wv
