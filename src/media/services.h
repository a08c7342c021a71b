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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "media/boxes.h"
#include "media/picture.h"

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
struct Camera;
struct PrerollClip;  // streams/preroll.h
struct clipObjects;  // recognition/detect.h
struct Route;
class LocalDetector;
class EventObjects;
class viewQueue;

// What the media subsystem asks of its neighbours.
struct MediaPeers {
  // A live picture of an engine stream (streams/names.h names them) as JPEG bytes; fails when the
  // stream engine is not there.
  std::function<Result<std::string>(const Ctx&, std::string_view stream)> frame;
  // The buffered footage around a moment (Unix ms), `before` to `after` seconds of it, joined into one
  // clip named after `name`, which the caller removes; fails when no pre-event buffer covers it.
  std::function<Result<PrerollClip>(const Ctx&, const Camera&, int64_t at, int before, int after,
                                    std::string_view name)>
      prerollClip;
  // Object recognition on event clips and the local detector.
  std::function<LocalDetector*()> local;
  std::function<EventObjects*()> objects;
  // People recognition among what the object check saw in an event's clip (times in Unix ms): whether
  // anyone was recognised; false when people recognition is off or not there.
  std::function<bool(const Ctx&, const Camera&, int64_t id, const clipObjects& seen,
                     const std::vector<int64_t>& timesMs)>
      findPeople;
  // The motion features of W x H grey frames, within the box when one is given, as their JSON record
  // (the event's "mfeat"); none when the frames give none.
  std::function<std::optional<json::Raw>(std::span<const greyFrame> frames, int W, int H,
                                         std::optional<normBox> box)>
      motionFeatures;
  // The event a request's path names, for a caller with a signed link to it or a sign-in that may see
  // its camera; answers 401 or 404 itself and gives none then.
  std::function<std::optional<Event>(Route&)> eventForCaller;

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
