// The collections' share of every retention pass: pictures whose time is up, pictures hidden for a
// week, pictures of collections that are gone, and temporary files left behind by a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Deletes the items found, files first; how many there were. A failed query deletes nothing.
std::size_t cleanDeleteItems(DB& db, const Root& media, std::string_view condition, const SqlArgs& args,
                             std::size_t budget) {
  if (budget == 0) return 0;
  auto items = allItems(db, condition, args);
  if (!items) return 0;
  std::size_t n = 0;
  for (const CollectionItem& it : *items) {
    if (n == budget) break;
    DeleteCollectionItem(db, media, it);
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
  {
    SqlArgs args;
    args.add(now - kCleanRemovedKeepMs);
    (void)cleanDeleteItems(db, media, "starred=0 AND state='removed' AND removed<?", args, kCleanBatchMax);
  }
  std::size_t budget = kCleanBatchMax;
  for (const Collection& c : Collections(db)) {
    if (c.KeepDays <= 0) continue;
    SqlArgs args;
    args.add(c.ID);
    args.add(now - int64_t{c.KeepDays} * kDayMs);
    budget -= cleanDeleteItems(db, media, "collection=? AND starred=0 AND ts<?", args, budget);
  }
  (void)cleanDeleteItems(db, media, "collection NOT IN (SELECT id FROM docs WHERE kind='collection')", SqlArgs{},
                         kCleanBatchMax);
  cleanTempFiles(media, now);
}

}  // namespace wv
