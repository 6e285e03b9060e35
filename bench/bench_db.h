// What the load benchmarks share: failing with one message, and plain Connector/C connections
// to the benchmark's server for setup and for the yardsticks.
#pragma once

#include <errno.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "mysql/dsn.h"

namespace bench {

// Standard error as it was at start: benchmarks silence it while the service's code runs.
inline const int kStderr = dup(2);

[[noreturn]] inline void Die(const std::string& text) {
  std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
  if (write(kStderr, line.data(), line.size()) < 0) std::exit(1);
  std::exit(1);
}

// A TCP connection to the server of c, in utf8mb4.
inline MYSQL* Connect(const mysql::Config& c) {
  MYSQL* m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, c.Host().c_str(), c.User.c_str(), c.Passwd.c_str(), c.DBName.c_str(),
                          c.Port(), nullptr, 0)) {
    Die(std::string("connect: ") + mysql_error(m));
  }
  return m;
}

// The current second in UTC, as a DATETIME parameter.
inline void StampNow(MYSQL_TIME& t) {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  t = MYSQL_TIME{};
  t.year = tm.tm_year + 1900, t.month = tm.tm_mon + 1, t.day = tm.tm_mday;
  t.hour = tm.tm_hour, t.minute = tm.tm_min, t.second = tm.tm_sec;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
}

// Runs a statement whose result, if any, is read by the caller.
inline void Run(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size())) Die(sql + ": " + mysql_error(m));
}

// Empties both tables and registers notice type 1, an instant one.
inline void FreshTables(MYSQL* m) {
  Run(m, "TRUNCATE TABLE message");
  Run(m, "TRUNCATE TABLE message_type");
  Run(m,
      "INSERT INTO message_type (type_name, sys_name, remind_type_id, remind_type, template_id) "
      "VALUES ('发货通知', 'shop', 1, 'instant', 'TPL-bench')");
}

// Appends the table row "label, figure, yardstick, ratio" to rowsFile (tab-separated, as
// run.sh prints them) and shows it on standard error.
inline void AddRow(const char* rowsFile, const std::string& label, double figure,
                   double yardstick) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%.0f\t%.0f\t%.2f", figure, yardstick, figure / yardstick);
  std::ofstream(rowsFile, std::ios::app) << label << '\t' << numbers << '\n';
  std::string shown =
      std::string(program_invocation_short_name) + ": " + label + "\t" + numbers + "\n";
  if (write(kStderr, shown.data(), shown.size()) < 0) return;
}

}  // namespace bench
