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
struct AIYesNo;
struct Auth;
struct AuthState;
struct Collection;
struct PeopleEntry;
struct Session;
struct User;
struct VoiceCfg;
struct Spoken;
struct Heard;
struct Event;
class Request;
struct Route;

class EventManager;
class alertStore;
class Notifier;
class AutomationEngine;
class HomeDevices;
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

// The camera's own controls as its protocol offers them: ONVIF moves and presets, and the Reolink API's
// PTZ operations, siren and spotlight.
struct CameraControls {
  // An ONVIF continuous move at the velocities (-1..1 each); an ONVIF preset by its token.
  std::function<Status(const Ctx&, const wv::Camera&, double pan, double tilt, double zoom)> onvifMove;
  std::function<Status(const Ctx&, const wv::Camera&, std::string_view preset)> onvifPreset;
  // A Reolink PTZ operation ("Left", "ZoomInc", "ToPos", ...) at the speed, with the preset id for "ToPos".
  std::function<Status(const Ctx&, const wv::Camera&, std::string_view op, int speed, int preset)> reolinkPTZ;
  // Switches a Reolink camera's "siren" or its spotlight (any other feature).
  std::function<Status(const Ctx&, const wv::Camera&, std::string_view feature, bool on)> reolinkFeature;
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
  Current<HomeDevices> devices;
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
  // Whether people recognition is on; the stored entry of an identity, or none.
  std::function<bool()> peopleOn;
  std::function<std::optional<PeopleEntry>(int64_t id)> personEntry;
  // Whether a sound event of the camera gets an alert in the site's mode.
  std::function<bool(const wv::Camera& cam, const Event& ev, std::string_view mode)> soundAlertWanted;

  // Footage: keeps the footage of the event's time for as long as the event is kept; the dated folder
  // ("YYYY-MM-DD", the server's local date) of a moment in Unix ms, as the recordings tree names it; the
  // longest time a recordings row spans, a safe lower bound for queries of rows overlapping a span.
  std::function<void(const Event& ev)> markEventFootage;
  std::function<std::string(int64_t ms)> footageDay;
  int64_t maxRecordingSpanMs = 0;
  // The PTZ, siren and spotlight of cameras.
  CameraControls cameraControls;
  // The watch of cameras going offline and coming back, for the rules; runs until ctx ends.
  std::function<void(const Ctx& ctx)> offlineWatch;
  // Records a problem shown to the owner (area, camera, kind, title, detail).
  std::function<void(std::string_view area, std::string_view camera, std::string_view kind, std::string_view title,
                     std::string_view detail)>
      problem;

  // AI: whether the account (empty: the default) is usable; asks it within the daily AI limit; asks
  // the AI a yes-or-no question about a fresh picture of the camera.
  std::function<bool(std::string_view account)> aiReady;
  std::function<Result<std::string>(const Ctx& ctx, std::string_view account, std::string_view system,
                                    std::string_view prompt)>
      askAI;
  std::function<Result<AIYesNo>(const Ctx& ctx, const wv::Camera& cam, std::string_view question)> aiYesNo;

  // Smart home: the voice settings; switches a Home Assistant entity; publishes an event over MQTT.
  std::function<VoiceCfg()> voiceCfg;
  // Speech (each fails with "speaking is not available yet" without a speech service): speaks the text
  // on the speakers; records the camera's microphone for up to the seconds; the words of recorded
  // speech; and the mark of one conversation per camera, which lets the camera go when dropped (null
  // while that camera is talking already).
  std::function<Result<Spoken>(const Ctx& ctx, std::string_view text, const std::vector<std::string>& speakers,
                               int volume)>
      speak;
  std::function<Result<Heard>(const Ctx& ctx, const wv::Camera& cam, int seconds)> listen;
  std::function<Result<std::string>(const Ctx& ctx, std::string_view audio)> transcribe;
  std::function<std::shared_ptr<void>(std::string_view cameraID)> holdTalking;
  std::function<Status(std::string_view entity, std::string_view command, std::string_view origin)> haEntityCommand;
  std::function<void(std::string_view phase, const Event& ev)> mqttPublishEvent;

  // Collections: one by id; offers a closed event to the collections; an owner's verdict on an event.
  std::function<std::optional<Collection>(std::string_view id)> getCollection;
  std::function<void(int64_t eventID)> collectEvent;
  // Queues the event's picture for one collection at the owner's or a rule's asking (the collection's
  // rules and pause don't apply); false when the queue is full or there are no collections.
  std::function<bool(int64_t eventID, std::string_view collectionID)> queueForCollection;
  std::function<void(int64_t eventID, bool real)> collectionsVerdict;

  // Motion's side of an event: the verification gate of a camera alert, the owner's answer taught to
  // the judge, and a data patch of an event.
  std::function<bool(const Ctx& ctx, const wv::Camera& cam, const Event& ev)> passesVerification;
  std::function<Status(Event& ev, bool real, std::string_view text, std::string_view who)> teachEventBy;
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
};

}  // namespace wv
