// StreamManager: the stream engine (go2rtc) as the rest of the server sees it.
//
// The engine is an outside program the user supplies. The server writes its configuration file
// ("go2rtc.yaml" in the data folder, 0600: it holds camera passwords), runs it as a supervised child
// that is started again with a growing wait whenever it ends, and keeps its stream list in step with the
// cameras through its HTTP API. Every camera is published under fixed names (StreamName) and everything
// in the server that needs video reads the engine's local RTSP restream of those names (restreamURL).
//
// While it runs, a watch task polls the engine's API once a second (EngineClient keeps what it read, so
// nothing else waits on the engine for its figures). An engine that stops answering is raised as the
// problem "Stream engine not answering" once it has been silent for 5 seconds, and a running engine
// that has not answered for 15 seconds is killed, so the supervisor starts it afresh; the problem is
// marked fixed as soon as the engine answers again.
//
// Lock order: The registry's lock is never taken while this manager's lock is held (settings and cameras are
// read first), and the manager's lock is never held while waiting for the engine or for HTTP.
//
// A default-constructed manager has no engine: Start says so and everything else does nothing; tests
// of other parts derive recording fakes from it.
//
// The manager's requests to the engine's API are defined in streams_api.cpp, over engine_http.h's
// client; the configuration file is written by engine_config.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "core/camera_id.h"
#include "streams/engine_client.h"
#include "streams/engine_config.h"
#include "streams/names.h"

namespace wv {

struct StreamsServices;  // streams/services.h
struct Camera;

// The camera an engine stream belongs to, and which of its streams it is ("main", "sub", "h264").
struct StreamOwner {
  CameraID camera;
  std::string kind;
};

// The machine's outbound LAN address (dotted), empty when it cannot be found or the outbound policy
// keeps the server on loopback. Connecting a UDP socket sends nothing.
std::string outboundIP();

// An operation that logs the lines of a child's output as "[name] line", masked with redactLine, at
// most 20 per window: the first window starts when the logger is made, and a line that comes more than
// 60 seconds after its window began starts a new one.
std::function<void(std::string_view)> lineLogger(std::string name,
                                                 std::function<TimePoint()> now = [] { return Clock::now(); });

// What the owner does about an engine program that is not there: where to get it and where to put it.
// `program` is what was looked for (a path, or a bare name searched beside the server, in bin/ beside it
// and on the search path); `serverDir` the server program's folder, named when `program` is bare.
std::string engineFix(std::string_view program, std::string_view serverDir);

class StreamManager {
 public:
  StreamManager();
  explicit StreamManager(StreamsServices& svc, TimeSource& time = systemTime());
  virtual ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Starts the watch task, writes the configuration and starts the engine's supervisor for the run, then
  // waits up to about 5 seconds for the engine's API. Fails when the engine is missing ("go2rtc not found
  // (path)"; no engine starts) or did not answer in time (the supervisor keeps going all the same).
  // Called once.
  virtual Status Start(const Ctx& ctx);
  // Stops the watch task and the supervisor, which kills the engine at once; waits at most 5 seconds.
  virtual void Stop();
  // Publishes the cameras' streams: rewrites the file and, while the engine answers, removes and
  // re-adds exactly the streams that changed.
  virtual void Sync(const std::vector<Camera>& cams);
  // Sync's first step alone: sets what the cameras call for (the names with their sources and owners)
  // and rewrites the file, leaving the engine's own list alone. Gives the wanted streams and, when
  // asked, a copy of what was applied, both taken at once.
  StreamMap setDesired(const std::vector<Camera>& cams, StreamMap* applied = nullptr);
  // When the engine could not be started (its program was missing), tries again beside the run: the
  // program may have been put in place since. Called by every Sync and settings save.
  void lookAgain();
  // Kills the running engine; the supervisor starts it again after its wait.
  virtual void Restart();
  // Per stream name, what the engine reported at its last poll; empty while it does not answer. Never
  // waits on the engine.
  virtual std::map<std::string, StreamStat> StreamStats();
  // The engine answered its last poll. Never waits on the engine.
  bool answering() const;
  // What the last polls learned, with the figures' age.
  EngineSnapshot engineState() const;
  // One watch step: polls the engine and acts on the answer (raises or clears the problem, restarts an
  // engine that stopped answering). The watch task calls it once a second.
  void checkEngine(const Ctx& ctx);

  // The engine's API answers "GET /api" with 200. Waits at most 10 seconds, less when the same
  // question is under way, and not at all while the engine is known not to answer.
  virtual bool ping();
  // The last failure of the engine, for the owner; a later good start does not clear it.
  virtual std::string lastErr() const;
  // The engine's program was not found at the last try (at the start or a later look): nothing is
  // streamed or recorded until it is put in place. engineFix says how, for the program looked for.
  virtual bool missing() const;
  std::string missingFix() const;
  // One API request (path with its query); its body is dropped. Fails with the transport error, or
  // "go2rtc <method> <path>: <status>" for a status of 300 or more (the query is left out of the text:
  // it may carry a camera link with its password).
  virtual Status apiDo(std::string_view method, std::string_view pathQuery);
  // The engine's stream list (name -> description), or nothing when the request fails.
  virtual std::optional<nlohmann::ordered_json> Info(const Ctx& ctx = Ctx());
  // One JPEG picture of a stream, within 12 seconds of ctx. "snapshot failed: <engine's answer>" when
  // the engine cannot give one.
  virtual Result<std::string> Frame(const Ctx& ctx, std::string_view name);
  // The engine's description of a source (a stream name or a camera link), within 15 seconds of ctx.
  virtual Result<nlohmann::ordered_json> Probe(const Ctx& ctx, std::string_view source);

  // What the cameras call for now. Every name has one owner: a name that a camera before it in the
  // list already has is left out for this one (and logged), never given two cameras' sources.
  StreamMap desiredStreams(const std::vector<Camera>& cams) const;
  // The camera and kind of a name the engine publishes now (as last set by Start or Sync); nothing
  // for any other name. What a name shows is decided here, never by reading the name.
  std::optional<StreamOwner> owner(std::string_view name) const;
  // The configuration file's bytes for the current streams and settings.
  Result<std::string> configBytes() const;
  // Writes the configuration file (atomically, mode 0600) and gives its path.
  Result<std::string> writeConfig();
  // Copies of the stream maps: wanted now, and as last written or accepted by the engine.
  StreamMap desired() const;
  StreamMap applied() const;
  // Forgets that these names were applied, so the next Sync adds them to the engine again (after they
  // were dropped there to make it connect afresh).
  void forgetApplied(const std::vector<std::string>& names);
  // The running engine's process id, 0 when none runs.
  pid_t pid() const;

  // Seams for tests, set before Start: the supervisor's wait between runs (ends early with its
  // context), the clock that times runs and the log's rate window, the hardware kind that
  // performance.hwaccel "auto" resolves to ("vaapi", "nvidia", ...), and the watch task's wait between
  // polls (ends early with its context).
  std::function<bool(const Ctx&, Duration)> sleep;
  std::function<TimePoint()> now;
  std::function<std::string()> hwKind;
  std::function<bool(const Ctx&, Duration)> pollWait;

 private:
  struct Plan {
    StreamMap streams;
    std::map<std::string, StreamOwner, std::less<>> owners;
  };
  StreamManager(StreamsServices* svc, TimeSource& time);
  Plan plan(const std::vector<Camera>& cams) const;
  EngineConfig configInputs() const;
  Result<std::string> writeConfigLocked(const EngineConfig& in);
  std::string configPath() const;
  std::string recordPath() const;
  std::string apiAddr() const;
  // Starts the engine once its program is found (Start's work after the leftovers are dealt with).
  Status startEngine(const Ctx& ctx);
  // The program to run: WV_GO2RTC or the one found at start, else looked for again (beside the server,
  // in bin/ beside it, on the search path), so an engine put in place after the start is found.
  std::string lookProgram() const;
  // Tells the owner, through a problem, that the engine is down and what to do about it.
  void reportDown(const std::string& why, bool missing);
  void watch(const Ctx& ctx);
  // GET /api on its own, for the start, where every try must reach the engine.
  bool pingNow(const Ctx& ctx);
  void supervise(Ctx ctx);
  Supervisor::Next runOnce(const Ctx& ctx);
  // The status of one request, or the transport error.
  Result<int> apiStatus(std::string_view method, std::string_view pathQuery);

  StreamsServices* svc_ = nullptr;
  TimeSource& time_;
  EngineClient client_;

  // The watch task's view of the engine, on the steady clock. Only the watch step reads and writes it.
  std::mutex watchMu_;
  std::optional<TimePoint> watchFrom_;   // the first step
  std::optional<TimePoint> lastAnswer_;  // the last answered poll
  pid_t watchedPid_ = 0;                 // the engine process the steps saw last
  TimePoint pidSince_{};                 // when they first saw it
  bool silent_ = false;  // the last poll got no answer
  bool outageReported_ = false;
  // A problem about the engine may be open: set after each report and at start (an earlier run may
  // have left one open), taken by the first answered poll, which marks it fixed.
  std::atomic<bool> problemRaised_{true};
  Ctx watchCtx_;
  std::thread watcher_;

  mutable std::mutex mu_;  // guards everything below
  StreamMap desired_;
  std::map<std::string, StreamOwner, std::less<>> owners_;  // of the names in desired_
  StreamMap applied_;
  std::unique_ptr<Supervisor> sup_;  // made by Start, before the supervisor thread
  std::string record_;                // the record of children Start adopted
  std::string lastErr_;
  std::set<std::string> refused_;  // pushes the engine refused, logged once each
  bool started_ = false;
  bool missing_ = false;           // the program was not found at the last try
  std::string program_;            // what the running engine was started from, or was looked for
  std::atomic<int> looks_{0};      // asked-for looks for an engine that could not start (lookAgain)
  bool exited_ = false;
  std::condition_variable_any exitedCv_;
  Ctx ctx_;
  std::thread supervisor_;
};

}  // namespace wv
