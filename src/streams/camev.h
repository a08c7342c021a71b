// CameraEventManager: watchers of the cameras' own detection events.
//
// A camera whose detection source is the camera ("camera" or "both") and whose brand reports events
// gets one watcher task: an ONVIF pull-point subscription or a Reolink state poll, by the brand's events
// kind. Every detection that is on opens or extends the camera's event (EventManager::Trigger); a
// doorbell press also reaches the device manager (CameraButton). A camera whose own detection stops
// answering is switched to server motion detection (the fallback the services tell) until it answers again.
//
// A label that stays on is triggered again at least every half event gap, also while the camera holds
// a pull open, so one long detection stays one event: one holder task of the manager repeats them.
//
// Locks: the watcher table's (base/runs.h), a watcher's own and the holder's flag lock are each taken
// alone. No lock is held while calling the event or device manager or the camera.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"

namespace wv {

struct StreamsServices;  // streams/services.h
struct Camera;

// What a watcher reports of itself.
struct camevState {
  std::string Status;  // "starting", "watching (...)", "error: ...", "reconnecting: ..."
  bool OK = false;     // watching
  int64_t Since = 0;   // Unix ms when Status last changed its text

  static constexpr auto jsonFields() {
    return json::fields(json::field("status", &camevState::Status), json::field("ok", &camevState::OK),
                        json::field("since", &camevState::Since));
  }
};

// What one ONVIF notification says.
struct onvifClass {
  std::string kind;   // "object", "motion" or "doorbell"
  std::string label;  // "person", "vehicle", "animal", "doorbell", "motion" or "tamper"
  bool on = false;
  bool recognised = false;
};

// Reads a notification's topic and its items (name to value).
onvifClass classifyOnvif(std::string_view topic, const std::map<std::string, std::string>& items);

// The label of a Reolink AI key; empty when the key is not a short lower-case word (labels become
// message topics and page text, so anything else is ignored).
std::string reolinkLabel(std::string_view key);

// The settings a watcher is made from: any change restarts it.
std::string camevSig(const Camera& cam);

class CameraEventManager {
 public:
  CameraEventManager();  // without services: watches nothing (tests derive fakes from it)
  explicit CameraEventManager(StreamsServices& svc);
  virtual ~CameraEventManager();  // stops every watcher and waits for them
  CameraEventManager(const CameraEventManager&) = delete;
  CameraEventManager& operator=(const CameraEventManager&) = delete;

  // Starts, restarts (on a changed signature) and stops watchers to match this camera list.
  virtual void Sync(const std::vector<Camera>& cams);
  // Cancels every watcher and waits up to stopWithin for them (an ONVIF watcher ends its
  // subscription on the way out). The manager starts nothing afterwards.
  virtual void StopAll();
  // Per watched camera id, a copy of its watcher's state.
  virtual std::map<std::string, camevState> Status() const;

  // Seams for tests, set before the first Sync: the waits between attempts, pulls and polls (false:
  // ctx ended), the clock (steady: pull spacing and subscription renewals; wall: status changes),
  // and the bound of StopAll.
  std::function<bool(const Ctx&, Duration)> sleep;
  const TimeSource* time = &systemTime();
  Duration stopWithin = std::chrono::seconds(4);

 private:
  struct Impl;
  struct Watcher;
  struct Held;
  void pollOnvif(const Ctx& ctx, const Camera& cam, Watcher& w);
  void pollReolink(const Ctx& ctx, const Camera& cam, Watcher& w);
  // Records a new status; Since moves only when the text changes.
  void set(Watcher& w, std::string status, bool ok);
  // Opens or extends the camera's event with one detection.
  void trigger(const Watcher& w, const std::string& kind, const std::string& label, double score);
  // The detections that are on now, by label (they replace the ones before): the holder repeats them.
  void hold(Watcher& w, std::map<std::string, Held> held);
  // The holder task: triggers every held detection again once half the event gap has passed since
  // it was last triggered.
  void holdLoop(const Ctx& ctx);
  StreamsServices* svc_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wv
