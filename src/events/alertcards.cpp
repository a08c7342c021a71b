#include "events/alertcards.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "core/users.h"
#include "events/alerttext.h"
#include "events/event.h"
#include "events/services.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {

namespace {


// The statement of the count or the list. A card is any unseen event of the window, the same events the
// shell's unseen count counts, so the bell's number and the cards it opens agree; the question an alert
// carried comes along when there is one. The id condition bounds the count's walk to the window: events
// are stored when they open, so ids follow start times and the walk starts at the window's first id
// instead of the table's. The start condition stays, so an event stored out of order costs time, never
// a wrong card; the list reads the window newest first and stops at its limit.
struct UnseenStatement {
  std::string sql;
  SqlArgs args;
};

UnseenStatement unseenStatement(bool count, int64_t firstID, int64_t since, const std::vector<std::string>& cameras,
                                int limit) {
  UnseenStatement st;
  st.sql = count ? "SELECT COUNT(*)"
                 : "SELECT e.id,e.camera,e.kind,e.label,e.sublabel,e.score,e.start,e.end,e.zones,e.source,e.snapshot,"
                   "e.gif,e.data,e.reviewed,e.starred,e.verdict,COALESCE(aq.kind,'')";
  st.sql += count ? " FROM events e" : " FROM events e LEFT JOIN alert_questions aq ON aq.event_id=e.id";
  st.sql += " WHERE e.id >= ? AND e.start >= ? AND e.reviewed=0 AND e.verdict<>'auto-false'";
  st.args.add(firstID).add(since);
  if (!cameras.empty()) {
    // The list keeps to the window's newest-first order and stops at its limit ("+" keeps SQLite from
    // reading each camera's window whole and sorting it); the count reads just those cameras.
    st.sql += count ? " AND e.camera IN (" : " AND +e.camera IN (";
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      st.sql += i == 0 ? "?" : ",?";
      st.args.add(cameras[i]);
    }
    st.sql += ")";
  }
  if (!count) {
    st.sql += " ORDER BY e.start DESC, e.id DESC LIMIT ?";
    st.args.add(limit);
  }
  return st;
}

// The first event id of the window, or none when no event started in it. "+id" keeps SQLite from
// answering MIN(id) by walking the table from its first row: the window's part of ev_start is read
// instead.
Result<std::optional<int64_t>> firstIDSince(const EventServices& app, int64_t since) {
  auto id = app.db().queryOne<std::optional<int64_t>>("SELECT MIN(+id) FROM events WHERE start >= ?", since);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return std::optional<int64_t>{};
  return **id;
}

// The cameras a user is kept to, in lower case as camera ids are (a user's list is compared without
// regard to case); empty for an administrator or a user who sees every camera.
std::vector<std::string> cameraCondition(const User& u) {
  std::vector<std::string> out;
  if (u.Role == "admin") return out;
  out.reserve(u.Cameras.size());
  for (const std::string& c : u.Cameras) out.push_back(lowerASCII(c));
  return out;
}

struct SeenBody {
  std::vector<int64_t> ids;
  static constexpr auto jsonFields() { return json::fields(json::field("ids", &SeenBody::ids)); }
};

struct SeenReply {
  int64_t seen = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("seen", &SeenReply::seen)); }
};

}  // namespace

int alertWindowHours(int64_t hours) { return hours >= 1 && hours <= 168 ? static_cast<int>(hours) : 24; }

int alertLimit(int64_t limit) { return limit >= 1 && limit <= 100 ? static_cast<int>(limit) : 50; }

UnseenAlertList UnseenAlerts(const EventServices& app, const User* user, int64_t hours, int64_t limit) {
  UnseenAlertList out;
  if (!user) return out;
  const int64_t since = nowMs() - alertWindowHours(hours) * kHourMs;
  auto firstID = firstIDSince(app, since);
  if (!firstID || !*firstID) return out;
  const std::vector<std::string> cameras = cameraCondition(*user);

  if (alertWindowHours(hours) * kHourMs == kUnseenWindowMs) {
    // The shell's own count, kept until the events change: the page and the bell that opened it
    // cannot disagree, and the week's count is not walked again for every page.
    out.Total = app.unseenFor(user);
  } else {
    UnseenStatement count = unseenStatement(true, **firstID, since, cameras, 0);
    if (auto rs = app.db().rows(count.sql, count.args); rs && rs->next()) out.Total = rs->row().int64(0);
  }

  UnseenStatement list = unseenStatement(false, **firstID, since, cameras, alertLimit(limit));
  auto rs = app.db().rows(list.sql, list.args);
  if (!rs) {
    out.Total = 0;
    return out;
  }
  while (rs->next()) {
    const Row row = rs->row();
    auto ev = scanEvent(row);
    if (!ev || !userCanSee(user, ev->Camera)) continue;
    AlertCard card;
    static_cast<Event&>(card) = std::move(*ev);
    card.Ask = row.text(16);
    out.Alerts.push_back(std::move(card));
  }
  if (rs->err()) return {};
  rs->close();  // the titles read the database again
  for (AlertCard& card : out.Alerts) card.Title = eventTitle(app, card);
  return out;
}

int64_t MarkAlertsSeen(const EventServices& app, const User* user, const std::vector<int64_t>& ids) {
  if (!user || ids.empty()) return 0;
  int64_t marked = 0;
  // One transaction: one commit for the batch, and a count that is what was stored.
  Status st = app.db().tx([&](Tx& t) -> Status {
    for (int64_t id : ids) {
      auto ev = t.queryOne<std::string, int64_t>("SELECT camera,reviewed FROM events WHERE id=?", id);
      if (!ev) return fail(std::move(ev.error()));
      if (!*ev) continue;
      const auto& [camera, reviewed] = **ev;
      if (reviewed == 1 || !userCanSee(user, camera)) continue;
      auto res = t.execResult("UPDATE events SET reviewed=1 WHERE id=?", id);
      if (!res) return fail(std::move(res.error()));
      marked += res->rowsAffected;
    }
    return {};
  });
  return st ? marked : 0;
}

void hAlertsUnseen(const EventServices& app, Route& r) {
  const int64_t hours = intOrZero<int64_t>(r.req.queryValue("hours"));
  const int64_t limit = intOrZero<int64_t>(r.req.queryValue("limit"));
  writeJSON(r.res, 200, UnseenAlerts(app, r.user, hours, limit));
}

void hAlertsSeen(const EventServices& app, Route& r) {
  SeenBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  if (body.ids.size() > kMaxSeenIDs) body.ids.resize(kMaxSeenIDs);
  writeJSON(r.res, 200, SeenReply{MarkAlertsSeen(app, r.user, body.ids)});
}

std::vector<std::string> unseenAlertsPlan(const EventServices& app, std::size_t cameras) {
  std::vector<std::string> steps;
  const std::vector<std::string> cams(cameras, "cam");
  for (bool count : {true, false}) {
    UnseenStatement st = unseenStatement(count, 1, 1, cams, 50);
    auto rs = app.db().rows("EXPLAIN QUERY PLAN " + st.sql, st.args);
    if (!rs) continue;
    while (rs->next()) steps.push_back(rs->row().text(3));  // id, parent, unused, detail
  }
  auto rs = app.db().rows("EXPLAIN QUERY PLAN SELECT MIN(+id) FROM events WHERE start >= ?", int64_t{1});
  if (rs)
    while (rs->next()) steps.push_back(rs->row().text(3));
  return steps;
}

WV_JSON_CODEC(AlertCard);
WV_JSON_CODEC(UnseenAlertList);

}  // namespace wv
