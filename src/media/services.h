// The services the media subsystem works with: the application's own (database, registry, clock,
// media store, tasks, encoder slots, hub, the event media state) as references, the streams
// subsystem's services for its footage helpers, and what it asks of the other subsystems as
// callbacks, which the composition root wires to their providers.
//
// A callback reads its provider at each call (tests swap managers after the application is built); a
// getter that gives nullptr means the manager is not there, and the caller does without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

struct Config;
class DB;
class Registry;
class TimeSource;
class MediaStore;
class TaskGroup;
class Semaphore;
class Hub;
struct Event;
struct EventMediaState;
struct StreamsServices;
class StreamManager;
class PreBuffer;
class LocalDetector;
class EventObjects;
class People;
class viewQueue;

// What the media subsystem asks of its neighbours.
struct MediaPeers {
  // The stream engine and the pre-event buffers as the application holds them now.
  std::function<StreamManager*()> streams;
  std::function<PreBuffer*()> prebuf;
  // Object recognition on event clips, the local detector and people recognition.
  std::function<LocalDetector*()> local;
  std::function<EventObjects*()> objects;
  std::function<People*()> people;

  // Events: one by id, those in progress, a media file of one set (when the event manager runs), the
  // event's data fields, and object detection on its picture.
  std::function<Result<Event>(int64_t id)> getEvent;
  std::function<std::vector<Event>()> activeEvents;
  std::function<void(int64_t id, std::string_view field, const std::string& path)> setEventMedia;
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
  std::function<void(const Ctx&, int64_t id, const std::string& camera, const std::string& jpeg)> detectObjects;

  // Gives the camera its main picture size when it has none yet.
  std::function<void(const std::string& camera, int width, int height)> learnShape;
  // The queue of playback copies (made on first use).
  std::function<viewQueue&()> views;
};

struct MediaServices {
  const Config& cfg;
  DB& db;
  Registry& reg;
  TimeSource& time;
  MediaStore& mediaStore;
  TaskGroup& tasks;
  Semaphore& slots;  // the encoder slots short ffmpeg jobs share
  Hub& hub;
  EventMediaState& eventMedia;
  StreamsServices& streams;  // the footage helpers (segments, removal) take them
  MediaPeers peers;
};

}  // namespace wv
