// The daily copy of the database into the data folder's "backups".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/root.h"
#include "ops/backup.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int kCopiesKept = 14;
// A copy being written. The name matches no search for copies ("wardvale-*.db").
constexpr std::string_view kPartPrefix = ".part-";

bool isCopyName(std::string_view name) {
  return name.size() > 12 && name.starts_with("wardvale-") && name.ends_with(".db");
}

void failed(DB& db, std::string_view why) {
  db.Activity("warn", "backup", "Settings backup failed: " + std::string(why));
}

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

void backupDatabase(DB& db, const Root& data, std::string_view day) {
  const std::string name = "wardvale-" + std::string(day) + ".db";
  const std::string partName = std::string(kPartPrefix) + name;
  auto nameOK = PathPart::of(name);
  if (!nameOK) return failed(db, nameOK.error().message());
  const PathPart part = *PathPart::of(partName);

  auto dir = data.makeDirs({"backups"}, 0755);
  if (!dir) return failed(db, dir.error().message());

  // What a failed or interrupted copy left (the copy, the database's journal of it) is never a day's
  // copy: it goes before a new copy and after a failed one.
  auto sweep = [&] {
    auto entries = data.list({"backups"});
    if (!entries) return false;
    for (const DirEntry& e : *entries)
      if (std::string_view(e.name).starts_with(kPartPrefix)) (void)::unlinkat(dir->get(), e.name.c_str(), 0);
    return true;
  };
  if (!sweep()) return failed(db, "cannot read the backups folder");

  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;  // today's copy exists

  // The database fills an empty file it is given, keeping the file's mode: the copy is private from
  // its first byte.
  {
    Fd made(::openat(dir->get(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) return failed(db, errnoText("create " + partName));
  }
  const std::string partPath = data.path({"backups", part});
  if (auto st = db.exec("VACUUM INTO ?", partPath); !st) {
    (void)sweep();
    return failed(db, st.error().message());
  }
  // A link, unlike a rename, never replaces a copy of that name that appeared meanwhile.
  if (::linkat(dir->get(), partName.c_str(), dir->get(), name.c_str(), 0) != 0 && errno != EEXIST) {
    std::string why = errnoText("rename " + partName);
    (void)::unlinkat(dir->get(), partName.c_str(), 0);
    return failed(db, why);
  }
  (void)::unlinkat(dir->get(), partName.c_str(), 0);
  (void)::fsync(dir->get());

  auto after = data.list({"backups"});
  if (!after) return;
  std::vector<std::string> copies;
  for (const DirEntry& e : *after)
    if (e.file && isCopyName(e.name)) copies.push_back(e.name);
  // The list is sorted by name, and the names by date.
  for (std::size_t i = 0; i + kCopiesKept < copies.size(); ++i)
    (void)::unlinkat(dir->get(), copies[i].c_str(), 0);
}

}  // namespace wv
