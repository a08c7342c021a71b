// The open-event table that every detector reports into (EventManager), and the announcing of an
// event's phases. The event record and the read side are in events/event.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "events/event.h"
#include "events/services.h"

namespace wv {

// The open events, one per camera at most. Every detector reports through Trigger; a report grows the
// camera's open event or opens one, which is stored and published at once and then gets its picture and
// animation. The closing loop (Run) closes each event that has been quiet for its gap or has run for
// the camera's longest event length, keeps its footage and hands it on. Gaps and lengths are steady
// time, so setting the wall clock neither holds an event open nor cuts it short; the stored end is the
// start plus the length, never before the start.
class EventManager {
 public:
  struct Options {
    const TimeSource* time = nullptr;                              // default: the application's
    std::function<bool(const Ctx&, Duration)> sleep;               // the loop's wait; false: ctx ended
    EventHandoffs handoffs;                                        // empty members: the real operations
    Duration captureLimit = std::chrono::seconds(45);              // for picture and animation together
  };

  EventManager();  // without services: nothing opens (tests derive fakes from it)
  explicit EventManager(const EventServices& app);
  EventManager(const EventServices& app, Options o);
  virtual ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Opens the camera's event or grows the open one. Reports of unknown or disabled cameras, and object
  // reports below the camera's minimum score, are dropped.
  virtual void Trigger(EventIn in);
  // Copies of the events now in progress, in no fixed order.
  virtual std::vector<Event> Active();

  // The closing loop: first closes the rows a stopped server left open, then once a second closes the
  // events that are due. Runs until ctx ends.
  void Run(const Ctx& ctx);
  // One pass of the loop: closes and finishes the events that are due.
  void tick();
  // Closes the stored events left open (end 0) that are not open here, as a close would have.
  void closeLeftOpen();

  // Stores a new event (snapshot, gif, reviewed, starred and verdict take their defaults); gives its id.
  Result<int64_t> insert(const Event& ev);
  // Writes the event's changing columns over its row; database errors are ignored.
  void save(const Event& ev);
  // Records the event's picture (field "snapshot") or animation (any other field) in the open copy and
  // the row.
  void setMedia(int64_t id, std::string_view field, const std::string& path);
  // Sets the sub-label of the open event, stores it and publishes "update".
  void setSubLabel(int64_t id, const std::string& subLabel);
  // Adds zone names to the open event and stores its sorted zone list.
  void addZones(int64_t id, const std::vector<std::string>& zones);
  // Names a motion or object event, open or stored: may upgrade it to the label (never away from
  // "person"), and gives it the text as sub-label when it has the label and no sub-label yet.
  void nameEvent(int64_t id, const std::string& label, const std::string& text, bool mayUpgrade, double score);
  // Applies a data patch, a verdict (when force, or the open verdict is empty or the same) and a
  // sub-label to the open event in memory only; the caller writes the row.
  void patchActive(int64_t id, const std::map<std::string, json::Raw>& patch, std::string_view verdict, bool force,
                   std::string_view subLabel);

 private:
  struct Impl;
  struct Open;
  // Finishes a closed event; entry is its table entry, when it had one.
  void finish(Event ev, Open* entry = nullptr);
  void capture(const Ctx& ctx, int64_t id, const std::string& camera, int64_t start);
  void spawn(std::function<void(const Ctx&)> fn);
  const TimeSource& time() const;

  std::unique_ptr<const EventServices> app_;
  std::unique_ptr<Impl> impl_;
};

// The open-event table of the application, its closing loop to be run with the application's tasks.
std::unique_ptr<EventManager> NewEventManager(const EventServices& app);


// Announces an event phase ("start", "update", "end"): first to the browsers ("event" with {phase,
// event}, scoped to the event's camera), then to MQTT, then to the rules.
void publishEvent(const EventServices& app, std::string_view phase, const Event& ev);

}  // namespace wv
