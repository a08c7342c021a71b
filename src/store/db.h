// The database: one SQLite file, "wardvale.db" in the data folder, behind a pool of at most four
// connections, with its numbered schema migrations, the document store and the activity log.
//
// Every subsystem runs its own SQL through the same small interface, on the DB or inside a transaction:
//
//   db.exec("UPDATE events SET reviewed=1 WHERE id=?", id);                        // Status
//   auto r = db.execResult("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", ...);
//   r->lastInsertId, r->rowsAffected
//   auto rows = db.query<int64_t, std::string>("SELECT id, camera FROM events WHERE start>?", t0);
//   for (auto& [id, camera] : *rows) ...                                           // vector of tuples
//   auto n = db.queryOne<int64_t>("SELECT COUNT(*) FROM events");                   // optional<int64_t>
//   auto cur = db.rows("SELECT data FROM docs WHERE kind=?", kind);                 // streaming
//   while (cur->next()) { std::string data; cur->scan(data); ... }
//   if (cur->err()) ...                                                             // ended by an error
//   db.tx([&](Tx& t) -> Status { ...t.exec(...)...; return {}; });                 // BEGIN IMMEDIATE
//
// Parameters are always bound to "?" placeholders, never spliced into the text: integers, bool, double,
// std::string, std::string_view, const char*, Blob, nullptr and std::nullopt (NULL), and std::optional
// of any of these. Columns are read as integers, bool, double, std::string, Blob or std::optional of
// these; NULL reads as the zero value (0, false, "", empty blob) or as nullopt. A typed query with one
// column type gives that type per row; with several it gives a std::tuple. Errors carry SQLite's own
// text ("no such table: x", "UNIQUE constraint failed: docs.kind, docs.id").
//
// A connection serves one caller at a time. A caller that finds all four in use waits for one to come
// back. Rows and transactions hold their connection until they end, so a task must not wait for a
// second connection while it holds one (inside tx(), use the Tx, not the DB). SQLite's own lock wait
// (busy time-out) is 30 seconds.
//
// The on-disk layout, the migration rule and what a crash leaves behind: docs/database.md.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

struct sqlite3_stmt;

namespace wv {

// Bytes bound and read as an SQL blob rather than text.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// What a statement changed: the row id of the last insert on its connection and the rows it changed.
struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

// The records of ListDocs, and the error that cut the list short if there was one. With an error the
// records are those read before it (none when the query itself failed).
template <class T>
struct DocList {
  std::vector<T> docs;
  std::optional<Error> err;
};

namespace detail {
struct Pool;
struct Conn;
struct RowsState;

// One bound parameter, borrowed from the caller's argument for the length of the call.
struct SqlArg {
  enum class Kind : unsigned char { null, integer, real, text, blob, tooBig };
  Kind kind = Kind::null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class A>
SqlArg toArg(const A& a) {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {SqlArg::Kind::integer, a ? 1 : 0};
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (a > static_cast<T>(INT64_MAX)) return {SqlArg::Kind::tooBig};
    }
    return {SqlArg::Kind::integer, static_cast<int64_t>(a)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {SqlArg::Kind::real, 0, static_cast<double>(a)};
  } else if constexpr (std::is_same_v<T, Blob>) {
    return {SqlArg::Kind::blob, 0, 0, a.bytes};
  } else if constexpr (IsOptional<T>::value) {
    return a ? toArg(*a) : SqlArg{};
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
    return a ? SqlArg{SqlArg::Kind::text, 0, 0, std::string_view(a)} : SqlArg{};
  } else if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return {SqlArg::Kind::text, 0, 0, std::string_view(a)};
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be bound as an SQL parameter");
  }
}

template <class... Ts>
struct RowTypeOf {
  using type = std::tuple<Ts...>;
};
template <class T>
struct RowTypeOf<T> {
  using type = T;
};
}  // namespace detail

// The row a query stands on, read by column index (from 0). A column out of range reads as NULL.
class Row {
 public:
  int columns() const;
  bool isNull(int i) const;
  // Whether the column holds an integer, or any number (integer or real), as stored.
  bool isInteger(int i) const;
  bool isNumber(int i) const;
  int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  // The same without a copy, valid until the query moves to another row (long texts parsed in place).
  std::string_view textView(int i) const;
  Blob blob(int i) const;

  template <class T>
  T get(int i) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (isNull(i)) return std::nullopt;
      return get<typename T::value_type>(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      return int64(i) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(int64(i));
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(real(i));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text(i);
    } else if constexpr (std::is_same_v<T, Blob>) {
      return blob(i);
    } else {
      static_assert(sizeof(T) == 0, "this type cannot be read from an SQL column");
    }
  }

  // The whole row as the given column types: a single value for one type, a tuple for several.
  template <class... Ts>
  typename detail::RowTypeOf<Ts...>::type as() const {
    if constexpr (sizeof...(Ts) == 1) {
      return get<Ts...>(0);
    } else {
      return asTuple<Ts...>(std::index_sequence_for<Ts...>{});
    }
  }

 private:
  friend class Rows;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  template <class... Ts, std::size_t... I>
  std::tuple<Ts...> asTuple(std::index_sequence<I...>) const {
    return std::tuple<Ts...>(get<Ts>(static_cast<int>(I))...);
  }
  sqlite3_stmt* stmt_;
};

// A query's result read row by row, holding its connection until the last row has been read or it is
// closed or destroyed. An error before the first row comes back from rows() itself; an error met while
// stepping ends the iteration: next() gives false and err() tells it (rows read before it stay valid).
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row: false at the end or on an error (see err()).
  bool next();
  // The error that ended the iteration, if one did.
  const std::optional<Error>& err() const;
  // Frees the statement and the connection before the end. Later next() calls give false.
  void close();

  int columns() const;  // of the current row; 0 when there is none
  // The current row (all NULL when there is none).
  Row row() const;
  // Reads the current row into out...; their number must match the columns.
  template <class... Ts>
  Status scan(Ts&... out) const {
    if (auto st = checkColumns(sizeof...(Ts)); !st) return st;
    Row r = row();
    int i = 0;
    ((out = r.get<Ts>(i++)), ...);
    return {};
  }

 private:
  friend class Sql;
  explicit Rows(std::unique_ptr<detail::RowsState> s);
  Status checkColumns(std::size_t want) const;
  std::unique_ptr<detail::RowsState> s_;
};

// Parameters whose number is known only at run time, such as one "?" per item of a list:
//   SqlArgs args;
//   for (const auto& id : ids) args.add(id);
//   auto rows = db.rows("SELECT ... WHERE camera IN (?,?,?)", args);
// It keeps its own copy of every text, so the values it was given may go before it does.
class SqlArgs {
 public:
  SqlArgs() = default;
  SqlArgs(SqlArgs&&) = default;
  SqlArgs& operator=(SqlArgs&&) = default;
  SqlArgs(const SqlArgs&) = delete;  // the arguments point into texts_
  SqlArgs& operator=(const SqlArgs&) = delete;

  template <class A>
  SqlArgs& add(const A& a) {
    detail::SqlArg arg = detail::toArg(a);
    if (arg.kind == detail::SqlArg::Kind::text || arg.kind == detail::SqlArg::Kind::blob) {
      arg.s = texts_.emplace_back(arg.s);  // a deque never moves what it holds
    }
    args_.push_back(arg);
    return *this;
  }
  std::size_t size() const { return args_.size(); }

 private:
  friend class Sql;
  std::vector<detail::SqlArg> args_;
  std::deque<std::string> texts_;
};

// The operations the DB and a transaction share. A helper that may run either way takes an Sql&.
class Sql {
 public:
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Runs a statement (or, without arguments, a script of several) and drops any rows it gives.
  template <class... A>
  Status exec(std::string_view sql, const A&... args) {
    auto r = execResult(sql, args...);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  template <class... A>
  Result<ExecResult> execResult(std::string_view sql, const A&... args) {
    const std::array<detail::SqlArg, sizeof...(A)> a{detail::toArg(args)...};
    return execArgs(sql, a);
  }

  // All rows, each as Ts... (one type: that type; several: a tuple). The query's column count must
  // equal the number of types.
  template <class... Ts, class... A>
  Result<std::vector<typename detail::RowTypeOf<Ts...>::type>> query(std::string_view sql,
                                                                      const A&... args) {
    static_assert(sizeof...(Ts) > 0, "name the column types: query<int64_t, std::string>(...)");
    const std::array<detail::SqlArg, sizeof...(A)> a{detail::toArg(args)...};
    auto rs = rowsArgs(sql, a, sizeof...(Ts), false);
    if (!rs) return fail(std::move(rs.error()));
    std::vector<typename detail::RowTypeOf<Ts...>::type> out;
    while (rs->next()) out.push_back(rs->row().template as<Ts...>());
    if (rs->err()) return fail(*rs->err());
    return out;
  }

  // The first row, or nothing when there is none.
  template <class... Ts, class... A>
  Result<std::optional<typename detail::RowTypeOf<Ts...>::type>> queryOne(std::string_view sql,
                                                                           const A&... args) {
    static_assert(sizeof...(Ts) > 0, "name the column types: queryOne<int64_t>(...)");
    const std::array<detail::SqlArg, sizeof...(A)> a{detail::toArg(args)...};
    auto rs = rowsArgs(sql, a, sizeof...(Ts), false);
    if (!rs) return fail(std::move(rs.error()));
    if (rs->next()) return rs->row().template as<Ts...>();
    if (rs->err()) return fail(*rs->err());
    return std::nullopt;
  }

  // The rows one at a time, for large results. The arguments are copied, so temporaries are fine.
  template <class... A>
  Result<Rows> rows(std::string_view sql, const A&... args) {
    const std::array<detail::SqlArg, sizeof...(A)> a{detail::toArg(args)...};
    return rowsArgs(sql, a, -1, true);
  }

  // The rows, for parameters counted at run time.
  Result<Rows> rows(std::string_view sql, const SqlArgs& args) { return rowsArgs(sql, args.args_, -1, true); }

 protected:
  Sql(detail::Pool* pool, detail::Conn* conn) : pool_(pool), conn_(conn) {}
  ~Sql() = default;

  Result<ExecResult> execArgs(std::string_view sql, std::span<const detail::SqlArg> args);
  // wantColumns < 0: any number. copyArgs: the statement outlives the arguments.
  Result<Rows> rowsArgs(std::string_view sql, std::span<const detail::SqlArg> args, int wantColumns,
                        bool copyArgs);

  detail::Pool* pool_;  // set for the DB: each operation leases a connection
  detail::Conn* conn_;  // set for a transaction: every operation runs on its connection
};

// The handle of an open transaction, valid only inside the function given to DB::tx.
class Tx : public Sql {
 private:
  friend class DB;
  explicit Tx(detail::Conn* conn) : Sql(nullptr, conn) {}
};

class DB : public Sql {
 public:
  ~DB();  // closes

  // Runs fn inside BEGIN IMMEDIATE on one connection: COMMIT when fn gives success, ROLLBACK when it
  // gives an error (or when COMMIT fails). fn gives Status, or Result<T> to hand a value out.
  template <class Fn>
  std::invoke_result_t<Fn&, Tx&> tx(Fn&& fn) {
    using R = std::invoke_result_t<Fn&, Tx&>;
    using F = std::remove_reference_t<Fn>;
    if constexpr (std::is_same_v<R, Status>) {
      return txRun([](void* f, Tx& t) -> Status { return (*static_cast<F*>(f))(t); }, &fn);
    } else {
      using T = typename R::value_type;
      static_assert(std::is_same_v<R, Result<T>>, "the function must give Status or Result<T>");
      struct Call {
        F* fn;
        std::optional<T> out;
      } call{&fn, std::nullopt};
      Status st = txRun(
          [](void* p, Tx& t) -> Status {
            auto* c = static_cast<Call*>(p);
            R r = (*c->fn)(t);
            if (!r) return fail(std::move(r.error()));
            c->out.emplace(std::move(*r));
            return {};
          },
          &call);
      if (!st) return fail(std::move(st.error()));
      return std::move(*call.out);
    }
  }

  // Refuses new work, waits for the connections in use to come back, and closes them all. Afterwards
  // every operation gives "sql: database is closed". Must not be called while the caller itself holds
  // a connection (an open Rows or a transaction). Calling it again does nothing.
  void close();

  // Frees what the connections not in use keep in memory between uses: their caches of database pages
  // and of prepared statements (both are made again when next needed). For a server at rest.
  void releaseMemory();

  // How often a transaction that may have written the table has ended (committed or not) since the
  // database was opened. A cache of what a table holds keeps the value read before the query that
  // filled it, and is valid while the value stays the same: a write that commits moves it before the
  // writer's call returns. It may also move for a write that changed nothing or was rolled back.
  uint64_t changes(std::string_view table) const;

  struct Stats {
    int open = 0;      // connections open now
    int inUse = 0;     // of which leased out
    int peakOpen = 0;  // most connections ever open at once
    int waiting = 0;   // callers waiting for a connection now
  };
  Stats stats() const;

  // The document store: one JSON record per (kind, id) in the docs table.
  template <class T>
  Status PutDoc(std::string_view kind, std::string_view id, const T& value) {
    return putDocText(kind, id, json::encode(value));
  }

  // Lays the stored document over `into` (keys absent from it keep into's values). Gives false, and
  // leaves `into` untouched, when there is no such document.
  template <class T>
  Result<bool> GetDoc(std::string_view kind, std::string_view id, T& into) {
    auto text = getDocText(kind, id);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return false;
    if (auto st = json::decode(**text, into); !st) return fail(std::move(st.error()));
    return true;
  }

  Status DelDoc(std::string_view kind, std::string_view id);

  // The write lock of one kind of document, for a read, change and write that must be one step (two
  // reports of one problem, the first making of an id or key, a check of names across users): held
  // from the read to the write. Lock order: taken before the connections and before the hub's lock;
  // no other kind's write lock is taken under it.
  [[nodiscard]] std::unique_lock<std::mutex> lockDocs(std::string_view kind);

  // Every document of a kind, oldest update first, each decoded into a fresh record; rows whose JSON
  // does not decode are skipped.
  template <class T>
  DocList<T> ListDocs(std::string_view kind) {
    DocList<T> out;
    const std::array<detail::SqlArg, 1> a{detail::toArg(kind)};
    auto rs = rowsArgs("SELECT data FROM docs WHERE kind=? ORDER BY updated", a, 1, false);
    if (!rs) {
      out.err = std::move(rs.error());
      return out;
    }
    std::string data;
    while (rs->next()) {
      if (auto st = rs->scan(data); !st) {
        out.docs.clear();
        out.err = std::move(st.error());
        return out;
      }
      T rec{};
      if (json::decode(data, rec)) out.docs.push_back(std::move(rec));
    }
    out.err = rs->err();
    return out;
  }

  // One line of the activity log ("info", "warn", "error"; the area; a sentence for the owner). Every
  // error is ignored, a closed database included.
  void Activity(std::string_view level, std::string_view area, std::string_view msg);

 private:
  friend Result<std::unique_ptr<DB>> OpenDB(const std::string& dataDir);
  explicit DB(std::unique_ptr<detail::Pool> pool);

  Status txRun(Status (*fn)(void*, Tx&), void* arg);
  Status putDocText(std::string_view kind, std::string_view id, const std::string& data);
  Result<std::optional<std::string>> getDocText(std::string_view kind, std::string_view id);

  std::unique_ptr<detail::Pool> owned_;
  std::mutex docLocksMu_;  // guards docLocks_; nothing is taken under it
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> docLocks_;  // by kind, made at first use
};

// Opens (creating it with mode 0600 if need be) "wardvale.db" in dataDir, which must exist, and brings
// its schema up to date. A failed migration gives "migration N: <cause>" and leaves the file as the
// previous migration left it.
Result<std::unique_ptr<DB>> OpenDB(const std::string& dataDir);

}  // namespace wv
