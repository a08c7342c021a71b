// Backups: copies of recordings and event pictures on folder and S3 targets, and the daily copy of the
// database.
#pragma once

#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/sync.h"

namespace wv {

struct BackupTarget;

// Seam until backups are built: Run only waits and Test says that backups are not available.
class BackupManager {
 public:
  BackupManager() = default;
  virtual ~BackupManager() = default;

  // Copies what is due to each enabled target, every 5 minutes or 2 minutes after a wake-up, until ctx
  // ends. Not built yet: returns at once, holding no thread.
  virtual void Run(const Ctx& ctx) { (void)ctx; }

  // Writes a test file to the target and removes it again. Gives the first error.
  virtual Status Test(const Ctx& ctx, const BackupTarget& target) {
    (void)ctx, (void)target;
    return fail("backups are not available yet");
  }

  // Told after every new recordings row, without waiting; one wake-up stays pending.
  WakeSignal wake;
};

class DB;
class Root;

// The daily copy of the database: "wardvale-<day>.db" in the data folder's "backups" (made 0755), where
// day is the local date "2026-05-01". Nothing is done when that day's copy exists. The copy is written
// by the database under a temporary name (".part-" and the final name, mode 0600: it holds the
// database's secrets) and takes its final name only once whole, so an interrupted copy never stands
// as the day's; the leftovers of one are removed at the next call. Then the 14 newest copies are kept.
// A failure leaves the warning activity line "Settings backup failed: " and the error, and no file.
void backupDatabase(DB& db, const Root& data, std::string_view day);

}  // namespace wv
