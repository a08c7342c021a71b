// The collections' share of every retention pass: pictures whose time is up, pictures hidden for a
// week, pictures of collections that are gone, and temporary files left behind by a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/root.h"
#include "collections/collections.h"
#include "collections/items.h"
#include "collections/model.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kCleanRemovedKeepMs = 7 * kDayMs;  // a hidden picture's week
constexpr int64_t kCleanTempAgeMs = kHourMs;     // a temporary file this old was left behind
constexpr std::size_t kCleanBatchMax = kAllItemsLimit;

// Deletes the items found: each row only while it still meets the step's condition (deleteRow repeats it
// with the item's id and path), then its files. A picture starred, shown again or moved since it was read
// keeps its row and its files. How many were deleted; a failed query deletes nothing.
std::size_t cleanDeleteItems(DB& db, const Root& media, std::string_view condition, const SqlArgs& args,
                             std::size_t budget,
                             const std::function<Result<ExecResult>(const CollectionItem&)>& deleteRow) {
  if (budget == 0) return 0;
  auto items = allItems(db, condition, args);
  if (!items) return 0;
  std::size_t n = 0;
  for (const CollectionItem& it : *items) {
    if (n == budget) break;
    auto gone = deleteRow(it);
    if (!gone || gone->rowsAffected == 0) continue;
    removeItemFiles(media, it);
    ++n;
  }
  return n;
}

void cleanTempFiles(const Root& media, int64_t now) {
  auto dir = media.openDir({"collections", ".tmp"});
  if (!dir) return;  // none made yet
  auto entries = media.list({"collections", ".tmp"});
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    struct stat st {};
    if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const int64_t changed = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (changed >= now - kCleanTempAgeMs) continue;
    if (::unlinkat(dir->get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
      logf("collections: {}", pathError("remove", media.dir() + "/collections/.tmp/" + e.name, errno));
    }
  }
}

}  // namespace

void cleanCollections(DB& db, const Root& media, int64_t now) {
  const int64_t hiddenBefore = now - kCleanRemovedKeepMs;
  {
    SqlArgs args;
    args.add(hiddenBefore);
    (void)cleanDeleteItems(db, media, "starred=0 AND state='removed' AND removed<?", args, kCleanBatchMax,
                           [&](const CollectionItem& it) {
                             return db.execResult(
                                 "DELETE FROM collection_items WHERE id=? AND path=? AND starred=0 AND "
                                 "state='removed' AND removed<?",
                                 it.ID, it.Path, hiddenBefore);
                           });
  }
  std::size_t budget = kCleanBatchMax;
  for (const Collection& c : Collections(db)) {
    if (c.KeepDays <= 0) continue;
    const int64_t before = now - int64_t{c.KeepDays} * kDayMs;
    SqlArgs args;
    args.add(c.ID);
    args.add(before);
    budget -= cleanDeleteItems(db, media, "collection=? AND starred=0 AND ts<?", args, budget,
                               [&](const CollectionItem& it) {
                                 return db.execResult(
                                     "DELETE FROM collection_items WHERE id=? AND path=? AND collection=? AND "
                                     "starred=0 AND ts<?",
                                     it.ID, it.Path, c.ID, before);
                               });
  }
  (void)cleanDeleteItems(db, media, "collection NOT IN (SELECT id FROM docs WHERE kind='collection')", SqlArgs{},
                         kCleanBatchMax, [&](const CollectionItem& it) {
                           return db.execResult(
                               "DELETE FROM collection_items WHERE id=? AND path=? AND collection NOT IN (SELECT id "
                               "FROM docs WHERE kind='collection')",
                               it.ID, it.Path);
                         });
  cleanTempFiles(media, now);
}

}  // namespace wv
