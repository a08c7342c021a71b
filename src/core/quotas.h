// Quotas: how much each principal (a user, and each of their sign-ins) may keep on the server. They sit
// beside the HTTP server's limits (HttpLimits in net/http.h, the route body limits in core/router.h),
// which bound what a client can make the server spend at once; these bound what a user can make it
// keep. The README's limits table lists both.
//
//   sign-ins (sessions) per user           kMaxSessionsPerUser: a new one ends the user's least recently
//                                          used browser or app sign-in; refused (409) only when wall
//                                          screens and assistant keys alone fill the quota
//   push subscriptions per sign-in         kMaxPushSubsPerSession (409 beyond); only the endpoint and
//                                          its two keys are kept, each bounded; they end with the sign-in
//   exports per user                       kMaxExportsPerUser kept or being made (409 beyond); the total
//                                          budget of all exports is the media store's
//   long-lived answers per user            HttpLimits::longLivedPerUser (503 beyond)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wv {

class CoreHost;  // core/host.h
class Sql;
struct User;

inline constexpr int kMaxSessionsPerUser = 30;
inline constexpr int kMaxPushSubsPerSession = 4;
// Push services hand out endpoints of a few hundred bytes; the device name is a label.
inline constexpr std::size_t kMaxPushEndpoint = 2048;
inline constexpr std::size_t kMaxPushName = 100;
inline constexpr int kMaxExportsPerUser = 20;

// The status of an answer to a store error or a refusal: 409 for a quota (Errc::limit), else 500.
int quotaStatus(const Error& e);

// ---- Sessions ----

// Makes room, inside the transaction that inserts it, for one more session of the user: when the user
// has kMaxSessionsPerUser unexpired sessions, the least recently used browser and app sessions ("web",
// "device") are deleted, and the push subscriptions made under them with them. Gives the token hashes
// deleted; an Errc::limit error when wall-screen and assistant sessions alone fill the quota.
Result<std::vector<std::string>> makeRoomForSession(Sql& t, std::string_view userID, int64_t nowMs);

// ---- Push subscriptions ----

// Whether the sign-in (its alert device id; when empty, the user's subscriptions without one) may have
// the endpoint among its push subscriptions: an endpoint it has already always, a new one while it has
// fewer than kMaxPushSubsPerSession. An Errc::limit error says why not; other errors are the store's.
Status pushSubscriptionAllowed(Sql& t, std::string_view sessionDevice, std::string_view userID,
                               std::string_view endpoint);

// ---- Exports ----

struct QuotaState;
std::shared_ptr<QuotaState> newQuotaState();

// One export of a user being made: it holds a place in the user's count until it ends, and keep()
// records the file it made as the user's.
class ExportPlace {
 public:
  ExportPlace(ExportPlace&& o) noexcept;
  ExportPlace& operator=(ExportPlace&&) = delete;
  ~ExportPlace();
  // The export was made: the file (its name in the exports folder) counts as the user's from now on.
  void keep(std::string_view file);

 private:
  friend Result<ExportPlace> takeExportPlace(CoreHost& host, const User& user);
  ExportPlace(CoreHost& host, std::string userID) : host_(&host), user_(std::move(userID)) {}
  CoreHost* host_;
  std::string user_;
};

// A place for one more export of the user, or an Errc::limit error when the exports the user made that
// are still kept, and those being made, number kMaxExportsPerUser. Records of files that are gone are
// forgotten on the way.
Result<ExportPlace> takeExportPlace(CoreHost& host, const User& user);

}  // namespace wv
