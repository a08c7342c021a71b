/*
 * Runs the database layer against real SQLite files, one temporary folder per test, and checks
 * both what the calls return and what ended up in the file. Most tests open a DB through the
 * fixture. RawDb, a second plain connection to the same path, reads or alters the file
 * independently, so a result does not rest on DB's own word. Schema tests compare the file with
 * kTables and kIndexes after a fresh open or after an artificial step back to an older version.
 * Later tests build on that schema to cover binding, errors, transactions, the connection pool,
 * documents and change counters.
 */
#include "store/db.h"

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// The schema of the whole system after all migrations, as PRAGMA table_info describes each table:
// "name TYPE [PKn] [NN] [D=default]".
const std::map<std::string, std::string> kTables = {
    {"docs", "kind TEXT PK1 NN; id TEXT PK2 NN; data TEXT NN; updated INTEGER NN"},
    // The events list's text index (FTS5, its own tables) and the events out of start order.
    {"ev_text", "text "},
    {"ev_text_config", "k  PK1 NN; v "},
    {"ev_text_data", "id INTEGER PK1; block BLOB"},
    {"ev_text_idx", "segid  PK1 NN; term  PK2 NN; pgno "},
    {"ev_late", "id INTEGER PK1"},
    {"recordings",
     "id INTEGER PK1; camera TEXT NN; stream TEXT NN; start INTEGER NN; end INTEGER NN; path TEXT NN; "
     "size INTEGER NN D=0; keep_until INTEGER NN D=0; backed INTEGER NN D=0"},
    {"events",
     "id INTEGER PK1; camera TEXT NN; kind TEXT NN; label TEXT NN D=''; sublabel TEXT NN D=''; "
     "score REAL NN D=0; start INTEGER NN; end INTEGER NN D=0; zones TEXT NN D=''; source TEXT NN D=''; "
     "snapshot TEXT NN D=''; gif TEXT NN D=''; data TEXT NN D='{}'; reviewed INTEGER NN D=0; "
     "starred INTEGER NN D=0; verdict TEXT NN D=''"},
    {"sessions",
     "token TEXT PK1; user_id TEXT NN; kind TEXT NN; name TEXT NN D=''; created INTEGER NN; "
     "last_used INTEGER NN; expires INTEGER NN; perm TEXT NN D=''"},
    {"push_subs",
     "endpoint TEXT PK1; user_id TEXT NN; data TEXT NN; name TEXT NN D=''; created INTEGER NN; "
     "session TEXT NN D=''"},
    {"activity", "id INTEGER PK1; ts INTEGER NN; level TEXT NN; area TEXT NN; msg TEXT NN"},
    {"samples",
     "id INTEGER PK1; camera TEXT NN; event_id INTEGER NN D=0; label TEXT NN; features TEXT NN; "
     "source TEXT NN D=''; created INTEGER NN; motion TEXT NN D=''"},
    {"collection_items",
     "id INTEGER PK1; collection TEXT NN; event_id INTEGER NN; camera TEXT NN; label TEXT NN D=''; "
     "sublabel TEXT NN D=''; ts INTEGER NN; path TEXT NN; full_path TEXT NN D=''; w INTEGER NN D=0; "
     "h INTEGER NN D=0; size INTEGER NN D=0; note TEXT NN D=''; tags TEXT NN D=''; "
     "starred INTEGER NN D=0; state TEXT NN D=''; removed INTEGER NN D=0; manual INTEGER NN D=0; "
     "source TEXT NN D=''; created INTEGER NN; ai_checked INTEGER NN D=0"},
    {"visits",
     "id INTEGER PK1; camera TEXT NN; area TEXT NN D=''; box TEXT NN D=''; color TEXT NN D=''; "
     "sub TEXT NN D=''; arrived_at INTEGER NN; stopped_at INTEGER NN; departed_at INTEGER NN D=0; "
     "event_id INTEGER NN D=0; picture TEXT NN D=''; closeup TEXT NN D=''; plate TEXT NN D=''; "
     "people INTEGER NN D=0; got_out INTEGER NN D=0; got_in INTEGER NN D=0; "
     "state TEXT NN D='active'; data TEXT NN D='{}'; created INTEGER NN"},
    {"visit_moments",
     "id INTEGER PK1; visit_id INTEGER NN; t INTEGER NN; kind TEXT NN; box TEXT NN D=''; "
     "picture TEXT NN D=''; closeup TEXT NN D=''; track INTEGER NN D=0"},
    {"identities",
     "id INTEGER PK1; kind TEXT NN; sub TEXT NN D=''; name TEXT NN; named INTEGER NN D=0; "
     "descriptor TEXT NN D=''; alert TEXT NN D=''; family INTEGER NN D=0; first_seen INTEGER NN D=0; "
     "last_seen INTEGER NN D=0; sightings INTEGER NN D=0; days INTEGER NN D=0; best INTEGER NN D=0; "
     "plate TEXT NN D=''; data TEXT NN D='{}'; created INTEGER NN"},
    {"sightings",
     "id INTEGER PK1; identity INTEGER NN; kind TEXT NN; sub TEXT NN D=''; camera TEXT NN; "
     "event_id INTEGER NN D=0; visit_id INTEGER NN D=0; moment_id INTEGER NN D=0; ts INTEGER NN; "
     "zones TEXT NN D=''; box TEXT NN D=''; what TEXT NN D=''; picture TEXT NN D=''; "
     "closeup TEXT NN D=''; feat TEXT NN D='{}'; attrs TEXT NN D='{}'; quality REAL NN D=0; "
     "score REAL NN D=0; how TEXT NN D=''; unusual INTEGER NN D=0; refine INTEGER NN D=0; "
     "created INTEGER NN"},
    {"identity_suggestions",
     "id INTEGER PK1; a INTEGER NN; b INTEGER NN; score REAL NN D=0; state TEXT NN D='open'; "
     "created INTEGER NN; reason TEXT NN D=''"},
    {"match_pairs",
     "id INTEGER PK1; kind TEXT NN; a INTEGER NN; b INTEGER NN; sid INTEGER NN D=0; label TEXT NN; "
     "source TEXT NN; weight REAL NN D=1; face REAL; look REAL; car REAL; pet REAL; "
     "score REAL NN D=0; how TEXT NN D=''; created INTEGER NN"},
    {"ai_decisions",
     "id INTEGER PK1; run TEXT NN D=''; ts INTEGER NN; step TEXT NN; a INTEGER NN D=0; "
     "b INTEGER NN D=0; sid INTEGER NN D=0; item INTEGER NN D=0; answer TEXT NN D='{}'; "
     "confidence REAL NN D=0; reason TEXT NN D=''; action TEXT NN D=''; undo TEXT NN D='{}'; "
     "undone INTEGER NN D=0; provider TEXT NN D=''"},
    {"train_log",
     "id INTEGER PK1; ts INTEGER NN; source TEXT NN D=''; area TEXT NN D=''; kind TEXT NN D=''; "
     "camera TEXT NN D=''; run TEXT NN D=''; msg TEXT NN; reason TEXT NN D=''; ref TEXT NN D=''"},
    {"alert_questions",
     "id INTEGER PK1; event_id INTEGER NN; camera TEXT NN D=''; kind TEXT NN D=''; "
     "identity INTEGER NN D=0; sid INTEGER NN D=0; data TEXT NN D='{}'; state TEXT NN D='open'; "
     "answer TEXT NN D=''; answered INTEGER NN D=0; created INTEGER NN"},
    {"plate_reads",
     "id INTEGER PK1; sighting INTEGER NN D=0; visit INTEGER NN D=0; event INTEGER NN D=0; "
     "camera TEXT NN D=''; ts INTEGER NN; text TEXT NN; conf REAL NN D=0; crop TEXT NN D=''; "
     "created INTEGER NN"},
};

// Every index, SQLite's own for primary keys and UNIQUE columns included: "table(columns) [UNIQUE]".
const std::map<std::string, std::string> kIndexes = {
    {"sqlite_autoindex_docs_1", "docs(kind,id) UNIQUE"},
    {"rec_cam_start", "recordings(camera,start)"},
    {"rec_start", "recordings(start)"},
    {"ev_start", "events(start)"},
    {"ev_cam_start", "events(camera,start,id,label,kind,reviewed,starred,verdict)"},
    {"ev_label_start", "events(label,start,id,camera,kind,reviewed,starred,verdict)"},
    {"ev_kind_start", "events(kind,start,id,camera,label,reviewed,starred,verdict)"},
    {"ev_starred", "events(start,id,camera,label,kind,reviewed,verdict,starred)"},
    {"ev_unseen", "events(start,id,camera,label,kind,starred,verdict,reviewed)"},
    {"ev_open", "events(id)"},
    {"sqlite_autoindex_sessions_1", "sessions(token) UNIQUE"},
    {"sqlite_autoindex_push_subs_1", "push_subs(endpoint) UNIQUE"},
    {"samples_cam", "samples(camera)"},
    {"citem_col_event", "collection_items(collection,event_id) UNIQUE"},
    {"citem_col_ts", "collection_items(collection,ts)"},
    {"citem_event", "collection_items(event_id)"},
    {"visits_cam_stop", "visits(camera,stopped_at)"},
    {"visits_state", "visits(state)"},
    {"vmoments_visit", "visit_moments(visit_id,t)"},
    {"ident_kind_last", "identities(kind,last_seen)"},
    {"sight_ident", "sightings(identity,ts,camera,kind,what,zones,unusual,visit_id)"},
    {"sight_ts", "sightings(ts)"},
    {"sight_event", "sightings(event_id)"},
    {"sight_visit", "sightings(visit_id,moment_id)"},
    {"sight_refine", "sightings(refine,ts)"},
    {"isugg_ab", "identity_suggestions(a,b) UNIQUE"},
    {"mpairs_ab", "match_pairs(a,b)"},
    {"aidec_ts", "ai_decisions(ts)"},
    {"aidec_ab", "ai_decisions(step,a,b)"},
    {"tlog_ts", "train_log(ts)"},
    {"tlog_cam", "train_log(camera,id)"},
    {"sqlite_autoindex_alert_questions_1", "alert_questions(event_id) UNIQUE"},
    {"aq_state", "alert_questions(state,created)"},
    {"preads_sighting", "plate_reads(sighting)"},
    {"preads_visit", "plate_reads(visit)"},
    {"preads_event", "plate_reads(event)"},
};

// A plain SQLite connection for looking at and doctoring the file behind the DB's back.
class RawDb {
 public:
  // There is no SQLITE_OPEN_CREATE, so a missing file fails the expectation instead of quietly
  // becoming an empty database. OpenDB must have made the file first.
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close_v2(db_); }

  // A failing statement is recorded with its SQL and SQLite's message, but the test goes on,
  // because EXPECT does not return from the caller.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << sql << ": " << (msg ? msg : "");
    // SQLite allocates the message, so it has to go back through sqlite3_free, which accepts the
    // null left by a successful run.
    sqlite3_free(msg);
  }

  // Each row's columns joined by "|", rows joined by "\n".
  std::string text(const std::string& sql) {
    // Stays null when the statement cannot be prepared. The loop condition then skips stepping,
    // and the result is an empty string.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += '\n';
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += '|';
        const auto* p = sqlite3_column_text(st, i);
        // NULL and an empty string both come out as nothing between the bars, so a query that must
        // tell them apart has to ask with IS NOT NULL.
        out += p ? reinterpret_cast<const char*>(p) : "";
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // The leading "0" turns an empty result into 0 instead of a stoll exception, and "13" is read as
  // "013", still decimal 13. It suits values that are not negative, since "0-5" would read as 0.
  int64_t number(const std::string& sql) { return std::stoll("0" + text(sql)); }

  // Builds the same text form as kTables, so a mismatch shows up as a readable difference between
  // two maps. SQLite's internal tables are left out, while the FTS5 side tables are ordinary
  // entries in sqlite_master and stay in.
  std::map<std::string, std::string> tables() {
    std::map<std::string, std::string> out;
    std::istringstream names(
        text("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
    for (std::string name; std::getline(names, name);) {
      std::string cols;
      // Whether a default exists is asked for separately from its text, because text() shows a
      // NULL default and an empty one alike.
      std::istringstream info(text("SELECT name, type, pk, \"notnull\", dflt_value IS NOT NULL, "
                                   "dflt_value FROM pragma_table_info('" + name + "') ORDER BY cid"));
      for (std::string line; std::getline(info, line);) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        for (std::string p; std::getline(parts, p, '|');) f.push_back(p);
        // getline yields no field after a trailing bar: "id|INTEGER|1|0|0|" splits into five
        // parts. Padding to six keeps f[5] valid for columns without a default.
        f.resize(6);
        if (!cols.empty()) cols += "; ";
        // The space is added even when the column has no declared type, which is why kTables has
        // entries such as "text " and "k  PK1 NN" with two spaces.
        cols += f[0] + " " + f[1];
        // pk is the column's position within the primary key counted from 1, and 0 outside it, so
        // the two-column key of docs gives PK1 and PK2.
        if (f[2] != "0") cols += " PK" + f[2];
        if (f[3] == "1") cols += " NN";
        if (f[4] == "1") cols += " D=" + f[5];
      }
      out[name] = cols;
    }
    return out;
  }

  std::map<std::string, std::string> indexes() {
    std::map<std::string, std::string> out;
    std::istringstream rows(text("SELECT m.name, m.tbl_name, l.\"unique\" FROM sqlite_master m "
                                 "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                                 "WHERE m.type='index'"));
    for (std::string line; std::getline(rows, line);) {
      std::istringstream parts(line);
      std::string name, table, unique;
      std::getline(parts, name, '|');
      std::getline(parts, table, '|');
      std::getline(parts, unique, '|');
      // The inner query sorts by seqno so that the names are joined in key order. Column order
      // decides what an index can serve, so (camera,start) must not pass for (start,camera).
      std::string cols = text("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                              "pragma_index_info('" + name + "') ORDER BY seqno)");
      out[name] = table + "(" + cols + ")" + (unique == "1" ? " UNIQUE" : "");
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test an empty folder of its own and removes it afterwards. TearDown runs once the
// test body has returned, so handles local to the body are already destroyed when the folder goes.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/wv-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return dir_ + "/wardvale.db"; }

  // For tests that expect the open to work: a failure is recorded with its message and null is
  // returned. Tests that expect a failure call OpenDB directly so they can examine the error.
  std::unique_ptr<DB> open() {
    auto db = OpenDB(dir_);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

  // Checks the version number and the actual schema together, so a migration that raises
  // user_version without making its tables, or the reverse, is caught. It looks through its own
  // connection and needs no open DB.
  void expectFullSchema() {
    RawDb raw(path());
    EXPECT_EQ(raw.number("PRAGMA user_version"), 13);
    EXPECT_EQ(raw.tables(), kTables);
    EXPECT_EQ(raw.indexes(), kIndexes);
  }

  // Takes a complete file back to an older version: drops what later migrations made.
  void downgrade(int version, const std::vector<std::string>& dropTables,
                 const std::vector<std::string>& dropColumns) {
    // Makes the complete file first and closes it, so the doctoring below works on a database that
    // no DB object holds open.
    open()->close();
    RawDb raw(path());
    for (const auto& t : dropTables) raw.exec("DROP TABLE " + t);
    // Each entry is "table.column": "samples.motion" splits at the dot into ALTER TABLE samples
    // DROP COLUMN motion.
    for (const auto& c : dropColumns) {
      auto dot = c.find('.');
      raw.exec("ALTER TABLE " + c.substr(0, dot) + " DROP COLUMN " + c.substr(dot + 1));
    }
    // The stored number tells the next open where to resume. Whatever the caller did not drop
    // stays in the file, and one test uses that to make a migration collide.
    raw.exec("PRAGMA user_version=" + std::to_string(version));
  }

  std::string dir_;
};

// ---- schema and migrations ----

TEST_F(DbTest, NewFolderGetsTheWholeSchema) {
  ASSERT_TRUE(open());
  expectFullSchema();
}

// Opening a current file must not touch its schema, and a file with a higher version than the
// known 13 must open with its number kept, neither refused nor reset.
TEST_F(DbTest, UpToDateFileIsLeftAlone) {
  open()->close();
  // SQLite raises schema_version with every schema change, so an equal value after the second open
  // shows that no table or index was altered, not even to an identical result.
  const int64_t cookie = RawDb(path()).number("PRAGMA schema_version");
  open()->close();  // a migration run twice would fail on its ALTER TABLE
  EXPECT_EQ(RawDb(path()).number("PRAGMA schema_version"), cookie);
  expectFullSchema();

  RawDb(path()).exec("PRAGMA user_version=42");  // written by a newer build
  open()->close();
  EXPECT_EQ(RawDb(path()).number("PRAGMA user_version"), 42);
}

// Starts from a file whose later tables and samples.motion are gone but whose other columns
// remain, so both rerunning an old step and skipping a needed one would show.
TEST_F(DbTest, VersionThreeGetsFourToTwelveOnly) {
  // Were 2 or 3 run again, their ALTER TABLE would fail on the columns that are there.
  downgrade(3,
            {"collection_items", "visits", "visit_moments", "identities", "sightings",
             "identity_suggestions", "match_pairs", "ai_decisions", "train_log", "alert_questions",
             "plate_reads"},
            {"samples.motion"});
  ASSERT_TRUE(open());
  expectFullSchema();
}

TEST_F(DbTest, FailedMigrationLeavesThePreviousVersion) {
  // A version-7 file that already has identity_suggestions.reason: migration 8's first ALTER fails
  // after its CREATE statements ran.
  downgrade(7, {"match_pairs", "ai_decisions", "train_log", "alert_questions", "plate_reads"},
            {"collection_items.ai_checked"});
  // Called directly because the failure is the expected outcome; the fixture's open() would record
  // it as an error.
  auto db = OpenDB(dir_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "migration 8: duplicate column name: reason");
  {
    // A migration has to be all or nothing. The tables and indexes created before the failing
    // ALTER must be gone, and the version must still be 7, or the next start would resume from a
    // half-made schema.
    RawDb raw(path());
    EXPECT_EQ(raw.number("PRAGMA user_version"), 7);
    EXPECT_EQ(raw.text("SELECT name FROM sqlite_master WHERE name IN "
                       "('match_pairs','ai_decisions','mpairs_ab','aidec_ts','aidec_ab')"),
              "");
    // Removes the clash. The same file must then migrate to the end, which shows that the failed
    // attempt left nothing behind that blocks a retry.
    raw.exec("ALTER TABLE identity_suggestions DROP COLUMN reason");
  }
  ASSERT_TRUE(open());
  expectFullSchema();
}

TEST_F(DbTest, OpenErrors) {
  // The folder itself is missing: OpenDB must report that and not create the path.
  auto missing = OpenDB(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir_ + "/nope/wardvale.db: no such file or directory");

  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before OpenDB reads it.
  std::ofstream(path()) << "this is not a database, just some text that is long enough";
  auto garbage = OpenDB(dir_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "file is not a database");
}

TEST_F(DbTest, FilesAreOwnerOnly) {
  // With this mask a file created in the usual way would end up 0644, so finding 0600 below shows
  // that the mode was set on purpose and did not come from a strict umask.
  const mode_t old = umask(022);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0644 file" : "new file");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (existing) {
      std::ofstream(path()).close();
      ::chmod(path().c_str(), 0644);
    }
    auto db = open();
    // A write brings the -wal and -shm files into being. They are examined while db is still open,
    // because SQLite normally deletes them when the last connection closes.
    ASSERT_TRUE(db->exec("INSERT INTO activity(ts,level,area,msg) VALUES(1,'info','system','x')"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((path() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old);
}

// A writer killed in the middle of a transaction: the next start finds every committed transaction
// and nothing of the one that was cut off.
TEST_F(DbTest, KilledWriterLeavesOnlyCommittedWork) {
  // The fork comes before the parent opens the database, since SQLite connections must not be
  // carried into a child process. The child leaves through _exit, which skips the exit handlers
  // and the test framework's remaining work, and its codes 1 to 3 tell which step went wrong.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = OpenDB(dir_);
    if (!db) _exit(1);
    // Twenty committed transactions of 50 rows each give the 1000 rows counted at the end, with ts
    // from 0 to 19.
    for (int i = 0; i < 20; ++i) {
      auto st = (*db)->tx([&](Tx& t) -> Status {
        for (int j = 0; j < 50; ++j) {
          if (auto r = t.exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", i, "info",
                              "system", std::string(200, 'x'));
              !r)
            return r;
        }
        return {};
      });
      if (!st) _exit(2);
    }
    (void)(*db)->tx([&](Tx& t) -> Status {
      // These rows carry ts 99, which no committed row has, so survivors can be counted
      // separately. The kill comes before the function returns, so its transaction is cut off
      // before any commit.
      for (int j = 0; j < 500; ++j) {
        (void)t.exec("INSERT INTO activity(ts,level,area,msg) VALUES(99,'info','system','lost')");
      }
      ::kill(::getpid(), SIGKILL);
      return {};
    });
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto db = open();
  ASSERT_TRUE(db);
  // The outer * opens the Result and the inner one the optional row. integrity_check answers "ok"
  // only if the file recovered from its log is structurally sound.
  EXPECT_EQ(**db->queryOne<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(**db->queryOne<int64_t>("SELECT COUNT(*) FROM activity"), 1000);
  EXPECT_EQ(**db->queryOne<int64_t>("SELECT COUNT(*) FROM activity WHERE ts=99"), 0);
}

// ---- the SQL layer ----

TEST_F(DbTest, BindsEveryParameterType) {
  auto db = open();
  std::string s = "text";
  std::optional<int> none, some = 7;
  const char* nullText = nullptr;
  // Asks SQLite which storage class arrived, so the binding is judged from the database's side and
  // not by reading the value back.
  auto typeOf = [&](const auto& v) { return **db->queryOne<std::string>("SELECT typeof(?)", v); };
  EXPECT_EQ(typeOf(42), "integer");
  EXPECT_EQ(typeOf(int64_t{1} << 40), "integer");
  EXPECT_EQ(typeOf(uint32_t{7}), "integer");
  EXPECT_EQ(typeOf(true), "integer");
  EXPECT_EQ(typeOf(1.5), "real");
  EXPECT_EQ(typeOf(s), "text");
  EXPECT_EQ(typeOf(std::string_view(s)), "text");
  EXPECT_EQ(typeOf("literal"), "text");
  // A default string_view has a null data pointer, which would bind as NULL if it were handed to
  // SQLite unchanged.
  EXPECT_EQ(typeOf(std::string_view()), "text");  // empty, not NULL
  EXPECT_EQ(typeOf(Blob{"\x01\x02"}), "blob");
  EXPECT_EQ(typeOf(nullptr), "null");
  EXPECT_EQ(typeOf(std::nullopt), "null");
  EXPECT_EQ(typeOf(nullText), "null");
  EXPECT_EQ(typeOf(none), "null");
  EXPECT_EQ(typeOf(some), "integer");

  // The explicit lengths 3 and 2 keep the bytes after the embedded zero. The values must come back
  // whole, so neither binding nor reading may stop at a zero byte.
  auto row = db->queryOne<int64_t, bool, double, std::string, Blob, std::optional<std::string>>(
      "SELECT ?, ?, ?, ?, ?, ?", int64_t{-5}, true, 2.25, std::string("a\0b", 3),
      Blob{std::string("\0\xff", 2)}, std::optional<std::string>("o"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::make_tuple(int64_t{-5}, true, 2.25, std::string("a\0b", 3),
                                   Blob{std::string("\0\xff", 2)}, std::optional<std::string>("o")));

  // 2^63 is 9223372036854775808, one more than SQLite's signed 64-bit integer can hold. It must be
  // refused rather than stored as a negative number. Parameters are numbered from 1 in the
  // message.
  auto big = db->exec("SELECT ?", uint64_t{1} << 63);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "sql: converting argument $1: uint64 values with high bit set are not supported");
}

TEST_F(DbTest, NullReadsAsZeroOrNothing) {
  auto db = open();
  // A plain target takes its zero value for NULL and only an optional can tell the two apart, so
  // callers that care about the difference must ask for one.
  auto row = db->queryOne<int64_t, bool, double, std::string, Blob, std::optional<int64_t>>(
      "SELECT NULL, NULL, NULL, NULL, NULL, NULL");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::make_tuple(int64_t{0}, false, 0.0, std::string(), Blob{},
                                   std::optional<int64_t>()));
}

TEST_F(DbTest, QueriesExecResultsAndScripts) {
  auto db = open();
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); "
                       "CREATE INDEX t_name ON t(name)"));  // a script of two statements
  for (const char* name : {"a", "b", "c"}) {
    auto r = db->execResult("INSERT INTO t(name) VALUES(?)", name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rowsAffected, 1);
    EXPECT_GT(r->lastInsertId, 0);
  }
  // Rows "a" and "c" become "a!" and "c!" while "b" is excluded, hence two affected rows and "c!"
  // as the third name below.
  auto upd = db->execResult("UPDATE t SET name=name||'!' WHERE name<>?", "b");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->rowsAffected, 2);

  auto all = db->query<int64_t, std::string>("SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(std::get<1>((*all)[2]), "c!");
  auto names = db->query<std::string>("SELECT name FROM t WHERE id>? ORDER BY id", 1);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c!"}));
  // Finding no row is a success that holds an empty optional, so callers have two things to check:
  // the Result for errors, then the optional for a match.
  auto none = db->queryOne<int64_t>("SELECT id FROM t WHERE name=?", "zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Drops the value and keeps the error, so that queries with different row types fit the single
// Status column of the case table.
template <class T>
Status asStatus(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

TEST_F(DbTest, ErrorsCarrySqliteText) {
  auto db = open();
  // The row that the duplicate insert below collides with on (kind, id).
  ASSERT_TRUE(db->exec("INSERT INTO docs VALUES('k','i','{}',1)"));
  // The calls run while the array is being built, in the order written; the loop afterwards only
  // compares. Messages starting with "sql:" come from the layer's own checks, the others are
  // SQLite's text.
  struct Case {
    const char* what;
    Status got;
    const char* want;
  } cases[] = {
      {"missing table", db->exec("SELECT * FROM x"), "no such table: x"},
      {"syntax", db->exec("SELEC 1"), "near \"SELEC\": syntax error"},
      {"constraint", db->exec("INSERT INTO docs VALUES('k','i','{}',1)"),
       "UNIQUE constraint failed: docs.kind, docs.id"},
      {"not null", db->exec("INSERT INTO docs(kind,id,updated) VALUES('a','b',1)"),
       "NOT NULL constraint failed: docs.data"},
      {"too few arguments", db->exec("SELECT ?, ?", 1), "sql: expected 2 arguments, got 1"},
      {"too many arguments", db->exec("SELECT 1", 1), "sql: expected 0 arguments, got 1"},
      {"arguments to a script", db->exec("SELECT ?; SELECT 2", 1),
       "sql: arguments cannot be bound to several statements"},
      {"columns", asStatus(db->query<int64_t>("SELECT 1, 2")),
       "sql: expected 2 destination arguments in Scan, not 1"},
      {"query script", asStatus(db->query<int64_t>("SELECT 1; SELECT 2")),
       "sql: a query must be a single statement"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().message(), c.want) << c.what;
  }
}

TEST_F(DbTest, RowsTellAnEarlyErrorFromOneInTheMiddle) {
  auto db = open();
  // A statement that cannot be prepared fails in rows() itself, so there is no Rows object to read
  // from.
  auto early = db->rows("SELECT * FROM nosuch");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "no such table: nosuch");

  // Rows 1 and 2, then an integer overflow at row 3.
  auto rows = db->rows(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5) "
      "SELECT CASE WHEN x=3 THEN abs(-9223372036854775807-1) ELSE x END, ? FROM c",
      std::string("temporary argument"));
  // The start succeeds because the failing value is computed only when row 3 is reached: the
  // smallest 64-bit integer has no positive counterpart, so abs() overflows there.
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<int64_t> got;
  while (rows->next()) {
    int64_t x = 0;
    std::string arg;
    ASSERT_TRUE(rows->scan(x, arg));
    // The bound string was a temporary that died at the end of the rows() statement, before the
    // first next(). Reading it correctly here requires that the text was kept alive or copied for
    // the statement.
    EXPECT_EQ(arg, "temporary argument");
    got.push_back(x);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
  // next() returns false both at the end and on an error, so err() has to be checked after the
  // loop or a cut-off result would pass for a complete one.
  ASSERT_TRUE(rows->err());
  EXPECT_EQ(rows->err()->message(), "integer overflow");
  EXPECT_FALSE(rows->next());
  EXPECT_EQ(db->stats().inUse, 0);  // the connection went back when the rows ended

  // query() reads to the end itself, so an error in the middle makes the whole call fail and no
  // partial list is returned.
  auto typed = db->query<int64_t>("SELECT abs(-9223372036854775807-1)");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "integer overflow");
}

TEST_F(DbTest, TransactionsCommitOrRollBack) {
  auto db = open();
  // The deferred reference is checked at COMMIT and not at the INSERT, which is how the test gets
  // a function that succeeds and a commit that fails.
  ASSERT_TRUE(db->exec("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (id INTEGER "
                       "PRIMARY KEY, p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto count = [&](const char* table) {
    return **db->queryOne<int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
  };

  // The function's own Result passes through tx(), so a value such as the new id reaches the
  // caller only if the commit worked too.
  auto id = db->tx([&](Tx& t) -> Result<int64_t> {
    auto r = t.execResult("INSERT INTO p(id) VALUES(1)");
    if (!r) return fail(r.error());
    return r->lastInsertId;
  });
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 1);

  // fn fails: nothing of it stays.
  auto failed = db->tx([&](Tx& t) -> Status {
    if (auto st = t.exec("INSERT INTO p(id) VALUES(2)"); !st) return st;
    return fail("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");
  EXPECT_EQ(count("p"), 1);

  // COMMIT itself fails (a deferred foreign key): rolled back, and the connection comes back clean.
  for (int round = 0; round < 5; ++round) {
    // The insert succeeds inside the function and the error comes from the commit. Five rounds are
    // one more than the four pooled connections, so a transaction left open on one of them would
    // get in the way of later work.
    auto fk = db->tx([&](Tx& t) -> Status { return t.exec("INSERT INTO c(p) VALUES(42)"); });
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error().message(), "FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(count("c"), 0);
  ASSERT_TRUE(db->exec("INSERT INTO p(id) VALUES(3)"));  // would block if a transaction were left open
  EXPECT_EQ(count("p"), 2);

  // Rows left open when the transaction ends are ended with it.
  std::optional<Rows> kept;
  // The Rows is moved out to a variable that outlives the transaction. If it could still step, it
  // would be reading on a connection that may already serve someone else.
  ASSERT_TRUE(db->tx([&](Tx& t) -> Status {
    auto r = t.rows("SELECT id FROM p");
    if (!r) return fail(r.error());
    EXPECT_TRUE(r->next());
    kept.emplace(std::move(*r));
    return {};
  }));
  EXPECT_FALSE(kept->next());
  // The cut must be visible as an error, since a bare false from next() would look like the normal
  // end of the rows.
  ASSERT_TRUE(kept->err());
  EXPECT_EQ(kept->err()->message(), "sql: transaction has already been committed or rolled back");
}

// After close, each way in must answer with the same error instead of hanging or reopening the
// file, and closing a second time must be harmless.
TEST_F(DbTest, ClosedDatabase) {
  auto db = open();
  db->close();
  EXPECT_EQ(db->exec("SELECT 1").error().message(), "sql: database is closed");
  EXPECT_EQ(db->query<int64_t>("SELECT 1").error().message(), "sql: database is closed");
  EXPECT_EQ(db->rows("SELECT 1").error().message(), "sql: database is closed");
  EXPECT_EQ(db->tx([](Tx&) -> Status { return {}; }).error().message(), "sql: database is closed");
  db->Activity("info", "system", "after close");  // returns, silently
  db->close();
}

// Counts this process's descriptors on path by following the Linux /proc/self/fd links. The match
// is exact, so -wal and -shm do not count, and path must be absolute as the links are.
int openFilesOf(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can vanish between listing and reading. With an error code the read then gives
    // an empty path, which does not match, instead of throwing.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

TEST_F(DbTest, CloseWaitsForConnectionsInUse) {
  auto db = open();
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: inTx tells the test that the writer holds a connection, and go
  // lets it finish.
  bool inTx = false, go = false;
  Status txResult;
  std::atomic<bool> txDone{false}, doneBeforeClose{false};
  std::thread writer([&] {
    txResult = db->tx([&](Tx& t) -> Status {
      {
        std::unique_lock lock(mu);
        inTx = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      // Runs after close() has begun. New calls are already refused, but work inside a transaction
      // that holds its connection must still succeed.
      auto st = t.exec("INSERT INTO activity(ts,level,area,msg) VALUES(1,'info','system','late')");
      txDone = true;
      return st;
    });
  });
  {
    std::unique_lock lock(mu);
    // Without this wait close() could finish before the transaction starts, and the writer would
    // merely be refused.
    cv.wait(lock, [&] { return inTx; });
  }
  std::thread closer([&] {
    db->close();
    // Sampled right after close() returns, so it is true only if close() waited for the
    // transaction's work.
    doneBeforeClose = txDone.load();
  });
  // Once new work is refused, close is under way; the transaction must still be able to finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db->exec("SELECT 1") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  writer.join();
  closer.join();
  EXPECT_TRUE(txResult) << txResult.error().message();
  EXPECT_TRUE(doneBeforeClose);
  // Has to come before the RawDb check below, which would itself hold the file open and be
  // counted.
  EXPECT_EQ(openFilesOf(path()), 0);  // every connection closed, the late one included
  EXPECT_EQ(RawDb(path()).number("SELECT COUNT(*) FROM activity WHERE msg='late'"), 1);
}

TEST_F(DbTest, PoolWaitsForOneOfFourConnections) {
  auto db = open();
  // Four open Rows hold all four connections; a fifth caller waits until one comes back.
  std::vector<Rows> held;
  for (int i = 0; i < 4; ++i) {
    // Two rows are offered and only one is read, so each Rows is unfinished and keeps its
    // connection. Reading to the end would give it back.
    auto r = db->rows("SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->next());
    held.push_back(std::move(*r));
  }
  Status late;
  std::thread t([&] { late = db->exec("SELECT 1"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the fifth caller is queued, with a limit of ten seconds so that a pool that does
  // not queue fails the test instead of spinning forever.
  while (db->stats().waiting == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(db->stats().waiting, 1);
  EXPECT_EQ(db->stats().open, 4);
  // Destroying one unfinished Rows must return its connection and wake the waiting thread;
  // otherwise the join below would not return.
  held.pop_back();
  t.join();
  EXPECT_TRUE(late);
  // The waiting caller was served by the returned connection and not by a fifth one.
  EXPECT_EQ(db->stats().peakOpen, 4);
}

TEST_F(DbTest, ConcurrentReadersAndWriters) {
  auto db = open();
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> errors{0};
  std::mutex mu;
  std::string firstError;
  // Called from all threads. The lock covers the text and the counter step, so exactly one thread
  // stores the first message and later errors only add to the count.
  auto check = [&](const Status& st) {
    if (st) return;
    std::lock_guard lock(mu);
    if (errors++ == 0) firstError = st.error().message();
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      const std::string area = "t" + std::to_string(n);
      for (int i = 0; i < kRounds; ++i) {
        check(db->exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", i, "info", area,
                       "plain"));
        check(db->tx([&](Tx& t) -> Status {
          // Reading before writing in one transaction is the delicate case in SQLite: if another
          // connection commits in between, a transaction that began as a reader is refused when it
          // tries to write. With eight threads doing this, such a refusal would show up as an
          // error.
          auto c = t.queryOne<int64_t>("SELECT COUNT(*) FROM activity WHERE area=?", area);
          if (!c) return fail(c.error());
          return t.exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", **c, "info",
                        area, "in tx");
        }));
        auto rows = db->rows("SELECT ts, msg FROM activity WHERE area=?", area);
        if (!rows) {
          check(fail(rows.error()));
          continue;
        }
        int seen = 0;
        while (rows->next()) ++seen;
        if (rows->err()) check(fail(*rows->err()));
        // Each thread has its own area and adds one plain and one transactional row per round, so
        // it must see 2 after the first round and 80 after the fortieth. Fewer would mean that a
        // read missed work already committed by the same thread.
        if (seen != 2 * (i + 1)) check(fail("thread {} saw {} rows", n, seen));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0) << firstError;
  EXPECT_EQ(**db->queryOne<int64_t>("SELECT COUNT(*) FROM activity"), 2 * kThreads * kRounds);
  const auto stats = db->stats();
  EXPECT_LE(stats.peakOpen, 4);
  EXPECT_EQ(stats.inUse, 0);
  // Idle connections may stay open for reuse, so the bound is four descriptors and not zero.
  EXPECT_LE(openFilesOf(path()), 4);
}

// ---- the document store and the activity log ----

struct TestDoc {
  std::string name;
  // The default shows whether a key was absent from the stored JSON: it survives when no "fps" was
  // read.
  int fps = 5;
  std::vector<std::string> tags;
  // Ties each JSON key to its member. The order here is also the order of the keys in the stored
  // text that the PutDoc test compares.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &TestDoc::name), json::field("fps", &TestDoc::fps),
                      json::field("tags", &TestDoc::tags)};
  }
};

TEST_F(DbTest, PutDocReplacesTheDocument) {
  auto db = open();
  ASSERT_TRUE(db->PutDoc("camera", "c1", TestDoc{"first", 10, {"a"}}));
  RawDb raw(path());
  // Sets the stamp to a value far in the past, so that the second PutDoc can be seen to write a
  // new time and not only new data.
  raw.exec("UPDATE docs SET updated=1");
  const int64_t before = nowMs();
  ASSERT_TRUE(db->PutDoc("camera", "c1", TestDoc{"second", 12, {}}));
  // Tag "a" from the first version is gone and the empty list is written as [], so the document is
  // replaced as a whole and not merged.
  EXPECT_EQ(raw.text("SELECT data FROM docs"), R"({"name":"second","fps":12,"tags":[]})");
  EXPECT_GE(raw.number("SELECT updated FROM docs"), before);

  ASSERT_TRUE(db->DelDoc("camera", "c1"));
  ASSERT_TRUE(db->DelDoc("camera", "c1"));  // already gone: no error
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM docs"), 0);
}

TEST_F(DbTest, GetDocOverlaysTheTarget) {
  auto db = open();
  TestDoc doc{"defaults", 5, {"x"}};
  // A missing document is a success holding false, and the target keeps its contents, so callers
  // can fill in defaults first and skip a special case.
  auto missing = db->GetDoc("camera", "nope", doc);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(doc.name, "defaults");

  // The stored JSON has only a name. fps and tags must keep what the caller put in the target, not
  // fall back to empty values.
  RawDb(path()).exec(R"(INSERT INTO docs VALUES('camera','c1','{"name":"stored"}',1))");
  auto found = db->GetDoc("camera", "c1", doc);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(doc.name, "stored");
  EXPECT_EQ(doc.fps, 5);
  EXPECT_EQ(doc.tags, std::vector<std::string>{"x"});
}

TEST_F(DbTest, ListDocsInUpdateOrderSkippingMalformedRows) {
  auto db = open();
  // Inserted with the newest first, so getting "a" (100) before "b" (300) proves sorting by the
  // update time. The cut-off JSON at 200 is skipped without an error, and the user document must
  // not appear under camera.
  RawDb(path()).exec(R"(INSERT INTO docs VALUES
      ('camera','b','{"name":"b"}',300),
      ('camera','bad','{"name":',200),
      ('camera','a','{"name":"a","fps":7}',100),
      ('user','u','{"name":"u"}',150))");
  auto list = db->ListDocs<TestDoc>("camera");
  EXPECT_FALSE(list.err);
  ASSERT_EQ(list.docs.size(), 2u);
  EXPECT_EQ(list.docs[0].name, "a");
  EXPECT_EQ(list.docs[0].fps, 7);
  EXPECT_EQ(list.docs[1].name, "b");
  EXPECT_EQ(list.docs[1].fps, 5);  // a fresh record: absent keys keep its defaults

  auto empty = db->ListDocs<TestDoc>("layout");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.docs.empty());

  // A failure comes back in err beside the list, so an empty list alone does not tell a kind
  // without documents from a database that could not be read.
  db->close();
  auto closed = db->ListDocs<TestDoc>("camera");
  ASSERT_TRUE(closed.err);
  EXPECT_EQ(closed.err->message(), "sql: database is closed");
}

// Caches in front of a table trust its change counter: every way of writing it must move it, by the time
// the writing call returns, and nothing that only reads may.
TEST_F(DbTest, ChangeCountersMoveWithEveryWriteOfTheirTable) {
  auto db = open();
  struct Case {
    const char* what;
    std::function<void()> run;
    bool sessions, docs;
  };
  // The cases run in order on one database, and the two flags say which counter must move. A write
  // that changes no row, or fails, still has to move it: a needless reload costs a cache little, a
  // missed change leaves it stale. Deleting every row matters because SQLite then empties the
  // table without visiting single rows, so its per-row update hook is not called.
  const std::vector<Case> cases = {
      {"a query", [&] { (void)db->query<int64_t>("SELECT COUNT(*) FROM sessions"); }, false, false},
      {"an insert",
       [&] { (void)db->exec("INSERT INTO sessions(token,user_id,kind,created,last_used,expires) "
                            "VALUES('t1','u','web',1,1,1)"); },
       true, false},
      {"an update that matches nothing", [&] { (void)db->exec("UPDATE sessions SET expires=2 WHERE token='x'"); },
       true, false},
      {"a delete of every row", [&] { (void)db->exec("DELETE FROM sessions"); }, true, false},
      {"an upsert", [&] { (void)db->PutDoc("user", "u1", std::string("x")); }, false, true},
      {"a script", [&] { (void)db->exec("DELETE FROM activity; DELETE FROM docs WHERE kind='user'"); }, false, true},
      {"rows that write",
       [&] {
         // DELETE ... RETURNING writes through the call meant for reading. The script before it
         // has already removed the user document, so the counter must move although no row comes
         // back.
         auto r = db->rows("DELETE FROM docs RETURNING id");
         while (r && r->next()) {
         }
       },
       false, true},
      {"a failed write", [&] { (void)db->exec("INSERT INTO sessions(token) VALUES('t2')"); }, true, false},
  };
  for (const auto& c : cases) {
    const uint64_t s0 = db->changes("sessions"), d0 = db->changes("docs");
    c.run();
    // Only a difference is tested, not its size, so callers may compare for equality but should
    // not count writes with it.
    EXPECT_EQ(db->changes("sessions") != s0, c.sessions) << c.what;
    EXPECT_EQ(db->changes("docs") != d0, c.docs) << c.what;
  }

  // Inside a transaction nothing has happened yet for anyone else; at its commit it has.
  const uint64_t before = db->changes("sessions");
  ASSERT_TRUE(db->tx([&](Tx& t) -> Status {
    if (auto st = t.exec("DELETE FROM sessions WHERE user_id='u'"); !st) return st;
    // Moving the counter before the commit would let a cache reload the old rows and file them
    // under the new count, where they would stay.
    EXPECT_EQ(db->changes("sessions"), before);
    return {};
  }));
  EXPECT_NE(db->changes("sessions"), before);
}

TEST_F(DbTest, ActivityWritesOneLine) {
  auto db = open();
  const int64_t before = nowMs();
  // Returns nothing that could report a failure, so the test reads the row back to see that it was
  // written by the time the call returned.
  db->Activity("warn", "storage", "disk nearly full");
  auto row = db->queryOne<int64_t, std::string, std::string, std::string>(
      "SELECT ts, level, area, msg FROM activity");
  ASSERT_TRUE(row && *row);
  EXPECT_GE(std::get<0>(**row), before);
  EXPECT_EQ(std::get<3>(**row), "disk nearly full");
}

}  // namespace
}  // namespace wv
