// The database handle: a pool of MariaDB/MySQL connections shared by every thread, statements
// with every value a parameter, and rows mapped to records by column name.
//
//   auto db = mysql::DB::Open("user:pw@tcp(127.0.0.1:3306)/notice?parseTime=true");
//   std::vector<model::MessageType> types;
//   (*db)->Find(types, "SELECT * FROM message_type WHERE id = ?", {int64_t(3)});
//
// Connections are opened on demand and kept or closed by the pool limits; a connection that
// the server closed is dropped and replaced on the next statement. Failed statements (a
// single-row lookup that finds no row included) and statements slower than 200ms are reported
// on standard output with the caller's source location; successful ones are not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/reflect.h"
#include "base/status.h"
#include "base/time.h"
#include "mysql/dsn.h"
#include "mysql/rows.h"
#include "mysql/zone.h"

namespace mysql {

class Conn;
class DB;

// The error of a single-row lookup that found no row (code kNotFound).
inline constexpr std::string_view kRecordNotFound = "record not found";

// Whether err is a lost race with another transaction rather than a database failure: a
// deadlock, or on a replicated cluster a transaction that failed certification (1213), or a
// lock wait that ran out (1205). The statement may be repeated.
bool IsLostRace(const base::Status& err);

// What a server says of itself as a node of a Galera cluster: whether it is one (wsrep_on),
// and when it is, whether it takes statements (wsrep_ready) and its state
// (wsrep_local_state_comment: Synced, Joining, Donor/Desynced, ...).
struct Node {
  bool Cluster = false;
  bool Ready = false;
  std::string State;

  // Whether the server takes part fully: a server that is no cluster node always does.
  bool Synced() const { return !Cluster || (Ready && State == "Synced"); }
  // "wsrep_ready OFF, wsrep_local_state_comment Joining"
  std::string Describe() const;
};

// What a finished statement reports: its error (OK on success), the rows it changed or read,
// and the id an insert was given. A query can give rows and an error together (a value that
// could not be read into its field), so the error is a field beside the counts.
struct [[nodiscard]] Outcome {
  base::Status Err;
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;

  static constexpr std::string_view kTypeName = "mysql.Outcome";
  static constexpr auto Fields() {
    return std::tuple{base::Field{"Error", "", "", &Outcome::Err},
                      base::Field{"RowsAffected", "", "", &Outcome::RowsAffected},
                      base::Field{"LastInsertID", "", "", &Outcome::LastInsertID}};
  }
};

// Runs statement (a function that gives the Outcome of a statement that is safe to repeat)
// again while it loses a race, up to tries times in all; the last outcome.
template <class F>
Outcome RepeatOnLostRace(F&& statement, int tries = 3) {
  Outcome o = statement();
  for (int i = 1; i < tries && IsLostRace(o.Err); ++i) o = statement();
  return o;
}

// A record stored in a table of its own (kTable).
template <class R>
concept TableRecord = base::Record<R> && requires {
  { R::kTable } -> std::convertible_to<std::string_view>;
};

// How a transaction ended: committed (Err OK), or not, or, when the connection was lost while
// the commit was under way, perhaps (Unknown).
struct [[nodiscard]] Committed {
  base::Status Err;
  bool Unknown = false;
};

// The statements of one transaction (DB::Transact), on its connection.
class Tx {
 public:
  using Where = std::source_location;
  Outcome Exec(std::string_view sql, const std::vector<Value>& args = {},
               Where where = Where::current());
  // A query; out receives its rows (RowsAffected: the rows read).
  Outcome Query(Rows& out, std::string_view sql, const std::vector<Value>& args = {},
                Where where = Where::current());
  // Inserts record as DB::Create does.
  template <TableRecord R>
  Outcome Create(R& record, Where where = Where::current());
  // Inserts the records with one statement, as Create inserts each, and writes each its
  // assigned id as the table reports it for that row (RETURNING, in the order of the rows):
  // ids of one statement need not be consecutive. Every record's kAutoID field must be 0.
  template <TableRecord R>
  Outcome CreateAll(std::vector<R>& records, Where where = Where::current());
  // The rows of a query as records, as DB::Find reads them.
  template <base::Record R>
  Outcome Find(std::vector<R>& out, std::string_view sql, const std::vector<Value>& args = {},
               Where where = Where::current());

 private:
  friend class DB;
  Tx(DB& db, Conn& conn) : db_(db), conn_(conn) {}
  Outcome run(std::string_view sql, const std::vector<Value>& args, Rows* rows, Where where);
  DB& db_;
  Conn& conn_;
};

class DB {
 public:
  using Where = std::source_location;

  // Parses dsn, connects and reads the server's version. A failure is reported on standard
  // output ("failed to initialize database, got error ...") and returned.
  static base::StatusOr<std::unique_ptr<DB>> Open(std::string_view dsn,
                                                  Where where = Where::current());
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const Config& Settings() const { return config_; }
  const std::string& ServerVersion() const { return version_; }

  // Checks that a connection answers. A failure is reported on standard output as a failed
  // open, since the check belongs to opening the database.
  base::Status Ping(Where where = Where::current());

  // Most connections open at once (0 or less: no limit); callers wait for a free one.
  void SetMaxOpenConns(int64_t n);
  // Most idle connections kept (0 or less: none), never more than the open limit.
  void SetMaxIdleConns(int64_t n);
  // Longest life of a connection from its opening (0 or less: no limit).
  void SetConnMaxLifetime(std::chrono::microseconds d);

  struct Stats {
    int64_t Open = 0;
    int64_t Idle = 0;
    int64_t InUse = 0;
    int64_t Waiting = 0;  // statements waiting for a connection, the pool being at its limit
  };
  Stats GetStats() const;

  // Checks that the server answers within limit, over a connection of the check's own outside
  // the pool, kept between checks: neither a full pool nor a hung server holds the caller much
  // longer than limit (the client library counts whole seconds, at least one). A check that
  // took longer than limit fails too. Failures are returned, not reported. Safe from any
  // thread; checks run one at a time.
  base::Status PingWithin(std::chrono::milliseconds limit);
  // The same check, then the server's state as a cluster node, on the check's connection: each
  // of its three steps within limit, and the whole within limit or failed.
  base::StatusOr<Node> NodeWithin(std::chrono::milliseconds limit);
  // The server's state as a cluster node, through the pool. A failure is returned, not
  // reported: the caller's next statement reports it.
  base::StatusOr<Node> ReadNode();

  // A statement without result rows.
  Outcome Exec(std::string_view sql, const std::vector<Value>& args = {},
               Where where = Where::current());
  // A query; out receives its rows. RowsAffected is the number of rows read.
  Outcome Query(Rows& out, std::string_view sql, const std::vector<Value>& args = {},
                Where where = Where::current());

  // Inserts record into its table: every mapped field in field order, except a kAutoID field
  // holding 0, which the table assigns and which is written back. A kCreatedAt field holding
  // the zero time is set to now first.
  template <TableRecord R>
  Outcome Create(R& record, Where where = Where::current());

  // Runs body's statements in one transaction on one connection: committed when body gives
  // OK, else rolled back, and body's error is the transaction's. Statements that fail are
  // reported as others are.
  Committed Transact(const std::function<base::Status(Tx&)>& body, Where where = Where::current());
  // The rows of a query as records, columns matched to fields by exact name; where a name
  // occurs twice, the first column gives the value. A value that cannot be read into its field
  // leaves the field empty and makes the first such failure the error; every row is kept. A
  // field of type std::optional is none for NULL; others read NULL as their empty value.
  template <base::Record R>
  Outcome Find(std::vector<R>& out, std::string_view sql, const std::vector<Value>& args = {},
               Where where = Where::current());
  // The first row of a query, read as Find reads rows; no row is the error "record not found"
  // and leaves out unchanged.
  template <base::Record R>
  Outcome First(R& out, std::string_view sql, const std::vector<Value>& args = {},
                Where where = Where::current());

 private:
  DB(Config config, Zone zone);

  // PingWithin's check on the probe connection; call with probeMu_ held.
  base::Status pingLocked(std::chrono::milliseconds limit);
  base::StatusOr<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> c);
  Outcome execute(std::string_view sql, const std::vector<Value>& args, Rows* rows);
  // Reports a failed or slow statement on standard output.
  void trace(Where where, std::chrono::steady_clock::time_point start, const Outcome& o,
             std::string_view sql) const;
  // Closes the idle connections beyond the limits (or past their lifetime); call with mu_ held.
  void trimLocked(std::vector<std::unique_ptr<Conn>>& closing);
  bool expired(const Conn& c, std::chrono::steady_clock::time_point now) const;

  template <base::Record R>
  base::Status scan(const Rows& rows, size_t i, const std::vector<bool>& repeated, R& out) const;
  base::Status scanValue(const Rows& rows, size_t row, size_t col, int64_t& out) const;
  base::Status scanValue(const Rows& rows, size_t row, size_t col, std::string& out) const;
  base::Status scanValue(const Rows& rows, size_t row, size_t col, base::Time& out) const;
  // NULL is none; any other value is read as for T.
  template <class T>
  base::Status scanValue(const Rows& rows, size_t row, size_t col, std::optional<T>& out) const {
    if (!rows.Data[row][col]) {
      out.reset();
      return {};
    }
    T v{};
    base::Status err = scanValue(rows, row, col, v);
    out = std::move(v);
    return err;
  }
  static std::vector<bool> repeatedColumns(const Rows& rows);

  friend class Tx;
  // The columns, placeholders and values of record's INSERT (see Create).
  template <TableRecord R>
  static void insertValues(R& record, std::string* columns, std::string& marks,
                           std::vector<Value>& args);
  // The column of R's kAutoID field, and writing an assigned id into it.
  template <TableRecord R>
  static std::string_view idColumn();
  template <TableRecord R>
  static void setID(R& record, int64_t id);

  static Value toValue(int64_t v) { return v; }
  static Value toValue(const std::string& v) { return v; }
  static Value toValue(const base::Time& v) { return v; }

  Config config_;
  Zone zone_;
  std::string version_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  int64_t open_ = 0;                         // busy, idle and being opened
  int64_t waiting_ = 0;                      // callers of acquire waiting for a connection
  int64_t maxOpen_ = 0;
  int64_t maxIdle_ = 2;
  std::chrono::microseconds lifetime_{0};

  std::mutex probeMu_;  // one PingWithin at a time
  std::unique_ptr<Conn> probe_;
};

// Writes one diagnostic entry of the database layer to standard output: the local date and
// time, the source location, then text.
void Report(const std::source_location& where, std::string_view text);

template <TableRecord R>
void DB::insertValues(R& record, std::string* columns, std::string& marks,
                      std::vector<Value>& args) {
  bool first = true;
  marks += '(';
  base::ForEachField<R>([&](const auto& f) {
    if (f.column.empty()) return;
    auto& v = record.*(f.member);
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_integral_v<T>) {
      if (f.role == base::Column::kAutoID && v == 0) return;
    }
    if constexpr (std::is_same_v<T, base::Time>) {
      if (f.role == base::Column::kCreatedAt && v.IsZero()) v = base::Time::Now();
    }
    if (!first) {
      if (columns) *columns += ',';
      marks += ',';
    }
    first = false;
    if (columns) {
      *columns += '`';
      *columns += f.column;
      *columns += '`';
    }
    marks += '?';
    args.push_back(toValue(v));
  });
  marks += ')';
}

template <TableRecord R>
std::string_view DB::idColumn() {
  std::string_view column;
  base::ForEachField<R>([&](const auto& f) {
    if (f.role == base::Column::kAutoID) column = f.column;
  });
  return column;
}

template <TableRecord R>
void DB::setID(R& record, int64_t id) {
  base::ForEachField<R>([&](const auto& f) {
    if constexpr (std::is_integral_v<typename std::decay_t<decltype(f)>::Type>) {
      if (f.role == base::Column::kAutoID) record.*(f.member) = id;
    }
  });
}

template <TableRecord R>
Outcome DB::Create(R& record, Where where) {
  std::string columns, marks;
  std::vector<Value> args;
  insertValues(record, &columns, marks, args);
  std::string sql =
      "INSERT INTO `" + std::string(R::kTable) + "` (" + columns + ") VALUES " + marks;
  auto start = std::chrono::steady_clock::now();
  Outcome o = execute(sql, args, nullptr);
  trace(where, start, o, sql);
  if (o.Err.ok() && o.LastInsertID > 0) setID(record, o.LastInsertID);
  return o;
}

template <TableRecord R>
Outcome Tx::Create(R& record, Where where) {
  std::string columns, marks;
  std::vector<Value> args;
  DB::insertValues(record, &columns, marks, args);
  std::string sql =
      "INSERT INTO `" + std::string(R::kTable) + "` (" + columns + ") VALUES " + marks;
  Outcome o = run(sql, args, nullptr, where);
  if (o.Err.ok() && o.LastInsertID > 0) DB::setID(record, o.LastInsertID);
  return o;
}

template <TableRecord R>
Outcome Tx::CreateAll(std::vector<R>& records, Where where) {
  std::string columns, marks;
  std::vector<Value> args;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) marks += ',';
    DB::insertValues(records[i], i == 0 ? &columns : nullptr, marks, args);
  }
  std::string sql = "INSERT INTO `" + std::string(R::kTable) + "` (" + columns + ") VALUES " +
                    marks + " RETURNING `" + std::string(DB::idColumn<R>()) + "`";
  Rows ids;
  Outcome o = run(sql, args, &ids, where);
  if (!o.Err.ok()) return o;
  if (ids.Data.size() != records.size()) {
    o.Err = base::InternalError("the insert of " + std::to_string(records.size()) + " rows gave " +
                                std::to_string(ids.Data.size()) + " ids");
    return o;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    int64_t id = 0;
    if (base::Status err = db_.scanValue(ids, i, 0, id); !err.ok()) {
      o.Err = err;
      return o;
    }
    DB::setID(records[i], id);
  }
  o.RowsAffected = static_cast<int64_t>(records.size());
  return o;
}

template <base::Record R>
base::Status DB::scan(const Rows& rows, size_t i, const std::vector<bool>& repeated, R& out) const {
  base::Status first;
  for (size_t c = 0; c < rows.Columns.size(); ++c) {
    if (repeated[c]) continue;
    base::ForEachField<R>([&](const auto& f) {
      if (f.column.empty() || f.column != rows.Columns[c]) return;
      base::Status err = scanValue(rows, i, c, out.*(f.member));
      if (!err.ok() && first.ok()) first = err;
    });
  }
  return first;
}

template <base::Record R>
Outcome DB::Find(std::vector<R>& out, std::string_view sql, const std::vector<Value>& args,
                 Where where) {
  auto start = std::chrono::steady_clock::now();
  Rows rows;
  Outcome o = execute(sql, args, &rows);
  out.clear();
  if (o.Err.ok()) {
    auto repeated = repeatedColumns(rows);
    out.resize(rows.Data.size());
    for (size_t i = 0; i < rows.Data.size(); ++i) {
      base::Status err = scan(rows, i, repeated, out[i]);
      if (!err.ok() && o.Err.ok()) o.Err = err;
    }
  }
  trace(where, start, o, sql);
  return o;
}

template <base::Record R>
Outcome Tx::Find(std::vector<R>& out, std::string_view sql, const std::vector<Value>& args,
                 Where where) {
  Rows rows;
  Outcome o = run(sql, args, &rows, where);
  out.clear();
  if (!o.Err.ok()) return o;
  auto repeated = DB::repeatedColumns(rows);
  out.resize(rows.Data.size());
  for (size_t i = 0; i < rows.Data.size(); ++i) {
    base::Status err = db_.scan(rows, i, repeated, out[i]);
    if (!err.ok() && o.Err.ok()) o.Err = err;
  }
  return o;
}

template <base::Record R>
Outcome DB::First(R& out, std::string_view sql, const std::vector<Value>& args, Where where) {
  auto start = std::chrono::steady_clock::now();
  Rows rows;
  Outcome o = execute(sql, args, &rows);
  if (o.Err.ok()) {
    if (rows.Data.empty()) {
      o.Err = base::NotFoundError(std::string(kRecordNotFound));
    } else {
      R r;
      o.Err = scan(rows, 0, repeatedColumns(rows), r);
      out = std::move(r);
    }
  }
  trace(where, start, o, sql);
  return o;
}

}  // namespace mysql
