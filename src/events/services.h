// EventServices: what the areas of this folder (events, alerts, rules, notifications) use of the
// services the application owns, and what they ask of other subsystems. The composition root builds
// it; the managers keep a copy and the free functions take it, so nothing here reaches for the
// application object.
//
// The managers it hands out are read at each use: a test that puts a fake manager in place after the
// services were made is seen at once, and a manager built after this struct is there when it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/root.h"
#include "core/registry.h"

namespace wv {

class CameraList;
struct Config;
class Ctx;
class DB;
class FanOut;
class Hub;
class MediaStore;
class TaskGroup;
class TimeSource;
struct AlertAsk;
struct Auth;
struct AuthState;
struct Collection;
struct Session;
struct User;
struct VoiceCfg;
struct Event;
class Request;
struct Route;

class EventManager;
class alertStore;
class Notifier;
class AutomationEngine;
class DeviceManager;
class AIManager;
class Learner;
class MotionManager;
class VoiceManager;
class People;
class EventObjects;
class VisitWatcher;
class LocalDetector;
class Collector;

// A manager of the application as it is at the moment of use; empty (nullptr) when there is none.
template <class T>
class Current {
 public:
  Current() = default;
  explicit Current(std::function<T*()> get) : get_(std::move(get)) {}
  T* get() const { return get_ ? get_() : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::function<T*()> get_;
};

// The work an open event hands to other areas: its picture and animation, object detection on the
// picture, the retry of a picture that failed, and what follows the close. Each member defaults to the
// real operation; tests put recorders in their place. Those given a Ctx but no limit run in a task of
// their own, which the manager starts.
struct EventHandoffs {
  // A live picture of the camera at the width (Snapshot).
  std::function<Result<std::string>(const Ctx&, const Camera&, int width)> snapshot;
  // The short animation from startMs, written to the absolute path (MakeLiveGIF).
  std::function<Status(const Ctx&, const Camera&, const std::string& absPath, int64_t startMs)> liveGIF;
  // Tries again for the event's picture at its path below the media folder (retryEventPicture).
  std::function<void(const Ctx&, int64_t id, const std::string& camera, const std::string& rel)> retryPicture;
  // Runs the camera's object detection on the picture (detectObjects).
  std::function<void(const Ctx&, int64_t id, const std::string& camera, const std::string& jpeg)> detect;
  // After the close: the post-processing (postProcess) and the event video (prepareEventVideo).
  std::function<void(const Ctx&, int64_t id)> postProcess;
  std::function<void(const Ctx&, int64_t id)> prepareVideo;
};

struct EventServices {
  Registry& reg;
  DB& database;
  TimeSource& clock;
  TaskGroup& taskGroup;
  const Config& config;

  // Shared pieces the application owns (read at each use).
  Current<MediaStore> mediaStore;
  Current<FanOut> fanout;
  Current<Hub> hub;
  Current<AuthState> auth;

  // The managers of this folder and of the neighbours it calls.
  Current<EventManager> events;
  Current<alertStore> alerts;
  Current<Notifier> notify;
  Current<AutomationEngine> automation;
  Current<DeviceManager> devices;
  Current<AIManager> ai;
  Current<Learner> learn;
  Current<MotionManager> motion;
  Current<VoiceManager> voice;
  Current<People> people;
  Current<EventObjects> objects;
  Current<VisitWatcher> visits;
  Current<LocalDetector> local;
  Current<Collector> coll;

  DB& db() const { return database; }
  TimeSource& time() const { return clock; }
  TaskGroup& tasks() const { return taskGroup; }
  const Config& cfg() const { return config; }

  std::shared_ptr<const wv::Settings> Settings() const { return reg.Settings(); }
  CameraList Cameras() const;
  std::shared_ptr<const wv::Camera> Camera(std::string_view id) const { return reg.Camera(id); }
  [[nodiscard]] Registry::CameraWrite writeCamera() const { return reg.writeCamera(); }
  Status SaveCamera(const Registry::CameraWrite& held, wv::Camera cam) const;
  Root media() const { return reg.media(); }
  std::string mediaPath(std::initializer_list<PathPart> parts = {}) const { return reg.mediaPath(parts); }
  Root data() const { return reg.data(); }

  // ---- What this folder asks of other subsystems (wired by the composition root) ----
  // The real work an open event hands on (EventManager's options may replace each).
  EventHandoffs handoffs;
  // Whether a camera's own detection has stopped answering.
  std::function<bool(const std::string& id)> inFallback;

  // Users and sessions: a user by id; the session of a raw token; the sessions of a user (everyone's
  // for ""); ends a session; the number of unseen alerts of a user.
  std::function<std::optional<User>(std::string_view id)> userByID;
  std::function<std::optional<Auth>(std::string_view raw)> sessionFor;
  std::function<std::vector<Session>(std::string_view userID)> sessions;
  std::function<void(std::string_view id)> revokeSession;
  std::function<int64_t(const User* user)> unseenFor;
  // Stores the site's mode ("home", "away", ...).
  std::function<Status(std::string mode)> saveMode;

  // People: who an event shows, for its alert (whether someone new, whether to alert), its title and
  // the words about a regular visitor.
  std::function<std::pair<bool, std::string>(const Event& ev)> notifyWho;
  std::function<std::string(const Event& ev)> whoTitle;
  std::function<std::string(const Event& ev)> regularText;
  // The question an alert about the event may ask its owner, if any.
  std::function<std::optional<AlertAsk>(const Event& ev)> askFor;
  // Whether a sound event of the camera gets an alert in the site's mode.
  std::function<bool(const wv::Camera& cam, const Event& ev, std::string_view mode)> soundAlertWanted;

  // Footage: keeps the footage of the event's time for as long as the event is kept.
  std::function<void(const Event& ev)> markEventFootage;
  // The watch of cameras going offline and coming back, for the rules; runs until ctx ends.
  std::function<void(const Ctx& ctx)> offlineWatch;
  // Records a problem shown to the owner (area, camera, kind, title, detail).
  std::function<void(std::string_view area, std::string_view camera, std::string_view kind, std::string_view title,
                     std::string_view detail)>
      problem;

  // Smart home: the voice settings; switches a Home Assistant entity; publishes an event over MQTT.
  std::function<VoiceCfg()> voiceCfg;
  std::function<Status(std::string_view entity, std::string_view command, std::string_view origin)> haEntityCommand;
  std::function<void(std::string_view phase, const Event& ev)> mqttPublishEvent;

  // Collections: one by id; offers a closed event to the collections; an owner's verdict on an event.
  std::function<std::optional<Collection>(std::string_view id)> getCollection;
  std::function<void(int64_t eventID)> collectEvent;
  std::function<void(int64_t eventID, bool real)> collectionsVerdict;

  // Motion's side of an event: the verification gate of a camera alert, the owner's answer taught to
  // the judge, and a data patch of an event.
  std::function<bool(const Ctx& ctx, const wv::Camera& cam, const Event& ev)> passesVerification;
  std::function<Status(Event& ev, bool real, std::string_view text, std::string_view who)> teachEventBy;
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
};

}  // namespace wv
