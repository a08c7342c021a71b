// The listener's upkeep: sound clips whose event is gone, and number-plate readings whose sighting is
// gone. Both take their paths from the file system or the database, so every deletion goes through the
// media folder's containment check: whatever a stored path says, nothing outside the media folder is
// ever deleted.
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/root.h"
#include "base/text.h"
#include "sounds/sounds.h"
#include "store/db.h"
#include "streams/segment.h"

namespace wv {

namespace {

// The event id a clip's name gives: its decimal digits before ".wav"; anything else reads as 0.
int64_t clipEventID(std::string_view name) {
  name.remove_suffix(4);
  if (name.empty() || name.size() > 18) return 0;
  int64_t id = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') return 0;
    id = id * 10 + (ch - '0');
  }
  return id;
}

// The clips in the folder below the media folder (rel, "sounds" and further) and the folders below it.
void sweepFolder(DB& db, const Root& media, const std::vector<std::string>& roots, const std::string& rel,
                 int depth) {
  auto dir = media.openDir(std::string_view(rel));
  if (!dir) return;
  auto entries = listDir(dir->get(), rel);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.dir) {
      if (depth < 8) sweepFolder(db, media, roots, rel + "/" + e.name, depth + 1);
      continue;
    }
    if (!e.file || !e.name.ends_with(".wav")) continue;
    const int64_t id = clipEventID(e.name);
    if (id > 0) {
      auto found = db.queryOne<int64_t>("SELECT 1 FROM events WHERE id=?", id);
      if (!found || *found) continue;  // kept when the event is there, or when the database can't tell
    }
    auto path = joinPath({media.dir(), rel, e.name});
    if (path) (void)removeWithin(roots, *path);
  }
}

// Whether removeWithin tries the path rather than refusing it as outside the media folder (it takes
// only an absolute folder other than "/" as the media folder).
bool removable(const Root& media, const std::string& path) {
  return media.dir().size() > 1 && media.dir().front() == '/' && media.below(path);
}

}  // namespace

void sweepSoundClips(DB& db, const Root& media) {
  if (media.dir().empty()) return;
  sweepFolder(db, media, {media.dir()}, "sounds", 0);
}

void prunePlateReads(DB& db, const Root& media) {
  auto rows = db.rows(
      "SELECT id, crop FROM plate_reads WHERE sighting NOT IN (SELECT id FROM sightings) ORDER BY id");
  if (!rows) return;
  std::vector<std::pair<int64_t, std::string>> gone;
  while (rows->next()) gone.emplace_back(rows->row().int64(0), rows->row().text(1));
  if (rows->err()) return;
  const std::vector<std::string> roots{media.dir()};
  for (const auto& [id, crop] : gone) {
    if (!crop.empty() && !media.dir().empty()) {
      // A crop is stored relative to the media folder; one that would climb out is refused, never resolved.
      auto path = crop.front() == '/' ? joinPath({crop}) : joinPath({media.dir(), crop});
      if (path) {
        auto res = removeWithin(roots, *path);
        if (!res) {
          logf("sounds: plate picture {}: {}", crop, res.error());
          // A picture inside the media folder that could not be removed keeps its row, so the next sweep
          // tries again: without the row nothing would ever find the file. One outside is refused for
          // good, and its row goes.
          if (removable(media, *path)) continue;
        }
      }
    }
    (void)db.exec("DELETE FROM plate_reads WHERE id=?", id);
  }
}

void SoundListener::upkeep(const Ctx& ctx) {
  if (!s_.db || ctx.done()) return;
  const Root media = s_.media ? s_.media() : Root();
  sweepSoundClips(*s_.db, media);
  prunePlateReads(*s_.db, media);
}

}  // namespace wv
