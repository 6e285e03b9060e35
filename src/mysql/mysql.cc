/*
 * Lends pooled connections to statements, turns result cells into typed values and reports failed
 * or slow statements. A plain statement goes through execute, which takes a connection with
 * acquire, runs it and hands the connection back with release; a transaction holds one connection
 * for its whole length. One mutex guards the idle list, the counters and the limits, and slow work
 * such as opening, closing or probing a connection is done with it released. Health checks use a
 * separate connection under a mutex of their own, so they do not compete with statements for a
 * place in the pool.
 */
#include "mysql/mysql.h"

#include <charconv>
#include <cstdio>

#include "base/output.h"
#include "mysql/conn.h"

namespace mysql {
namespace {

constexpr auto kSlowThreshold = std::chrono::milliseconds(200);

// The source file from the source tree's src/ on, or as given.
std::string_view shortFile(std::string_view file) {
  // The last match counts, and the 5 skips "/src/" itself: "/home/src/app/src/mysql/mysql.cc"
  // gives "mysql/mysql.cc".
  size_t src = file.rfind("/src/");
  return src == std::string_view::npos ? file : file.substr(src + 5);
}

// Reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]]"; false when text has another form.
bool parseCivil(std::string_view text, Civil& c) {
  // The digits must fill the whole length: "1a" stops early, so end falls short and the read
  // fails.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && end == text.data() + pos + len;
  };
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!num(0, 4, c.year) || !num(5, 2, c.month) || !num(8, 2, c.day)) return false;
  // A plain date leaves the time fields as the caller set them.
  if (text.size() == 10) return true;
  if (text.size() < 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return false;
  if (!num(11, 2, c.hour) || !num(14, 2, c.minute) || !num(17, 2, c.second)) return false;
  if (text.size() == 19) return true;
  if (text[19] != '.' || text.size() > 26 || text.size() == 20) return false;
  std::string frac(text.substr(20));
  // Padding on the right turns the fraction into microseconds: ".5" becomes "500000", not 5. The
  // size check above lets through one to six digits.
  frac.resize(6, '0');
  auto [end, ec] = std::from_chars(frac.data(), frac.data() + 6, c.micro);
  return ec == std::errc() && end == frac.data() + 6;
}

// A check that took longer than limit fails.
base::Status pastLimit(std::chrono::steady_clock::time_point start,
                       std::chrono::milliseconds limit) {
  // The cast drops the fraction, so 200.9 ms still passes a limit of 200.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (took <= limit) return {};
  return base::UnavailableError("the database answered after " + std::to_string(took.count()) +
                                " ms, over the limit of " + std::to_string(limit.count()) + " ms");
}

// Reads the node's state with query(sql, rows), which runs one statement.
template <class Q>
base::StatusOr<Node> readNode(Q&& query) {
  // SHOW answers with rows of name and value. A missing name gives the empty string, which
  // compares unequal to "ON" and so reads as off.
  auto value = [](const Rows& rows, std::string_view name) -> std::string {
    for (const auto& row : rows.Data) {
      if (row.size() >= 2 && row[0] && row[1] && *row[0] == name) return *row[1];
    }
    return "";
  };
  Node node;
  Rows vars;
  // A server built without replication has no such variable: it is no cluster node.
  if (base::Status err = query("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'", vars); !err.ok()) {
    return err;
  }
  node.Cluster = value(vars, "wsrep_on") == "ON";
  if (!node.Cluster) return node;
  Rows status;
  if (base::Status err = query(
          "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment')",
          status);
      !err.ok()) {
    return err;
  }
  node.Ready = value(status, "wsrep_ready") == "ON";
  node.State = value(status, "wsrep_local_state_comment");
  return node;
}

}  // namespace

std::string Node::Describe() const {
  return std::string("wsrep_ready ") + (Ready ? "ON" : "OFF") + ", wsrep_local_state_comment " +
         (State.empty() ? "(none)" : State);
}

void Report(const std::source_location& where, std::string_view text) {
  std::string place(shortFile(where.file_name()));
  place += ':';
  place += std::to_string(where.line());
  place += ' ';
  base::WriteStdout(base::StampedLine(std::chrono::system_clock::now(), place, text));
}

DB::DB(Config config, Zone zone) : config_(std::move(config)), zone_(zone) {}

// Closes only the idle connections and the probe. A connection in use belongs to the call that
// took it, and that call still needs this object to give it back, so all calls must have ended
// before.
DB::~DB() {
  std::lock_guard lock(mu_);
  idle_.clear();
  probe_.reset();
}

// Goes by the start of the message. The space after the number keeps a longer number with the same
// first digits from matching.
bool IsLostRace(const base::Status& err) {
  const std::string& m = err.message();
  return m.starts_with("Error 1213 ") || m.starts_with("Error 1205 ");
}

base::StatusOr<std::unique_ptr<DB>> DB::Open(std::string_view dsn, Where where) {
  auto fail = [&](const base::Status& err) {
    Report(where, "failed to initialize database, got error " + err.message());
    return err;
  };
  auto config = ParseDSN(dsn);
  if (!config.ok()) return fail(config.status());
  auto zone = Zone::Load(config->Loc);
  if (!zone.ok())
    return fail(base::InvalidArgumentError("invalid DSN: loc: " + zone.status().message()));

  // The constructor is private, so std::make_unique cannot be used here. From here on a failed
  // return destroys the DB and with it the connections it has pooled.
  std::unique_ptr<DB> db(new DB(std::move(*config), *zone));
  auto c = db->acquire();
  if (!c.ok()) return fail(c.status());
  Rows rows;
  auto done = (*c)->Run("SELECT VERSION()", {}, &rows);
  // Given back before the error is looked at, so that the connection returns to the pool's
  // accounts on failure too.
  db->release(std::move(*c));
  if (!done.err.ok()) return fail(done.err);
  if (!rows.Data.empty() && !rows.Data[0].empty() && rows.Data[0][0]) {
    db->version_ = *rows.Data[0][0];
  }
  return db;
}

base::Status DB::Ping(Where where) {
  auto c = acquire();
  base::Status err = c.status();
  if (c.ok()) {
    err = (*c)->Ping();
    release(std::move(*c));
  }
  if (!err.ok()) Report(where, "failed to initialize database, got error " + err.message());
  return err;
}

// The clock starts once probeMu_ is held, so waiting for another thread's check does not count
// against the limit.
base::Status DB::PingWithin(std::chrono::milliseconds limit) {
  std::lock_guard lock(probeMu_);
  const auto start = std::chrono::steady_clock::now();
  if (base::Status err = pingLocked(limit); !err.ok()) return err;
  return pastLimit(start, limit);
}

base::Status DB::pingLocked(std::chrono::milliseconds limit) {
  if (probe_ && !probe_->Alive()) probe_.reset();  // the server closed it meanwhile
  if (!probe_) {
    Config c = config_;
    // Zero would mean no limit of its own, so it is replaced as a longer time is; shorter ones
    // stay. With a limit of 500 ms, timeouts of 0, 200 ms and 3 s become 500, 200 and 500 ms.
    for (auto* t : {&c.Timeout, &c.ReadTimeout, &c.WriteTimeout}) {
      if (t->count() <= 0 || *t > limit) *t = limit;
    }
    auto conn = Conn::Open(c, zone_);
    if (!conn.ok()) return conn.status();
    probe_ = std::move(*conn);
  }
  if (base::Status err = probe_->Ping(); !err.ok()) {
    // Dropped after a failure, so the next check starts with a new connection.
    probe_.reset();
    return err;
  }
  return {};
}

base::StatusOr<Node> DB::NodeWithin(std::chrono::milliseconds limit) {
  std::lock_guard lock(probeMu_);
  const auto start = std::chrono::steady_clock::now();
  if (base::Status err = pingLocked(limit); !err.ok()) return err;
  // A failed query drops probe_, which the next call would dereference. This holds because
  // readNode returns at its first error and does not call again.
  auto node = readNode([this](std::string_view sql, Rows& rows) {
    Conn::Done d = probe_->Run(sql, {}, &rows);
    if (!d.err.ok()) probe_.reset();
    return d.err;
  });
  // The query's own error wins over the limit's; only an answer that came, but too late, is turned
  // into a failure here.
  if (base::Status err = pastLimit(start, limit); node.ok() && !err.ok()) return err;
  return node;
}

// Uses execute rather than Query because execute does not trace.
base::StatusOr<Node> DB::ReadNode() {
  return readNode([this](std::string_view sql, Rows& rows) { return execute(sql, {}, &rows).Err; });
}

// Age counts from opening, not from last use, so a busy connection expires too.
bool DB::expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
  return lifetime_.count() > 0 && now - c.OpenedAt() >= lifetime_;
}

// Moves the connections into closing instead of destroying them, so the caller can close them
// after unlocking. Their places in open_ are given up at once, and several may come free, hence
// notify_all.
void DB::trimLocked(std::vector<std::unique_ptr<Conn>>& closing) {
  const auto now = std::chrono::steady_clock::now();
  // The index stays put after an erase, since the next element has moved into its place.
  for (size_t i = 0; i < idle_.size();) {
    if (expired(*idle_[i], now)) {
      closing.push_back(std::move(idle_[i]));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  while (static_cast<int64_t>(idle_.size()) > maxIdle_) {  // the oldest go first
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  if (!closing.empty()) {
    open_ -= static_cast<int64_t>(closing.size());
    freed_.notify_all();
  }
}

// Connections in use are left alone; release closes the surplus as they come back. The vector is
// declared outside the locked block so that its connections close after the unlock.
void DB::SetMaxOpenConns(int64_t n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    maxOpen_ = n > 0 ? n : 0;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    trimLocked(closing);
    // Needed even when nothing was trimmed: a higher limit, or none, lets waiters open
    // connections.
    freed_.notify_all();
  }
}

void DB::SetMaxIdleConns(int64_t n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    maxIdle_ = n > 0 ? n : 0;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    trimLocked(closing);
  }
}

void DB::SetConnMaxLifetime(std::chrono::microseconds d) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    lifetime_ = d.count() > 0 ? d : std::chrono::microseconds(0);
    trimLocked(closing);
  }
}

DB::Stats DB::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.Open = open_;
  s.Idle = static_cast<int64_t>(idle_.size());
  // Includes connections still being opened, as open_ counts them before the connect starts.
  s.InUse = open_ - s.Idle;
  s.Waiting = waiting_;
  return s;
}

// Prefers the most recently used idle connection, then a new one if the limit allows, else waits.
// Each pass starts afresh, because the pool may have changed while the lock was released. The
// caller must hand the connection to release, or its place in open_ stays taken.
base::StatusOr<std::unique_ptr<Conn>> DB::acquire() {
  std::unique_lock lock(mu_);
  while (true) {
    std::vector<std::unique_ptr<Conn>> closing;
    trimLocked(closing);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      closing.clear();
      if (c->Alive()) return c;
      c.reset();  // the server closed it meanwhile: replace it
      lock.lock();
      // The connection already left idle_, but its place is given up only after it is closed.
      --open_;
      freed_.notify_all();
      continue;
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) {
      // The place is taken before unlocking, so that threads connecting at the same time cannot
      // pass the limit: at 9 of 10, one caller goes on and the next waits. A failed connect gives
      // it back.
      ++open_;
      lock.unlock();
      closing.clear();
      auto c = Conn::Open(config_, zone_);
      if (!c.ok()) {
        lock.lock();
        --open_;
        freed_.notify_all();
      }
      return c;
    }
    if (!closing.empty()) {  // close outside the lock, then look again
      lock.unlock();
      closing.clear();
      lock.lock();
      continue;
    }
    ++waiting_;
    // The wait releases the lock. Waking promises nothing, as another caller may have been
    // quicker, so the loop checks again.
    freed_.wait(lock);
    --waiting_;
  }
}

void DB::release(std::unique_ptr<Conn> c) {
  std::unique_lock lock(mu_);
  // The last test shrinks the pool after the limit was lowered. With 6 in use and a new limit of
  // 4, the first two to come back are closed (6 and 5 exceed 4) and the third may stay.
  bool keep = !c->Broken() && !expired(*c, std::chrono::steady_clock::now()) &&
              static_cast<int64_t>(idle_.size()) < maxIdle_ && (maxOpen_ <= 0 || open_ <= maxOpen_);
  // Either way one waiter can go on: with this idle connection, or by opening a new one.
  if (keep) {
    idle_.push_back(std::move(c));
    freed_.notify_one();
    return;
  }
  --open_;
  freed_.notify_one();
  lock.unlock();
  c.reset();
}

// Reports nothing itself; Exec, Query and the templates in the header trace the outcome once they
// know it in full.
Outcome DB::execute(std::string_view sql, const std::vector<Value>& args, Rows* rows) {
  Outcome o;
  auto c = acquire();
  if (!c.ok()) {
    o.Err = c.status();
    return o;
  }
  auto done = (*c)->Run(sql, args, rows);
  release(std::move(*c));
  o.Err = done.err;
  o.RowsAffected = done.affected;
  o.LastInsertID = done.insertID;
  return o;
}

// The entry has the error or the slow mark on its first line, then timing, rows and statement,
// such as "[250.000ms] [rows:3] SELECT ...". The statement appears with its placeholders, not the
// parameters' values.
void DB::trace(Where where, std::chrono::steady_clock::time_point start, const Outcome& o,
               std::string_view sql) const {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (o.Err.ok() && elapsed <= kSlowThreshold) return;
  char timing[64];
  std::snprintf(timing, sizeof timing, "[%.3fms] [rows:%lld] ",
                std::chrono::duration<double, std::milli>(elapsed).count(),
                static_cast<long long>(o.RowsAffected));
  std::string text = o.Err.ok() ? "SLOW SQL >= 200ms" : o.Err.message();
  text += '\n';
  text += timing;
  text += sql;
  Report(where, text);
}

// The body must use the Tx it is given: a statement on the DB itself takes another connection, so
// it runs outside the transaction and, at the pool's limit, may wait for the very connection held
// here. The Tx refers to that connection and must not outlive the body.
Committed DB::Transact(const std::function<base::Status(Tx&)>& body, Where where) {
  Committed done;
  auto c = acquire();
  if (!c.ok()) {
    done.Err = c.status();
    return done;
  }
  Conn& conn = **c;
  auto plain = [&](const char* sql) {
    auto start = std::chrono::steady_clock::now();
    Outcome o;
    o.Err = conn.Plain(sql);
    trace(where, start, o, sql);
    return o.Err;
  };
  done.Err = plain("START TRANSACTION");
  if (done.Err.ok()) {
    Tx tx(*this, conn);
    done.Err = body(tx);
    if (done.Err.ok()) {
      done.Err = plain("COMMIT");
      // The commit may have been carried out and only its answer lost.
      done.Unknown = !done.Err.ok() && conn.Broken();
    }
    // A lost connection ends the transaction on the server's side.
    if (!done.Err.ok() && !conn.Broken()) plain("ROLLBACK").IgnoreError();
  }
  release(std::move(*c));
  return done;
}

Outcome Tx::run(std::string_view sql, const std::vector<Value>& args, Rows* rows, Where where) {
  auto start = std::chrono::steady_clock::now();
  // Runs directly on the transaction's connection, so the time traced holds no wait for the pool.
  auto done = conn_.Run(sql, args, rows);
  Outcome o{done.err, done.affected, done.insertID};
  db_.trace(where, start, o, sql);
  return o;
}

Outcome Tx::Query(Rows& out, std::string_view sql, const std::vector<Value>& args, Where where) {
  return run(sql, args, &out, where);
}

Outcome Tx::Exec(std::string_view sql, const std::vector<Value>& args, Where where) {
  return run(sql, args, nullptr, where);
}

Outcome DB::Exec(std::string_view sql, const std::vector<Value>& args, Where where) {
  // Taken before execute, so a long wait for a free connection also counts as slow.
  auto start = std::chrono::steady_clock::now();
  Outcome o = execute(sql, args, nullptr);
  trace(where, start, o, sql);
  return o;
}

Outcome DB::Query(Rows& out, std::string_view sql, const std::vector<Value>& args, Where where) {
  auto start = std::chrono::steady_clock::now();
  Outcome o = execute(sql, args, &out);
  trace(where, start, o, sql);
  return o;
}

// Marks every later occurrence of a name: id, name, id gives false, false, true. The scan skips
// marked columns, which is how the first one's value stays.
std::vector<bool> DB::repeatedColumns(const Rows& rows) {
  std::vector<bool> repeated(rows.Columns.size());
  for (size_t i = 0; i < rows.Columns.size(); ++i) {
    for (size_t j = 0; j < i && !repeated[i]; ++j) repeated[i] = rows.Columns[j] == rows.Columns[i];
  }
  return repeated;
}

base::Status DB::scanValue(const Rows& rows, size_t row, size_t col, int64_t& out) const {
  const auto& cell = rows.Data[row][col];
  out = 0;
  if (!cell) return {};
  auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), out);
  // Both tests are needed: "3.5" reads 3 without an error but stops at the point, while a number
  // too large for 64 bits is reported through ec.
  if (ec != std::errc() || end != cell->data() + cell->size()) {
    return base::InternalError("column " + rows.Columns[col] + ": cannot read \"" + *cell +
                               "\" as an integer");
  }
  return {};
}

base::Status DB::scanValue(const Rows& rows, size_t row, size_t col, std::string& out) const {
  const auto& cell = rows.Data[row][col];
  out = cell ? *cell : std::string();
  return {};
}

base::Status DB::scanValue(const Rows& rows, size_t row, size_t col, base::Time& out) const {
  const auto& cell = rows.Data[row][col];
  out = base::Time();
  // NULL leaves before the checks below, so it reads as the zero time whatever the column's type
  // or the parseTime option.
  if (!cell) return {};
  const std::string& name = rows.Columns[col];
  if (!rows.DateTime[col]) {
    return base::InternalError("column " + name +
                               ": not a date-time column, cannot be read into a time");
  }
  if (!config_.ParseTime) {
    return base::InternalError(
        "column " + name +
        ": date-times are read as text unless the DSN has the option parseTime=true, "
        "so the value \"" +
        *cell + "\" cannot be read into a time");
  }
  Civil c;
  if (!parseCivil(*cell, c)) {
    return base::InternalError("column " + name + ": cannot read \"" + *cell + "\" as a date-time");
  }
  // Must come before the range check, which would refuse month 0. Only a value with every part
  // zero passes; "2024-00-10" goes on and fails.
  if (c.year == 0 && c.month == 0 && c.day == 0 && c.hour == 0 && c.minute == 0 && c.second == 0 &&
      c.micro == 0) {
    return {};  // the zero date-time
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) {
    return base::InternalError("column " + name + ": cannot read \"" + *cell + "\" as a date-time");
  }
  out = base::Time(zone_.FromCivil(c));
  return {};
}

}  // namespace mysql
