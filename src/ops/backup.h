// Backups: copies of recordings and event pictures on folder and S3 targets, and the daily copy of the
// database.
#pragma once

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

// At most once per calendar day, copies the database into the data folder's "backups" and keeps the
// 14 newest copies. Seam until backups are built: it copies nothing.
inline void backupDatabase() {}

}  // namespace wv
