/*
 * Holds users to their quotas by counting what exists just before something is added. The session
 * and push checks work on the Sql handle they are given, so they can share a transaction with the
 * caller's insert. Exports are counted in two parts: finished ones from stored documents checked
 * against the folder, unfinished ones from a map in memory. takeExportPlace adds to that map, keep
 * writes the document, and the destructor gives the place back.
 */
#include "core/quotas.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/root.h"
#include "core/host.h"
#include "core/sessions.h"
#include "core/users.h"
#include "store/db.h"

namespace wv {

namespace {

// Who made an export (document kind "export", keyed by the file's name in the exports folder).
struct ExportOwner {
  std::string User;
  int64_t Made = 0;  // Unix ms
  static constexpr auto jsonFields() {
    // keptExports selects on the JSON path $.user, so the name "user" here and that query must
    // change together.
    return json::fields(json::field("user", &ExportOwner::User), json::field("made", &ExportOwner::Made));
  }
};

constexpr std::string_view kExportKind = "export";

Error limitError(std::string text) { return Error(std::move(text), Errc::limit); }

}  // namespace

int quotaStatus(const Error& e) { return e.is(Errc::limit) ? 409 : 500; }

// ---- Sessions ----

Result<std::vector<std::string>> makeRoomForSession(Sql& t, std::string_view userID, int64_t nowMs) {
  auto count = t.queryOne<int64_t>("SELECT COUNT(*) FROM sessions WHERE user_id=? AND expires>=?", userID, nowMs);
  if (!count) return fail(std::move(count.error()));
  const int64_t have = count->value_or(0);
  std::vector<std::string> ended;
  if (have < kMaxSessionsPerUser) return ended;
  // Leaves room for the new row: at 30 live sessions this is 1, at 33 it is 4, which brings the
  // count down to 29.
  const int64_t need = have - kMaxSessionsPerUser + 1;
  // The same expiry test as in the count, since deleting an expired row would free nothing.
  auto oldest = t.query<std::string>(
      "SELECT token FROM sessions WHERE user_id=? AND expires>=? AND kind IN ('web','device') "
      "ORDER BY last_used, created LIMIT ?",
      userID, nowMs, need);
  if (!oldest) return fail(std::move(oldest.error()));
  // Checked before the first DELETE, so a refusal ends no sign-in.
  if (static_cast<int64_t>(oldest->size()) < need)
    return fail(limitError(fmt::format(
        "this account has the most sign-ins, wall-screen links and assistant keys it may have ({}): "
        "remove a wall-screen link or an assistant key first",
        kMaxSessionsPerUser)));
  for (const std::string& token : *oldest) {
    if (auto st = t.exec("DELETE FROM sessions WHERE token=?", token); !st) return fail(std::move(st.error()));
    // push_subs names a session by its device id, not by its token, hence the conversion.
    if (auto st = t.exec("DELETE FROM push_subs WHERE session=?", sessionDeviceID(token)); !st)
      return fail(std::move(st.error()));
  }
  return std::move(*oldest);
}

// ---- Push subscriptions ----

Status pushSubscriptionAllowed(Sql& t, std::string_view sessionDevice, std::string_view userID,
                               std::string_view endpoint) {
  // The endpoint itself is left out of the count, so renewing one of four stored subscriptions
  // counts 3 and passes, while a fifth endpoint counts 4 and is refused.
  auto count = sessionDevice.empty()
                   ? t.queryOne<int64_t>(
                         "SELECT COUNT(*) FROM push_subs WHERE user_id=? AND session='' AND endpoint<>?", userID,
                         endpoint)
                   : t.queryOne<int64_t>("SELECT COUNT(*) FROM push_subs WHERE session=? AND endpoint<>?",
                                         sessionDevice, endpoint);
  if (!count) return fail(std::move(count.error()));
  if (count->value_or(0) >= kMaxPushSubsPerSession)
    return fail(limitError(fmt::format(
        "this sign-in already has {} push subscriptions, the most it may have: turn alerts off in one of them first",
        kMaxPushSubsPerSession)));
  return {};
}

// ---- Exports ----

struct QuotaState {
  std::mutex mu;
  // Guarded by mu. A user has an entry only while an export is under way, so the map does not grow
  // with every user seen.
  std::unordered_map<std::string, int> making;  // exports under way, by user id
};

std::shared_ptr<QuotaState> newQuotaState() { return std::make_shared<QuotaState>(); }

namespace {

// How many exports the user made that are still in the exports folder; the records of files that are
// gone are dropped.
Result<int> keptExports(CoreHost& host, std::string_view userID) {
  auto files = host.db().query<std::string>(
      "SELECT id FROM docs WHERE kind=? AND json_extract(data, '$.user')=?", kExportKind, userID);
  if (!files) return fail(std::move(files.error()));
  if (files->empty()) return 0;
  auto dir = host.media().openDir({"exports"});
  // A folder that cannot be read says nothing of what is gone: every record counts.
  if (!dir && !dir.error().is(Errc::notFound)) return static_cast<int>(files->size());
  int kept = 0;
  for (const std::string& name : *files) {
    struct stat st;
    const bool there = dir && PathPart::of(name) &&
                       ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (there) {
      ++kept;
    } else {
      (void)host.db().DelDoc(kExportKind, name);
    }
  }
  return kept;
}

}  // namespace

// Clearing the source's host_ makes its destructor do nothing, so one place taken is given back
// once, however often it is moved.
ExportPlace::ExportPlace(ExportPlace&& o) noexcept : host_(std::exchange(o.host_, nullptr)), user_(std::move(o.user_)) {}

ExportPlace::~ExportPlace() {
  if (!host_) return;
  QuotaState& q = (*host_).quotaState();
  std::lock_guard lock(q.mu);
  if (auto it = q.making.find(user_); it != q.making.end() && --it->second <= 0) q.making.erase(it);
}

// Call it while the place is still held: until the destructor runs the export counts twice, which
// can refuse one too many but leaves no gap between the two counts.
void ExportPlace::keep(std::string_view file) {
  if (!host_) return;
  if (auto st = (*host_).db().PutDoc(kExportKind, file, ExportOwner{user_, nowMs()}); !st)
    logf("exports: could not note who made {}: {}", file, st.error());
}

Result<ExportPlace> takeExportPlace(CoreHost& host, const User& user) {
  auto kept = keptExports(host, user.ID);
  if (!kept) return fail(std::move(kept.error()));
  QuotaState& q = host.quotaState();
  std::lock_guard lock(q.mu);
  int& making = q.making[user.ID];
  // With 18 kept, one under way still lets another start (19), but two under way refuse it (20).
  if (*kept + making >= kMaxExportsPerUser) {
    // The lookup above created an entry of 0; it is removed again, and making must not be read
    // after that.
    if (making == 0) q.making.erase(user.ID);
    return fail(limitError(fmt::format(
        "you already have {} exports kept or being made, the most one person may have: old ones are removed "
        "in time, or an admin can delete them",
        kMaxExportsPerUser)));
  }
  ++making;
  return ExportPlace(host, user.ID);
}

}  // namespace wv
