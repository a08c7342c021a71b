// The routes of alert questions: the answer sheet of an event, answering it, and the waiting list.
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/users.h"
#include "events/event.h"
#include "net/api.h"
#include "net/http.h"
#include "store/db.h"
#include "teaching/ask.h"

namespace wv {

namespace {

// The false-alarm reasons offered for "Not useful", in the order shown.
struct askReason {
  std::string Key;
  std::string Name;

  static constexpr auto jsonFields() {
    using R = askReason;
    return json::fields(json::field("key", &R::Key), json::field("name", &R::Name));
  }
};

// The list is built at the first call and shared from then on; callers get a const reference, and
// hAskSheet copies it into each reply.
const std::vector<askReason>& askReasons() {
  static const std::vector<askReason> list = {
      {"plants", "Wind or trees"},    {"web", "Spider web"},          {"insect", "Insects"},
      {"rain", "Rain or snow"},       {"shadow", "Shadows or lights"}, {"pet", "An animal"},
      {"road", "Car on the road"},    {"other", "Something else"}};
  return list;
}

struct askPerson {
  int64_t ID = 0;
  std::string Name;

  static constexpr auto jsonFields() {
    using R = askPerson;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name));
  }
};

struct askSheetReply {
  AlertAsk Ask;
  // Stays "open" when no row is read for the event, so a question that was never stored shows as
  // still unanswered.
  std::string State = "open";
  std::string Answer;
  std::string Title;
  std::string Camera;
  int64_t Start = 0;
  std::string Verdict;
  std::optional<json::Raw> Reason;  // null when the event's data has none
  bool Snapshot = false;
  std::vector<askReason> Reasons;
  // Filled only when the caller is asked about people and the question still concerns a person;
  // otherwise it goes out empty.
  std::vector<askPerson> People;
  bool CanPeople = false;

  static constexpr auto jsonFields() {
    using R = askSheetReply;
    return json::fields(json::field("ask", &R::Ask), json::field("state", &R::State),
                        json::field("answer", &R::Answer), json::field("title", &R::Title),
                        json::field("camera", &R::Camera), json::field("start", &R::Start),
                        json::field("verdict", &R::Verdict), json::field("reason", &R::Reason),
                        json::field("snapshot", &R::Snapshot), json::field("reasons", &R::Reasons),
                        json::field("people", &R::People), json::field("canPeople", &R::CanPeople));
  }
};

struct answerReply {
  bool OK = true;
  std::string Message;

  static constexpr auto jsonFields() {
    using R = answerReply;
    return json::fields(json::field("ok", &R::OK), json::field("message", &R::Message));
  }
};

struct waitingReply {
  std::vector<AskWaiting> Questions;

  static constexpr auto jsonFields() {
    using R = waitingReply;
    return json::fields(json::field("questions", &R::Questions));
  }
};

struct skipBody {
  std::vector<int64_t> Events;
  bool All = false;

  static constexpr auto jsonFields() {
    using R = skipBody;
    return json::fields(json::field("events", &R::Events), json::field("all", &R::All));
  }
};

struct skippedMsg {
  std::string State = "skipped";

  static constexpr auto jsonFields() {
    using R = skippedMsg;
    return json::fields(json::field("state", &R::State));
  }
};

// The named persons, newest seen first, leaving out one; empty when the query fails.
std::vector<askPerson> namedPersons(DB& db, int64_t leaveOut) {
  // The person the question already proposes is left out, so the sheet doesn't offer the same name
  // twice. Ordering by id after last_seen keeps the order stable between people last seen at the
  // same time, which also settles who falls outside the limit.
  std::vector<askPerson> out;
  auto rows = db.query<int64_t, std::string>(
      "SELECT id,name FROM identities WHERE kind='person' AND named=1 AND id<>? "
      "ORDER BY last_seen DESC, id DESC LIMIT ?",
      leaveOut, kAskPeopleMax);
  if (!rows) return out;
  for (auto& [id, name] : *rows) out.push_back({id, std::move(name)});
  return out;
}

// An answer's error as the sheet shows it: a sentence with its first letter upper-case.
std::string errorSentence(std::string_view msg) { return capitalised(msg) + "."; }

}  // namespace

void hAskSheet(const AskServices& s, Route& r) {
  auto ev = s.eventForUser(r);
  if (!ev) return;
  askSheetReply out;
  out.Ask = askSheet(s, *ev);
  askRefresh(s, out.Ask);
  out.CanPeople = asksPeople(r.user);
  // A caller who isn't asked about people gets the plain question, so the person's name doesn't
  // reach them. This has to come before the people list is filled, because that step looks at the
  // question as it stands after the swap.
  if (!out.CanPeople && aboutPeople(out.Ask)) out.Ask = usefulAsk(ev->ID);
  if (s.db) {
    auto row = s.db->queryOne<std::string, std::string>("SELECT state,answer FROM alert_questions WHERE event_id=?",
                                                         ev->ID);
    // Two checks, since the query can fail or can succeed without finding a row; the defaults of
    // the reply hold in both cases.
    if (row && *row) std::tie(out.State, out.Answer) = **row;
    if (out.CanPeople && aboutPeople(out.Ask)) out.People = namedPersons(*s.db, out.Ask.Identity);
  }
  if (s.eventTitle) out.Title = s.eventTitle(*ev);
  out.Camera = ev->Camera;
  out.Start = ev->Start;
  out.Verdict = ev->Verdict;
  // The stored JSON is passed on as it is. A key with empty text counts as missing, since it would
  // be no valid JSON value in the reply.
  if (auto it = ev->Data.find("reason"); it != ev->Data.end() && !it->second.text.empty()) out.Reason = it->second;
  out.Snapshot = !ev->Snapshot.empty();
  out.Reasons = askReasons();
  writeJSON(r.res, 200, out);
}

void hAskAnswer(const AskServices& s, Route& r) {
  auto ev = s.eventForUser(r);
  if (!ev) return;
  AskAnswer body;
  if (!readJSON(r.req, body)) return writeErr(r.res, 400, "That didn\u2019t look like an answer.");
  auto got = answerAsk(s, *ev, r.user, body);
  if (!got) {
    const std::string& msg = got.error().message();
    // The status hangs on the exact text "not found" from answerAsk: rewording it there would turn
    // the 404 into a 400. The user sees "Not found." in that case.
    return writeErr(r.res, msg == "not found" ? 404 : 400, errorSentence(msg));
  }
  // The event is read again because the answer may have changed what is stored, and viewers should
  // get the new state. When it can't be read, no live message goes out, but the answer still
  // counts as given.
  if (s.eventUpdated && s.getEvent) {
    if (auto now = s.getEvent(ev->ID)) s.eventUpdated(*now);
  }
  writeJSON(r.res, 200, answerReply{.Message = std::move(*got)});
}

void hAskWaiting(const AskServices& s, Route& r) {
  // A list that can't be read arrives here empty, so the reply is 200 with no questions rather
  // than an error.
  writeJSON(r.res, 200, waitingReply{.Questions = askWaiting(s, r.user)});
}

void hAskSkip(const AskServices& s, Route& r) {
  skipBody body;
  // A body that doesn't read skips nothing; the pages still hear that the list may have changed.
  if (readJSON(r.req, body)) askSkip(s, body.Events, body.All);
  // The message carries only the state, not which events were skipped.
  if (s.adminSend) s.adminSend("ask", json::encode(skippedMsg{}));
  writeOK(r.res);
}

}  // namespace wv
