// Alert questions: the one question an alert about an event may carry ("Was this alert useful?", "Is
// this <name>?", "Who is this?"), its answers, and the questions nobody answered yet.
//
// A question is stored once per event in alert_questions (one row, unique on event_id; only askFor
// inserts) so that every later alert about the event, the answer sheet and the waiting list find the
// same one. Rows are never deleted: they move from "open" to "answered" (an answer, or "elsewhere" when
// a "useful" question's event got its verdict another way), "skipped" or "expired" (seven days open, or
// the event gone); the tidying runs only when the waiting list is read.
//
// People questions stay rare: each person has an ask book (document askbook/<identity>) that keeps
// when they were last asked about and how their answers went, and one throttle for the whole server
// lets at most 6 people questions through in any rolling hour. The throttle lives in memory only.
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

#include "base/error.h"
#include "base/json.h"
#include "core/router.h"
#include "events/alertchoices.h"
#include "people/identity.h"
#include "teaching/askdevice.h"

namespace wv {

class DB;
class Row;
class TimeSource;
struct Event;  // events/event.h
struct User;

inline constexpr int64_t kAskHourMs = 3'600'000;
inline constexpr int64_t kAskKeepOpenMs = 7 * 24 * kAskHourMs;
inline constexpr int kAskPerHour = 6;
inline constexpr std::size_t kAskNoteMax = 200;  // bytes
inline constexpr int kAskNameMax = 40;           // characters
inline constexpr int kAskWaitingMax = 100;
inline constexpr int kAskPeopleMax = 60;

// Sets the quick-answer buttons from the question's kind (and, for "confirm", its name).
void askQuick(AlertAsk& a);
// The plain "Was this alert useful?" question about the event, with its single "Legit" button.
AlertAsk usefulAsk(int64_t eventID);
// Whether the question is about a person ("confirm" or "who").
inline bool aboutPeople(const AlertAsk& a) { return a.Kind == "confirm" || a.Kind == "who"; }

// The per-person ask record; a missing document reads as all zero.
struct askBook {
  int64_t LastAsked = 0;  // Unix ms
  int Yes = 0;
  int No = 0;
  int Streak = 0;
  bool Passerby = false;

  // The system got the person right three times in a row.
  bool confident() const { return Streak >= 3; }
  // Applies one answer word ("yes", "name", "other", "passerby", "notperson"; others change nothing).
  void answered(std::string_view word);

  static constexpr auto jsonFields() {
    using R = askBook;
    return json::fields(json::field("lastAsked", &R::LastAsked), json::field("yes", &R::Yes),
                        json::field("no", &R::No), json::field("streak", &R::Streak),
                        json::field("passerby", &R::Passerby, json::omitEmpty));
  }
};

// The one limit on people questions for the whole server: at most max in any window.
class askThrottle {
 public:
  explicit askThrottle(int max = kAskPerHour, int64_t window = kAskHourMs) : max_(max), window_(window) {}
  // Forgets the times a window old or older; refuses when max remain, else records now and allows.
  bool allow(int64_t now);

 private:
  std::mutex mu_;
  std::vector<int64_t> times_;  // guarded by mu_
  const int max_;
  const int64_t window_;
};
std::shared_ptr<askThrottle> newAskThrottle();

// What the questions and answers use of the rest of the server; the composition root wires it. Tests
// replace single members (a small people cache, a fake clock).
struct AskServices {
  DB* db = nullptr;
  TimeSource* time = nullptr;
  std::shared_ptr<askThrottle> throttle;

  // ---- Events ----
  std::function<Result<Event>(int64_t id)> getEvent;
  // One row of the events table's sixteen columns (id, camera, ..., verdict) as an Event.
  std::function<Result<Event>(const Row& row)> scanEvent;
  // The event's short title.
  std::function<std::string(const Event& ev)> eventTitle;
  // The event named by the path value "id" when the caller may see its camera; otherwise the 404
  // "event not found" is already answered and nothing is given.
  std::function<std::optional<Event>(Route& r)> eventForUser;
  // The owner's verdict taught (real or not, the reason key, who answered).
  std::function<Status(Event& ev, bool real, std::string_view text, std::string_view who)> teachEventBy;
  // Merges keys into the event's data.
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
  // Sends the live message "event" {"phase": "update", "event"} to the viewers of its camera.
  std::function<void(const Event& ev)> eventUpdated;
  // Sends a live message to administrators only.
  std::function<void(std::string type, std::string dataJSON)> adminSend;
  // Writes the owner's feedback line about a person to the training log (source "owner", area
  // "people", kind "feedback").
  std::function<void(std::string camera, std::string ref, std::string msg)> peopleFeedback;

  // ---- People, cars and animals (each may be unset: no people questions, no people answers) ----
  std::function<bool()> peopleOn;  // recognition is on and there is a people manager
  std::function<std::optional<PeopleEntry>(int64_t id)> entry;
  std::function<std::string(int64_t id)> nameOf;
  // The identity a sighting is filed under now; none when the sighting can't be read.
  std::function<std::optional<int64_t>(int64_t sid)> sightingIdentity;
  // The owner's answer about a photo; the identity the photo ends up with (0 for "notperson").
  std::function<Result<int64_t>(int64_t sid, const std::string& word, int64_t chosen, const std::string& name)>
      answerPeople;
};

// ---- Asking ----

askBook askBookOf(const AskServices& s, int64_t identity);
void saveAskBook(const AskServices& s, int64_t identity, const askBook& b);

// A new question about the event: for an alert (the ask books and the throttle are consulted and
// updated) or for the answer sheet (neither is).
AlertAsk askBuild(const AskServices& s, const Event& ev, bool forAlert);
// The question stored for the event; none without a row or when its JSON doesn't decode.
std::optional<AlertAsk> askStored(const AskServices& s, int64_t eventID);
// The question for an alert about the event: the stored one, else a new one that is stored. None for
// an event without an id.
std::optional<AlertAsk> askFor(const AskServices& s, const Event& ev);
// The question the answer sheet shows.
AlertAsk askSheet(const AskServices& s, const Event& ev);
// A "confirm" question of a still known person with that person's current name.
void askRefresh(const AskServices& s, AlertAsk& a);
// Whether the user is asked about people: an administrator whom the people gate lets through.
bool asksPeople(const User* user);

// ---- Answering ----

// The body of an answer.
struct AskAnswer {
  std::string Answer;
  int64_t Sighting = 0;
  int64_t Identity = 0;
  std::string Name;
  std::string Reason;
  std::string Note;

  static constexpr auto jsonFields() {
    using R = AskAnswer;
    return json::fields(json::field("answer", &R::Answer), json::field("sighting", &R::Sighting),
                        json::field("identity", &R::Identity), json::field("name", &R::Name),
                        json::field("reason", &R::Reason), json::field("note", &R::Note));
  }
};

// Applies one answer about the event from the user; the sentence for the user, or why it was refused
// (an error text that the route makes a sentence of; "not found" is the 404).
Result<std::string> answerAsk(const AskServices& s, Event& ev, const User* user, const AskAnswer& a);

// One open question in the waiting list.
struct AskWaiting {
  int64_t Event = 0;
  std::string Camera;
  int64_t Start = 0;
  std::string Title;
  AlertAsk Ask;
  bool Snapshot = false;

  static constexpr auto jsonFields() {
    using R = AskWaiting;
    return json::fields(json::field("event", &R::Event), json::field("camera", &R::Camera),
                        json::field("start", &R::Start), json::field("title", &R::Title),
                        json::field("ask", &R::Ask), json::field("snapshot", &R::Snapshot));
  }
};

// Tidies the open questions (seven days old: expired; "useful" ones whose event got its verdict:
// answered "elsewhere"; those of deleted events: expired), then the open ones the user may see: people
// questions first, newest first within each group, at most 100; a user who isn't asked about people
// gets each people question as the plain "useful" one. Empty when the list can't be read.
std::vector<AskWaiting> askWaiting(const AskServices& s, const User* user);

// Marks open questions skipped: every one with all, then each listed event's.
void askSkip(const AskServices& s, const std::vector<int64_t>& events, bool all);

// ---- Routes ----

void hAskSheet(const AskServices& s, Route& r);    // GET /api/ask/{id}
void hAskAnswer(const AskServices& s, Route& r);   // POST /api/ask/{id}/answer
void hAskWaiting(const AskServices& s, Route& r);  // GET /api/ask-waiting
void hAskSkip(const AskServices& s, Route& r);     // POST /api/ask-waiting/skip

// Registers the alert-question routes; none is long-lived, every body is small.
template <class Reg>
void routesAsk(Reg&& route, const AskServices& svc) {
  auto sv = std::make_shared<const AskServices>(svc);
  const RouteOptions small{.bodyLimit = kSmallBody};
  route("GET /api/ask/{id}", "user", [sv](Route& r) { hAskSheet(*sv, r); }, small);
  route("POST /api/ask/{id}/answer", "user", [sv](Route& r) { hAskAnswer(*sv, r); }, small);
  route("GET /api/ask-waiting", "admin", [sv](Route& r) { hAskWaiting(*sv, r); }, small);
  route("POST /api/ask-waiting/skip", "admin", [sv](Route& r) { hAskSkip(*sv, r); }, small);
}

}  // namespace wv
