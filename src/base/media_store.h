// MediaStore: the one owner of the files below a root the server fills (the media folder; the
// pre-event buffer's folder uses its own). Subsystems reach their pictures, clips, exports and copies
// only through it.
//
// Reading: a path is opened only below one of the store's roots (an absolute path below the current or
// the configured folder, or a path relative to the current one), walking from the root one folder at a
// time without following links; a link anywhere below the root, a part that is "..", or anything but a
// regular file is refused. Every route that serves a file opens it here.
//
// Writing: a whole file is written under a temporary name and renamed over its final name only when
// complete, so a reader, a listing or a second writer never sees half a file. Temporaries live in the
// staging folder ".partial" of the file's top folder ("exports/.partial", "events/.partial"; ".partial"
// in the root for a file right below it), named "<pid>-<random>-<final name>": the final name's
// extension stays last, so ffmpeg picks the same format, and no listing of the tree's own folders ever
// meets one. Commit syncs the file, makes the final folder again when it went meanwhile (an empty folder
// may be tidied away during a long job), renames, and syncs the folder. A temporary that is not
// committed is removed when its writer goes; one left by a crash (kill -9, a power cut) is removed by
// sweep() at the next start: every temporary of a process that no longer runs, of this process from
// before the store was made (a restarted server often gets its predecessor's pid in a container), and
// any untouched for a day. Temporaries of another live process sharing the folder are left alone.
//
// Budgets: a kind of file may be given a most-bytes limit for its folder. reserve() counts the regular
// files in the folder plus what writers in progress reserved, and refuses a reservation that would pass
// the limit, so writers racing each other never overshoot it together.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/root.h"

namespace wv {

class MediaStore;

// Exports (clips and time-lapses that people make, and the clips cut to serve events in their original
// form): together at most a tenth of the media disk and never more than 50 GB, each kept 30 days.
inline constexpr int64_t kExportsMaxBytes = 50'000'000'000;
inline constexpr int kExportsDiskPercent = 10;
inline constexpr int64_t kExportsKeepMs = 30LL * 86'400'000;
// The exports' budget for a media disk of this size.
int64_t exportsBudget(uint64_t diskTotal);

// A byte count for people: "950 bytes", "12.5 kB", "340 MB", "1.2 GB" (units of 1000).
std::string bytesText(int64_t bytes);

// One whole file being written: a temporary in the staging folder until commit() puts it in place.
// Removed when it goes uncommitted.
class MediaWrite {
 public:
  MediaWrite(MediaWrite&&) noexcept;
  MediaWrite& operator=(MediaWrite&&) noexcept;
  ~MediaWrite();

  // The temporary's path, for a program that writes it (ffmpeg opens and truncates it itself).
  const std::string& path() const { return tmpPath_; }
  // The temporary, open for writing, for callers that write the bytes themselves.
  int fd() const { return fd_.get(); }
  // Where the file goes on commit.
  const std::string& finalPath() const { return finalShown_; }
  // The temporary's size now (0 when it cannot be read).
  int64_t size() const;
  // The temporary opened for reading (a copy served once and never committed).
  Result<Fd> openRead() const;

  // Syncs the bytes, renames the temporary over the final name (the folders made again when missing,
  // 0755) and syncs the folder. An empty or missing temporary is refused ("nothing was written") and
  // removed. After a failure nothing of the file is left.
  Status commit();
  // Removes the temporary now.
  void discard();

 private:
  friend class MediaStore;
  MediaWrite() = default;

  Root root_;
  std::vector<std::string> folders_;  // below the root, each a plain part
  std::string name_;                  // the final name
  Fd staging_;                        // the staging folder
  std::string tmpName_, tmpPath_, finalShown_;
  Fd fd_;
  mode_t mode_ = 0644;
};

// Room held in a folder with a budget until it goes (after the file it was for is in place, or failed).
class MediaReservation {
 public:
  MediaReservation(MediaReservation&&) noexcept;
  MediaReservation& operator=(MediaReservation&&) noexcept;
  ~MediaReservation();

  int64_t bytes() const { return bytes_; }
  // Asks for the reservation to grow to `bytes` (a file turned out larger than its estimate); the same
  // refusal as reserve() when the folder's budget has no room for it. Never shrinks.
  Status grow(int64_t bytes);

 private:
  friend class MediaStore;
  MediaReservation(MediaStore* store, std::string area, int64_t bytes, int64_t limit, std::string kind)
      : store_(store), area_(std::move(area)), bytes_(bytes), limit_(limit), kind_(std::move(kind)) {}
  void release();

  MediaStore* store_ = nullptr;
  std::string area_;
  int64_t bytes_ = 0;
  int64_t limit_ = 0;
  std::string kind_;  // the plural the refusal names ("exports")
};

class MediaStore {
 public:
  // roots gives the folders, the current one first, at each call (a setting may move the media folder;
  // files of the folder configured at start stay readable and are swept too).
  explicit MediaStore(std::function<std::vector<Root>()> roots);
  ~MediaStore();
  MediaStore(const MediaStore&) = delete;
  MediaStore& operator=(const MediaStore&) = delete;

  // The current root.
  Root root() const;

  // ---- Reading ----

  // Opens the regular file at path (absolute below a root, or relative to the current one) for reading,
  // walking from the root without following links. The error names the path for the log; answers to
  // clients say "not found".
  Result<Fd> openRead(std::string_view path) const;
  Result<Fd> openRead(std::initializer_list<PathPart> parts) const;
  // The whole of such a file when it holds at most maxBytes.
  Result<std::string> readAll(std::string_view path, int64_t maxBytes) const;

  // ---- Writing ----

  // A new temporary for the file at path (absolute below a root, or relative to the current one;
  // at least one folder or the name below the root), written with the given mode after commit.
  Result<MediaWrite> create(std::string_view path, mode_t mode = 0644);
  Result<MediaWrite> create(std::initializer_list<PathPart> parts, mode_t mode = 0644);
  // Writes bytes as the whole file at path.
  Status writeFile(std::string_view path, std::string_view bytes, mode_t mode = 0644);

  // Removes what crashes left in the staging folders of every root; gives how many files went.
  int sweep();

  // ---- Budgets ----

  // The bytes of the regular files right in the folder below the current root (hidden names beginning
  // with "." left out); 0 when it cannot be read.
  int64_t folderBytes(PathPart folder) const;
  // Reserves bytes in the folder when its files, what others reserved there and these bytes stay
  // within limit. The refusal is a plain sentence naming the limit and what is used.
  Result<MediaReservation> reserve(PathPart folder, int64_t bytes, int64_t limit, std::string_view kind);
  // Total size of the current root's file system (0 when it cannot be read), for budgets relative to it.
  uint64_t diskTotal() const;
  // The exports' budget on the current disk.
  int64_t exportsLimit() const { return exportsBudget(diskTotal()); }

  // Seam for tests: the file system size of a folder.
  std::function<uint64_t(const std::string&)> diskSize;

 private:
  friend class MediaReservation;
  struct Held;

  // The root a path lies below and the parts below it, each checked.
  struct Located {
    Root root;
    std::vector<std::string> parts;
  };
  Result<Located> locate(std::string_view path) const;
  Result<MediaWrite> createAt(Located where, mode_t mode);
  // Adds `more` to what the folder's writers hold; `mine` is what the asking writer holds already.
  Status tryReserve(const std::string& area, int64_t more, int64_t limit, std::string_view kind, int64_t mine);
  void giveBack(const std::string& area, int64_t bytes);

  std::function<std::vector<Root>()> roots_;
  int64_t madeAtNs_ = 0;  // wall time the store was made: this process's older temporaries are leftovers
  std::unique_ptr<Held> held_;
};

// The staging folder's name, for walks of the tree that must pass it by.
inline constexpr std::string_view kStagingFolder = ".partial";

}  // namespace wv
