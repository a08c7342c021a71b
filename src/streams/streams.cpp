#include "streams/streams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "base/children.h"
#include "base/files.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/process.h"
#include "base/supervisor.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/links.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "net/url.h"
#include "streams/engine_config.h"
#include "streams/recorder.h"
#include "streams/services.h"

namespace wv {

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kEngineLineLimit = 256 << 10;
constexpr int kLogBurst = 20;
constexpr Duration kLogWindow = 60s;
constexpr Duration kStopWait = 5s;
constexpr Duration kEngineFirstWait = 1s;
constexpr Duration kEngineMaxWait = 32s;  // 1, 2, 4, 8, 16, 32, 32 s after quick failures
constexpr Duration kEngineLongRun = 30s;
constexpr PathPart kConfigFile = "go2rtc.yaml";
constexpr PathPart kRecordFile = "children.txt";
constexpr int kStartPings = 50;
constexpr Duration kStartPingGap = 100ms;
constexpr Duration kPollEvery = 1s;
// An engine silent this long is a problem for the owner; a short gap (a restart) is not.
constexpr Duration kProblemAfter = 5s;
// A running engine silent this long is hung: it is killed and started afresh. Three polls at their
// time limit.
constexpr Duration kRestartAfter = 15s;

// ---- Engine program -----------------------------------------------------------------------------

// Found as given (a path) or on the search path (a bare name).
bool programExists(const std::string& program) {
  if (program.empty()) return false;
  struct stat st{};
  if (program.find('/') != std::string::npos) return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

// ---- Names ----------------------------------------------------------------------------------------

bool isHEVC(const Camera& cam) {
  std::string codec = upperASCII(cam.Features.Codec);
  return codec.find("265") != std::string::npos || codec.find("HEVC") != std::string::npos;
}

std::string StreamName(const Camera& cam, std::string_view kind) {
  std::string_view k = "main";
  if (kind == "sub" && !cam.SubURL.empty()) k = "sub";
  if (kind == "h264" && (cam.Live.Transcode == "h264" || isHEVC(cam))) k = "h264";
  return cam.ID + std::string(streamSuffix(k));
}

std::string restreamURL(int rtspPort, std::string_view name, std::string_view query) {
  std::string url = fmt::format("rtsp://127.0.0.1:{}/{}", rtspPort, name);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

// ---- Outbound address -----------------------------------------------------------------------------

std::string outboundIP() {
  // Any public address serves: connecting a UDP socket only picks the route and the local address.
  constexpr const char* kPublic = "8.8.8.8";
  if (!checkOutbound(kPublic)) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, kPublic, &to.sin_addr);
  if (!checkOutboundAddr(reinterpret_cast<const sockaddr*>(&to))) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

// ---- Log lines ----------------------------------------------------------------------------------

std::function<void(std::string_view)> lineLogger(std::string name, std::function<TimePoint()> now) {
  return limitedLog(std::move(name), kLogBurst, kLogWindow, std::move(now), redactLine);
}

// ---- A missing engine -----------------------------------------------------------------------------

std::string engineFix(std::string_view program, std::string_view serverDir) {
  constexpr std::string_view kGet = "Download go2rtc 1.9.12 or later from https://github.com/AlexxIT/go2rtc/releases";
  constexpr std::string_view kAgain = "Wardvale looks for it again whenever settings or cameras are saved.";
  if (program.find('/') != std::string_view::npos)
    return fmt::format("{} and save it as {} (executable), or name another path with the environment variable "
                       "WV_GO2RTC. {}",
                       kGet, program, kAgain);
  std::string beside = serverDir.empty() ? std::string("beside the wardvale program")
                                         : fmt::format("beside the wardvale program (in {})", serverDir);
  return fmt::format("{} and put it {}, in bin/ beside it or on the search path, or name it with the environment "
                     "variable WV_GO2RTC. {}",
                     kGet, beside, kAgain);
}

// ---- StreamManager ------------------------------------------------------------------------------

StreamManager::StreamManager() : StreamManager(nullptr, systemTime()) {}

StreamManager::StreamManager(StreamsServices& svc, TimeSource& time) : StreamManager(&svc, time) {}

StreamManager::StreamManager(StreamsServices* svc, TimeSource& time)
    : sleep(sleepCtx),
      now([] { return Clock::now(); }),
      hwKind(detectHWAccel),
      pollWait(sleepCtx),
      svc_(svc),
      time_(time),
      client_(svc ? svc->cfg.Go2RTCAPI : std::string(), time) {}

StreamManager::~StreamManager() {
  watchCtx_.cancel();
  if (watcher_.joinable()) watcher_.join();
  ctx_.cancel();
  if (supervisor_.joinable()) supervisor_.join();
  // The services may be gone by now: the path was kept.
  if (!record_.empty()) dropChildRecord(record_);
}

std::string StreamManager::configPath() const { return svc_->reg.data().path({kConfigFile}); }

std::string StreamManager::recordPath() const { return svc_->reg.data().path({kRecordFile}); }

std::string StreamManager::apiAddr() const { return svc_ ? svc_->cfg.Go2RTCAPI : std::string(); }

StreamManager::Plan StreamManager::plan(const std::vector<Camera>& cams) const {
  Plan out;
  std::string hw = svc_ ? hwAccel(*svc_->reg.Settings()) : std::string("none");
  // With valid ids no two cameras' names can meet; should they ever, the first camera keeps the name.
  auto publish = [&](const CameraID& id, std::string_view kind, std::vector<std::string> sources) {
    std::string name = engineName(id, kind);
    auto [at, fresh] = out.owners.try_emplace(name, StreamOwner{id, std::string(kind)});
    if (!fresh) {
      skipBadStream(id.str(), kind, errorf("its name {} is camera {}'s already", name, at->second.camera));
      return false;
    }
    out.streams.emplace(std::move(name), std::move(sources));
    return true;
  };
  for (const Camera& cam : cams) {
    if (!cam.Enabled || cam.MainURL.empty()) continue;
    auto id = CameraID::parse(cam.ID);
    if (!id) {
      skipBadStream(std::string_view(cam.ID).substr(0, CameraID::kMaxSize), "main", id.error());
      continue;
    }
    if (auto st = validStreamURL(cam.ID, cam.MainURL); !st) {
      skipBadStream(cam.ID, "main", st.error());
      continue;
    }
    const std::string mainName = engineName(*id, "main");
    std::vector<std::string> main{cam.MainURL, "ffmpeg:" + mainName + "#audio=opus"};
    if (cam.TwoWayAudio && cam.Brand == "hikvision" && !cam.Username.empty()) {
      // The camera's address goes into a link as it stands: only a plain host name or address will do.
      int port = cam.HTTPPort > 0 ? cam.HTTPPort : 80;
      if (!validCameraHost(cam.Host) || port > 65535) {
        skipBadStream(cam.ID, "two-way audio", Error("the camera address isn't a host name or an IP address"));
      } else {
        // Only unreserved bytes of the user name and password stay, so ":", "@", "/" and "#" can never
        // end the user part early or start a path.
        main.push_back(fmt::format("isapi://{}:{}@{}:{}/", escapeStrict(cam.Username), escapeStrict(cam.Password),
                                   bracketHost(cam.Host), port));
      }
    }
    if (!publish(*id, "main", std::move(main))) continue;

    if (!cam.SubURL.empty()) {
      if (auto st = validStreamURL(cam.ID, cam.SubURL); !st) {
        skipBadStream(cam.ID, "sub", st.error());
      } else {
        publish(*id, "sub", {cam.SubURL, "ffmpeg:" + engineName(*id, "sub") + "#audio=opus"});
      }
    }

    if (cam.Live.Transcode == "h264" || isHEVC(cam)) {
      std::string src = "ffmpeg:" + mainName + "#video=h264#width=1920#audio=copy";
      if (hw == "none") {
        // software encoding
      } else if (hw == "vaapi" || hw == "qsv" || (hw == "auto" && hwKind && hwKind() == "vaapi")) {
        // Intel and AMD through VAAPI. The engine's own hardware option, not a command line of ours:
        // the engine refuses sources that run programs when they come over its API.
        src += "#hardware=vaapi";
      } else {
        src += "#hardware";  // the engine picks a hardware encoder itself
      }
      publish(*id, "h264", {std::move(src)});
    }
  }
  return out;
}

StreamMap StreamManager::desiredStreams(const std::vector<Camera>& cams) const { return plan(cams).streams; }

std::optional<StreamOwner> StreamManager::owner(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(name);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

EngineConfig StreamManager::configInputs() const {
  const Config& cfg = svc_->cfg;
  EngineConfig in;
  in.api = cfg.Go2RTCAPI;
  in.ffmpeg = cfg.FFmpeg;
  bool expose = exposeRTSP(*svc_->reg.Settings());
  in.rtspListen = expose ? fmt::format(":{}", cfg.RTSPPort) : fmt::format("127.0.0.1:{}", cfg.RTSPPort);
  in.webrtcListen = fmt::format(":{}", cfg.WebRTCPort);
  std::string host = cfg.PublicHost;
  if (host.empty() && !cfg.InDocker) host = outboundIP();
  if (!host.empty()) in.candidates.push_back(joinHostPort(host, std::to_string(cfg.WebRTCPort)));
  in.candidates.push_back(fmt::format("stun:{}", cfg.WebRTCPort));
  return in;
}

Result<std::string> StreamManager::configBytes() const {
  if (!svc_) return fail("the stream engine is not available");
  EngineConfig in = configInputs();
  std::lock_guard lock(mu_);
  return renderEngineConfig(desired_, in);
}

Result<std::string> StreamManager::writeConfigLocked(const EngineConfig& in) {
  auto bytes = renderEngineConfig(desired_, in);
  if (!bytes) return fail(bytes.error());
  if (auto st = svc_->reg.data().writeFile({kConfigFile}, *bytes); !st) return fail(st.error());
  return configPath();
}

Result<std::string> StreamManager::writeConfig() {
  if (!svc_) return fail("the stream engine is not available");
  EngineConfig in = configInputs();
  std::lock_guard lock(mu_);
  return writeConfigLocked(in);
}

StreamMap StreamManager::desired() const {
  std::lock_guard lock(mu_);
  return desired_;
}

StreamMap StreamManager::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

pid_t StreamManager::pid() const {
  std::lock_guard lock(mu_);
  return sup_ ? sup_->pid() : 0;
}

std::string StreamManager::lastErr() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

bool StreamManager::missing() const {
  std::lock_guard lock(mu_);
  return missing_;
}

std::string StreamManager::missingFix() const {
  std::string program;
  {
    std::lock_guard lock(mu_);
    program = program_;
  }
  if (program.empty() && svc_) program = svc_->cfg.Go2RTC;
  std::string exe = processConfigSource().executable;
  auto slash = exe.rfind('/');
  return engineFix(program, slash == std::string::npos ? std::string() : exe.substr(0, slash));
}

// ---- Supervision --------------------------------------------------------------------------------

Status StreamManager::Start(const Ctx& ctx) {
  if (!svc_) return fail("the stream engine is not available yet");
  if (!watcher_.joinable()) {
    watchCtx_ = withCancel(ctx);
    watcher_ = std::thread([this, c = watchCtx_] { watch(c); });
  }
  // Before the engine: a leftover of a crashed run would hold its ports and feed the recorders.
  std::string record = recordPath();
  adoptChildRecord(record);
  {
    std::lock_guard lock(mu_);
    record_ = std::move(record);
  }
  return startEngine(ctx);
}

std::string StreamManager::lookProgram() const {
  const std::string& given = svc_->cfg.Go2RTC;
  if (programExists(given)) return given;
  std::string again = findBinary("go2rtc");
  return programExists(again) ? again : given;
}

Status StreamManager::startEngine(const Ctx& ctx) {
  Plan want = plan(*svc_->reg.Cameras());
  const std::string program = lookProgram();
  const bool found = programExists(program);
  {
    std::lock_guard lock(mu_);
    desired_ = std::move(want.streams);
    owners_ = std::move(want.owners);
    if (started_) return fail("the stream engine is already started");
    if (ctx.done()) return fail(*ctx.err());
    missing_ = !found;
    if (!found) {
      lastErr_ = "go2rtc not found (" + program + ")";
      program_ = program;
    } else {
      started_ = true;
      program_ = program;
      ctx_ = withCancel(ctx);
      exited_ = false;
      sup_ = std::make_unique<Supervisor>(Supervisor::Options{.backoff = Backoff(kEngineFirstWait, kEngineMaxWait, kEngineLongRun),
                                                              .now = now,
                                                              .sleep = sleep,
                                                              .logName = "go2rtc",
                                                              .logBurst = kLogBurst,
                                                              .logWindow = kLogWindow,
                                                              .mask = redactLine});
    }
  }
  if (!found) {
    std::string why = lastErr();
    reportDown(why, true);
    return fail(why);
  }
  supervisor_ = std::thread([this, c = ctx_] { supervise(c); });

  for (int i = 0; i < kStartPings; ++i) {
    if (pingNow(ctx)) return {};
    if (i + 1 < kStartPings && !sleepCtx(ctx, kStartPingGap)) break;
  }
  if (ctx.done()) return fail(*ctx.err());  // a stop came first: nothing to tell the owner
  std::string why = fmt::format("go2rtc did not answer on {}", apiAddr());
  reportDown(why + (lastErr().empty() ? "" : " (" + lastErr() + ")"), false);
  return fail(why);
}

void StreamManager::reportDown(const std::string& why, bool missing) {
  std::string fix =
      missing ? missingFix()
              : "Its own lines in the server's log tell why; a port it needs may be taken by another program. "
                "Wardvale keeps restarting it.";
  svc_->peers.problem("system", "", "go2rtc", "Stream engine not answering",
          why + ". Without it there is no live view and no recording. " + fix);
  problemRaised_ = true;  // after the report: the next answered poll marks it fixed
}

// ---- Watch ----------------------------------------------------------------------------------------

void StreamManager::watch(const Ctx& ctx) {
  while (!ctx.done()) {
    checkEngine(ctx);
    if (!pollWait(ctx, kPollEvery)) break;
  }
}

void StreamManager::checkEngine(const Ctx& ctx) {
  if (!svc_) return;
  const bool answered = client_.poll(ctx);
  if (ctx.done()) return;
  const TimePoint t = time_.steady();
  const pid_t running = pid();
  bool missing;
  {
    std::lock_guard lock(mu_);
    missing = !started_;
  }

  bool report = false, restart = false, back = false;
  {
    std::lock_guard lock(watchMu_);
    if (!watchFrom_) watchFrom_ = t;
    if (running != watchedPid_) {
      watchedPid_ = running;
      pidSince_ = t;
    }
    if (answered) {
      back = silent_ && lastAnswer_.has_value();  // after an outage; not the engine's first answer
      silent_ = false;
      lastAnswer_ = t;
      outageReported_ = false;
    } else {
      silent_ = true;
      const TimePoint silentSince = lastAnswer_.value_or(*watchFrom_);
      if (running != 0 && t - std::max(silentSince, pidSince_) >= kRestartAfter) {
        restart = true;
        pidSince_ = t;  // the next process gets its own time
      }
      if (restart || (!outageReported_ && t - silentSince >= kProblemAfter)) {
        outageReported_ = true;
        report = true;
      }
    }
  }

  if (answered) {
    // The engine answers: whatever was raised about it is over.
    if (problemRaised_.exchange(false))
      svc_->peers.problemEnded("system", "", "go2rtc", "the stream engine answers again");
    // Pushes made while it did not answer were skipped: what it holds is brought in line now.
    if (back) Sync(*svc_->reg.Cameras());
    return;
  }
  if (!report) return;
  std::string reason = client_.snapshot().error;  // "go2rtc GET /api/streams: connection refused"
  if (auto at = reason.find(": "); at != std::string::npos) reason.erase(0, at + 2);
  if (missing) return reportDown(lastErr(), true);
  if (restart) {
    std::string why = fmt::format("go2rtc stopped answering on {} ({})", apiAddr(), reason);
    {
      std::lock_guard lock(mu_);
      lastErr_ = why;
    }
    logf("{}: restarting it", why);
    reportDown(why, false);
    Restart();
    return;
  }
  std::string why = fmt::format("go2rtc did not answer on {} ({})", apiAddr(), reason);
  if (running == 0) {
    if (std::string last = lastErr(); !last.empty()) why += " (" + last + ")";
  }
  reportDown(why, false);
}

void StreamManager::supervise(Ctx ctx) {
  sup_->run(ctx, [this](const Ctx& c) { return runOnce(c); });
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  exitedCv_.notify_all();
}

// One run of the engine: the file written, the process started and waited for. When ctx ends the
// process is killed at once (its whole process group) and reaped.
Supervisor::Next StreamManager::runOnce(const Ctx& ctx) {
  EngineConfig in = configInputs();
  {
    std::lock_guard lock(mu_);
    if (auto st = writeConfigLocked(in); !st) logf("go2rtc config: {}", st.error());
    // The engine reads the file when it starts: what it holds is what is applied.
    applied_ = desired_;
  }

  ChildSpec spec;
  spec.program = program_;
  spec.args = {"-config", configPath()};
  spec.dir = svc_->reg.data().dir();
  spec.stopSignal = SIGKILL;
  spec.grace = Duration::zero();
  // Its output, one stream in order, goes to the log line by line, rate-limited and masked; a line
  // past 256 KiB is cut there and the rest of it dropped, and the pipe is always drained, so the
  // engine never stalls on it.
  spec.stderrToStdout = true;
  spec.lineLimit = kEngineLineLimit;

  auto exit = sup_->runChild(ctx, spec);
  if (!exit) {
    if (ctx.done()) return Supervisor::Next::stop;
    {
      std::lock_guard lock(mu_);
      lastErr_ = exit.error().message();
    }
    logf("go2rtc start: {}", exit.error());
    return Supervisor::Next::wait;
  }
  std::string why = exit->err() ? exit->err()->message() : std::string("exit status 0");
  if (!ctx.done()) {
    {
      std::lock_guard lock(mu_);
      lastErr_ = "stream engine stopped: " + why;
    }
    logf("go2rtc exited: {}", why);
  }
  return Supervisor::Next::wait;
}

void StreamManager::Restart() {
  std::lock_guard lock(mu_);
  if (sup_) sup_->stop();
}

void StreamManager::Stop() {
  // The watch goes first: an engine being stopped is not to be restarted or reported.
  watchCtx_.cancel();
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  ctx_.cancel();
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = Ctx().waitUntil(exitedCv_, lock, after(kStopWait), [&] { return exited_; });
  }
  if (ended && supervisor_.joinable()) supervisor_.join();
}

StreamMap StreamManager::setDesired(const std::vector<Camera>& cams, StreamMap* applied) {
  if (!svc_) return {};
  Plan planned = plan(cams);
  EngineConfig in = configInputs();
  std::lock_guard lock(mu_);
  desired_ = planned.streams;
  owners_ = std::move(planned.owners);
  if (applied) *applied = applied_;
  if (auto st = writeConfigLocked(in); !st) logf("go2rtc config: {}", st.error());
  return std::move(planned.streams);
}

void StreamManager::lookAgain() {
  if (!svc_) return;
  {
    std::lock_guard lock(mu_);
    if (started_) return;
  }
  // One look at a time; a call during a look makes that look go round once more, so an engine put in
  // place while a look was failing is still found.
  if (looks_.fetch_add(1) > 0) return;
  auto run = svc_->peers.runCtx();
  if (!run || run->done()) {
    looks_ = 0;
    return;
  }
  svc_->tasks.spawn([this, run = *run](const Ctx&) {
    for (;;) {
      int seen = looks_.load();
      // The start logged why the engine is missing: only news is logged again.
      const std::string before = lastErr();
      auto st = startEngine(run);
      if (!st && st.error().message() != before) logf("stream engine: {}", st.error());
      if (st || run.done()) break;
      if (looks_.compare_exchange_strong(seen, 0)) return;
    }
    looks_ = 0;
  });
}

void StreamManager::Sync(const std::vector<Camera>& cams) {
  if (!svc_) return;
  lookAgain();
  StreamMap had;
  StreamMap want = setDesired(cams, &had);
  if (!ping()) return;

  // What the engine holds afterwards. A refused push leaves that name unknown (an empty list, which no
  // wanted list equals), so the next Sync replaces it again; a refused removal stays to be retried.
  StreamMap result = want;
  for (const auto& [name, sources] : had) {
    if (want.contains(name)) continue;
    if (!apiDo("DELETE", "/api/streams?src=" + escapeQuery(name))) result[name] = sources;
  }
  std::vector<std::string> accepted;
  for (const auto& [name, sources] : want) {
    auto old = had.find(name);
    if (old != had.end() && old->second == sources) continue;
    if (old != had.end()) (void)apiDo("DELETE", "/api/streams?src=" + escapeQuery(name));
    std::string path = "/api/streams?name=" + escapeQuery(name);
    for (const auto& s : sources) path += "&src=" + escapeQuery(s);
    std::string key = name + '\n';
    for (const auto& s : sources) key += s + '\n';
    if (auto st = apiDo("PUT", path); !st) {
      result[name].clear();
      bool first;
      {
        std::lock_guard lock(mu_);
        first = refused_.insert(key).second;
      }
      if (first) logf("go2rtc refused stream {}: {}", name, st.error());
    } else {
      accepted.push_back(std::move(key));
    }
  }
  std::lock_guard lock(mu_);
  applied_ = std::move(result);
  for (const auto& k : accepted) refused_.erase(k);
}

void StreamManager::forgetApplied(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& name : names) applied_.erase(name);
}

}  // namespace wv
