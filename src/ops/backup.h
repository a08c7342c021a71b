// Backups: copies of recordings and event pictures on folder and S3 targets, and the daily copy of the
// database.
//
// Each target keeps a bookmark (the document backupstate/<target id>): the last recordings row and the
// last events row it handled, so every row is looked at once per target, in id order, 500 of each
// table per pass. A copy that fails leaves the bookmark before its row, which is tried again next pass.
// A recording still inside its ten-minute lag, or an event still open (for up to a day), holds the
// bookmark before it until it is due, whatever rows with higher ids are ready.
// A folder copy is written as <name>.part and renamed, so the target never holds half a file under a
// copy's name; an S3 copy is streamed from the file after a hashing pass, never read whole.
//
// A folder target is refused when it is "/", or the media or data folder, or inside or around either:
// a copy there would copy itself, and pruning there would delete footage or the database. Pruning
// removes old files only below the folders the worker has written copies into and the copies it wrote
// into the target's root (both kept in the bookmark), so other files of the owner's in a shared folder
// stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace wv {

struct BackupTarget;  // core/settings.h
class Registry;       // core/registry.h
class DB;             // store/db.h
class Root;           // base/root.h

// The bookmark of one target: how far it got in each table.
struct backupState {
  int64_t LastRec = 0;
  int64_t LastEvent = 0;
  // The first parts of the relative names copied into a folder target that are folders: pruning
  // looks only below these.
  std::vector<std::string> Folders;
  // The copies written directly into a folder target (recordings by their file name alone): pruned by
  // name, so the owner's other files there stay.
  std::vector<std::string> Files;

  static constexpr auto jsonFields() {
    using R = backupState;
    return json::fields(json::field("LastRec", &R::LastRec), json::field("LastEvent", &R::LastEvent),
                        json::field("Folders", &R::Folders, json::omitEmpty),
                        json::field("Files", &R::Files, json::omitEmpty));
  }
};

// What the worker takes from the rest of the server.
struct BackupServices {
  Registry* reg = nullptr;  // the settings (read and written back) and the media and data folders
  DB* db = nullptr;
  TimeSource* time = nullptr;  // the machine's clocks when null
  std::chrono::milliseconds tick = std::chrono::minutes(5);
  std::chrono::milliseconds afterWake = std::chrono::minutes(2);
  int64_t pruneEveryMs = 6 * kHourMs;
  std::chrono::milliseconds uploadLimit = std::chrono::minutes(10);
  // The domain of the Amazon S3 endpoints used when a target names none: s3.<region>.<domain>.
  std::string s3Domain = "amazonaws.com";
};

// What one target's run did.
struct TargetRun {
  int64_t recs = 0;   // recordings copied
  int64_t bytes = 0;  // bytes copied, pictures included
  Status err;
};

// One Signature Version 4 signature. Headers are given with lower-case names, sorted by name, values
// trimmed; the path is already escaped.
struct SigV4 {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;
  std::string signature;
  std::string authorization;  // the Authorization header's value
};
SigV4 signV4(std::string_view method, std::string_view escapedPath, std::string_view query,
             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payloadHash,
             std::string_view amzDate, std::string_view region, std::string_view service, std::string_view accessKey,
             std::string_view secretKey);
// HMAC-SHA-256 of text under key, raw bytes.
std::string hmacSHA(std::string_view key, std::string_view text);

// Why a folder may not be a backup target ("/", the media or data folder, inside or around one), or
// nothing when it may.
Status checkBackupFolder(const std::string& folder, const std::string& mediaDir, const std::string& dataDir);

// Removes every file below folder/<each of folders> last modified before nowMs - ageMs; folders stay,
// entries that cannot be read are skipped, links are never followed.
void pruneFolder(const std::string& folder, const std::vector<std::string>& folders, int64_t ageMs, int64_t nowMs);

class BackupManager {
 public:
  explicit BackupManager(BackupServices s);
  virtual ~BackupManager() = default;

  // Copies what is due to each enabled target, every 5 minutes or 2 minutes after a wake-up, until ctx
  // ends.
  virtual void Run(const Ctx& ctx);

  // Leaves a wake-up without waiting; one already pending absorbs it.
  void Notify() { wake.notify(); }

  // Writes a test file to the target (a folder's is removed again, an S3 test object stays). Gives the
  // first error.
  virtual Status Test(const Ctx& ctx, const BackupTarget& target);

  // One pass over the enabled targets, with pruning when it is due and the status written back when
  // anything was copied or failed.
  void pass(const Ctx& ctx);

  // Copies what is due to one target and moves its bookmark.
  TargetRun runTarget(const Ctx& ctx, const BackupTarget& t);
  // Copies one file to the target under the relative name; the bytes copied. A source that cannot be
  // opened is passed over (0 bytes, no error).
  Result<int64_t> copy(const Ctx& ctx, const BackupTarget& t, const std::string& src, const std::string& rel);
  // Uploads the bytes under key, signed with Signature Version 4.
  Status s3Put(const Ctx& ctx, const BackupTarget& t, std::string_view key, std::string_view bytes);
  // Uploads the open file's size bytes under key, streamed after a hashing pass; the bytes uploaded. A
  // source that cannot be read whole in the hashing pass is passed over (0 bytes, no error); one that
  // fails while it is sent gives an error naming shown (the source).
  Result<int64_t> s3PutFile(const Ctx& ctx, const BackupTarget& t, std::string_view key, int fd, int64_t size,
                            std::string_view shown);

  // Told after every new recordings row, without waiting; one wake-up stays pending.
  WakeSignal wake;

 private:
  using BodySource = std::function<std::optional<std::size_t>(char*, std::size_t)>;
  Status s3Send(const Ctx& ctx, const BackupTarget& t, std::string_view key, const std::string& payloadHash,
                int64_t size, BodySource source);
  Status checkFolder(const BackupTarget& t) const;
  TimeSource& time() const { return svc_.time ? *svc_.time : systemTime(); }

  BackupServices svc_;
  std::optional<int64_t> lastPrune_;  // steady ms of the last pruning
};

std::unique_ptr<BackupManager> NewBackupManager(BackupServices s);

// The daily copy of the database: "wardvale-<day>.db" in the data folder's "backups" (made 0755), where
// day is the local date "2026-05-01". Nothing is done when that day's copy exists. The copy is written
// by the database under a temporary name (".part-" and the final name, mode 0600: it holds the
// database's secrets) and takes its final name only once whole, so an interrupted copy never stands
// as the day's; the leftovers of one are removed at the next call. Then the 14 newest copies are kept.
// A failure leaves the warning activity line "Settings backup failed: " and the error, and no file.
void backupDatabase(DB& db, const Root& data, std::string_view day);

}  // namespace wv
