// The services the streams subsystem works with: the application's own (database, registry, clock,
// media store, tasks, encoder slots, hub and the small shared state objects) as references, and what it
// asks of the other subsystems as callbacks, which the composition root wires to their providers.
//
// A callback reads its provider at each call (tests swap managers after the application is built); an
// empty callback, or a getter that gives nullptr, means the provider is not there, and the caller does
// without it as it would without the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct Config;
class DB;
class Registry;
class TimeSource;
class MediaStore;
class TaskGroup;
class Semaphore;
class Hub;
struct Camera;
struct Event;
struct EventIn;
struct FootageState;
struct RetentionState;
struct recSeg;
struct CollectionsShare;  // streams/retention.h
class StreamManager;
class RecorderManager;
class CameraEventManager;

// A camera's motion detector as the health report shows it.
struct CameraMotion {
  bool active = false;  // a full (not view-only) detector runs for the camera
  double level = 0;
  std::string status;
};

// What the streams subsystem asks of its neighbours.
struct StreamsPeers {
  // This subsystem's managers as the application holds them now.
  std::function<StreamManager*()> streams;
  std::function<RecorderManager*()> rec;
  std::function<CameraEventManager*()> camev;

  // The run's context once the application runs.
  std::function<std::optional<Ctx>()> runCtx;
  // A camera's own detection stopped (on) or started (off) answering; whether it is in that state.
  std::function<void(const std::string& camera, bool on)> setFallback;
  std::function<bool(const std::string& camera)> inFallback;

  // Problems for the owner (area, camera, kind, title, detail) and their end (area, camera, kind, action).
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view)>
      problem;
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)> problemEnded;

  // Events: those in progress, and a new one from a camera.
  std::function<std::vector<Event>()> activeEvents;
  std::function<void(EventIn)> trigger;
  // A camera's button was pressed (the doorbell): the smart-home devices hear of it.
  std::function<void(std::string_view camera, std::string_view feature)> cameraButton;
  // A camera stopped sending video: the rules hear of it.
  std::function<void(const std::string& camera)> cameraOffline;
  // The camera's motion detector; empty when there is none.
  std::function<CameraMotion(std::string_view camera)> motion;

  // The neighbours' housekeeping a retention pass runs.
  std::function<void()> backupDatabase;
  std::function<void()> wakeBackup;
  std::function<void()> pruneAlerts;
  std::function<void()> cleanCollections;
  std::function<CollectionsShare()> collectionsUsage;
  // Files a labelled event into the collections whose rules take it.
  std::function<void(int64_t event)> collectEvent;

  // The media subsystem: event videos and the recordings' playback copies.
  std::function<std::string(const Event&, std::string_view quality)> viewRel;
  std::function<void()> pruneEventVideos;
  std::function<void()> pruneRecordingViews;
  std::function<void(int64_t recordingID)> removeRecordingViews;
  std::function<int(double freePercent)> dropViewsForSpace;
  std::function<void(const recSeg&)> queueNewView;
  std::function<std::string()> hwKind;
  std::function<int64_t(const Camera&)> viewBytesPerDay;
  // The camera's still picture at a width (0: as it comes), as JPEG bytes.
  std::function<Result<std::string>(const Ctx&, const Camera&, int width)> snapshot;

  // The camera's own controls: pan, tilt and zoom, its presets, and its siren or spotlight.
  std::function<Status(const Ctx&, const Camera&, std::string_view direction, double speed)> ptzMove;
  std::function<Status(const Ctx&, const Camera&, std::string_view preset)> ptzPreset;
  std::function<Status(const Ctx&, const Camera&, std::string_view feature, bool on)> cameraFeature;

  // The owner's label for an event, learned as an example.
  std::function<Status(const Event&, std::string_view label, std::string_view source)> addSample;

  // The footage plan of the settings (continuous and playback-copy days).
  std::function<Status(int continuousDays, int viewDays)> saveFootagePlan;
};

struct StreamsServices {
  const Config& cfg;
  DB& db;
  Registry& reg;
  TimeSource& time;
  MediaStore& mediaStore;
  TaskGroup& tasks;
  Semaphore& slots;  // the encoder slots short ffmpeg jobs share
  Hub& hub;
  FootageState& footage;
  RetentionState& retention;
  StreamsPeers peers;
};

}  // namespace wv
