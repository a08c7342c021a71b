#include "streams/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/tasks.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "events/event.h"
#include "net/api.h"
#include "core/router.h"
#include "streams/footage.h"
#include "streams/recorder.h"
#include "streams/segments.h"
#include "streams/services.h"

namespace wv {

DB& detail::retentionDB(StreamsServices& svc) { return svc.db; }

namespace {

constexpr int64_t kShortAgeMs = 600'000;     // a segment that serves nothing goes 10 minutes after its end
constexpr int64_t kOrphanAgeMs = 600'000;    // a working-folder file untouched this long is not being written
constexpr int kAgeBatch = 2000;              // rows per age rule and camera per pass
constexpr int kSizeBatch = 200;              // rows per size or space batch
constexpr int kSpaceBatches = 50;
constexpr int kOrphansPerPass = 500;         // working-folder files listed per pass
// Files that cannot be removed, per pass: past this many (over two days of a camera's segments) the disk
// refuses removals wholesale, as a file system gone read-only does, and trying every other row of the
// table would only repeat the failure; the pass stops deleting footage.
constexpr std::size_t kStuckMax = 20'000;
constexpr int kStuckLogLines = 20;           // failures logged one by one per pass; the rest are counted
// Bounds the look-back of the short-footage rule below.
constexpr int64_t kMaxSpanMs = kMaxRecordingSpanMs;
// How long the short-footage rule trusts its marks before it looks at a camera's whole history again.
constexpr int64_t kShortRescanMs = kDayMs;
constexpr auto kFirstPass = std::chrono::seconds(20);
constexpr auto kRetentionTick = std::chrono::minutes(5);

struct RecRow {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  // Read by the size and space rules, which tell the owner when footage goes before its days.
  std::string camera;
  int64_t start = 0, end = 0, keep = 0;
};

std::string idList(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

struct Batch {
  int deleted = 0;          // rows deleted
  int64_t deletedBytes = 0; // the sizes of those rows
  int64_t freedBytes = 0;   // the sizes of the files actually removed (not already missing)
  int failed = 0;           // rows kept because their file could not be removed
  std::vector<std::size_t> gone;  // the positions of the deleted rows in the batch
};

// The rows of one pass whose file could not be removed. Each is logged once, and every rule looks past
// them when it picks its next rows, so one bad file never stalls a rule; the next pass tries them again.
class Stuck {
 public:
  void add(const RecRow& r, const Error& e) {
    if (!seen_.insert(r.id).second) return;
    ids_.push_back(r.id);
    json_.clear();
    if (first_.empty()) first_ = e.message();
    if (!logged_.insert(r.path).second) return;
    if (logged_.size() <= static_cast<std::size_t>(kStuckLogLines)) {
      logf("storage: can't delete {}: {}", r.path, e);
    } else {
      ++unlogged_;
    }
  }
  bool has(int64_t id) const { return seen_.contains(id); }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  bool full() const { return ids_.size() >= kStuckMax; }
  // The ids added since the size was `from`.
  std::vector<int64_t> since(std::size_t from) const {
    return {ids_.begin() + static_cast<std::ptrdiff_t>(from), ids_.end()};
  }
  // The ids as a JSON array, for "id NOT IN (SELECT value FROM json_each(?))".
  const std::string& idsJSON() const {
    if (json_.empty()) json_ = idList(ids_);
    return json_;
  }
  // The error of the first file that could not be removed.
  const std::string& first() const { return first_; }
  // One line for the failures not logged one by one.
  void logRest() {
    if (unlogged_ > 0) logf("storage: can't delete {} more recording files", unlogged_);
    unlogged_ = 0;
  }

 private:
  std::vector<int64_t> ids_;
  std::unordered_set<int64_t> seen_;
  std::unordered_set<std::string> logged_;
  mutable std::string json_;
  std::string first_;
  int unlogged_ = 0;
};

RetentionState& stateOf(StreamsServices& svc) { return svc.retention; }

std::vector<RecRow> toRows(const std::vector<std::tuple<int64_t, std::string, int64_t>>& in) {
  std::vector<RecRow> out;
  out.reserve(in.size());
  for (const auto& [id, path, size] : in) out.push_back({id, path, size});
  return out;
}

// The folder a clean path lies in ("/" for one right below the file system's root).
std::string parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::vector<std::string> mediaRoots(StreamsServices& svc) {
  std::vector<std::string> roots{svc.reg.media().dir()};
  std::string configured = Root(svc.cfg.MediaDir).dir();
  if (configured != roots[0]) roots.push_back(configured);
  return roots;
}

// "5 Mar 09:07" in the server's local time.
std::string shortStamp(int64_t ms) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{} {} {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_hour, tm.tm_min);
}

// Removes files (or empty folders) strictly below one of its roots. The folders from the root down to
// the file's are opened one at a time without following links (Root's walk), so a link cannot lead a
// removal out of the root; a link as the last part is itself removed, never its target. The file's
// folder stays open for the next removal: a batch of segments goes with about one system call per
// file, since the segments of an hour share their folder.
class Unlinker {
 public:
  explicit Unlinker(const std::vector<std::string>& roots) {
    for (const auto& given : roots) {
      if (given.empty() || given[0] != '/') continue;
      Root root(given);
      if (root.dir() != "/") roots_.push_back(std::move(root));  // a root of the whole file system protects nothing
    }
  }
  Unlinker(const Unlinker&) = delete;
  Unlinker& operator=(const Unlinker&) = delete;

  Result<Removed> remove(const std::string& path, bool folder = false) {
    if (path.empty()) return fail("remove: no path given");
    if (path[0] != '/') return fail("remove {}: not an absolute path", path);
    std::string cleaned;
    if (!isClean(path)) {
      auto c = joinPath({path});  // refuses "..": nothing is resolved on the way to a root
      if (!c) return fail("remove {}: not inside the media folder", path);
      cleaned = std::move(*c);
    }
    const std::string& clean = cleaned.empty() ? path : cleaned;
    const Root* root = nullptr;
    std::string_view rel;
    for (const auto& r : roots_) {
      if (auto below = r.below(clean)) {
        root = &r;
        rel = *below;
        break;
      }
    }
    if (!root) return fail("remove {}: not inside the media folder", path);
    const std::size_t slash = clean.rfind('/');  // at or after the root's end
    const std::string_view parent = std::string_view(clean).substr(0, slash);
    const std::string name = clean.substr(slash + 1);
    if (!PathPart::plain(name)) return fail("remove {}: not inside the media folder", path);

    if (!dir_ || parent != dirPath_) {
      dir_.reset();
      dirPath_.clear();
      auto relSlash = rel.rfind('/');
      auto opened = relSlash == std::string_view::npos ? root->openDir() : root->openDir(rel.substr(0, relSlash));
      if (!opened) {
        if (opened.error().is(Errc::notFound)) return Removed::missing;
        return fail("remove {}: {}", path, opened.error());
      }
      dir_ = std::move(*opened);
      dirPath_ = parent;
    }
    if (::unlinkat(dir_.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return Removed::removed;
    if (errno == ENOENT) return Removed::missing;
    return fail(pathError("remove", path, errno));
  }

  // The folder of the last file removed or found missing through an open folder.
  const std::string& folder() const { return dirPath_; }

 private:
  // Whether an absolute path is already as joinPath would give it (no empty, "." or ".." part, no
  // slash at the end): the rows' paths are, and cleaning each one again costs more than its unlink.
  static bool isClean(std::string_view p) {
    if (p.size() < 2 || p.back() == '/') return false;
    for (std::size_t at = 1; at <= p.size();) {
      std::size_t end = p.find('/', at);
      if (end == std::string_view::npos) end = p.size();
      const std::string_view part = p.substr(at, end - at);
      if (part.empty() || part == "." || part == "..") return false;
      at = end + 1;
    }
    return true;
  }

  std::vector<Root> roots_;
  Fd dir_;
  std::string dirPath_;
};

// Removes the files of the rows and then the rows whose file is gone, with their playback copies. A
// file that cannot be removed keeps its row and goes to `stuck`; the rest of the batch goes on. Rows
// already in `stuck` are not tried again, and once the pass has met kStuckMax such files the remaining
// rows are left alone. Tidies the folders left empty.
Batch deleteRows(StreamsServices& svc, const std::vector<RecRow>& rows, Stuck& stuck) {
  Batch b;
  if (rows.empty()) return b;
  std::vector<int64_t> gone;
  std::vector<std::size_t> at;
  gone.reserve(rows.size());
  std::set<std::string> folders;
  int64_t bytes = 0;
  {
    Unlinker files(mediaRoots(svc));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RecRow& r = rows[i];
      if (stuck.full()) break;
      if (stuck.has(r.id)) continue;  // tried once in this pass is enough
      auto res = files.remove(r.path);
      if (!res) {
        stuck.add(r, res.error());
        ++b.failed;
        continue;
      }
      if (*res == Removed::removed) b.freedBytes += r.size;
      if (!files.folder().empty()) folders.insert(files.folder());
      // Playback copies are found through the row, so they go first.
      if (svc.peers.removeRecordingViews) svc.peers.removeRecordingViews(r.id);
      gone.push_back(r.id);
      at.push_back(i);
      bytes += r.size;
    }
  }
  if (!gone.empty()) {
    auto del = svc.db.exec("DELETE FROM recordings WHERE id IN (SELECT value FROM json_each(?))", idList(gone));
    if (del) {
      b.deleted = static_cast<int>(gone.size());
      b.deletedBytes = bytes;
      b.gone = std::move(at);
    } else {
      // The files are gone; the next pass finds them missing and drops the rows then.
      logf("storage: can't delete {} recording rows: {}", gone.size(), del.error());
    }
  }
  const std::string root = svc.reg.mediaPath({"recordings"});
  for (const auto& f : folders) removeEmptyUp(f, root);
  return b;
}

// The open events' claims: per camera, footage ending after this time belongs to an event in progress.
using Claims = std::map<std::string, int64_t>;

Claims openClaims(StreamsServices& svc, std::unordered_set<int64_t>* openIDs = nullptr) {
  Claims claims;
  if (!svc.peers.activeEvents) return claims;
  for (const Event& ev : svc.peers.activeEvents()) {
    if (openIDs && ev.ID > 0) openIDs->insert(ev.ID);
    int64_t pre = kDefaultPreMs;
    if (auto cam = svc.reg.Camera(ev.Camera)) pre = static_cast<int64_t>(std::max(cam->Record.PreSec, 0)) * 1000;
    int64_t from = ev.Start - pre;
    auto [it, added] = claims.try_emplace(ev.Camera, from);
    if (!added) it->second = std::min(it->second, from);
  }
  return claims;
}

int64_t claimBound(const Claims& claims, const std::string& cam, int64_t cutoff) {
  auto it = claims.find(cam);
  return it == claims.end() ? cutoff : std::min(cutoff, it->second);
}

// The claims as a JSON object for json_each: camera -> time.
std::string claimsJSON(const Claims& claims) { return json::encode(claims); }

// The distinct cameras of a table with an index led by camera, one index step per camera.
std::vector<std::string> camerasIn(DB& db, std::string_view table) {
  std::string sql = fmt::format(
      "WITH RECURSIVE c(cam) AS (SELECT (SELECT MIN(camera) FROM {0}) "
      "UNION ALL SELECT (SELECT MIN(camera) FROM {0} WHERE camera > c.cam) FROM c WHERE c.cam IS NOT NULL) "
      "SELECT cam FROM c WHERE cam IS NOT NULL",
      table);
  auto rows = db.query<std::string>(sql);
  return rows ? *rows : std::vector<std::string>{};
}

std::set<std::string> configuredCameraIDs(DB& db) {
  auto rows = db.query<std::string>("SELECT id FROM docs WHERE kind='camera'");
  std::set<std::string> out;
  if (rows) out.insert(rows->begin(), rows->end());
  return out;
}

// Segments of a camera that serve nothing and ended before the cutoff. Rows already looked at by an
// earlier pass are not read again: only those that could have become due since (ending after the
// last cutoff, so starting at most kMaxSpanMs before it) and those added since (higher ids). The
// marks live in memory and only save work: the first pass of a run, and one a day, read the camera's
// whole history, and a row they might miss (an id reused after the newest row was deleted) is still
// removed by the age rule.
int shortRule(StreamsServices& svc, RetentionState& st, Stuck& stuck, const std::string& cam, int64_t cutoff,
              int64_t maxID) {
  DB& db = svc.db;
  std::vector<RecRow> rows;
  auto mark = st.shortMarks.find(cam);
  if (mark == st.shortMarks.end()) {
    auto r = db.query<int64_t, std::string, int64_t>(
        "SELECT id,path,size FROM recordings WHERE camera=?1 AND start<?2 AND keep_until=-1 AND end<?2 LIMIT ?3",
        cam, cutoff, kAgeBatch);
    if (!r) return 0;
    rows = toRows(*r);
  } else {
    // The rows the last pass could not remove first: the marks have moved past them.
    Result<std::vector<std::tuple<int64_t, std::string, int64_t>>> again;
    if (!mark->second.stuck.empty()) {
      again = db.query<int64_t, std::string, int64_t>(
          "SELECT id,path,size FROM recordings WHERE id IN (SELECT value FROM json_each(?1)) AND camera=?2 "
          "AND keep_until=-1 AND end<?3",
          idList(mark->second.stuck), cam, cutoff);
    }
    auto recent = db.query<int64_t, std::string, int64_t>(
        "SELECT id,path,size FROM recordings WHERE camera=?1 AND start>=?2 AND start<?3 AND keep_until=-1 "
        "AND end<?3 LIMIT ?4",
        cam, mark->second.cutoff - kMaxSpanMs, cutoff, kAgeBatch);
    // By row id alone: the camera index would walk the camera's whole history.
    auto added = db.query<int64_t, std::string, int64_t>(
        "SELECT id,path,size FROM recordings NOT INDEXED WHERE id>?1 AND camera=?2 AND keep_until=-1 AND end<?3 "
        "LIMIT ?4",
        mark->second.maxID, cam, cutoff, kAgeBatch);
    if (!again || !recent || !added) return 0;
    std::unordered_set<int64_t> seen;
    for (const auto* part : {&*again, &*recent, &*added}) {
      for (auto& r : toRows(*part)) {
        if (rows.size() >= static_cast<std::size_t>(kAgeBatch)) break;
        if (seen.insert(r.id).second) rows.push_back(std::move(r));
      }
    }
  }
  const std::size_t before = stuck.size();
  Batch b = deleteRows(svc, rows, stuck);
  // A full batch, or one cut short, may have left due rows behind the marks: they stay where they were.
  if (rows.size() < static_cast<std::size_t>(kAgeBatch) && !stuck.full()) {
    auto& m = st.shortMarks[cam];
    m.cutoff = std::max(m.cutoff, cutoff);
    m.maxID = std::max(m.maxID, maxID);
    m.stuck = stuck.since(before);
  }
  return b.deleted;
}

// Footage of a camera that ended before the cutoff and whose keep mark has passed, at most kAgeBatch
// rows. A batch that met files that cannot be removed is followed by one that looks past them.
int ageRule(StreamsServices& svc, Stuck& stuck, const std::string& cam, int64_t cutoff, int64_t now) {
  int deleted = 0;
  while (deleted < kAgeBatch && !stuck.full()) {
    const int limit = kAgeBatch - deleted;
    // end < cutoff implies start < cutoff: the start bound lets the camera index do the work.
    auto r = svc.db.query<int64_t, std::string, int64_t>(
        "SELECT id,path,size FROM recordings WHERE camera=?1 AND start<?2 AND end<?2 AND keep_until<?3 "
        "AND id NOT IN (SELECT value FROM json_each(?5)) LIMIT ?4",
        cam, cutoff, now, limit, stuck.idsJSON());
    if (!r) break;
    Batch b = deleteRows(svc, toRows(*r), stuck);
    deleted += b.deleted;
    if (b.failed == 0 || r->size() < static_cast<std::size_t>(limit)) break;
  }
  return deleted;
}

const RetentionEnv& defaultEnv() {
  static const RetentionEnv env;
  return env;
}

// Whether wall-clock ages can be trusted in this pass: the wall clock held since the last pass, and the
// newest recording does not start ahead of it (the clock was not set back while the server was down).
// Otherwise raises the problem, which a pass that finds the clock holding again clears.
bool clockHeld(StreamsServices& svc, RetentionState& st) {
  const JumpDetector::Look l = st.clock.look();
  std::string why;
  if (l.jumped) {
    why = fmt::format("The server's clock moved {} by {} between two clean-ups.", l.movedMs > 0 ? "forward" : "back",
                      spanText(l.movedMs));
  } else if (auto newest = svc.db.queryOne<int64_t>("SELECT start FROM recordings ORDER BY id DESC LIMIT 1");
             newest && *newest && **newest > l.wallMs + kClockJumpMs) {
    why = fmt::format("The newest recording starts {} after the server's time, so the clock was set back.",
                      spanText(**newest - l.wallMs));
  }
  if (why.empty()) {
    svc.peers.problemEnded("system", "", "clock-jump", "the clock holds steady again");
    return true;
  }
  logf("storage: the clock jumped; nothing deleted by age in this pass");
  svc.peers.problem("system", "", "clock-jump", "Clock jumped",
          why + " Until it holds steady, nothing is deleted for its age: recordings, events and sign-ins are kept, "
                "and only a full disk frees space. Check the machine's time setting and its time server.");
  return false;
}

void note(StreamsServices& svc, const RetentionEnv& env, std::string_view cam, std::string_view kind,
          std::string_view detail) {
  if (env.note) return env.note(svc, cam, kind, detail);
  footageNote(svc, cam, kind, detail);
}

// Footage the size and space rules deleted before the age rules would have (its days not up, or an
// event's keep mark not passed), per camera: the owner is told which camera lost how much, whether or
// not any of its footage is left.
class EarlyTally {
 public:
  struct Count {
    std::string name;  // the camera's name, else its id
    int days = 0;      // its keep-days (below 1: kept for good)
    int segments = 0;
    int64_t bytes = 0, from = 0, to = 0;

    // "1.2 MB of Porch's footage (12 segments, 5 Mar 09:07 to 5 Mar 10:07) was deleted before its 14 days
    // were up"
    std::string deleted() const {
      return fmt::format("{} of {}'s footage ({} segment{}, {} to {}) was deleted before {}", bytesText(bytes), name,
                         segments, segments == 1 ? "" : "s", shortStamp(from), shortStamp(to),
                         days >= 1 ? fmt::format("its {} days were up", days) : std::string("its time"));
    }
  };

  EarlyTally(StreamsServices& svc, int64_t now) : now_(now), global_(continuousDays(*svc.reg.Settings())) {
    for (const auto& cam : svc.reg.Cameras())
      cams_[cam.ID] = {effectiveDays(cam.Record.ContinuousDays, global_), cam.Name.empty() ? cam.ID : cam.Name};
  }

  // Counts a deleted row when the age rules would have kept it.
  void add(const RecRow& r) {
    if (r.keep == kKeepShort) return;  // it served nothing
    auto known = cams_.find(r.camera);
    const int days = known == cams_.end() ? global_ : known->second.first;
    const bool due = days >= 1 && r.end < now_ - static_cast<int64_t>(days) * kDayMs && r.keep < now_;
    if (due) return;
    auto [it, added] = counts_.try_emplace(r.camera);
    Count& c = it->second;
    if (added) {
      c.name = known == cams_.end() ? r.camera : known->second.second;
      c.days = days;
      c.from = r.start;
      c.to = r.end;
    }
    ++c.segments;
    c.bytes += r.size;
    c.from = std::min(c.from, r.start);
    c.to = std::max(c.to, r.end);
  }

  // Raises "early-delete" for every camera counted since the last report, then starts afresh.
  void report(StreamsServices& svc, std::string_view title, const std::function<std::string(const Count&)>& detail) {
    for (const auto& [camera, c] : counts_) svc.peers.problem("storage", camera, "early-delete", title, detail(c));
    counts_.clear();
  }

 private:
  int64_t now_;
  int global_;
  std::map<std::string, std::pair<int, std::string>, std::less<>> cams_;  // id -> keep-days, name
  std::map<std::string, Count> counts_;
};

// The oldest footage that neither a star nor an event in progress keeps, for the size and space rules,
// past the rows whose file could not be removed in this pass.
Result<std::vector<RecRow>> oldestRows(StreamsServices& svc, std::string_view cam, const Claims& claims,
                                       const Stuck& stuck) {
  // An event in progress keeps its camera's footage that ends after its claim.
  static constexpr std::string_view kKept =
      "NOT EXISTS (SELECT 1 FROM json_each(?2) j WHERE j.key=recordings.camera AND recordings.end>=j.value) "
      "AND id NOT IN (SELECT value FROM json_each(?4))";
  using Cols = std::tuple<int64_t, std::string, int64_t, std::string, int64_t, int64_t, int64_t>;
  Result<std::vector<Cols>> r;
  if (cam.empty()) {
    r = svc.db.query<int64_t, std::string, int64_t, std::string, int64_t, int64_t, int64_t>(
        fmt::format("SELECT id,path,size,camera,start,end,keep_until FROM recordings WHERE keep_until<?1 AND {} "
                    "ORDER BY start LIMIT ?3",
                    kKept),
        kKeepStarred, claimsJSON(claims), kSizeBatch, stuck.idsJSON());
  } else {
    r = svc.db.query<int64_t, std::string, int64_t, std::string, int64_t, int64_t, int64_t>(
        fmt::format("SELECT id,path,size,camera,start,end,keep_until FROM recordings WHERE camera=?5 AND "
                    "keep_until<?1 AND {} ORDER BY start LIMIT ?3",
                    kKept),
        kKeepStarred, claimsJSON(claims), kSizeBatch, stuck.idsJSON(), cam);
  }
  if (!r) return fail(std::move(r.error()));
  std::vector<RecRow> out;
  out.reserve(r->size());
  for (auto& [id, path, size, camera, start, end, keep] : *r)
    out.push_back({id, std::move(path), size, std::move(camera), start, end, keep});
  return out;
}

int trimToSizeWith(StreamsServices& svc, Stuck& stuck, std::string_view cam, int64_t limit, const Claims& claims,
                   EarlyTally& early) {
  auto total = cam.empty() ? svc.db.queryOne<int64_t>("SELECT COALESCE(SUM(size),0) FROM recordings")
                           : svc.db.queryOne<int64_t>(
                                 "SELECT COALESCE(SUM(size),0) FROM recordings WHERE camera=?", cam);
  if (!total) return 0;
  // A file that cannot be removed still takes its room, so the others make up for it.
  int64_t excess = total->value_or(0) - limit;
  int taken = 0;
  while (excess > 0 && !stuck.full()) {
    auto rows = oldestRows(svc, cam, claims, stuck);
    if (!rows) break;
    std::vector<RecRow> pick;
    int64_t left = excess;
    for (auto& r : *rows) {
      if (left <= 0) break;
      left -= r.size;
      pick.push_back(std::move(r));
    }
    if (pick.empty()) break;
    Batch b = deleteRows(svc, pick, stuck);
    for (std::size_t i : b.gone) early.add(pick[i]);
    taken += b.deleted;
    excess -= b.deletedBytes;
    if (b.deleted == 0 && b.failed == 0) break;  // the table refused the deletion
  }
  const std::string cap = bytesText(limit);
  early.report(svc, "Size limit: footage deleted early", [&](const EarlyTally::Count& c) {
    return cam.empty() ? fmt::format("To keep all footage within its limit of {}, {}. Raise the limit or lower the "
                                     "days kept.",
                                     cap, c.deleted())
                       : fmt::format("To keep {} within its limit of {}, {}. Raise the limit or lower the days kept.",
                                     c.name, cap, c.deleted());
  });
  return taken;
}

int keepFreeSpaceWith(StreamsServices& svc, const RetentionEnv& env, Stuck& stuck, double percent, const Claims& claims,
                      EarlyTally& early) {
  if (svc.peers.dropViewsForSpace) svc.peers.dropViewsForSpace(percent);
  const std::string diskPath = svc.reg.mediaPath();
  int deleted = 0;
  int64_t oldest = 0;
  int idle = 0;             // batches in a row that freed less than half of what they deleted
  bool exhausted = false;   // the disk is short and nothing that may go is left but files that can't
  for (int i = 0; i < kSpaceBatches; ++i) {
    DiskSpace before = env.disk(diskPath);
    if (before.total == 0) break;
    // What the disk lacks of the wanted free share: the oldest footage up to that many bytes goes, never
    // more (the next batch measures again, so footage of missing files is made up for).
    const double want = static_cast<double>(before.total) * percent / 100;
    const double freeNow = static_cast<double>(before.free);
    if (freeNow >= want) break;
    const int64_t shortfall = static_cast<int64_t>(std::ceil(want - freeNow));
    auto rows = oldestRows(svc, "", claims, stuck);
    if (!rows) break;
    if (rows->empty() || stuck.full()) {
      exhausted = true;
      break;
    }
    std::vector<RecRow> pick;
    int64_t left = shortfall;
    for (auto& r : *rows) {
      if (left <= 0) break;
      left -= r.size;
      pick.push_back(std::move(r));
    }
    Batch b = deleteRows(svc, pick, stuck);
    for (std::size_t at : b.gone) early.add(pick[at]);
    if (b.deleted == 0) {
      if (b.failed > 0) continue;  // the next batch looks past them
      break;
    }
    deleted += b.deleted;
    if (auto o = svc.db.queryOne<int64_t>("SELECT COALESCE(MIN(start),0) FROM recordings"); o && *o) oldest = **o;
    DiskSpace after = env.disk(diskPath);
    // Only files that were there can free anything: rows of missing files do not count.
    int64_t expected = b.freedBytes;
    int64_t grew = static_cast<int64_t>(after.free) - static_cast<int64_t>(before.free);
    if (expected > 0 && grew < expected / 2) {
      if (++idle >= 2) {
        svc.peers.problem("storage", "", "full-other", "Disk full, and not by recordings",
                fmt::format("Deleting old footage didn't free space on {}, so clean-up stopped to keep the rest. "
                            "Free up space on that disk or choose another recordings folder.",
                            diskPath));
        break;
      }
    } else {
      idle = 0;
    }
  }
  if (exhausted && !stuck.empty()) {
    svc.peers.problem("storage", "", "undeletable", "Disk full: old footage can't be deleted",
            stuck.size() == 1
                ? fmt::format("A recording file couldn't be deleted ({}), so {} stays short of free space. Check "
                              "its permissions and the disk, or delete it yourself.",
                              stuck.first(), diskPath)
                : fmt::format("{} recording files couldn't be deleted (the first: {}), so {} stays short of free "
                              "space. Check their permissions and the disk, or delete them yourself.",
                              stuck.size(), stuck.first(), diskPath));
  }
  if (deleted > 0) {
    const std::string detail =
        fmt::format("{} segments; oldest footage now from {}", deleted, oldest > 0 ? shortStamp(oldest) : "");
    note(svc, env, "", "disk-full", detail);
  }
  early.report(svc, "Disk full: footage deleted early", [](const EarlyTally::Count& c) {
    return fmt::format("To keep recording, {}. Add space or lower the days kept.", c.deleted());
  });
  return deleted;
}

// Exports older than their age (unless the wall clock can't be trusted for ages), then the oldest while
// all of them take more than their budget.
void cleanExports(StreamsServices& svc, bool byAge) {
  const Root media = svc.reg.media();
  auto dir = media.openDir({"exports"});
  if (!dir) return;
  auto entries = listDir(dir->get(), media.path({"exports"}));
  if (!entries) return;
  struct Export {
    std::string name;
    int64_t mtime = 0, size = 0;
  };
  std::vector<Export> all;
  int64_t total = 0;
  for (const DirEntry& e : *entries) {
    struct stat st{};
    // Hidden names are files in the making (the store's own to tidy), never exports.
    if (!e.file || e.name.starts_with('.') || ::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    all.push_back({e.name, int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000, st.st_size});
    total += st.st_size;
  }
  std::sort(all.begin(), all.end(), [](const Export& a, const Export& b) { return a.mtime < b.mtime; });
  const int64_t now = svc.time.wallMs(), limit = svc.mediaStore.exportsLimit();
  int removed = 0;
  for (const Export& e : all) {
    if ((!byAge || now - e.mtime <= kExportsKeepMs) && total <= limit) break;  // the rest is younger, and fits
    auto part = PathPart::of(e.name);
    if (!part) continue;
    const std::string path = media.path({"exports", *part});
    if (auto res = removeMedia(svc, path); !res) {
      logf("storage: can't delete {}: {}", path, res.error());
      continue;
    }
    total -= e.size;
    ++removed;
  }
  if (removed > 0) logf("storage: removed {} exports (older than {} days, or past their {})", removed,
                        kExportsKeepMs / kDayMs, bytesText(limit));
}

void cleanEventsWith(StreamsServices& svc, const std::unordered_set<int64_t>& openIDs) {
  const int64_t now = svc.time.wallMs();
  const int global = eventDays(*svc.reg.Settings());
  auto run = [&](const std::string& cam, int days) {
    // A broken setting of 0 days never wipes every event.
    if (days < 1) return;
    auto rows = svc.db.query<int64_t, std::string, std::string>(
        "SELECT id,snapshot,gif FROM events WHERE camera=? AND starred=0 AND start<? LIMIT ?", cam,
        now - static_cast<int64_t>(days) * kDayMs, kAgeBatch);
    if (!rows) return;
    std::erase_if(*rows, [&](const auto& r) { return openIDs.contains(std::get<0>(r)); });
    deleteEventRows(svc, *rows);
  };
  for (const auto& cam : svc.reg.Cameras()) run(cam.ID, effectiveDays(cam.Record.EventDays, global));
  const auto configured = configuredCameraIDs(svc.db);
  for (const auto& cam : camerasIn(svc.db, "events")) {
    if (!configured.contains(cam)) run(cam, global);
  }
}

bool hasRowFor(DB& db, const std::string& cam, const std::string& path, int64_t nameStart) {
  Result<std::optional<int64_t>> n;
  if (nameStart > 0) {
    // A row for a file here kept its working-folder path; its start is the one in the name, read in
    // UTC or local time: two days either side covers both.
    n = db.queryOne<int64_t>(
        "SELECT COUNT(*) FROM recordings WHERE camera=? AND start>=? AND start<=? AND path=?", cam,
        nameStart - 2 * kDayMs, nameStart + 2 * kDayMs, path);
  } else {
    n = db.queryOne<int64_t>("SELECT COUNT(*) FROM recordings WHERE camera=? AND path=?", cam, path);
  }
  // When the question cannot be answered, leave the file for another pass.
  return !n || (*n && **n > 0);
}

}  // namespace

// ---- The containment helper ----

Result<Removed> removeWithin(const std::vector<std::string>& roots, const std::string& path, bool folder) {
  return Unlinker(roots).remove(path, folder);
}

Result<Removed> removeMedia(StreamsServices& svc, const std::string& path, bool folder) {
  return removeWithin(mediaRoots(svc), path, folder);
}

void removeEmptyUp(const std::string& folder, const std::string& root) {
  auto clean = joinPath({folder});
  if (!clean) return;
  std::string dir = std::move(*clean);
  const std::vector<std::string> roots{root};
  for (int i = 0; i < 3; ++i) {
    auto res = removeWithin(roots, dir, true);
    if (!res || *res != Removed::removed) return;
    dir = parentOf(dir);
  }
}

// ---- Events ----

void deleteEventRows(StreamsServices& svc, const EventFileRows& rows) {
  if (rows.empty()) return;
  std::vector<std::string> rel;
  std::vector<int64_t> ids;
  for (const auto& [id, snapshot, gif] : rows) {
    ids.push_back(id);
    rel.push_back(snapshot);
    rel.push_back(gif);
    auto found = svc.db.queryOne<int64_t, std::string, int64_t>("SELECT id,camera,start FROM events WHERE id=?", id);
    if (found && *found) {
      Event ev;
      std::tie(ev.ID, ev.Camera, ev.Start) = **found;
      rel.push_back(svc.peers.viewRel(ev, "fast"));
      rel.push_back(svc.peers.viewRel(ev, "hd"));
    }
  }
  const std::string media = svc.reg.mediaPath();
  const auto roots = mediaRoots(svc);
  for (const auto& r : rel) {
    if (r.empty()) continue;
    // A stored name that would climb out of the media folder is refused here, never resolved.
    auto path = joinPath({media, r});
    if (!path) {
      logf("storage: can't delete {}: {}", r, path.error());
      continue;
    }
    if (auto res = removeWithin(roots, *path); !res) logf("storage: can't delete {}: {}", *path, res.error());
  }
  const std::string list = idList(ids);
  auto st = svc.db.tx([&](Tx& t) -> Status {
    if (auto s = t.exec("DELETE FROM events WHERE id IN (SELECT value FROM json_each(?))", list); !s) return s;
    return t.exec("DELETE FROM samples WHERE event_id IN (SELECT value FROM json_each(?))", list);
  });
  if (!st) logf("storage: can't delete {} events: {}", ids.size(), st.error());
}

// ---- The rules ----

int trimToSize(StreamsServices& svc, std::string_view camera, int64_t limit) {
  Stuck stuck;
  EarlyTally early(svc, nowMs());
  const int n = trimToSizeWith(svc, stuck, camera, limit, openClaims(svc), early);
  stuck.logRest();
  return n;
}

int keepFreeSpace(StreamsServices& svc, const RetentionEnv& env, double percent) {
  Stuck stuck;
  EarlyTally early(svc, svc.time.wallMs());
  const int n = keepFreeSpaceWith(svc, env, stuck, percent, openClaims(svc), early);
  stuck.logRest();
  return n;
}

void cleanEvents(StreamsServices& svc) {
  std::unordered_set<int64_t> open;
  openClaims(svc, &open);
  cleanEventsWith(svc, open);
}

void cleanOrphanLive(StreamsServices& svc, const RetentionEnv& env) {
  const int64_t now = svc.time.wallMs();
  const Root media = svc.reg.media();
  auto cams = media.list({"recordings"});
  if (!cams) return;
  int listed = 0;
  for (const DirEntry& camEntry : *cams) {
    auto camPart = PathPart::of(camEntry.name);
    if (!camEntry.dir || !camPart) continue;
    const std::string& cam = camEntry.name;
    auto files = media.list({"recordings", *camPart, "_live"});
    if (!files) continue;  // no working folder
    for (const DirEntry& f : *files) {
      if (listed >= kOrphansPerPass) return;
      const std::string& name = f.name;
      auto filePart = PathPart::of(name);
      if (!f.file || !filePart || !name.ends_with(".mp4")) continue;
      const std::string path = media.path({"recordings", *camPart, "_live", *filePart});
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      if (now - mtime <= kOrphanAgeMs) continue;
      if (RecorderManager* rec = svc.peers.rec(); rec && rec->isOpen(path)) continue;  // its recorder still writes it
      std::string_view stem = std::string_view(name).substr(0, std::string_view(name).size() - 4);
      if (hasRowFor(svc.db, cam, path, workingNameStart(stem).value_or(0) * 1000)) continue;
      const std::string stream = name.substr(0, name.find('-'));
      const double dur = probeDuration(svc, path);
      if (env.index) {
        env.index(svc, cam, stream, path, dur);
      } else {
        indexSegment(svc, cam, stream, path, dur);
      }
      ++listed;
    }
  }
}

// ---- The pass ----

bool RunRetention(StreamsServices& svc) { return RunRetention(svc, defaultEnv()); }

bool RunRetention(StreamsServices& svc, const RetentionEnv& env) {
  RetentionState& st = stateOf(svc);
  if (st.running.exchange(true)) return false;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{st.running};

  const int64_t now = svc.time.wallMs();
  // A pass across a step of the wall clock deletes nothing by age.
  const bool byAge = clockHeld(svc, st);
  // One settings snapshot, so that the rules below agree.
  const auto settings = svc.reg.Settings();
  const int globalDays = continuousDays(*settings);
  const double totalGB = maxGB(*settings);
  const double minFree = minFreePercent(*settings);
  std::unordered_set<int64_t> openIDs;
  const Claims claims = openClaims(svc, &openIDs);
  DB& db = svc.db;

  if (st.marksSince == 0 || now - st.marksSince >= kShortRescanMs || now < st.marksSince) {
    st.shortMarks.clear();
    st.marksSince = now;
  }
  int64_t maxID = 0;
  if (auto m = db.queryOne<int64_t>("SELECT COALESCE(MAX(id),0) FROM recordings"); m && *m) maxID = **m;

  int removed = 0;
  Stuck stuck;  // files that could not be removed in this pass
  EarlyTally early(svc, now);  // what the size and space rules take before its days
  // 1. Per camera.
  for (const auto& cam : svc.reg.Cameras()) {
    if (byAge) removed += shortRule(svc, st, stuck, cam.ID, claimBound(claims, cam.ID, now - kShortAgeMs), maxID);
    // A broken setting of 0 days never wipes the footage.
    if (int days = effectiveDays(cam.Record.ContinuousDays, globalDays); byAge && days >= 1) {
      removed +=
          ageRule(svc, stuck, cam.ID, claimBound(claims, cam.ID, now - static_cast<int64_t>(days) * kDayMs), now);
    }
    if (cam.Record.MaxGB > 0) {
      removed += trimToSizeWith(svc, stuck, cam.ID, static_cast<int64_t>(cam.Record.MaxGB * 1e9), claims, early);
    }
  }
  // 2. Cameras that no longer exist.
  if (byAge && globalDays >= 1) {
    const auto configured = configuredCameraIDs(db);
    const int64_t cutoff = now - static_cast<int64_t>(globalDays) * kDayMs;
    for (const auto& cam : camerasIn(db, "recordings")) {
      if (configured.contains(cam)) continue;
      removed += ageRule(svc, stuck, cam, claimBound(claims, cam, cutoff), now);
    }
  }
  // 3. The total size cap.
  if (totalGB > 0) {
    removed += trimToSizeWith(svc, stuck, "", static_cast<int64_t>(totalGB * 1e9), claims, early);
  }
  // 4. The free share of the disk.
  if (minFree > 0) removed += keepFreeSpaceWith(svc, env, stuck, minFree, claims, early);
  stuck.logRest();
  // 5. Events, collections, unlisted segments.
  if (byAge) {
    cleanEventsWith(svc, openIDs);
    if (svc.peers.cleanCollections) svc.peers.cleanCollections();
  }
  cleanOrphanLive(svc, env);
  cleanExports(svc, byAge);
  // 6.
  if (removed > 0) logf("storage: removed {} old recording segments", removed);
  // 7-9. The neighbours' housekeeping.
  if (svc.peers.backupDatabase) svc.peers.backupDatabase();
  if (!byAge) return true;
  if (svc.peers.pruneEventVideos) svc.peers.pruneEventVideos();
  if (svc.peers.pruneRecordingViews) svc.peers.pruneRecordingViews();
  (void)db.exec("DELETE FROM activity WHERE ts < ?", now - 30 * kDayMs);
  (void)db.exec("DELETE FROM sessions WHERE expires < ?", now);
  if (svc.peers.pruneAlerts) svc.peers.pruneAlerts();
  return true;
}

// ---- The loop ----

void retentionLoop(const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep,
                   const std::function<TimePoint()>& clock, const std::function<void()>& pass) {
  const TimePoint start = clock();
  if (!sleep(ctx, kFirstPass) || ctx.done()) return;
  pass();
  for (int64_t k = 1;;) {
    const TimePoint tick = start + k * kRetentionTick;
    const TimePoint now = clock();
    if (tick > now && !sleep(ctx, tick - now)) return;
    if (ctx.done()) return;
    pass();
    // Ticks that passed during the pass collapse into one, taken at once.
    const int64_t passed = (clock() - start) / kRetentionTick;
    k = std::max(k + 1, passed);
  }
}

void retentionLoop(StreamsServices& svc, const Ctx& ctx) {
  retentionLoop(ctx, sleepCtx, [&svc] { return svc.time.steady(); }, [&svc] { RunRetention(svc); });
}

// ---- The storage report ----

StorageUse StorageStats(StreamsServices& svc) {
  StorageUse out;
  out.Path = svc.reg.mediaPath();
  DiskSpace d = diskFree(out.Path);
  out.Free = d.free;
  out.Total = d.total;
  // One pass over the table, summed here: grouping in SQL would sort every row first (there is no
  // index on camera and stream), which costs several times the scan.
  struct Sum {
    StorageGroup g;
    int64_t recorded = 0;
  };
  std::map<std::pair<std::string, std::string>, Sum> sums;
  auto rs = svc.db.rows("SELECT camera, stream, size, start, end FROM recordings");
  bool ok = static_cast<bool>(rs);
  if (ok) {
    std::pair<std::string, std::string> key;
    Sum* last = nullptr;
    while (rs->next()) {
      Row row = rs->row();
      std::string cam = row.text(0), stream = row.text(1);
      if (!last || cam != key.first || stream != key.second) {
        key = {std::move(cam), std::move(stream)};
        auto [it, added] = sums.try_emplace(key);
        last = &it->second;
        if (added) {
          last->g.Oldest = std::numeric_limits<int64_t>::max();
          last->g.Newest = std::numeric_limits<int64_t>::min();
        }
      }
      const int64_t size = row.int64(2), start = row.int64(3), end = row.int64(4);
      last->g.Segments++;
      last->g.Bytes += size;
      last->g.Oldest = std::min(last->g.Oldest, start);
      last->g.Newest = std::max(last->g.Newest, end);
      last->recorded += end - start;
    }
    ok = !rs->err();
  }
  if (ok) {
    for (auto& [key, sum] : sums) {
      StorageGroup g = sum.g;
      if (sum.recorded > 60'000) {
        g.BytesPerDay = static_cast<double>(g.Bytes) / (static_cast<double>(sum.recorded) / kDayMs);
      }
      out.Used += g.Bytes;
      out.Cameras[key.first][key.second] = g;
    }
  }
  if (svc.peers.collectionsUsage) out.Collections = svc.peers.collectionsUsage();
  return out;
}

// ---- Routes ----

namespace {
void hStorageCleanup(StreamsServices& svc, Route& r) {
  svc.tasks.spawn([&svc](const Ctx&) { RunRetention(svc); });
  writeOK(r.res);
}
}  // namespace

void routesRetention(Router& r, StreamsServices& svc) {
  r.route("POST /api/storage/cleanup", "admin", [&svc](Route& rt) { hStorageCleanup(svc, rt); });
}

}  // namespace wv
