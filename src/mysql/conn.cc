/*
 * Opens a MySQL session through Connector/C and runs SQL on it as cached prepared statements. Open
 * sets the client options, logs in and then sends the session settings; after that Run finds or
 * prepares the statement, binds the arguments, executes it and lets readRows copy the result out
 * as text. Failures pass through connError or stmtError, which also set broken_ once the
 * connection is lost. Each result is read or freed before the next command, because the protocol
 * allows only one exchange at a time on a connection.
 */
#include "mysql/conn.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>
#include <mutex>

#include "mysql/dsn.h"

namespace mysql {
namespace {

// Prepared statements kept per connection; more distinct texts than this start a fresh cache.
constexpr size_t kMaxCachedStatements = 256;

// Connector/C takes its time limits in whole seconds: round up, so that no limit shrinks.
unsigned wholeSeconds(std::chrono::microseconds d) {
  // 1500 ms becomes 2 s. Zero and negative limits both give 0, which Open takes as a sign to leave
  // the option unset.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<unsigned>(s) : 0;
}

// Errors after which the connection cannot be used again.
bool isConnectionLoss(unsigned number) {
  // The client library's whole error range counts as loss, together with three server codes sent
  // when the server ends the session.
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || number == ER_CONNECTION_KILLED ||
         number == ER_SERVER_SHUTDOWN || number == ER_NEW_ABORTING_CONNECTION;
}

// TIME and YEAR columns are not in this set, so readRows marks them false in DateTime.
bool isDateTime(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIMESTAMP2;
}

// mysql_init would initialise the library by itself, but not safely when several threads open
// their first connections at once; call_once makes them wait for a single initialisation.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

// The SQL state is left out when null or empty. The message is appended unchecked, so it must not
// be null.
base::Status ServerError(unsigned number, const char* state, const char* message) {
  std::string text = "Error " + std::to_string(number);
  if (state && *state) text += " (" + std::string(state) + ")";
  text += ": ";
  text += message;
  // Numbers from 2000 on are the client's own: the server could not be reached or was lost.
  return base::Status(number >= 2000 ? base::StatusCode::kUnavailable : base::StatusCode::kInternal,
                      std::move(text));
}

base::StatusOr<std::unique_ptr<Conn>> Conn::Open(const Config& config, const Zone& zone) {
  initLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return base::InternalError("out of memory for a new connection");
  // From here c owns the handle, so each early return below also closes it through the destructor.
  std::unique_ptr<Conn> c(new Conn(m, zone));

  // The protocol is set explicitly because the library would otherwise take the host name
  // "localhost" to mean the Unix socket, even for a TCP configuration.
  unsigned protocol = config.Net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (unsigned s = wholeSeconds(config.Timeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  if (unsigned s = wholeSeconds(config.ReadTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
  if (unsigned s = wholeSeconds(config.WriteTimeout)) {
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }

  // The login names a character set, which brings its default collation; another collation
  // of the same set is asked for right after.
  std::string charset = config.Collation.substr(0, config.Collation.find('_'));
  // "utf8mb4_unicode_ci" is looked up as "utf8mb4"; a name without an underscore, such as
  // "binary", is used whole. The lookup is local, so an unknown set fails before any connection is
  // made.
  const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_name(charset.c_str());
  if (!cs) return base::InvalidArgumentError("unknown collation " + config.Collation);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());

  my_bool on = 1, off = 0;
  switch (config.TLS) {
    case TLSMode::Off:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
      break;
    case TLSMode::Verify:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
    case TLSMode::SkipVerify:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    // Preferred does not enforce encryption and is left out of tlsRequired below, so a session in
    // plain text is accepted in this mode.
    case TLSMode::Preferred:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
  }

  // For a Unix socket, Addr holds the socket's path, so the host is a fixed name and the port is
  // unused.
  std::string host = config.Net == "unix" ? "localhost" : config.Host();
  const char* socket = config.Net == "unix" ? config.Addr.c_str() : nullptr;
  unsigned port = config.Net == "unix" ? 0 : config.Port();
  const char* db = config.DBName.empty() ? nullptr : config.DBName.c_str();
  if (!mysql_real_connect(m, host.c_str(), config.User.c_str(), config.Passwd.c_str(), db, port,
                          socket, 0)) {
    return c->connError();
  }
  // Without certificate checks the library falls back to plain text silently.
  bool tlsRequired = config.TLS == TLSMode::Verify || config.TLS == TLSMode::SkipVerify;
  if (tlsRequired && !mysql_get_ssl_cipher(m)) {
    return base::UnavailableError("TLS requested but the server does not support it");
  }

  // cs->name is the default collation that came with the login, so the extra round trip is made
  // only for another one. The names go into the SQL unescaped: they must consist of letters,
  // digits and underscores, as the DSN parser ensures.
  if (config.Collation != cs->name) {
    if (base::Status err = c->query("SET NAMES " + charset + " COLLATE " + config.Collation);
        !err.ok()) {
      return err;
    }
  }
  // The names are tried in order and the first one accepted ends the loop. Open fails only when
  // none is accepted, with the error of the last. This runs after SET NAMES, so a listed character
  // set has the last word.
  if (!config.Charsets.empty()) {
    base::Status last;
    for (const auto& name : config.Charsets) {
      if (mysql_set_character_set(m, name.c_str()) == 0) {
        last = base::Status();
        break;
      }
      last = c->connError();
    }
    if (!last.ok()) return last;
  }
  if (!config.Params.empty()) {
    // Each byte can at most double, and the library adds a terminating zero: 4 bytes need room for
    // 9. The string is then cut to the length really written. Escaping depends on the connection's
    // character set, so this must come after the set is chosen.
    auto escape = [m](std::string_view v) {
      std::string out(v.size() * 2 + 1, '\0');
      out.resize(mysql_real_escape_string(m, out.data(), v.data(), v.size()));
      return out;
    };
    // All variables go in one statement: autocommit=1 and sql_mode=ANSI give "SET
    // autocommit=1,sql_mode=ANSI". If the server refuses it, Open fails.
    std::string set = "SET ";
    for (size_t i = 0; i < config.Params.size(); ++i) {
      if (i) set += ',';
      set += config.Params[i].first;  // a checked variable name
      set += '=';
      set += SessionValue(config.Params[i].second, escape);
    }
    if (base::Status err = c->query(set); !err.ok()) return err;
  }
  // Restarts the age of the connection, so that the time spent on connecting and session setup is
  // not counted.
  c->openedAt_ = std::chrono::steady_clock::now();
  return c;
}

Conn::~Conn() {
  // Statements are closed first, while the handle they belong to still exists.
  for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
  mysql_close(m_);
}

// Reads the handle's last error, so it must be called right after the failing call, before another
// use of m_ replaces that error. broken_ is set here but never cleared.
base::Status Conn::connError() {
  unsigned number = mysql_errno(m_);
  if (isConnectionLoss(number)) broken_ = true;
  return ServerError(number, mysql_sqlstate(m_), mysql_error(m_));
}

// A statement keeps its own error, apart from the connection's. Call this before closing st, which
// frees that error.
base::Status Conn::stmtError(MYSQL_STMT* st) {
  unsigned number = mysql_stmt_errno(st);
  if (isConnectionLoss(number)) broken_ = true;
  return ServerError(number, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

base::Status Conn::query(const std::string& sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return connError();
  // Rows are fetched and dropped if there are any; left unread, they would make the next command
  // fail as out of sync.
  if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
  return {};
}

// Makes a round trip to the server, unlike Alive, and a failure here can mark the connection
// broken.
base::Status Conn::Ping() {
  if (mysql_ping(m_) != 0) return connError();
  return {};
}

// Meant for the time between statements: a reply still waiting to be read would look like a closed
// connection.
bool Conn::Alive() const {
  if (broken_) return false;
  // An idle connection has nothing to read: readable means the server closed it (or sent an
  // error before closing, as on shutdown).
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m_));
  if (p.fd < 0) return false;
  p.events = POLLIN;
  // With a zero timeout poll returns at once. Both a readable or hung-up socket (n > 0) and a
  // failed poll (n < 0) count as not alive.
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// Gives the cached statement for exactly this text, or prepares and caches it. The cache keeps
// ownership, so callers must not close the result. On failure it returns null and sets err, and
// nothing is cached.
MYSQL_STMT* Conn::prepared(std::string_view sql, base::Status& err) {
  auto it = stmts_.find(std::string(sql));
  if (it != stmts_.end()) return it->second;
  // The whole cache is dropped at once, which invalidates every statement pointer handed out
  // earlier.
  if (stmts_.size() >= kMaxCachedStatements) {
    for (auto& [text, st] : stmts_) mysql_stmt_close(st);
    stmts_.clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) {
    err = connError();
    return nullptr;
  }
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    err = stmtError(st);
    mysql_stmt_close(st);
    return nullptr;
  }
  stmts_.emplace(std::string(sql), st);
  return st;
}

// Drops a statement after a failure, so that the next Run of the same text prepares it again. It
// closes the statement, so the caller must have read its error already and must not use the
// pointer afterwards.
void Conn::forget(std::string_view sql) {
  auto it = stmts_.find(std::string(sql));
  if (it == stmts_.end()) return;
  mysql_stmt_close(it->second);
  stmts_.erase(it);
}

Conn::Done Conn::Run(std::string_view sql, const std::vector<Value>& args, Rows* rows) {
  Done done;
  MYSQL_STMT* st = prepared(sql, done.err);
  if (!st) return done;

  unsigned long want = mysql_stmt_param_count(st);
  // A wrong argument count is caught before anything is sent, and the statement stays cached
  // because it is still good.
  if (want != args.size()) {
    done.err = base::InvalidArgumentError("expected " + std::to_string(want) + " arguments, got " +
                                          std::to_string(args.size()));
    return done;
  }
  // The binds hold pointers into ints, times and the caller's strings until execution, so both
  // arrays get their full size now; growing them later could move the elements.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<long long> ints(args.size());
  std::vector<MYSQL_TIME> times(args.size());
  static const char kZeroDate[] = "0000-00-00";
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* n = std::get_if<int64_t>(&args[i])) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (auto* s = std::get_if<std::string>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
    } else {
      const base::Time& t = std::get<base::Time>(args[i]);
      // The zero time has no calendar date to convert, so it is sent as the ten characters of
      // kZeroDate, without the terminating zero.
      if (t.IsZero()) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(kZeroDate);
        b.buffer_length = sizeof kZeroDate - 1;
      } else {
        // The point in time becomes wall-clock fields in the connection's zone, down to
        // microseconds.
        Civil c = zone_.ToCivil(t.Point());
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = c.year;
        mt.month = c.month;
        mt.day = c.day;
        mt.hour = c.hour;
        mt.minute = c.minute;
        mt.second = c.second;
        mt.second_part = c.micro;
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      }
    }
  }
  // The error is taken before forget, which closes st.
  if ((!binds.empty() && mysql_stmt_bind_param(st, binds.data())) || mysql_stmt_execute(st)) {
    done.err = stmtError(st);
    forget(sql);
    return done;
  }

  // Metadata exists only for statements that return rows. Those rows are read even when the caller
  // passed no Rows, so that the connection is free for the next command. affected is then the
  // number of rows read, including those read before an error, and insertID stays 0.
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(st)) {
    Rows scratch;
    Rows& out = rows ? *rows : scratch;
    done.err = readRows(st, meta, out);
    mysql_free_result(meta);
    mysql_stmt_free_result(st);
    if (!done.err.ok()) forget(sql);
    done.affected = static_cast<int64_t>(out.Data.size());
    return done;
  }
  done.affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
  done.insertID = static_cast<int64_t>(mysql_stmt_insert_id(st));
  return done;
}

// Each column is bound as a string, so the library converts numbers and dates to text; DateTime
// records which columns were dates. A NULL becomes an empty optional, distinct from an empty
// string. Earlier contents of rows are discarded.
base::Status Conn::readRows(MYSQL_STMT* st, MYSQL_RES* meta, Rows& rows) {
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  rows.Columns.clear();
  rows.DateTime.clear();
  rows.Data.clear();
  for (unsigned i = 0; i < n; ++i) {
    rows.Columns.emplace_back(fields[i].name, fields[i].name_length);
    rows.DateTime.push_back(isDateTime(fields[i].type));
  }

  // Each column starts with 64 bytes. A value of 200 bytes grows its buffer to 200 and is fetched
  // again; the buffer keeps that size for later rows.
  std::vector<std::string> bufs(n, std::string(64, '\0'));
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n), errs(n);
  std::vector<MYSQL_BIND> binds(n);
  // Must be called again after a buffer is resized, because the bind holds its address and length.
  auto bind = [&](unsigned i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lens[i];
    b.is_null = &nulls[i];
    b.error = &errs[i];
  };
  for (unsigned i = 0; i < n; ++i) bind(i);
  if (mysql_stmt_bind_result(st, binds.data())) return stmtError(st);

  while (true) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. A report of truncated data goes on to the loop below, which compares
    // lengths column by column.
    if (rc == 1) return stmtError(st);
    bool rebind = false;
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      if (lens[i] > bufs[i].size()) {  // truncated: fetch the whole value
        bufs[i].resize(lens[i]);
        bind(i);
        if (mysql_stmt_fetch_column(st, &binds[i], i, 0)) return stmtError(st);
        rebind = true;
      }
      row[i].emplace(bufs[i].data(), lens[i]);
    }
    rows.Data.push_back(std::move(row));
    // Tells the statement about the moved buffers before the next fetch writes into them.
    if (rebind && mysql_stmt_bind_result(st, binds.data())) return stmtError(st);
  }
  return {};
}

}  // namespace mysql
