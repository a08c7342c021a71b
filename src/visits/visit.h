// A parked-car visit as other subsystems read it: one stay of a vehicle in a camera's watched area, from
// the moment it stopped to the moment it left, with the people who got out of it and back in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace wv {

// One noted moment of a stay (a row of visit_moments), or an event around it (kind "event", id 0).
struct VisitMoment {
  int64_t ID = 0;
  int64_t VisitID = 0;
  int64_t T = 0;
  std::string Kind;  // "stopped", "got_out", "seen", "got_in", "left", or "event"
  std::vector<double> Box;  // [x, y, w, h] of the subject; empty for events
  bool Picture = false;     // a picture path is stored (for an event: it has a snapshot)
  bool Closeup = false;
  int64_t Track = 0;
  int64_t EventID = 0;  // events only
  std::string Label;    // events only: the event in words
  // The media paths; never shown.
  std::string PicturePath;
  std::string CloseupPath;

  static constexpr auto jsonFields() {
    using R = VisitMoment;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("visitId", &R::VisitID), json::field("t", &R::T),
                        json::field("kind", &R::Kind), json::field("box", &R::Box, o),
                        json::field("picture", &R::Picture), json::field("closeup", &R::Closeup),
                        json::field("track", &R::Track, o), json::field("eventId", &R::EventID, o),
                        json::field("label", &R::Label, o));
  }
};

// One row of the table visits. The members the people code initialises by name keep their relative order.
struct Visit {
  int64_t ID = 0;
  std::string Camera;
  std::string Place;  // where it stood, in words ("in the driveway"); the column area
  std::optional<std::vector<double>> Box;  // [x, y, w, h]; none when the stored text is not a list
  std::string Color;  // the car's colour word ("silver"); "" when none was found
  std::string Sub;    // the car's kind word ("Car", "van", ...)
  std::string Plate;  // set once by the plate reader; "" until read
  int GotOut = 0;     // people seen getting out
  int GotIn = 0;      // people seen getting back in
  int64_t StoppedAt = 0;   // Unix ms
  int64_t DepartedAt = 0;  // Unix ms; 0 while it stands
  int64_t ArrivedAt = 0;   // Unix ms, first seen
  int64_t EventID = 0;     // 0 until the arrival was announced
  bool Picture = false;    // a car picture is stored
  bool Closeup = false;    // a close-up is stored
  int People = 0;          // people seen at the car
  std::string State = "active";  // "active" or "done"
  std::map<std::string, json::Raw> Data;  // "track", "look", "empty"
  std::vector<VisitMoment> Moments;       // only when read with its story
  // The media paths; never shown.
  std::string PicturePath;
  std::string CloseupPath;

  static constexpr auto jsonFields() {
    using R = Visit;
    constexpr auto o = json::omitEmpty;
    return json::fields(
        json::field("id", &R::ID), json::field("camera", &R::Camera), json::field("place", &R::Place),
        json::field("box", &R::Box), json::field("color", &R::Color), json::field("sub", &R::Sub),
        json::field("arrivedAt", &R::ArrivedAt), json::field("stoppedAt", &R::StoppedAt),
        json::field("departedAt", &R::DepartedAt), json::field("eventId", &R::EventID),
        json::field("picture", &R::Picture), json::field("closeup", &R::Closeup), json::field("plate", &R::Plate, o),
        json::field("people", &R::People), json::field("gotOut", &R::GotOut), json::field("gotIn", &R::GotIn),
        json::field("state", &R::State), json::field("data", &R::Data, o), json::field("moments", &R::Moments, o));
  }
};

}  // namespace wv
