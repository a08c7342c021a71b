// App: the application object. It owns the configuration, the database, the settings and the camera
// registry (both immutable snapshots swapped under one read-write lock) and one manager per job. New
// builds it; Run serves until its context ends, then stops everything in order and closes the database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/root.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "core/config.h"
#include "core/registry.h"

namespace wv {

struct Settings;  // core/settings.h
struct Camera;    // core/camera.h
class CameraList;  // core/camera.h
class DB;
class Hub;
struct AuthState;
struct SessionCache;
std::shared_ptr<SessionCache> newSessionCache();  // sessions.cpp
struct StateCache;
std::shared_ptr<StateCache> newStateCache();  // state.cpp
struct LayoutsCache;
std::shared_ptr<LayoutsCache> newLayoutsCache();  // small_routes.cpp
struct EventMediaState;
std::shared_ptr<EventMediaState> newEventMediaState();  // media/eventvideo.cpp
struct QuotaState;
std::shared_ptr<QuotaState> newQuotaState();  // core/quotas.cpp
class askThrottle;
std::shared_ptr<askThrottle> newAskThrottle();  // teaching/ask.cpp
struct AskServices;  // teaching/ask.h
class FanOut;  // base/fanout.h
class Router;
class StreamManager;
class RecorderManager;
class EventManager;
class MotionManager;
class CameraEventManager;
class DeviceManager;
class AutomationEngine;
class Notifier;
class alertStore;
class AIManager;
class PlanManager;
class TrainRounds;
class Learner;
class BackupManager;
class WarmManager;
class PreBuffer;
class LocalDetector;
class EventObjects;
class VisitWatcher;
class People;
class DeepLook;
class SoundListener;
class viewQueue;
class Collector;
class VoiceManager;
struct orphanSegment;
struct FootageState;
struct RetentionState;
struct StreamsServices;  // streams/services.h
struct MediaServices;    // media/services.h
class MediaStore;
class App;
class CoreHost;  // core/host.h
std::unique_ptr<CoreHost> newCoreHost(App& app);  // app/core_host.cpp

class App final : public Registry {
 public:
  // Creates the data folder (0700: it holds the database with password hashes and keys) and the media
  // folder, opens and migrates the database, loads the settings and the cameras, builds the managers.
  // Every manager reads time from `time` (tests give a fake).
  static Result<std::unique_ptr<App>> New(Config cfg, TimeSource& time = systemTime());
  ~App();

  // Serves until ctx ends. Gives an error only when the server itself failed.
  Status Run(const Ctx& ctx);

  // Registers every route of the web interface (Run serves them; tests list the table).
  void routes(Router& r);

  // Sets the password of the first administrator, creating "admin" when there is none.
  Status ResetAdminPassword(std::string_view password);

  const Config& cfg() const { return cfg_; }
  DB& db() { return *db_; }
  int64_t start() const { return start_; }
  // The one clock of the process: wall time for stamps, steady time for ages and gaps.
  TimeSource& time() const { return time_; }

  // ---- Settings (registry.cpp) ----
  // The current settings record. It never changes: a save installs a new one, and a snapshot already
  // taken keeps the record it had. So take it at the moment of use, and hold one snapshot in a local
  // where several fields must agree.
  std::shared_ptr<const wv::Settings> Settings() const override;
  // The one lock of the settings record: SaveSettings takes it. An edit of the current record holds
  // it from its read to its store, so two edits never start from one record and drop the other's
  // changes, and hands it to SaveSettings.
  [[nodiscard]] SettingsWrite writeSettings() override { return grant<wv::Settings>(saveSettingsMu_); }
  // Installs, stores and applies a whole settings record (the web-push keys are kept as they are).
  Status SaveSettings(wv::Settings s) override;
  Status SaveSettings(const SettingsWrite& held, wv::Settings s) override;

  // ---- Camera registry (registry.cpp) ----
  // Every camera of the current registry snapshot, by order and then by name.
  CameraList Cameras() const override;
  // One camera of the current registry snapshot, or nullptr. It keeps its snapshot alive.
  std::shared_ptr<const wv::Camera> Camera(std::string_view id) const override;
  // The one lock of the camera records: every write below takes it. An edit of a camera's current
  // record holds it from its read to its store, so no concurrent write is lost, and hands it to
  // SaveCamera. While it is held, only the writes given it may be called.
  [[nodiscard]] CameraWrite writeCamera() override { return grant<wv::Camera>(saveCameraMu_); }
  Status SaveCamera(wv::Camera cam) override;
  Status SaveCamera(const CameraWrite& held, wv::Camera cam) override;
  Status DeleteCamera(std::string_view id) override;
  // Gives each camera named in ids the order of its position (an id that names no camera keeps its
  // place in the count), storing each changed camera; the cameras are not restarted. Stops at the first
  // failed store, with the cameras stored before it in effect.
  Status OrderCameras(const std::vector<std::string>& ids) override;
  // Hands the camera list to every per-camera manager, one pass at a time. Does nothing before Run's
  // start has come to its first pass. Returns once a pass that began after the call has ended; calls
  // that come during a pass share the one pass that follows it.
  void reconcile();
  // Notes that a camera's own detection stopped (on) or started (off) answering.
  void setFallback(const std::string& id, bool on);
  bool inFallback(const std::string& id) const;
  // Learns the stream codecs of the cameras from the stream engine.
  void learnFeatures();
  // Gives the camera its main picture size (features width and height) when it has none yet.
  void learnShape(const std::string& id, int width, int height);
  // The codec-learning task: passes after 30 s, 60 s, ... then every 600 s, waiting with `sleep`; a
  // wait cut short by the end of ctx is still followed by one last pass.
  void codecLearning(const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep);

  // ---- Shared operations ----
  // Waits for one of the encoder slots that short ffmpeg jobs share; the permit gives it back.
  // Gives the context's error when it ends first.
  Result<Semaphore::Permit> slot(const Ctx& ctx) { return helperSem_->take(ctx); }
  // The encoder slots themselves, for services that take them rather than the application object.
  Semaphore& slots() { return *helperSem_; }
  // The media folder: storage.path of the settings when set, else MediaDir; read at each call, so a
  // changed storage.path applies to every later file. Everything below it is reached through it.
  Root media() const override;
  // The data folder (database, engine configuration, profiles).
  Root data() const override { return Root(cfg_.DataDir); }
  // Every file below the media folder: opening without following links, whole-file writes, budgets.
  // Its roots are media() and the configured folder.
  std::unique_ptr<MediaStore> mediaStore;

  // The run's context once Run has recorded it.
  std::optional<Ctx> runCtx() const;
  // The application as the areas of core/ see it (core/host.h).
  CoreHost& host() { return *host_; }
  // Background tasks of the application; all are cancelled and joined before the database closes.
  TaskGroup& tasks() { return tasks_; }

  // Sign-in state: the sessions' touch table and the sign-in throttle.
  std::unique_ptr<AuthState> auth;
  // Recently used sessions with their users, and whether any user exists: what nearly every request
  // asks, kept in memory while the stored sessions and users stay unchanged.
  const std::shared_ptr<SessionCache> sessionCache = newSessionCache();
  // The parts of the state snapshot read from the database, kept while what they read is unchanged.
  const std::shared_ptr<StateCache> stateCache = newStateCache();
  // The answer listing the wall-screen layouts, kept while the stored documents stay unchanged.
  const std::shared_ptr<LayoutsCache> layoutsCache = newLayoutsCache();
  // What event videos and pictures keep while the server runs: their locks, queue and failure times.
  const std::shared_ptr<EventMediaState> eventMedia = newEventMediaState();
  // The exports each user has under way (core/quotas.h).
  const std::shared_ptr<QuotaState> quotaState = newQuotaState();
  // The one limit on how many alerts ask about people in an hour; in memory only.
  const std::shared_ptr<askThrottle> askLimit = newAskThrottle();
  // The alert questions' services, made once at first use (sharedAskServices, app/wire_rest.h): the
  // notifier needs them for every alert, and making them copies all the event services.
  std::once_flag askOnce;
  std::shared_ptr<const AskServices> askShared;
  // The one pool for what is sent to many peers at once: alerts to their channels, web pushes, the
  // outside calls of rule steps. Its threads are tasks of the application.
  std::unique_ptr<FanOut> fanout;
  // The footage check's state: the log table made, the cached report.
  std::unique_ptr<FootageState> footage;
  // Retention's state: one pass at a time, how far the short-footage rule has got.
  std::unique_ptr<RetentionState> retention;
  // The services the streams subsystem takes (app/wire_streams.cpp), built by New before its managers
  // and gone after them. Code that still hands the application on is given them in its place.
  std::unique_ptr<StreamsServices> streamsServices;
  operator StreamsServices&() { return *streamsServices; }
  // The media subsystem's (app/wire_streams.cpp), likewise.
  std::unique_ptr<MediaServices> mediaServices;
  operator MediaServices&() { return *mediaServices; }

  // The managers, built by New in this order. Tests put recording fakes in their place.
  std::unique_ptr<Hub> hub;
  std::unique_ptr<StreamManager> streams;
  std::unique_ptr<RecorderManager> rec;
  std::unique_ptr<EventManager> events;
  std::unique_ptr<MotionManager> motion;
  std::unique_ptr<CameraEventManager> camev;
  std::unique_ptr<DeviceManager> devices;
  std::unique_ptr<AutomationEngine> automation;  // the rules engine
  std::unique_ptr<Notifier> notify;
  std::unique_ptr<alertStore> alerts;
  std::unique_ptr<AIManager> ai;
  std::unique_ptr<PlanManager> plans;
  std::unique_ptr<TrainRounds> rounds;
  std::unique_ptr<Learner> learn;
  std::unique_ptr<BackupManager> backup;
  std::unique_ptr<WarmManager> warm;
  std::unique_ptr<PreBuffer> prebuf;
  std::unique_ptr<LocalDetector> local;
  std::unique_ptr<EventObjects> objects;  // object recognition's operations on event clips
  std::unique_ptr<VisitWatcher> visits;
  std::unique_ptr<People> people;
  std::unique_ptr<DeepLook> deep;  // the second look at past events
  std::unique_ptr<SoundListener> sounds;
  std::unique_ptr<viewQueue> views;
  std::unique_ptr<Collector> coll;
  std::unique_ptr<VoiceManager> voice;  // speech out and in

  // Stop requests (the updater puts "update"); one place, a second request is dropped.
  BoundedQueue<std::string> stopReq{1};
  // The newly installed server program, set by the updater before it asks for the stop.
  std::string updatedBin;
  // Held by the updater from its check for room in stopReq to its push, with updatedBin set between:
  // the path recorded is the one of the request that is queued. Taken alone.
  std::mutex restartMu;

 private:
  App(Config cfg, TimeSource& time);
  Status loadSettings();
  Status loadCameras();
  // Starts the background tasks in their order, handing the first the segments left from before.
  void startTasks(const std::vector<orphanSegment>& leftSegments);
  // The stream engine (living with ctx), the left segments, the first reconcile, the background tasks
  // and the activity line of the start, in order; what follows the engine is left out once `stopping`
  // has ended.
  void bringUp(const Ctx& ctx, const Ctx& stopping);

  // The cameras in order, with an index by id; defined in registry.cpp.
  struct CameraSnap;
  std::shared_ptr<const CameraSnap> cameraSnap() const;
  // Installs a new registry built from cams (the order is made here). Callers hold saveCameraMu_.
  void installCameras(std::vector<wv::Camera> cams);

  Config cfg_;
  TimeSource& time_;
  std::unique_ptr<DB> db_;
  int64_t start_ = 0;

  // Guards the pointers settings_, cameras_ and ctx_; never the records they point to, which never
  // change. Both snapshots are set by New before anything reads them.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const wv::Settings> settings_;
  std::shared_ptr<const CameraSnap> cameras_;
  std::optional<Ctx> ctx_;

  // One settings save at a time, memory and store agreeing (SettingsWrite), and one camera write at a
  // time, store then memory (CameraWrite). Each is taken before mu_; neither is taken under the other.
  std::mutex saveSettingsMu_;
  std::mutex saveCameraMu_;
  // One reconcile pass at a time. Not held during a pass, which asks the stream engine: it guards the
  // three counters below.
  std::mutex reconcileMu_;
  std::condition_variable_any reconcileCv_;
  uint64_t reconcileAsked_ = 0;  // calls so far
  uint64_t reconcileDone_ = 0;   // calls the passes ended so far have covered
  bool reconciling_ = false;
  std::atomic<bool> broughtUp_{false};  // Run's start has come to its first reconcile
  mutable std::mutex fallbackMu_;
  std::set<std::string, std::less<>> fallback_;

  std::unique_ptr<Semaphore> helperSem_;  // the encoder slots
  const std::unique_ptr<CoreHost> host_;  // made by the constructor
  TaskGroup tasks_;
};

}  // namespace wv

// The services of the later subsystems and their operations in the application's terms.
#include "app/wire_rest.h"
