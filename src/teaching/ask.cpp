/*
 * Picks the question an alert carries, stores it as one alert_questions row per event, takes the
 * answer and lists what is still open. askFor and askSheet both start from the stored row and fall
 * back on askBuild; askForDevice then narrows a question to what one user and device may get.
 * answerAsk passes verdict words to the teaching callback and words about a person to the people
 * callback, then closes the row and tells the admins. What was asked and answered about an
 * identity lives in its "askbook" document: askBuild reads it before asking, answerAsk updates it.
 * Without a database a question can still be built, but nothing is stored or listed.
 */
#include "teaching/ask.h"

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/users.h"
#include "events/event.h"
#include "motion/features.h"
#include "people/subjects.h"
#include "store/db.h"

namespace wv {

namespace {

int64_t nowOf(const AskServices& s) { return s.time ? s.time->wallMs() : systemTime().wallMs(); }

// Also checks that the entry lookup is set, because askBuild calls s.entry on the strength of this
// test alone.
bool peopleOn(const AskServices& s) { return s.peopleOn && s.entry && s.peopleOn(); }

// The live message "ask" after an answer, and after a skip.
struct askAnsweredMsg {
  int64_t Event = 0;
  std::string State = "answered";
  std::string Answer;

  static constexpr auto jsonFields() {
    using R = askAnsweredMsg;
    return json::fields(json::field("event", &R::Event), json::field("state", &R::State),
                        json::field("answer", &R::Answer));
  }
};

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that don't continue a UTF-8 character (10xxxxxx): "é" is C3 A9 and counts as
  // one, so a name's limit is in characters, not bytes.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// ---- Questions ----

void askQuick(AlertAsk& a) {
  // The buttons are made from Kind and Name alone and replace the old list whole, so this can be
  // called again after either changes, as askRefresh does.
  if (a.Kind == "who") {
    a.Quick = {AskBtn{.ID = "name", .Label = "Who is this?", .Open = true},
               AskBtn{.ID = "passerby", .Label = "Just a passer-by"}, AskBtn{.ID = "legit", .Label = "Legit"}};
  } else if (a.Kind == "confirm") {
    a.Quick = {AskBtn{.ID = "yes", .Label = "Yes, it\u2019s " + a.Name},
               AskBtn{.ID = "other", .Label = "Someone else", .Open = true}, AskBtn{.ID = "legit", .Label = "Legit"}};
  } else {
    a.Quick = {AskBtn{.ID = "legit", .Label = "Legit"}};
  }
}

AlertAsk usefulAsk(int64_t eventID) {
  AlertAsk a{.Kind = "useful", .Event = eventID, .Question = "Was this alert useful?"};
  askQuick(a);
  return a;
}

// Only "yes" lengthens the streak; "name", "other" and "notperson" set it back to zero. Naming
// also clears Passerby, while a passer-by answer leaves the counts as they were. Other words
// change nothing.
void askBook::answered(std::string_view word) {
  if (word == "yes") {
    ++Yes;
    ++Streak;
  } else if (word == "name") {
    Passerby = false;
    Streak = 0;
  } else if (word == "other" || word == "notperson") {
    ++No;
    Streak = 0;
  } else if (word == "passerby") {
    Passerby = true;
  }
}

// A sliding window: a time exactly window_ old no longer counts. A refusal isn't recorded, so
// asking again while full doesn't lengthen the wait.
bool askThrottle::allow(int64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(times_, [&](int64_t t) { return now - t >= window_; });
  if (static_cast<int>(times_.size()) >= max_) return false;
  times_.push_back(now);
  return true;
}

std::shared_ptr<askThrottle> newAskThrottle() { return std::make_shared<askThrottle>(); }

askBook askBookOf(const AskServices& s, int64_t identity) {
  askBook b;
  if (!s.db) return b;
  // Read into a second book, so that a failed read can't leave b half filled.
  askBook got;
  // A book that can't be read counts as never asked.
  if (auto ok = s.db->GetDoc("askbook", std::to_string(identity), got); ok && *ok) b = got;
  return b;
}

// A failed write is logged and the caller carries on: the question or answer at hand matters more
// than its record.
void saveAskBook(const AskServices& s, int64_t identity, const askBook& b) {
  if (!s.db) return;
  if (auto st = s.db->PutDoc("askbook", std::to_string(identity), b); !st)
    logf("ask book of {}: {}", identity, st.error().message());
}

bool asksPeople(const User* user) { return user && user->Role == "admin" && peopleAllowed(user); }

// The first person in the event who passes the checks gives the question; if none does, it stays
// "useful". With forAlert the asking limits apply and the asking is recorded; without it nothing
// is written, so a sheet can be opened any number of times.
AlertAsk askBuild(const AskServices& s, const Event& ev, bool forAlert) {
  AlertAsk a{.Kind = "useful", .Event = ev.ID, .Question = "Was this alert useful?"};
  if (peopleOn(s)) {
    for (const whoRef& w : whoOf(ev)) {
      // An answer needs a sighting to apply to: answerAsk refuses a person answer without one.
      if (w.Kind != "person" || w.ID == 0 || w.SID == 0) continue;
      auto e = s.entry(w.ID);
      if (!e) continue;
      askBook b = askBookOf(s, w.ID);
      if (forAlert) {
        const int64_t now = nowOf(s);
        // Three things silence an alert's question: an unnamed person marked as a passer-by, a
        // named one the book is already confident about, and anyone asked less than kAskHourMs
        // ago. Naming a passer-by therefore lets questions about them through again.
        const bool askAllowed = !(!e->Named && b.Passerby) && !(e->Named && b.confident()) &&
                                !(now - b.LastAsked < kAskHourMs);
        // The throttle comes last because allow() uses up a slot: a person their own book rules
        // out must not cost one. Without a throttle an alert asks about nobody.
        if (!askAllowed || !s.throttle || !s.throttle->allow(now)) continue;
        b.LastAsked = now;
        saveAskBook(s, w.ID, b);
      } else if (!e->Named && b.Passerby) {
        continue;
      }
      a.Identity = w.ID;
      a.Sighting = w.SID;
      if (e->Named) {
        a.Kind = "confirm";
        a.Name = e->Name;
        a.Question = "Is this " + e->Name + "?";
      } else {
        a.Kind = "who";
        a.Question = "Who is this?";
      }
      break;
    }
  }
  askQuick(a);
  return a;
}

// No database, no row, a failed query and data that doesn't decode all give nullopt, which callers
// take as "build one".
std::optional<AlertAsk> askStored(const AskServices& s, int64_t eventID) {
  if (!s.db) return std::nullopt;
  auto row = s.db->queryOne<std::string>("SELECT data FROM alert_questions WHERE event_id=?", eventID);
  if (!row || !*row) return std::nullopt;
  AlertAsk a;
  if (!json::decode(**row, a)) return std::nullopt;
  return a;
}

std::optional<AlertAsk> askFor(const AskServices& s, const Event& ev) {
  if (ev.ID == 0) return std::nullopt;
  // A later alert about the same event repeats the stored question, without using another throttle
  // slot or touching the book again.
  if (auto stored = askStored(s, ev.ID)) return stored;
  AlertAsk a = askBuild(s, ev, true);
  if (s.db) {
    // Two alerts about one event may build at once: the unique event id keeps the first row.
    auto st = s.db->exec(
        "INSERT OR IGNORE INTO alert_questions(event_id,camera,kind,identity,sid,data,created) VALUES(?,?,?,?,?,?,?)",
        ev.ID, ev.Camera, a.Kind, a.Identity, a.Sighting, json::encode(a), nowOf(s));
    if (!st) logf("alert question of event {}: {}", ev.ID, st.error().message());
  }
  return a;
}

// A stored question about a person stands. A stored "useful" one may only mean the alert's limits
// held a person question back, so it is built again without them and gives way if a person turns
// up. The new question isn't stored.
AlertAsk askSheet(const AskServices& s, const Event& ev) {
  auto stored = askStored(s, ev.ID);
  if (stored && stored->Kind != "useful") return *stored;
  AlertAsk built = askBuild(s, ev, false);
  if (stored && built.Kind == "useful") return *stored;
  return built;
}

// The stored text holds the name as it was when asked. The question and the "Yes" button are made
// again from today's name; an empty name keeps the old text.
void askRefresh(const AskServices& s, AlertAsk& a) {
  if (a.Kind != "confirm" || a.Identity == 0 || !s.nameOf) return;
  std::string name = s.nameOf(a.Identity);
  if (name.empty()) return;
  a.Name = std::move(name);
  a.Question = "Is this " + a.Name + "?";
  askQuick(a);
}

// ---- A device's question ----

std::optional<AlertAsk> askForDevice(const User* user, const std::optional<AlertAsk>& ask, const DeviceAlerts& c) {
  if (!ask) return std::nullopt;
  // An administrator whose account may not see people counts as anyone else here: a question about a
  // person carries that person's name and photo.
  const bool admin = asksPeople(user);
  std::string_view choice = c.Ask;
  // An unset or unknown choice goes by role: "on" for an admin who may see people, "off" for
  // everyone else.
  if (choice != "on" && choice != "off" && choice != "people") choice = admin ? "on" : "off";
  if (choice == "off") return std::nullopt;
  const bool people = aboutPeople(*ask);
  if (people && !admin) {
    if (choice == "people") return std::nullopt;  // the person question is the only one it would take
    // The replacement keeps only the event id, so no name, identity or sighting goes along.
    return usefulAsk(ask->Event);
  }
  if (choice == "people" && !people) return std::nullopt;
  return ask;
}

// ---- Answering ----

Result<std::string> answerAsk(const AskServices& s, Event& ev, const User* user, const AskAnswer& in) {
  const std::string word = lowerASCII(trimUnicodeSpace(in.Answer));
  const std::string name(trimUnicodeSpace(in.Name));
  std::string note(trimUnicodeSpace(in.Note));
  // The limit is in bytes and the cut falls between characters. The ellipsis comes on top, so a
  // shortened note ends up to three bytes over kAskNoteMax.
  if (note.size() > kAskNoteMax) note = std::string(cutUTF8(note, kAskNoteMax)) + "\u2026";
  if (charCount(name) > static_cast<std::size_t>(kAskNameMax)) return fail("give a name of 1 to 40 letters");

  // Built the way the sheet builds it, so the identity and sighting used below are those of the
  // question on show, even when the stored row was only a "useful" one.
  const AlertAsk ask = askSheet(s, ev);
  std::string message;
  if (word == "legit" || word == "notuseful") {
    const bool real = word == "legit";
    // A reason of only blanks is no reason: it would otherwise teach the verdict without one.
    const std::string_view given = trimUnicodeSpace(in.Reason);
    const std::string reason = real ? "" : normalizeReason(given.empty() ? "other" : given);
    if (!s.teachEventBy) return fail("teaching is not available");
    if (auto st = s.teachEventBy(ev, real, reason, "owner"); !st) return fail(std::move(st.error()));
    if (!real && !note.empty()) {
      // The note is encoded first because Raw goes in as it is: the value has to be a JSON string
      // already.
      if (s.setEventData) s.setEventData(ev.ID, {{"reasonNote", json::Raw{json::encode(note)}}});
      // The line the teaching just wrote gets the owner's own words as its reason.
      if (s.db)
        (void)s.db->exec(
            "UPDATE train_log SET reason=? WHERE id=(SELECT max(id) FROM train_log WHERE ref=?)",
            "Your words: " + note, "event:" + std::to_string(ev.ID));
    }
    message = real ? "Thanks. Alerts like this keep coming." : "Got it. Fewer alerts like this.";
  } else {
    if (word != "yes" && word != "other" && word != "name" && word != "passerby" && word != "notperson")
      return fail("that isn\u2019t an answer this question knows");
    if (!user || user->Role != "admin") return fail("only an admin can answer about people");
    if (!peopleAllowed(user)) return fail("your account can't see People, Cars & Animals");
    if (!peopleOn(s)) return fail("People, Cars & Animals is off");
    // The sighting sent with the answer wins over the question's own.
    const int64_t sid = in.Sighting != 0 ? in.Sighting : ask.Sighting;
    if (sid == 0) return fail("there is no person in this alert to answer about");
    int64_t identity = ask.Identity;
    // The sighting may have moved to another identity since the question was stored; the books
    // must follow where it is now. This is read before answerPeople, which can move it again.
    if (s.sightingIdentity)
      if (auto now = s.sightingIdentity(sid)) identity = *now;
    auto nameOf = [&](int64_t id) { return s.nameOf && id > 0 ? s.nameOf(id) : std::string(); };

    if (word == "passerby") {
      if (identity <= 0) return fail("not found");
      askBook b = askBookOf(s, identity);
      // Only the book changes here; answerPeople isn't called, so the sighting stays with its
      // identity.
      b.answered("passerby");
      saveAskBook(s, identity, b);
      std::string who = nameOf(identity);
      if (who.empty()) who = "someone";
      if (s.peopleFeedback)
        s.peopleFeedback(ev.Camera, "people:" + std::to_string(identity),
                         "You said " + who + " is just a passer-by. You won\u2019t be asked about them again.");
      message = "OK. You won\u2019t be asked about them again.";
    } else {
      if (!s.answerPeople) return fail("People, Cars & Animals is off");
      auto got = s.answerPeople(sid, word, in.Identity, name);
      if (!got) return fail(std::move(got.error()));
      const int64_t ends = *got;
      if (identity > 0) {
        askBook b = askBookOf(s, identity);
        b.answered(word);
        saveAskBook(s, identity, b);
      }
      // The identity the sighting ends at gets a "yes" when it isn't the one asked about. Asked
      // about 3, answered "other" and ending at 7: book 3 gains a No and loses its streak, book 7
      // gains a Yes. With "notperson" there is no one to credit.
      if (ends > 0 && ends != identity && word != "notperson") {
        askBook b = askBookOf(s, ends);
        b.answered("yes");
        saveAskBook(s, ends, b);
      }
      std::string who = nameOf(ends);
      if (who.empty()) who = "them";
      if (word == "yes")
        message = "Thanks. It learns " + who + " better.";
      else if (word == "notperson")
        message = "Thanks. That photo is gone from People.";
      else
        message = "Thanks. Now it\u2019s " + who + ".";
    }
  }

  // The result is ignored: the teaching has already taken effect, so a failed write here must not
  // report the answer as failed.
  if (s.db)
    (void)s.db->exec("UPDATE alert_questions SET state='answered', answer=?, answered=? WHERE event_id=?", word,
                     nowOf(s), ev.ID);
  if (s.adminSend) s.adminSend("ask", json::encode(askAnsweredMsg{.Event = ev.ID, .Answer = word}));
  return message;
}

// ---- Waiting questions ----

std::vector<AskWaiting> askWaiting(const AskServices& s, const User* user) {
  std::vector<AskWaiting> out;
  if (!s.db) return out;
  DB& db = *s.db;
  const int64_t now = nowOf(s);

  std::vector<int64_t> listed;
  // Both counts are read before the rows. A write landing in between then makes the memo look out
  // of date, instead of being hidden by it.
  const uint64_t eventsSeen = db.changes("events"), questionsSeen = db.changes("alert_questions");
  bool known = false;
  if (s.waitingMemo) {
    askWaitingMemo& m = *s.waitingMemo;
    std::lock_guard lock(m.mu);
    // Matching counts aren't enough, since a question also expires by the clock with no write.
    // Once the oldest kept row passes kAskKeepOpenMs the list is made anew; an oldest of 0 means
    // no row was kept.
    if (m.valid && m.events == eventsSeen && m.questions == questionsSeen &&
        (m.oldest == 0 || now - m.oldest <= kAskKeepOpenMs)) {
      listed = m.listed;
      known = true;
    }
  }
  if (!known) {
    // One narrow pass over the open rows finds both what to tidy and the rows to list; only rows that
    // change are written, so a list with nothing to tidy takes no write lock.
    struct openRow {
      int64_t id, useful, created, gone, judged;
    };
    // The block below ends the read before the transaction starts writing to the same table.
    std::vector<openRow> open;
    {
      auto rows = db.rows(
          "SELECT q.id,q.kind='useful',q.created,e.id IS NULL,"
          "COALESCE(e.reviewed=1 OR e.verdict IN ('real','false'),0) "
          "FROM alert_questions q LEFT JOIN events e ON e.id=q.event_id WHERE q.state='open'");
      if (!rows) return out;
      while (rows->next()) {
        const Row r = rows->row();
        open.push_back({r.int64(0), r.int64(1), r.int64(2), r.int64(3), r.int64(4)});
      }
      if (rows->err()) return out;
    }
    // People questions first, then the newest.
    std::sort(open.begin(), open.end(), [](const openRow& x, const openRow& y) {
      if (x.useful != y.useful) return x.useful < y.useful;
      if (x.created != y.created) return x.created > y.created;
      return x.id > y.id;
    });
    std::vector<int64_t> expired, elsewhere;
    int64_t oldest = 0;
    for (const openRow& r : open) {
      // Age goes first and expires any kind. A "useful" question is settled once its event was
      // reviewed or judged; a question about a person stays open then, as a verdict doesn't say
      // who it was. A row whose event is gone expires.
      if (now - r.created > kAskKeepOpenMs) {
        expired.push_back(r.id);
      } else if (r.useful && !r.gone && r.judged) {
        elsewhere.push_back(r.id);
      } else if (r.gone) {
        expired.push_back(r.id);
      } else {
        // Taken over all kept rows, including those past kAskWaitingMax, so the memo also ends
        // when one of those expires.
        if (oldest == 0 || r.created < oldest) oldest = r.created;
        if (listed.size() < static_cast<std::size_t>(kAskWaitingMax)) listed.push_back(r.id);
      }
    }
    const bool tidied = !expired.empty() || !elsewhere.empty();
    if (tidied) {
      (void)db.tx([&](Tx& t) -> Status {
        // The state is tested again in each update, because a row may have been answered or
        // skipped since it was read.
        for (int64_t id : expired)
          (void)t.exec("UPDATE alert_questions SET state='expired' WHERE id=? AND state='open'", id);
        for (int64_t id : elsewhere)
          (void)t.exec(
              "UPDATE alert_questions SET state='answered', answer='elsewhere', answered=? WHERE id=? AND "
              "state='open'",
              now, id);
        return {};
      });
    }
    if (s.waitingMemo) {
      // After its own writes the counts have moved: the next list looks again, and keeps that.
      askWaitingMemo& m = *s.waitingMemo;
      std::lock_guard lock(m.mu);
      m.valid = !tidied;
      m.events = eventsSeen;
      m.questions = questionsSeen;
      m.oldest = oldest;
      m.listed = listed;
    }
  }
  if (listed.empty()) return out;

  // The ids travel as one bound parameter, such as "[12,9,4]", which json_each turns back into
  // rows, so the SQL stays the same for any count.
  std::string ids = "[";
  for (std::size_t i = 0; i < listed.size(); ++i) ids += (i ? "," : "") + std::to_string(listed[i]);
  ids += "]";
  auto rows = db.rows(
      "SELECT e.id,e.camera,e.kind,e.label,e.sublabel,e.score,e.start,e.end,e.zones,e.source,e.snapshot,e.gif,"
      "e.data,e.reviewed,e.starred,e.verdict,q.data,q.id FROM alert_questions q JOIN events e ON e.id=q.event_id "
      "WHERE q.id IN (SELECT value FROM json_each(?))",
      ids);
  if (!rows) return out;
  // IN gives no order, so rows are gathered by id and put back in the order of listed at the end.
  std::map<int64_t, AskWaiting> found;  // by row id
  while (rows->next()) {
    const Row row = rows->row();
    const std::string camera = row.text(1);
    // Rights are checked here and not when listing, because the memo is shared by all users.
    // Someone who sees few cameras may so get fewer than kAskWaitingMax.
    if (!userCanSee(user, camera)) continue;
    AskWaiting w;
    if (!json::decode(row.textView(16), w.Ask)) continue;
    w.Event = row.int64(0);
    w.Camera = camera;
    w.Start = row.int64(6);
    w.Snapshot = !row.textView(10).empty();
    askRefresh(s, w.Ask);
    // Like the sheet: a question about a person carries their name, which only those who may see
    // People get.
    if (aboutPeople(w.Ask) && !asksPeople(user)) w.Ask = usefulAsk(w.Event);
    if (s.eventTitle) {
      // Starts as a failure: with neither callback set, the title stays empty. scanEvent is
      // preferred as it reads the row at hand, without another lookup.
      Result<Event> ev = fail("the event can't be read");
      if (s.scanEvent)
        ev = s.scanEvent(row);
      else if (s.getEvent)
        ev = s.getEvent(w.Event);
      if (ev) w.Title = s.eventTitle(*ev);
    }
    found.emplace(row.int64(17), std::move(w));
  }
  // An error midway gives an empty list, not the part read so far.
  if (rows->err()) return {};
  for (int64_t id : listed)
    if (auto it = found.find(id); it != found.end()) out.push_back(std::move(it->second));
  return out;
}

void askSkip(const AskServices& s, const std::vector<int64_t>& events, bool all) {
  if (!s.db) return;
  // Only open rows are skipped here and below, so answered and expired ones keep their state.
  if (all) (void)s.db->exec("UPDATE alert_questions SET state='skipped' WHERE state='open'");
  for (int64_t id : events)
    (void)s.db->exec("UPDATE alert_questions SET state='skipped' WHERE event_id=? AND state='open'", id);
}

}  // namespace wv
