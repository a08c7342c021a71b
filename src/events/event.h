// Events as other subsystems see them: one happening at one camera (motion, a recognised object, a
// doorbell press, a manual recording, ...), as a row of the events table and as the Event record the
// API and the live messages carry, with the read side (GetEvent, ListEvents, UnseenCount) and the
// owner's flags (UpdateEventFlags). The open-event table that detectors report into is EventManager
// (events/events.h), which only this folder and the composition root include.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

struct EventServices;
class Request;
class Row;

// One row of the events table.
struct Event {
  int64_t ID = 0;  // 0 until the row is inserted
  std::string Camera;
  std::string Kind;      // "motion", "object", "doorbell", "device", "manual", "visit", "sound"
  std::string Label;
  std::string SubLabel;  // a finer name: a person's or vehicle's name, a plate, an AI label, a sound
  double Score = 0;
  int64_t Start = 0;  // Unix ms of the first report
  int64_t End = 0;    // Unix ms of the close; 0 while open
  std::vector<std::string> Zones;  // stored joined with ","; never null
  std::string Source;
  std::string Snapshot;  // picture, relative to the media folder
  std::string Gif;       // animation, relative to the media folder
  std::map<std::string, json::Raw> Data;  // further keys, each owned by the code that writes it
  bool Reviewed = false;
  bool Starred = false;
  std::string Verdict;  // "", "real", "false", or "auto-false" when hidden automatically

  static constexpr auto jsonFields() {
    using R = Event;
    return json::fields(json::field("id", &R::ID),
                        json::field("camera", &R::Camera),
                        json::field("kind", &R::Kind),
                        json::field("label", &R::Label),
                        json::field("subLabel", &R::SubLabel),
                        json::field("score", &R::Score),
                        json::field("start", &R::Start),
                        json::field("end", &R::End),
                        json::field("zones", &R::Zones),
                        json::field("source", &R::Source),
                        json::field("snapshot", &R::Snapshot),
                        json::field("gif", &R::Gif),
                        json::field("data", &R::Data),
                        json::field("reviewed", &R::Reviewed),
                        json::field("starred", &R::Starred),
                        json::field("verdict", &R::Verdict));
  }
};

// One detector report, the input of EventManager::Trigger.
struct EventIn {
  std::string Camera;
  std::string Kind;
  std::string Label;  // as the reporter names it; empty: the kind
  double Score = 0;   // 0..1; 0 when the reporter gives none
  std::string Source;  // "camera" for camera-side detections, "user" for a manual trigger, ...
  std::vector<std::string> Zones;
  std::optional<std::vector<double>> Box;  // x, y, width, height as picture fractions
  std::map<std::string, json::Raw> Data;   // keys to put into the event's data
  Duration Gap{};  // how long the event must be quiet before it closes; 0: the camera's
};

// The filter of ListEvents. Empty lists and zero bounds filter nothing.
struct EventQuery {
  std::vector<std::string> Cameras;
  std::vector<std::string> Labels;
  std::vector<std::string> Kinds;
  int64_t After = 0;   // start >= After when above 0
  int64_t Before = 0;  // start < Before when above 0
  bool Starred = false;  // only starred events
  bool Unseen = false;   // only events not reviewed
  std::string Q;         // label, sub-label or data containing it
  bool Hidden = false;   // also events hidden automatically as false alarms
  int Limit = 0;         // outside 1..500: 100
  int Offset = 0;
};

// The rank of a label: an upgrade needs a strictly higher one. Labels outside the table rank 0, like
// "motion".
int labelRank(std::string_view label);

// The label in lower case with synonyms folded ("truck" -> "vehicle", "human" -> "person", ...).
std::string normLabel(std::string_view label);

// The event with this id, or the database's error ("sql: no rows in result set" when there is none).
Result<Event> GetEvent(const EventServices& app, int64_t id);

// The events matching the filter, newest start first (and of one start, newest id first), at most
// Limit (1..500, else 100) from Offset. An empty list when nothing matches; the database's error when
// the query fails. A client paging through a long list asks for the next page with Before just after
// the last start it holds and Offset the number of events it holds of that start: that page costs
// what the first does, however deep it lies.
Result<std::vector<Event>> ListEvents(const EventServices& app, EventQuery q);

// The plan SQLite makes for the statement ListEvents runs with this filter, one line per step as
// EXPLAIN QUERY PLAN gives it ("SEARCH events USING COVERING INDEX ev_cam_start (camera=?)", ...).
Result<std::vector<std::string>> ListEventsPlan(const EventServices& app, const EventQuery& q);

// Whether the owner may give this verdict: "real", "false" or "" (undecided). "auto-false" is the
// judge's alone.
bool ownerVerdict(std::string_view verdict);

// Sets the owner's flags of an event; absent values are left alone. Starring keeps the event's
// footage for good; un-starring gives it the ordinary event retention counted from now. A verdict
// "real" or "false" teaches the judge as the owner's answer; "" clears it; any other verdict is
// refused before anything changes. Gives the first database error (the later values are not applied).
Status UpdateEventFlags(const EventServices& app, int64_t id, std::optional<bool> reviewed, std::optional<bool> starred,
                        std::optional<std::string> verdict);

// The stored events whose end is 0: open here, or left open by a run that stopped.
Result<std::vector<Event>> eventsLeftOpen(const EventServices& app);

// The window of the unseen count: events started within the last 7 days.
inline constexpr int64_t kUnseenWindowMs = 604800000;

// The number of events that started at or after sinceMs, are not reviewed and are not hidden
// automatically; 0 when the query fails.
int64_t UnseenCount(const EventServices& app, int64_t sinceMs);

// For events that started at or after sinceMs: per camera id, the number of events per label, and
// "_unseen" with UnseenCount. Empty (without "_unseen") when the query fails.
std::map<std::string, json::Raw> EventsSummary(const EventServices& app, int64_t sinceMs);

WV_JSON_EXTERN(Event);

// Whether the request carries a valid signature for its own path, as the links of alert channels do:
// the first exp and sig of the query, exp not passed and at most kSignedLinkSeconds ahead, sig exactly
// 32 digits matching (compared in constant time).
bool checkSigned(const EventServices& app, const Request& req);

// The event a statement's row holds in its first sixteen columns, those of the events table in its
// order (id, camera, kind, label, sublabel, score, start, end, zones, source, snapshot, gif, data,
// reviewed, starred, verdict); fails when a number column holds something else (events.cpp).
Result<Event> scanEvent(const Row& r);

}  // namespace wv
