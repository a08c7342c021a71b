#include "streams/warm.h"

#include <csignal>

#include "base/process.h"
#include "base/supervisor.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "streams/prebuf.h"
#include "streams/services.h"
#include "streams/streams.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr Duration kRestartWait = 5s;

// A recorder reads the camera's sub stream: the streams the recorder records in this mode ("events":
// the event stream; "continuous": both), one of them "sub". A camera without a main link or a sub
// link has no sub recorder (its "sub" is recorded as main, or not at all).
bool recordsSub(const Camera& cam) {
  if (cam.MainURL.empty() || cam.SubURL.empty()) return false;
  const RecordCfg& r = cam.Record;
  if (r.Mode == "events") return r.EventStream == "sub";
  if (r.Mode == "continuous") return r.Stream == "sub" || r.EventStream == "sub";
  return false;
}

}  // namespace

WarmManager::WarmManager() : sleep(sleepCtx) {}

WarmManager::WarmManager(StreamsServices& svc) : WarmManager() {
  svc_ = &svc;
  ffmpeg_ = svc.cfg.FFmpeg;
  rtspPort_ = svc.cfg.RTSPPort;
}

WarmManager::~WarmManager() { tasks_.stop(); }

std::vector<std::string> WarmManager::args(std::string_view name) const {
  return {"-hide_banner", "-loglevel", "quiet", "-nostdin", "-rtsp_transport", "tcp", "-timeout", "10000000",
          "-i", restreamURL(rtspPort_, name, "video"), "-map", "0:v:0", "-c", "copy", "-f", "null", "-"};
}

std::set<std::string> WarmManager::wanted(const std::vector<Camera>& cams) const {
  std::set<std::string> out;
  if (!svc_) return out;
  const auto s = svc_->reg.Settings();
  if (noKeepWarm(*s)) return out;
  for (const Camera& cam : cams) {
    if (!cam.Enabled || cam.SubURL.empty() || cam.ID.empty()) continue;
    if (recordsSub(cam)) continue;
    if (prebufWanted(*s, cam)) continue;
    if (cam.Detect.Source == "server" || cam.Detect.Source == "both") continue;
    if (svc_->peers.inFallback(cam.ID)) continue;  // server motion detection stands in and reads it
    out.insert(StreamName(cam, "sub"));
  }
  return out;
}

std::set<std::string> WarmManager::running() const {
  std::set<std::string> out;
  for (const auto& [name, pull] : runs_.snapshot()) out.insert(name);
  return out;
}

void WarmManager::Sync(const std::vector<Camera>& cams) {
  if (!svc_) return;
  RunSet<Pull>::Wanted want;
  for (const std::string& name : wanted(cams)) want.emplace(name, "");  // a pull is its name alone
  // Not the server's context: only Sync and StopAll end a pull.
  runs_.sync(want, [this](const std::string& name, const Ctx& c) -> std::optional<RunSet<Pull>::Start> {
    return RunSet<Pull>::Start{std::make_shared<Pull>(), [this, c, name] { run(c, name); }};
  });
}

void WarmManager::StopAll() { (void)runs_.cancelAll(); }

void WarmManager::run(const Ctx& ctx, const std::string& name) {
  ChildSpec spec;
  spec.program = ffmpeg_;
  spec.args = args(name);
  spec.errLimit = 1024;  // "-loglevel quiet": nothing is expected, and nothing is kept
  spec.stopSignal = SIGKILL;
  spec.grace = Duration::zero();
  // The same wait after every end, however the pull went: no back-off and no report.
  Supervisor sup(Supervisor::Options{.backoff = Backoff(kRestartWait, kRestartWait), .sleep = sleep});
  sup.run(ctx, [&](const Ctx& c) {
    (void)sup.runChild(c, spec);
    return Supervisor::Next::wait;
  });
}

}  // namespace wv
