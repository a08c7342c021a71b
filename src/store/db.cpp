#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/files.h"
#include "base/root.h"

namespace wv {
namespace detail {
namespace {

constexpr int kMaxConns = 4;
constexpr int kBusyTimeoutMs = 30000;
// Statements are cached per connection; SQL built at run time (IN lists of varying length) must not
// grow the cache without bound, so a full cache drops its idle statements and starts again.
constexpr std::size_t kStmtCacheMax = 256;
constexpr const char* kClosed = "sql: database is closed";
constexpr const char* kTxDone = "sql: transaction has already been committed or rolled back";

// The schema, one text per migration; user_version counts those applied. Each runs in a transaction
// together with its version bump, so a file is always at exactly one version. Append only: a text
// that has shipped is never changed.
constexpr const char* kMigrations[] = {
    // 1
    R"(
CREATE TABLE IF NOT EXISTS docs (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  data TEXT NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY (kind, id)
);
CREATE TABLE IF NOT EXISTS recordings (
  id INTEGER PRIMARY KEY,
  camera TEXT NOT NULL,
  stream TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  keep_until INTEGER NOT NULL DEFAULT 0,
  backed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS rec_cam_start ON recordings(camera, start);
CREATE INDEX IF NOT EXISTS rec_start ON recordings(start);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  camera TEXT NOT NULL,
  kind TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  sublabel TEXT NOT NULL DEFAULT '',
  score REAL NOT NULL DEFAULT 0,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL DEFAULT 0,
  zones TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  snapshot TEXT NOT NULL DEFAULT '',
  gif TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  reviewed INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  verdict TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ev_start ON events(start);
CREATE INDEX IF NOT EXISTS ev_cam_start ON events(camera, start);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS push_subs (
  endpoint TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  data TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  level TEXT NOT NULL,
  area TEXT NOT NULL,
  msg TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS samples (
  id INTEGER PRIMARY KEY,
  camera TEXT NOT NULL,
  event_id INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL,
  features TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS samples_cam ON samples(camera);
)",
    // 2
    "ALTER TABLE push_subs ADD COLUMN session TEXT NOT NULL DEFAULT '';",
    // 3
    "ALTER TABLE sessions ADD COLUMN perm TEXT NOT NULL DEFAULT '';",
    // 4
    "ALTER TABLE samples ADD COLUMN motion TEXT NOT NULL DEFAULT '';",
    // 5
    R"(
CREATE TABLE IF NOT EXISTS collection_items (
  id INTEGER PRIMARY KEY,
  collection TEXT NOT NULL,
  event_id INTEGER NOT NULL,
  camera TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  sublabel TEXT NOT NULL DEFAULT '',
  ts INTEGER NOT NULL,
  path TEXT NOT NULL,
  full_path TEXT NOT NULL DEFAULT '',
  w INTEGER NOT NULL DEFAULT 0,
  h INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  starred INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT '',
  removed INTEGER NOT NULL DEFAULT 0,
  manual INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS citem_col_event ON collection_items(collection, event_id);
CREATE INDEX IF NOT EXISTS citem_col_ts ON collection_items(collection, ts);
CREATE INDEX IF NOT EXISTS citem_event ON collection_items(event_id);
)",
    // 6
    R"(
CREATE TABLE IF NOT EXISTS visits (
  id INTEGER PRIMARY KEY,
  camera TEXT NOT NULL,
  area TEXT NOT NULL DEFAULT '',
  box TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  sub TEXT NOT NULL DEFAULT '',
  arrived_at INTEGER NOT NULL,
  stopped_at INTEGER NOT NULL,
  departed_at INTEGER NOT NULL DEFAULT 0,
  event_id INTEGER NOT NULL DEFAULT 0,
  picture TEXT NOT NULL DEFAULT '',
  closeup TEXT NOT NULL DEFAULT '',
  plate TEXT NOT NULL DEFAULT '',
  people INTEGER NOT NULL DEFAULT 0,
  got_out INTEGER NOT NULL DEFAULT 0,
  got_in INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'active',
  data TEXT NOT NULL DEFAULT '{}',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS visits_cam_stop ON visits(camera, stopped_at);
CREATE INDEX IF NOT EXISTS visits_state ON visits(state);
CREATE TABLE IF NOT EXISTS visit_moments (
  id INTEGER PRIMARY KEY,
  visit_id INTEGER NOT NULL,
  t INTEGER NOT NULL,
  kind TEXT NOT NULL,
  box TEXT NOT NULL DEFAULT '',
  picture TEXT NOT NULL DEFAULT '',
  closeup TEXT NOT NULL DEFAULT '',
  track INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS vmoments_visit ON visit_moments(visit_id, t);
)",
    // 7
    R"(
CREATE TABLE IF NOT EXISTS identities (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  sub TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  named INTEGER NOT NULL DEFAULT 0,
  descriptor TEXT NOT NULL DEFAULT '',
  alert TEXT NOT NULL DEFAULT '',
  family INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0,
  sightings INTEGER NOT NULL DEFAULT 0,
  days INTEGER NOT NULL DEFAULT 0,
  best INTEGER NOT NULL DEFAULT 0,
  plate TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ident_kind_last ON identities(kind, last_seen);
CREATE TABLE IF NOT EXISTS sightings (
  id INTEGER PRIMARY KEY,
  identity INTEGER NOT NULL,
  kind TEXT NOT NULL,
  sub TEXT NOT NULL DEFAULT '',
  camera TEXT NOT NULL,
  event_id INTEGER NOT NULL DEFAULT 0,
  visit_id INTEGER NOT NULL DEFAULT 0,
  moment_id INTEGER NOT NULL DEFAULT 0,
  ts INTEGER NOT NULL,
  zones TEXT NOT NULL DEFAULT '',
  box TEXT NOT NULL DEFAULT '',
  what TEXT NOT NULL DEFAULT '',
  picture TEXT NOT NULL DEFAULT '',
  closeup TEXT NOT NULL DEFAULT '',
  feat TEXT NOT NULL DEFAULT '{}',
  attrs TEXT NOT NULL DEFAULT '{}',
  quality REAL NOT NULL DEFAULT 0,
  score REAL NOT NULL DEFAULT 0,
  how TEXT NOT NULL DEFAULT '',
  unusual INTEGER NOT NULL DEFAULT 0,
  refine INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sight_ident_ts ON sightings(identity, ts);
CREATE INDEX IF NOT EXISTS sight_ts ON sightings(ts);
CREATE INDEX IF NOT EXISTS sight_event ON sightings(event_id);
CREATE INDEX IF NOT EXISTS sight_visit ON sightings(visit_id, moment_id);
CREATE INDEX IF NOT EXISTS sight_refine ON sightings(refine, ts);
CREATE TABLE IF NOT EXISTS identity_suggestions (
  id INTEGER PRIMARY KEY,
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  score REAL NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'open',
  created INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS isugg_ab ON identity_suggestions(a, b);
)",
    // 8
    R"(
CREATE TABLE IF NOT EXISTS match_pairs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  sid INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL,
  source TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1,
  face REAL,
  look REAL,
  car REAL,
  pet REAL,
  score REAL NOT NULL DEFAULT 0,
  how TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS mpairs_ab ON match_pairs(a, b);
CREATE TABLE IF NOT EXISTS ai_decisions (
  id INTEGER PRIMARY KEY,
  run TEXT NOT NULL DEFAULT '',
  ts INTEGER NOT NULL,
  step TEXT NOT NULL,
  a INTEGER NOT NULL DEFAULT 0,
  b INTEGER NOT NULL DEFAULT 0,
  sid INTEGER NOT NULL DEFAULT 0,
  item INTEGER NOT NULL DEFAULT 0,
  answer TEXT NOT NULL DEFAULT '{}',
  confidence REAL NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT '',
  undo TEXT NOT NULL DEFAULT '{}',
  undone INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS aidec_ts ON ai_decisions(ts);
CREATE INDEX IF NOT EXISTS aidec_ab ON ai_decisions(step, a, b);
ALTER TABLE identity_suggestions ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE collection_items ADD COLUMN ai_checked INTEGER NOT NULL DEFAULT 0;
)",
    // 9
    R"(
CREATE TABLE IF NOT EXISTS train_log (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  area TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  camera TEXT NOT NULL DEFAULT '',
  run TEXT NOT NULL DEFAULT '',
  msg TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  ref TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS tlog_ts ON train_log(ts);
CREATE INDEX IF NOT EXISTS tlog_cam ON train_log(camera, id);
)",
    // 10
    R"(
CREATE TABLE IF NOT EXISTS alert_questions (
  id INTEGER PRIMARY KEY,
  event_id INTEGER NOT NULL UNIQUE,
  camera TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  identity INTEGER NOT NULL DEFAULT 0,
  sid INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'open',
  answer TEXT NOT NULL DEFAULT '',
  answered INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS aq_state ON alert_questions(state, created);
)",
    // 11
    R"(
CREATE TABLE IF NOT EXISTS plate_reads (
  id INTEGER PRIMARY KEY,
  sighting INTEGER NOT NULL DEFAULT 0,
  visit INTEGER NOT NULL DEFAULT 0,
  event INTEGER NOT NULL DEFAULT 0,
  camera TEXT NOT NULL DEFAULT '',
  ts INTEGER NOT NULL,
  text TEXT NOT NULL,
  conf REAL NOT NULL DEFAULT 0,
  crop TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS preads_sighting ON plate_reads(sighting);
CREATE INDEX IF NOT EXISTS preads_visit ON plate_reads(visit);
CREATE INDEX IF NOT EXISTS preads_event ON plate_reads(event);
)",
    // 12: the events list answers every filter from an index. Each index leads with what a filter
    // names, then start and id (the list's order), then the other filter columns, so a page and its
    // offset are found and skipped in the index alone and only the page's rows are read. ev_text
    // holds the trigrams of label, sub-label, data and camera (no copy of the text; the camera's let a
    // search on one camera skip the others' matches), kept by the triggers;
    // ev_late lists the events that are not in start order by id (an insert under an older start or a
    // lower id, a changed start), so a search can walk the text index newest id first.
    R"(
DROP INDEX IF EXISTS ev_cam_start;
CREATE INDEX IF NOT EXISTS ev_cam_start ON events(camera, start, id, label, kind, reviewed, starred, verdict);
CREATE INDEX IF NOT EXISTS ev_label_start ON events(label, start, id, camera, kind, reviewed, starred, verdict);
CREATE INDEX IF NOT EXISTS ev_kind_start ON events(kind, start, id, camera, label, reviewed, starred, verdict);
CREATE INDEX IF NOT EXISTS ev_starred ON events(start, id, camera, label, kind, reviewed, verdict, starred)
  WHERE starred=1;
CREATE INDEX IF NOT EXISTS ev_unseen ON events(start, id, camera, label, kind, starred, verdict, reviewed)
  WHERE reviewed=0;
CREATE INDEX IF NOT EXISTS ev_open ON events(id) WHERE end=0;
CREATE VIRTUAL TABLE IF NOT EXISTS ev_text USING fts5(text, tokenize='trigram', content='', detail=none,
  columnsize=0);
INSERT INTO ev_text(ev_text) VALUES ('delete-all');
INSERT INTO ev_text(rowid, text) SELECT id, label || ' ' || sublabel || ' ' || data || ' ' || camera FROM events;
CREATE TABLE IF NOT EXISTS ev_late (id INTEGER PRIMARY KEY);
DELETE FROM ev_late;
INSERT INTO ev_late(id) SELECT id FROM (SELECT id, start, max(start) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED
  PRECEDING AND 1 PRECEDING) AS earlier FROM events) WHERE start < earlier;
CREATE TRIGGER IF NOT EXISTS ev_added AFTER INSERT ON events BEGIN
  INSERT INTO ev_text(rowid, text) VALUES (new.id, new.label || ' ' || new.sublabel || ' ' || new.data || ' ' || new.camera);
  INSERT OR IGNORE INTO ev_late(id) SELECT new.id
    WHERE new.id < (SELECT max(id) FROM events)
       OR new.start < (SELECT start FROM events WHERE id <> new.id ORDER BY start DESC LIMIT 1);
END;
CREATE TRIGGER IF NOT EXISTS ev_retexted AFTER UPDATE OF id, label, sublabel, data, camera ON events
  WHEN old.id IS NOT new.id OR old.label IS NOT new.label OR old.sublabel IS NOT new.sublabel
    OR old.data IS NOT new.data OR old.camera IS NOT new.camera BEGIN
  INSERT INTO ev_text(ev_text, rowid, text) VALUES ('delete', old.id, old.label || ' ' || old.sublabel || ' ' || old.data || ' ' || old.camera);
  INSERT INTO ev_text(rowid, text) VALUES (new.id, new.label || ' ' || new.sublabel || ' ' || new.data || ' ' || new.camera);
END;
CREATE TRIGGER IF NOT EXISTS ev_moved AFTER UPDATE OF id, start ON events
  WHEN old.id IS NOT new.id OR old.start IS NOT new.start BEGIN
  DELETE FROM ev_late WHERE id = old.id;
  INSERT OR IGNORE INTO ev_late(id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS ev_dropped AFTER DELETE ON events BEGIN
  INSERT INTO ev_text(ev_text, rowid, text) VALUES ('delete', old.id, old.label || ' ' || old.sublabel || ' ' || old.data || ' ' || old.camera);
  DELETE FROM ev_late WHERE id = old.id;
END;
)",
    // 13: the people pages read an identity's sightings by time, and the list groups every sighting by
    // identity: an index that holds what they read spares them the rows (and their measurements).
    R"(
DROP INDEX IF EXISTS sight_ident_ts;
CREATE INDEX IF NOT EXISTS sight_ident ON sightings(identity, ts, camera, kind, what, zones, unusual, visit_id);
)",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));
static_assert(kSchemaVersion == 13);

Error sqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;     // handed out; a second user of the same text gets a statement of its own
  uint64_t writes = 0;   // the tables it may write, as TableCounters bits
};

}  // namespace

// The change counters of the tables, one per table name (the names past the first 63 share the last
// one: a shared counter only moves more often than it must). A statement learns at preparation which
// tables it may write (SQLite's authorizer names them), so a DELETE that takes the whole table at once,
// rows replaced on conflict and statements that change nothing all count: a counter may move without a
// change, never stay still across one.
struct TableCounters {
  static constexpr std::size_t kSlots = 64;

  // The bit of the table, assigning one on first sight.
  uint64_t bit(std::string_view table) {
    std::lock_guard lock(mu);
    auto it = slots.find(table);
    if (it == slots.end()) {
      std::size_t n = std::min(slots.size(), kSlots - 1);
      it = slots.emplace(std::string(table), n).first;
    }
    return uint64_t{1} << it->second;
  }
  uint64_t value(std::string_view table) {
    return count[static_cast<std::size_t>(std::countr_zero(bit(table)))].load(std::memory_order_acquire);
  }
  void bump(uint64_t bits) {
    for (; bits != 0; bits &= bits - 1)
      count[static_cast<std::size_t>(std::countr_zero(bits))].fetch_add(1, std::memory_order_acq_rel);
  }

  std::mutex mu;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> slots;
  std::array<std::atomic<uint64_t>, kSlots> count{};
};

// One SQLite connection with its statement cache. Used by one thread at a time.
struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, CachedStmt, StringHash, std::equal_to<>> cache;
  std::vector<RowsState*> cursors;  // open Rows stepping on this connection
  TableCounters* counters = nullptr;
  uint64_t preparing = 0;  // tables named as written while preparing (the authorizer's findings)
  uint64_t written = 0;    // tables written by the open transaction, counted when it ends

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db);
  }
};

namespace {

// A statement taken for one use: a cached one, or one prepared for this use alone.
struct Stmt {
  sqlite3_stmt* stmt = nullptr;  // null for text holding no statement at all
  CachedStmt* cached = nullptr;
  bool several = false;  // the text holds more than one statement (nothing prepared)
  uint64_t writes = 0;   // the tables it may write

  void release() {
    if (stmt) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      if (cached) {
        cached->busy = false;
      } else {
        sqlite3_finalize(stmt);
      }
    }
    stmt = nullptr;
    cached = nullptr;
    writes = 0;
  }
};

struct StmtGuard {
  Stmt& s;
  ~StmtGuard() { s.release(); }
};

// Whether the text after the first statement holds another statement (not just blanks or comments).
bool moreStatements(sqlite3* db, const char* tail, const char* end) {
  while (tail < end && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
  if (tail >= end) return false;
  sqlite3_stmt* next = nullptr;
  int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr);
  if (next) sqlite3_finalize(next);
  return rc != SQLITE_OK || next != nullptr;
}

Result<Stmt> prepare(Conn& c, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("sql: statement too long");
  auto it = c.cache.find(sql);
  if (it != c.cache.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt{it->second.stmt, &it->second, false, it->second.writes};
  }
  const bool cacheIt = it == c.cache.end();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  c.preparing = 0;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                              cacheIt ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
  const uint64_t writes = c.preparing;
  if (rc != SQLITE_OK) return fail(sqliteError(c.db));
  if (tail && moreStatements(c.db, tail, sql.data() + sql.size())) {
    sqlite3_finalize(st);
    return Stmt{nullptr, nullptr, true};
  }
  if (!st) return Stmt{};
  if (!cacheIt) return Stmt{st, nullptr, false, writes};
  if (c.cache.size() >= kStmtCacheMax) {
    std::erase_if(c.cache, [](auto& kv) {
      if (kv.second.busy) return false;
      sqlite3_finalize(kv.second.stmt);
      return true;
    });
  }
  auto [pos, _] = c.cache.emplace(std::string(sql), CachedStmt{st, true, writes});
  return Stmt{st, &pos->second, false, writes};
}

// Notes what a statement may have written; once no transaction is open any more (the statement's
// own committed, or an explicit one ended either way), moves the counters of what the transaction
// wrote. Called before the statement's result goes back to its caller, so a caller that reads a
// counter after a write returned sees it moved.
void noteWrites(Conn& c, uint64_t writes) {
  c.written |= writes;
  if (c.written != 0 && sqlite3_get_autocommit(c.db)) {
    c.counters->bump(c.written);
    c.written = 0;
  }
}

// SQLite's authorizer, asked while a statement is prepared: collects the tables it may write.
int authorize(void* conn, int action, const char* a, const char* b, const char*, const char*) {
  auto& c = *static_cast<Conn*>(conn);
  const char* table = nullptr;
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE: table = a; break;
    case SQLITE_ALTER_TABLE: table = b; break;
    default: break;
  }
  if (table) c.preparing |= c.counters->bit(table);
  return SQLITE_OK;
}

Status bind(Conn& c, sqlite3_stmt* st, std::span<const SqlArg> args, bool copy) {
  const int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return fail("sql: expected {} arguments, got {}", want, args.size());
  }
  const auto keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (int i = 0; i < want; ++i) {
    const SqlArg& a = args[static_cast<std::size_t>(i)];
    // A null pointer would bind NULL, so an empty view is bound from a real (empty) buffer.
    const char* data = a.s.data() ? a.s.data() : "";
    int rc = SQLITE_OK;
    switch (a.kind) {
      case SqlArg::Kind::null: rc = sqlite3_bind_null(st, i + 1); break;
      case SqlArg::Kind::integer: rc = sqlite3_bind_int64(st, i + 1, a.i); break;
      case SqlArg::Kind::real: rc = sqlite3_bind_double(st, i + 1, a.d); break;
      case SqlArg::Kind::text:
        rc = sqlite3_bind_text64(st, i + 1, data, a.s.size(), keep, SQLITE_UTF8);
        break;
      case SqlArg::Kind::blob: rc = sqlite3_bind_blob64(st, i + 1, data, a.s.size(), keep); break;
      case SqlArg::Kind::tooBig:
        return fail("sql: converting argument ${}: uint64 values with high bit set are not supported",
                    i + 1);
    }
    if (rc != SQLITE_OK) return fail(sqliteError(c.db));
  }
  return {};
}

Result<ExecResult> execOn(Conn& c, std::string_view sql, std::span<const SqlArg> args) {
  auto s = prepare(c, sql);
  if (!s) return fail(std::move(s.error()));
  if (s->several) {
    if (!args.empty()) return fail("sql: arguments cannot be bound to several statements");
    std::string text(sql);
    char* msg = nullptr;
    c.preparing = 0;
    const int rc = sqlite3_exec(c.db, text.c_str(), nullptr, nullptr, &msg);
    noteWrites(c, c.preparing);
    if (rc != SQLITE_OK) {
      Error e(msg ? msg : sqlite3_errmsg(c.db));
      sqlite3_free(msg);
      return fail(std::move(e));
    }
    return ExecResult{sqlite3_last_insert_rowid(c.db), sqlite3_changes64(c.db)};
  }
  if (!s->stmt) {
    if (!args.empty()) return fail("sql: expected 0 arguments, got {}", args.size());
    return ExecResult{};
  }
  StmtGuard guard{*s};
  if (auto st = bind(c, s->stmt, args, false); !st) return fail(std::move(st.error()));
  int rc;
  while ((rc = sqlite3_step(s->stmt)) == SQLITE_ROW) {
  }
  std::optional<Error> err;
  if (rc != SQLITE_DONE) err = sqliteError(c.db);
  const ExecResult out{sqlite3_last_insert_rowid(c.db), sqlite3_changes64(c.db)};
  // After the reset the statement's own transaction has ended, whatever became of it.
  const uint64_t writes = s->writes;
  s->release();
  noteWrites(c, writes);
  if (err) return fail(std::move(*err));
  return out;
}

Result<std::unique_ptr<Conn>> openConn(const std::string& path, TableCounters& counters) {
  auto c = std::make_unique<Conn>();
  c->counters = &counters;
  // No SQLITE_OPEN_CREATE: OpenDB made the file with its mode; a file that vanished since is an
  // error, not a new empty database with the umask's mode.
  // The file was made by walking the data folder without links: SQLite opens it the same way.
  int rc = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) return fail(c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  sqlite3_set_authorizer(c->db, authorize, c.get());
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=1"}) {
    if (sqlite3_exec(c->db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(sqliteError(c->db));
    }
  }
  return c;
}

}  // namespace

struct RowsState;
void finishRows(RowsState& s);

// The connections: at most kMaxConns open, opened when first needed, idle ones reused last-in
// first-out so the warmest statement cache serves next.
struct Pool {
  explicit Pool(std::string p) : path(std::move(p)) {}

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        pool_ = o.pool_;
        conn_ = std::move(o.conn_);
      }
      return *this;
    }
    ~Lease() { reset(); }
    void reset() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Conn* get() const { return conn_.get(); }

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  Result<Lease> acquire() {
    std::unique_lock lock(mu);
    auto ready = [&] { return closed || !idle.empty() || open < kMaxConns; };
    if (!ready()) {
      ++waiting;
      cv.wait(lock, ready);
      --waiting;
    }
    if (closed) return fail(kClosed);
    ++inUse;
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return Lease(this, std::move(c));
    }
    ++open;
    peak = std::max(peak, open);
    lock.unlock();
    auto c = openConn(path, counters);
    if (!c) {
      lock.lock();
      --open;
      --inUse;
      lock.unlock();
      cv.notify_all();
      return fail(std::move(c.error()));
    }
    return Lease(this, std::move(*c));
  }

  void release(std::unique_ptr<Conn> c);

  // Under the lock: the idle connections hold no statement in use and no transaction, and freeing
  // memory does no I/O.
  void releaseMemory() {
    std::lock_guard lock(mu);
    for (auto& c : idle) {
      for (auto& [sql, cached] : c->cache) sqlite3_finalize(cached.stmt);
      c->cache.clear();
      sqlite3_db_release_memory(c->db);
    }
  }

  void close() {
    std::vector<std::unique_ptr<Conn>> conns;
    {
      std::unique_lock lock(mu);
      closed = true;
      cv.notify_all();
      cv.wait(lock, [&] { return inUse == 0; });
      conns = std::move(idle);
      idle.clear();
      open = 0;
    }
  }

  const std::string path;
  TableCounters counters;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  int inUse = 0;
  int peak = 0;
  int waiting = 0;
  bool closed = false;
};

using Lease = Pool::Lease;

struct RowsState {
  Lease lease;  // when the Rows came from the DB: the connection it holds
  Conn* conn = nullptr;
  Stmt stmt;
  bool onRow = false;
  bool done = false;
  std::optional<Error> err;

  ~RowsState() { finishRows(*this); }
};

void finishRows(RowsState& s) {
  const uint64_t writes = s.stmt.writes;
  s.stmt.release();
  if (s.conn) {
    std::erase(s.conn->cursors, &s);
    if (writes != 0) noteWrites(*s.conn, writes);
  }
  s.conn = nullptr;
  s.onRow = false;
  s.done = true;
  s.lease.reset();
}

namespace {
// Ends the Rows still open on a connection whose transaction is ending.
void detachCursors(Conn& c) {
  auto open = c.cursors;
  for (RowsState* r : open) {
    if (!r->done && !r->err) r->err = Error(kTxDone);
    finishRows(*r);
  }
}
}  // namespace

void Pool::release(std::unique_ptr<Conn> c) {
  detachCursors(*c);
  // A connection goes back outside any transaction; one that cannot get out is dropped.
  if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
  const bool broken = !sqlite3_get_autocommit(c->db);
  // Whatever the connection wrote is over now, one way or the other.
  counters.bump(std::exchange(c->written, 0));
  {
    std::lock_guard lock(mu);
    --inUse;
    if (broken) {
      --open;
    } else {
      idle.push_back(std::move(c));
    }
  }
  cv.notify_all();
  c.reset();
}

}  // namespace detail

using detail::Conn;
using detail::Lease;
using detail::RowsState;
using detail::SqlArg;

// ---- Row ----

int Row::columns() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool Row::isNull(int i) const {
  return i < 0 || i >= columns() || sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

bool Row::isInteger(int i) const { return !isNull(i) && sqlite3_column_type(stmt_, i) == SQLITE_INTEGER; }

bool Row::isNumber(int i) const {
  if (isNull(i)) return false;
  int t = sqlite3_column_type(stmt_, i);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

int64_t Row::int64(int i) const { return isNull(i) ? 0 : sqlite3_column_int64(stmt_, i); }

double Row::real(int i) const { return isNull(i) ? 0 : sqlite3_column_double(stmt_, i); }

std::string Row::text(int i) const {
  if (isNull(i)) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string_view Row::textView(int i) const {
  if (isNull(i)) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

Blob Row::blob(int i) const {
  if (isNull(i)) return {};
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  if (!p) return {};
  return Blob{std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))};
}

// ---- Rows ----

Rows::Rows(std::unique_ptr<RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::next() {
  if (!s_ || s_->done) return false;
  if (!s_->stmt.stmt) {
    detail::finishRows(*s_);
    return false;
  }
  int rc = sqlite3_step(s_->stmt.stmt);
  if (rc == SQLITE_ROW) {
    s_->onRow = true;
    return true;
  }
  if (rc != SQLITE_DONE) s_->err = detail::sqliteError(s_->conn->db);
  detail::finishRows(*s_);
  return false;
}

const std::optional<Error>& Rows::err() const {
  static const std::optional<Error> kNone;
  return s_ ? s_->err : kNone;
}

void Rows::close() {
  if (s_) detail::finishRows(*s_);
}

int Rows::columns() const { return row().columns(); }

Row Rows::row() const { return Row(s_ && s_->onRow ? s_->stmt.stmt : nullptr); }

Status Rows::checkColumns(std::size_t want) const {
  if (!s_ || !s_->onRow) return fail("sql: Scan called without calling Next");
  const int have = columns();
  if (static_cast<std::size_t>(have) != want) {
    return fail("sql: expected {} destination arguments in Scan, not {}", have, want);
  }
  return {};
}

// ---- Sql ----

Result<ExecResult> Sql::execArgs(std::string_view sql, std::span<const SqlArg> args) {
  if (conn_) return detail::execOn(*conn_, sql, args);
  auto lease = pool_->acquire();
  if (!lease) return fail(std::move(lease.error()));
  return detail::execOn(*lease->get(), sql, args);
}

Result<Rows> Sql::rowsArgs(std::string_view sql, std::span<const SqlArg> args, int wantColumns,
                           bool copyArgs) {
  auto s = std::make_unique<RowsState>();
  if (conn_) {
    s->conn = conn_;
  } else {
    auto lease = pool_->acquire();
    if (!lease) return fail(std::move(lease.error()));
    s->lease = std::move(*lease);
    s->conn = s->lease.get();
  }
  Conn& c = *s->conn;
  c.cursors.push_back(s.get());
  auto st = detail::prepare(c, sql);
  if (!st) return fail(std::move(st.error()));
  if (st->several) return fail("sql: a query must be a single statement");
  s->stmt = *st;
  const int have = st->stmt ? sqlite3_column_count(st->stmt) : 0;
  if (wantColumns >= 0 && have != wantColumns) {
    return fail("sql: expected {} destination arguments in Scan, not {}", have, wantColumns);
  }
  if (st->stmt) {
    if (auto b = detail::bind(c, st->stmt, args, copyArgs); !b) return fail(std::move(b.error()));
  } else if (!args.empty()) {
    return fail("sql: expected 0 arguments, got {}", args.size());
  }
  return Rows(std::move(s));
}

// ---- DB ----

DB::DB(std::unique_ptr<detail::Pool> pool) : Sql(pool.get(), nullptr), owned_(std::move(pool)) {}

DB::~DB() { close(); }

void DB::close() { pool_->close(); }

void DB::releaseMemory() { pool_->releaseMemory(); }

uint64_t DB::changes(std::string_view table) const { return pool_->counters.value(table); }

DB::Stats DB::stats() const {
  std::lock_guard lock(pool_->mu);
  return Stats{pool_->open, pool_->inUse, pool_->peak, pool_->waiting};
}

Status DB::txRun(Status (*fn)(void*, Tx&), void* arg) {
  auto lease = pool_->acquire();
  if (!lease) return fail(std::move(lease.error()));
  Conn& c = *lease->get();
  if (auto st = detail::execOn(c, "BEGIN IMMEDIATE", {}); !st) return fail(std::move(st.error()));
  Status result;
  {
    Tx t(&c);
    result = fn(arg, t);
  }
  detail::detachCursors(c);
  if (result) {
    auto st = detail::execOn(c, "COMMIT", {});
    if (st) return {};
    result = fail(std::move(st.error()));
  }
  if (!sqlite3_get_autocommit(c.db)) (void)detail::execOn(c, "ROLLBACK", {});
  return result;
}

Status DB::putDocText(std::string_view kind, std::string_view id, const std::string& data) {
  return exec(
      "INSERT INTO docs(kind,id,data,updated) VALUES(?,?,?,?) ON CONFLICT(kind,id) DO UPDATE SET "
      "data=excluded.data, updated=excluded.updated",
      kind, id, data, nowMs());
}

Result<std::optional<std::string>> DB::getDocText(std::string_view kind, std::string_view id) {
  return queryOne<std::string>("SELECT data FROM docs WHERE kind=? AND id=?", kind, id);
}

std::unique_lock<std::mutex> DB::lockDocs(std::string_view kind) {
  std::mutex* mu;
  {
    std::lock_guard lock(docLocksMu_);
    auto it = docLocks_.find(kind);
    if (it == docLocks_.end()) it = docLocks_.emplace(std::string(kind), std::make_unique<std::mutex>()).first;
    mu = it->second.get();
  }
  return std::unique_lock(*mu);
}

Status DB::DelDoc(std::string_view kind, std::string_view id) {
  return exec("DELETE FROM docs WHERE kind=? AND id=?", kind, id);
}

void DB::Activity(std::string_view level, std::string_view area, std::string_view msg) {
  (void)exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", nowMs(), level, area, msg);
}

// ---- opening and migrating ----

namespace {

// The database holds password hashes and keys: it is created 0600 before SQLite sees it, so the
// journal files SQLite makes next to it (with the database file's mode) are 0600 too. An existing
// file, and journal files left by an earlier run, are brought to 0600 as well.
// The database file and the files SQLite keeps beside it.
constexpr PathPart kFileName = "wardvale.db";
constexpr PathPart kSideFiles[] = {"wardvale.db-wal", "wardvale.db-shm", "wardvale.db-journal"};

// Creates the database file when missing and keeps it and its side files to the server's user.
Status secureFile(const Root& dir) {
  auto fd = dir.open({kFileName}, O_RDWR | O_CREAT, 0600);
  if (!fd) return fail(std::move(fd.error()));
  if (::fchmod(fd->get(), 0600) != 0) return fail(pathError("chmod", dir.path({kFileName}), errno));
  for (const PathPart& side : kSideFiles) {
    auto f = dir.open({side}, O_RDONLY);
    if (!f) continue;  // not there (or not a file SQLite would open)
    if (::fchmod(f->get(), 0600) != 0) return fail(pathError("chmod", dir.path({side}), errno));
  }
  return {};
}

// The schema version; a failed read counts as 0.
int readVersion(Conn& c) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) return 0;
  int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

// Runs migration n and its version bump in one transaction: either both are in the file or neither.
Status migrate(Conn& c, int n) {
  if (auto st = detail::execOn(c, "BEGIN IMMEDIATE", {}); !st) return fail(std::move(st.error()));
  auto rollback = [&](Error e) -> Status {
    if (!sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(e));
  };
  // Another process may have migrated while this one waited for the write lock.
  if (readVersion(c) < n) {
    char* msg = nullptr;
    if (sqlite3_exec(c.db, detail::kMigrations[n - 1], nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e(msg ? msg : sqlite3_errmsg(c.db));
      sqlite3_free(msg);
      return rollback(std::move(e));
    }
    const std::string bump = fmt::format("PRAGMA user_version={}", n);
    if (sqlite3_exec(c.db, bump.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return rollback(detail::sqliteError(c.db));
    }
  }
  if (auto st = detail::execOn(c, "COMMIT", {}); !st) return rollback(std::move(st.error()));
  return {};
}

}  // namespace

Result<std::unique_ptr<DB>> OpenDB(const std::string& dataDir) {
  const Root data(dataDir);
  const std::string path = data.path({kFileName});
  if (auto st = secureFile(data); !st) return fail(std::move(st.error()));
  std::unique_ptr<DB> db(new DB(std::make_unique<detail::Pool>(path)));
  {
    auto lease = db->owned_->acquire();
    if (!lease) return fail(std::move(lease.error()));
    Conn& c = *lease->get();
    for (int n = readVersion(c) + 1; n <= detail::kSchemaVersion; ++n) {
      if (auto st = migrate(c, n); !st) return fail(wrap(st.error(), "migration {}", n));
    }
  }
  return db;
}

}  // namespace wv
