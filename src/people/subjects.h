// The subjects of events and visits: which of the objects followed over an event's frames are people,
// vehicles and animals worth recognising, and the words and alerts made from who was recognised.
//
// An event's recognised subjects are kept in its data under "who" as a JSON array of `whoRef` (people/
// identity.h), in the order in which they were recognised; a new list replaces the old one whole and
// leaves the event's other keys alone. A subject that is doubtful (a low score, a person under 60
// pixels tall, a find the shared detection model distrusts) or too small to measure is not recognised
// at once: it is stored as a pending sighting (identity 0, refine 1) without a picture, for the
// refinement to finish from the recording, and stays out of the list.
//
// The operations that need the identity store are members of People (people/people.h); those here are
// plain computation on their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "media/boxes.h"
#include "people/identity.h"
#include "recognition/detect.h"

namespace wv {

struct Camera;
struct Event;
struct Visit;
struct routine;

// What the subject did, stored with its sighting: "walked past" for a person ("at the door" at a door
// camera), "drove past" for a vehicle, "seen" for an animal; "" for any other label.
std::string whatOf(std::string_view label, bool doorCamera);

// The subjects among the objects seen in an event, in their order: every person and animal scored
// 0.5 or more, and every such vehicle but a parked one (found in 2 frames or more, moved less than
// 0.15) and a bicycle (its rider is the subject).
std::vector<seenObj> eventSubjects(const std::vector<seenObj>& seen);

// The companions of the person in the box among all objects seen in the event, each once, in the order
// found: "dog" and "cat" anywhere in the picture, and "bike" for a bicycle or motorbike overlapping the
// person (intersection over union above 0.1, else coverage above 0.3).
std::vector<std::string> companions(const std::vector<seenObj>& seen, const normBox& person);

// The subjects with every bird folded into one: the first bird's place, holding the best-scored bird;
// and the number of birds. Other subjects stay as they are.
std::pair<std::vector<seenObj>, int> flockSubjects(const std::vector<seenObj>& subjects);

// The who list in the event's data; empty when there is none or it does not read as one.
std::vector<whoRef> whoOf(const Event& ev);

// How often a known subject was seen before, from the number of its earlier sightings and their
// routine: "" for none, "A regular · <summary>" for a regular with a usual time, "A regular · seen %d
// times before" for one without, else "Seen once before" or "Seen %d times before".
std::string regularWords(int count, const routine& r);

// Names as one text: "A", "A and B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names);

// The named subjects of a visit, from its sightings in their order.
struct VisitNames {
  std::string Car;               // the first named vehicle
  std::string Zone;              // the first zone it stood in
  std::vector<std::string> Out;  // named people who got out, each once
  std::vector<std::string> In;   // named people who got back in, each once
};

// An alert that recognition raises about an event: its standard alert (Standard; the other texts are
// then the notifier's), or one of its own words.
struct PeopleAlert {
  bool Standard = false;
  std::string Title;
  std::string Body;
  std::string Priority;  // "normal"
  std::string Cat;       // the alert category of the event's kind and label
  std::vector<std::string> Channels;  // the camera's alert channels; empty: all
};

// What the subjects of events and visits use of the rest of the server. Each may be left unset: the
// step it serves is then skipped (no event read or written, no alert, no doubt from the shared model).
struct SubjectServices {
  // The event of that id as stored; an error when there is none or it cannot be read.
  std::function<Result<Event>(int64_t id)> getEvent;
  // Merges the keys into the event's data, in its row and, while it is open, in memory.
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
  // Marks the event as alerted by its camera: false when it already was, or when there is no rules
  // engine to keep the mark.
  std::function<bool(int64_t eventID)> markNoted;
  // The alert category of an event's kind and label ("person", "vehicle", "visit", ...).
  std::function<std::string(std::string_view kind, std::string_view label)> alertCategory;
  // Hands the alert about the event to the notifier, which completes and delivers it; may take long
  // (it waits for the event's pictures), so it is called in a task of its own.
  std::function<void(const Event& ev, const PeopleAlert& alert)> send;
  // Starts a short job in the background; false when the server is stopping and it was not started.
  // Unset: the job runs at once in the caller's task.
  std::function<bool(std::function<void(const Ctx&)> job)> spawn;
  // The time of day of ms as the site shows it, without seconds.
  std::function<std::string(int64_t ms)> clockText;
  // Whether the shared detection model distrusts this find on the camera.
  std::function<bool(const Camera& cam, const seenObj& find)> detDoubtful;
  // The visit's own words, used when no names are known: its plain arrival and departure titles, and
  // its car in words from colour and kind. Given by the visit watch.
  std::function<std::string(const Visit& v)> visitArrivalTitle;
  std::function<std::string(const Visit& v)> visitDepartTitle;
  std::function<std::string(const Visit& v)> visitCarName;
};

}  // namespace wv
