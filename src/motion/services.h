// MotionServices: what the areas of this folder (motion detection, the judge, learning, sharing, the
// training log) use of the application's services and of other subsystems. It is the events folder's
// services with what motion alone asks for; the composition root builds it, the managers keep a copy
// and the free functions take it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/services.h"
#include "media/boxes.h"
#include "motion/pictures.h"

namespace wv {

class Row;
struct AIAnswer;
struct EventIn;

struct MotionServices : EventServices {
  // The ffmpeg arguments for hardware decoding: the current setting and the machine's hardware.
  std::function<std::vector<std::string>()> hwDecodeArgs;
  // The animation of an event's start cut from its recording, written to the absolute path out.
  std::function<Status(const Ctx& ctx, const wv::Camera& cam, int64_t atMs, const std::string& out)> gifFromRecording;
  // The account service's address as known ("" when none is).
  std::function<std::string()> knownHub;
  // The stream engine's name of the camera's sub stream (its main one when it has none).
  std::function<std::string(const wv::Camera& cam)> subStream;

  // ---- The open-event table ----
  // Reports a detection: opens an event or extends the camera's open one.
  std::function<void(EventIn in)> triggerEvent;
  // Applies a data patch, a verdict (when force, or the open verdict is empty or the same) and a
  // sub-label to the event while it is open, in memory only: the caller writes the row.
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& patch, std::string_view verdict, bool force,
                     std::string_view subLabel)>
      patchOpenEvent;
  // Records the event's picture ("snapshot") or animation ("gif") path, open copy and row.
  std::function<void(int64_t id, std::string_view field, const std::string& path)> setEventMedia;
  // One row of "SELECT id,camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,
  // reviewed,starred,verdict FROM events" as an Event.
  std::function<Result<Event>(const Row& row)> scanEvent;

  // ---- Requests ----
  // The camera, or the event, named by the path value "id" when the caller may see it; otherwise the
  // 404 is already answered and nothing is given.
  std::function<std::shared_ptr<const wv::Camera>(Route& r)> camForUser;
  std::function<std::optional<Event>(Route& r)> eventForUser;

  // ---- Other subsystems ----
  // The camera's learned parking spots and parked vehicle tracks (none without a visit watch).
  std::function<std::vector<normBox>(std::string_view camera)> parkedBoxes;
  // Whether animations are cut to their subject under these settings.
  std::function<bool(const wv::Settings& s)> gifCropOn;
  // Runs the automations' rules for an update of the event (a plate read on it).
  std::function<void(const Event& ev)> eventUpdateRules;
  // Reading animations and finding what moved in them.
  MotionPictures pictures;

  // ---- The AI ----
  // Whether the default AI account is there to ask.
  std::function<bool()> aiReady;
  // The AI gateway's lock, which the daily count of AI motion checks is read and written under too
  // (none held without a gateway).
  std::function<std::unique_lock<std::mutex>()> aiLock;
  // The AI's motion check of the event from its picture (JPEG bytes) and a few frames of its animation
  // (JPEGs); its check whether the event's picture shows something worth an alert. Both end with ctx.
  std::function<Result<AIAnswer>(const Ctx& ctx, const Event& ev, std::string_view snapshot,
                                  const std::vector<std::string>& frames)>
      aiVerifyMotion;
  std::function<Result<AIAnswer>(const Ctx& ctx, const Event& ev)> aiVerifyEvent;
};

}  // namespace wv
