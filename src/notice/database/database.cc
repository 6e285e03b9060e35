/*
 * Turns the db settings into a connection pool that has answered one ping, and sizes statements
 * from the server's own packet limit.
 */
#include "notice/database/database.h"

#include <chrono>
#include <cstdint>

#include "base/log/log.h"
#include "mysql/mysql.h"

namespace notice::database {

base::StatusOr<std::unique_ptr<mysql::DB>> Open(const config::Config& conf,
                                                base::log::Logger& log) {
  if (!conf.DB) {
    log.Errorf("open database error: the configuration has no db table===");
    return base::InvalidArgumentError("the configuration has no db table");
  }
  const config::MySQLConfig& c = *conf.DB;
  auto fail = [&](std::string_view step, const base::Status& err) {
    log.Errorf("%s error: %v===%s", step, err, mysql::MaskPassword(c.DSN));
    return err;
  };

  auto db = mysql::DB::Open(c.DSN);
  if (!db.ok()) return fail("open database", db.status());
  if (base::Status err = (*db)->Ping(); !err.ok()) return fail("ping database", err);

  (*db)->SetMaxOpenConns(c.Active);
  (*db)->SetMaxIdleConns(c.Idle);
  // Lifetimes are compared in the clock's nanoseconds, whose range ends after some 292 years:
  // anything longer (a "never" such as 9999999999) means no limit, as 0 or less does.
  constexpr int64_t kLongest = int64_t(1) << 33;  // about 272 years
  // The upper comparison is strict: 600 passes through as 600 seconds, while 8589934592 (2 to the
  // 33rd) and above become 0, the value used for no limit.
  const bool limited = c.IdleTimeout > 0 && c.IdleTimeout < kLongest;
  (*db)->SetConnMaxLifetime(std::chrono::seconds(limited ? c.IdleTimeout : 0));
  return std::move(*db);
}

size_t MaxStatement(mysql::DB& db) {
  mysql::Rows rows;
  // The order of the tests matters: a failed query, an empty result or a NULL cell falls through
  // to the fixed size before the cell is dereferenced.
  if (db.Query(rows, "SELECT @@max_allowed_packet").Err.ok() && !rows.Data.empty() &&
      rows.Data[0][0]) {
    const int64_t packet = std::stoll(*rows.Data[0][0]);
    // A packet of 67108864 bytes gives 33554432; zero or less takes the fallback.
    if (packet > 0) return static_cast<size_t>(packet / 2);
  }
  return size_t{4} << 20;
}

}  // namespace notice::database
