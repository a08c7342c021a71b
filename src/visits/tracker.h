// The parked-car tracker of one camera (`visitScene`): it follows the vehicles and persons found in each
// frame, decides when a vehicle has come to rest in the watched area and arrived, which vehicles are only
// background (there when watching began, on a parking spot, standing for hours), what the people around a
// parked car did (got out, were seen at it, got back in) and when the car left. Each frame is answered
// with an ordered list of notes that the visit watcher turns into stays, moments, pictures and alerts.
//
// The tracker is pure logic: no input or output and no clock. Every time is the frame time handed in (Unix
// milliseconds); pictures are seen only through the look of a box in the current frame (handed to each
// update) and LookPast, the look of a box in a remembered frame. A look is a 64-cell colour histogram
// (visits/visitpics.h colourHist); an empty one means no look. Several rules count on frames coming about
// every 3 seconds.
//
// A scene is not safe for use from several tasks at once: its owner holds a lock around every call and
// around every read or change of its fields from outside.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "media/boxes.h"

namespace wv {

// A look: the colour histogram of a box; empty when there is none.
using visitLook = std::vector<double>;

// The tracker's settings; every scene is made with these values.
struct visitParams {
  int64_t ArriveAfterMs = 20'000;        // standing still this long in the area before a vehicle can arrive
  int64_t BaselineAfterMs = 21'600'000;  // standing still this long makes a vehicle background, its place a spot
  int64_t WarmupMs = 30'000;             // vehicles first seen this soon after the start are background
  int64_t DepartGoneMs = 15'000;         // a stay's car is missing this long before the stay ends
  int64_t GotInWindowMs = 120'000;       // last seen at the car at most this long before it left: got in
  double NearOut = 1.5;                  // nearness (car widths) of people seen at a parked car
  double NearIn = 0.6;                   // nearness (car widths) of people who vanish at a car
  double StillIoU = 0.5;                 // overlap at or above which a vehicle stands where it stood
  int64_t PersonLostMs = 7'000;          // a person unseen longer than this is dropped
  int64_t MovingLostMs = 10'000;         // a moving vehicle unseen longer than this is dropped
  int64_t ParkedLostMs = 600'000;        // a parked or background vehicle unseen longer than this is dropped
  double SameLook = 0.6;                 // same-look score at or above which two looks are the same
};

// One detection handed in: Kind "vehicle" or "person", the recogniser's sub-kind (may be empty), its
// confidence (not used here) and the box.
struct vObs {
  std::string Kind;
  std::string Sub;
  double Score = 0;
  normBox Box;
};

// One followed vehicle or person.
struct vTrack {
  int ID = 0;
  std::string Kind;
  std::string Sub;  // from the first detection; an empty one is filled by the first later one that has it
  normBox Box;      // the latest box
  normBox FirstBox;
  int64_t First = 0;
  int64_t Last = 0;
  int Hits = 0;          // frames in which it was seen
  int StillHits = 0;     // frames in which a vehicle stood at its anchor since it last settled
  bool Moved = false;    // seen moving after its first frame
  normBox Anchor;        // where the vehicle stands: its box when it last settled, or its stay's box
  int64_t StillSince = 0;
  visitLook Look;        // the anchor's look, taken once the vehicle has stood 6 s
  bool Baseline = false;  // background: never arrives
  bool InArea = false;   // the anchor lies in the watched area
  int Visit = 0;         // the stay whose car this is; 0 for none
  bool Counted = false;  // this person has been reported at a car
  normBox BestBox;       // the largest box seen, and when
  int64_t BestAt = 0;
  bool EdgeIn = false;   // the first box touched the left, right or bottom edge
  int moveRuns = 0;      // consecutive frames not standing at the anchor
  int64_t moveAt = 0;    // first frame of the current run of moving frames
  int pastSeen = 0;      // look-back for a hidden arrival: 0 not asked, -1 no difference, 1 looked different
};

// A person last seen close to a stay's car.
struct personEnd {
  int Track = 0;
  int64_t T = 0;
  normBox Box;
};

// A parked car whose stay is open.
struct sceneVisit {
  int ID = 0;
  int Car = 0;  // the car's track number
  normBox Box;  // where the car stands
  std::string Sub;
  visitLook Look;   // the car's look at arrival
  visitLook Empty;  // the place's look 15 s before the car was first seen
  int64_t First = 0;
  int64_t Stopped = 0;
  int64_t GoneSince = 0;  // since when the car has been missing; 0 while it is there
  bool drove = false;     // seen driving off
  int64_t moveAt = 0;     // when it began to move
  std::vector<personEnd> ended;
  std::set<int> gotIn;
};

// A box as a parking spot stores it: an object {"X", "Y", "W", "H"}. It is a normBox in every other way.
struct spotBox : normBox {
  spotBox() = default;
  spotBox(const normBox& b) : normBox(b) {}  // NOLINT(google-explicit-constructor): a box is a spot's box

  static constexpr auto jsonFields() {
    return json::fields(json::field("X", &normBox::X), json::field("Y", &normBox::Y), json::field("W", &normBox::W),
                        json::field("H", &normBox::H));
  }
};

// A parking spot: a vehicle that settles on one does not arrive. Stored as a JSON list in the camera's
// "visitspots" document: {"box": {"X", "Y", "W", "H"}, "mine" (only when true), "last"}.
struct parkSpot {
  spotBox Box;
  bool Mine = false;  // the owner said a stay here was their own car
  int64_t Last = 0;   // when a vehicle was last confirmed standing here; 0 never

  static constexpr auto jsonFields() {
    return json::fields(json::field("box", &parkSpot::Box), json::field("mine", &parkSpot::Mine, json::omitEmpty),
                        json::field("last", &parkSpot::Last));
  }
};

// One note of the tracker's answer to a frame.
struct visitNote {
  std::string Kind;  // "arrived", "moment" or "departed"
  int Visit = 0;
  int64_t T = 0;
  std::string Moment;  // "stopped", "got_out", "seen", "got_in" or "left" for a moment; else empty
  normBox Box;         // the subject: the person, or the car
  int Track = 0;
  normBox CarBox;
  std::string Sub;      // "arrived" only
  int64_t First = 0;    // "arrived" only: when the car was first seen
  int64_t Stopped = 0;  // "arrived" only: since when it stood
};

// Histogram intersection of two looks: -1 when a is empty or the lengths differ, else the sum over the
// cells of the smaller number.
double lookSame(const visitLook& a, const visitLook& b);

// One camera's tracker.
struct visitScene {
  // The look of a box in the current frame; empty when it cannot be measured.
  using LookFn = std::function<visitLook(const normBox&)>;
  // The look of a box in the remembered frame nearest a time; empty when there is none.
  using LookPastFn = std::function<visitLook(const normBox&, int64_t)>;

  // One candidate match of a detection (index d) with a track.
  struct pair {
    int d = 0;
    vTrack* t = nullptr;
    double score = 0;
  };

  visitParams P;
  double Aspect = 16.0 / 9.0;  // picture width over height
  std::vector<std::vector<double>> Area;  // the watched area; under 3 points: the whole picture
  std::vector<parkSpot> Spots;
  int64_t started = 0;  // time of the first frame; 0 before it
  int next = 0;         // the last track number given
  int nextV = 0;        // the last visit number given
  std::vector<std::unique_ptr<vTrack>> tracks;  // in order of creation
  std::map<int, sceneVisit> visits;             // open stays by visit number
  bool spotsCh = false;                         // Spots changed since the watcher last took them
  LookPastFn LookPast;                          // may be unset

  // Processes one frame; look may be unset.
  std::vector<visitNote> update(int64_t now, const std::vector<vObs>& detections, const LookFn& look);
  // Brings an open stay back into a new scene, before its first frame; gives its visit number.
  int adopt(const std::string& sub, const visitLook& look, const visitLook& empty, const normBox& box,
            int64_t arrived, int64_t stopped, int64_t now);

  // Geometry and looks.
  bool inArea(const normBox& b) const;
  bool near(const normBox& p, const normBox& c, double k) const;
  // A person box at a car box with factor k: the height test, then near.
  bool atCar(const normBox& p, const normBox& c, double k) const;
  bool stillAt(const normBox& a, const normBox& b) const;
  std::pair<int, bool> inSpot(const normBox& b) const;
  bool looksParked(const sceneVisit& v, const visitLook& current) const;

  // Detection index -> matched track (nullptr for none), one-to-one.
  std::vector<vTrack*> match(int64_t now, const std::vector<vObs>& detections) const;
  std::vector<int> sortedVisits() const;
  vTrack* standingOn(const std::vector<vTrack*>& seen, const normBox& box) const;
  bool passingOver(int64_t now, const std::vector<vTrack*>& seen, const normBox& box) const;
  bool arrivedHidden(vTrack& t, int64_t now);
  void arrive(vTrack& t, int64_t now, std::vector<visitNote>& notes);
  void personNear(vTrack& p, int64_t now, std::vector<visitNote>& notes);
  void depart(int visit, int64_t t, const std::string& reason, std::vector<visitNote>& notes);
  void learnSpot(vTrack& t, int64_t now);

 private:
  vTrack* trackByID(int id) const;
};

}  // namespace wv
