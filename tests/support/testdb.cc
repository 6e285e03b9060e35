/*
 * Gives tests direct access to a shared database server, whose port and login are read from small
 * files in one directory. Database chooses between the program's own database and the shared one,
 * creating the former on first use; DSN, Exec and Query all go through it. Exec and Query each
 * open a connection and close it again, so session state such as variables or temporary tables
 * does not carry over between calls. Stopping and starting the server is left to a shell script.
 */
#include "support/testdb.h"

#include <mysql.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/output.h"

namespace support {
namespace {

// Gives the first line without its newline; an empty file gives an empty string. The file is read
// anew on each call.
std::string ReadFile(const std::string& name) {
  std::ifstream in(DatabaseDir() + "/" + name);
  if (!in) {
    throw std::runtime_error("testdb: cannot read " + DatabaseDir() + "/" + name +
                             " (did testdb.sh start succeed?)");
  }
  std::string line;
  std::getline(in, line);
  return line;
}

// Closes the handle on every way out, including when an exception passes through.
struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, Closer>;

// This program's own database (NOTICE_TESTDB_DATABASE), or none: the one testdb.sh made.
std::string OwnDatabase() {
  const char* d = std::getenv("NOTICE_TESTDB_DATABASE");
  std::string name = d ? d : "";
  for (char ch : name) {
    // The name is later placed between backquotes in SQL without escaping, so a name such as
    // my-test is refused here. The cast is needed because isalnum is undefined for negative char
    // values.
    if (!isalnum(static_cast<unsigned char>(ch)) && ch != '_') {
      throw std::runtime_error("testdb: NOTICE_TESTDB_DATABASE=" + name +
                               ": only letters, digits and _ make a database name here");
    }
  }
  return name;
}

// database empty: none selected.
Conn Connect(const std::string& database) {
  Conn c(mysql_init(nullptr));
  if (!c) throw std::runtime_error("testdb: mysql_init failed");
  unsigned timeout = 10;
  mysql_optionsv(c.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(c.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The numeric address forces TCP, as the client library takes "localhost" to mean the Unix
  // socket. CLIENT_MULTI_STATEMENTS lets Run send several statements in one string.
  if (!mysql_real_connect(c.get(), "127.0.0.1", DatabaseUser().c_str(), DatabasePassword().c_str(),
                          database.empty() ? nullptr : database.c_str(), DatabasePort(), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    throw std::runtime_error(std::string("testdb: connect failed: ") + mysql_error(c.get()));
  }
  return c;
}

// Runs sql, which may hold several statements, and drains every result, failing on the first
// error.
void Run(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c));
  }
  // mysql_real_query reports only the first statement's error; those of later ones appear while
  // stepping through the results. A null result is normal for a statement that returns no rows, so
  // mysql_errno decides whether it failed. mysql_next_result gives -1 at the end and a positive
  // value on error, and both leave the loop, hence the last check after it.
  do {
    if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
    if (mysql_errno(c) != 0) throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c));
  } while (mysql_next_result(c) == 0);
  if (mysql_errno(c) != 0) throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c));
}

// Creates this program's own database with the tables of deploy/schema.sql, once per process
// (the schema's statements leave existing tables alone, so a database kept from an earlier run
// is reused as it is).
void CreateOwnDatabase() {
  static std::once_flag created;
  // If the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(created, [] {
    std::string name = OwnDatabase();
    if (name.empty()) return;
    auto schema = base::ReadFile(std::string(NOTICE_SOURCE_DIR) + "/deploy/schema.sql");
    if (!schema.ok()) throw std::runtime_error("testdb: " + schema.status().message());
    // Connects with no database selected, since this one may not exist yet. The overload without
    // arguments would call Database and so re-enter this call_once.
    Conn c = Connect("");
    // USE comes before the schema so that its tables are created in the new database.
    Run(c.get(), "CREATE DATABASE IF NOT EXISTS `" + name +
                     "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE `" + name + "`; " +
                     *schema);
  });
}

Conn Connect() { return Connect(Database()); }

void Script(const std::string& cmd) {
  // The paths are quoted so that spaces in them survive the shell.
  std::string line = std::string("bash '") + NOTICE_SOURCE_DIR + "/tests/support/testdb.sh' " +
                     cmd + " '" + DatabaseDir() + "'";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("testdb: failed: " + line);
}

}  // namespace

std::string DatabaseDir() {
  const char* d = std::getenv("NOTICE_TESTDB_DIR");
  if (!d || !*d) {
    throw std::runtime_error(
        "testdb: NOTICE_TESTDB_DIR is not set; run this test through ctest, or run "
        "tests/support/testdb.sh start DIR and set NOTICE_TESTDB_DIR=DIR");
  }
  return d;
}

int DatabasePort() { return std::stoi(ReadFile("port")); }
std::string DatabaseSocket() { return ReadFile("socket"); }
std::string Database() {
  // Creation runs first, so the name returned can be connected to at once.
  CreateOwnDatabase();
  std::string own = OwnDatabase();
  return own.empty() ? ReadFile("database") : own;
}
std::string DatabaseUser() { return ReadFile("user"); }
std::string DatabasePassword() { return ReadFile("password"); }

std::string DSN(std::string_view options) {
  std::string dsn = DatabaseUser() + ":" + DatabasePassword() +
                    "@tcp(127.0.0.1:" + std::to_string(DatabasePort()) + ")/" + Database();
  if (!options.empty()) {
    dsn += '?';
    dsn += options;
  }
  return dsn;
}

void ResetTables() {
  // A table added to the schema must be added here too, or its rows stay from one test to the
  // next. A failing statement stops those after it.
  Exec(
      "TRUNCATE TABLE message; TRUNCATE TABLE message_type; TRUNCATE TABLE user; "
      "TRUNCATE TABLE callback_seen; TRUNCATE TABLE delivery; TRUNCATE TABLE job_lease; "
      "TRUNCATE TABLE idempotency_key; TRUNCATE TABLE notice_sending; "
      "TRUNCATE TABLE message_recipient; TRUNCATE TABLE message_caller; "
      "TRUNCATE TABLE message_recipient_data; TRUNCATE TABLE webhook_event; "
      "TRUNCATE TABLE delivery_rejected; TRUNCATE TABLE platform_quota; TRUNCATE TABLE follower; "
      "TRUNCATE TABLE follower_tag; TRUNCATE TABLE follower_sync; TRUNCATE TABLE message_audience");
}

void Exec(const std::string& sql) {
  Conn c = Connect();
  Run(c.get(), sql);
}

std::vector<Row> Query(const std::string& sql) {
  Conn c = Connect();
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c.get()));
  }
  MYSQL_RES* res = mysql_store_result(c.get());
  // A statement without a result set, such as an INSERT, ends here with an exception although it
  // has run; Exec is the helper for those.
  if (!res) throw std::runtime_error("testdb: " + sql + ": no result: " + mysql_error(c.get()));
  std::vector<Row> rows;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    // The lengths keep values with embedded zero bytes whole. A null pointer in the row is SQL
    // NULL, which stays distinct from an empty string.
    unsigned long* len = mysql_fetch_lengths(res);
    Row row;
    for (unsigned i = 0; i < n; ++i) {
      if (r[i]) {
        row.emplace_back(std::string(r[i], len[i]));
      } else {
        row.emplace_back(std::nullopt);
      }
    }
    rows.push_back(std::move(row));
  }
  mysql_free_result(res);
  return rows;
}

std::string Scalar(const std::string& sql) {
  auto rows = Query(sql);
  // An empty string counts as a value and is returned; only NULL or a missing row throws.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    throw std::runtime_error("testdb: " + sql + ": no value");
  }
  return *rows[0][0];
}

void StopDatabase() { Script("down"); }
void StartDatabase() { Script("up"); }

void DatabaseTest::SetUp() {
  ResetTables();
  auto opened = mysql::DB::Open(DSN());
  // On failure this returns from SetUp with db still null, and GoogleTest then skips the test
  // body.
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  db = std::move(*opened);
}

StartDatabaseOnExit::~StartDatabaseOnExit() {
  // Destructors are noexcept by default, so an exception leaving this one would end the test
  // program.
  try {
    StartDatabase();
  } catch (...) {
  }
}

}  // namespace support
