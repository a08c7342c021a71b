// Alert cards: the unseen events of the last hours as the full-screen Alerts page shows them, one card
// per event, and marking cards as seen.
//
// A card is any event of the window that is not reviewed and not hidden automatically: the same events
// the shell's unseen count counts (state.cpp), so the bell that opens the page and the page agree. The
// question an alert carried (its row in alert_questions) comes along with its card when there is one.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "events/events.h"

namespace wv {

struct EventServices;
class Row;
struct Route;
struct User;

// One card: every key of the event at the top level, its short title, and the kind of the question
// recorded for it ("useful", "who" or "confirm"; left out when empty).
struct AlertCard : Event {
  std::string Title;
  std::string Ask;

  static constexpr auto jsonFields() {
    using R = AlertCard;
    return json::cat(Event::jsonFields(), json::fields(json::field("title", &R::Title),
                                                       json::field("ask", &R::Ask, json::omitEmpty)));
  }
};

// The answer of UnseenAlerts: the cards (newest start first) and how many events match in all, which
// may be more than the cards.
struct UnseenAlertList {
  std::vector<AlertCard> Alerts;
  int64_t Total = 0;

  static constexpr auto jsonFields() {
    using R = UnseenAlertList;
    return json::fields(json::field("alerts", &R::Alerts), json::field("total", &R::Total));
  }
};


// The window and page size as UnseenAlerts takes them: hours 1..168 else 24, limit 1..100 else 50.
int alertWindowHours(int64_t hours);
int alertLimit(int64_t limit);

// The unseen events of the last `hours` the user may see, at most `limit` cards. Nothing without a
// user. A failed list gives no cards and a total of 0; a failed count a total of 0.
UnseenAlertList UnseenAlerts(const EventServices& app, const User* user, int64_t hours, int64_t limit);

// At most this many ids of one seen request are looked at.
inline constexpr std::size_t kMaxSeenIDs = 500;

// Marks the events as reviewed, in order; ids that do not exist, that the user may not see or that are
// already reviewed are skipped. Gives how many were marked.
int64_t MarkAlertsSeen(const EventServices& app, const User* user, const std::vector<int64_t>& ids);

// GET /api/alerts/unseen?hours=&limit= -> {"alerts": [...], "total": n}.
void hAlertsUnseen(const EventServices& app, Route& r);
// POST /api/alerts/seen {"ids": [...]} -> {"seen": n}; looks at the first kMaxSeenIDs ids.
void hAlertsSeen(const EventServices& app, Route& r);

// The plans SQLite makes for the count and the list of UnseenAlerts with a camera list of this many
// cameras (0: none), one line per step as EXPLAIN QUERY PLAN gives it.
std::vector<std::string> unseenAlertsPlan(const EventServices& app, std::size_t cameras);

WV_JSON_EXTERN(AlertCard);
WV_JSON_EXTERN(UnseenAlertList);

}  // namespace wv
