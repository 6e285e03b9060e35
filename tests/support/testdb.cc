/*
 * Gives tests direct access to the database server described by small files in the directory Dir
 * names. Port, user, password and the like are read from those files at each call, and Exec and
 * Query each open a connection of their own, so nothing is cached and session state such as
 * variables or an open transaction does not carry over between calls. Stop and Start run the shell
 * script on the same directory.
 */
#include "support/testdb.h"

#include <mysql.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testdb {
namespace {

// Gives the first line without its newline; an empty file gives an empty string.
std::string ReadFile(const std::string& name) {
  std::ifstream in(Dir() + "/" + name);
  if (!in) {
    throw std::runtime_error("testdb: cannot read " + Dir() + "/" + name +
                             " (did testdb.sh start succeed?)");
  }
  std::string line;
  std::getline(in, line);
  return line;
}

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, Closer>;

Conn Connect() {
  Conn c(mysql_init(nullptr));
  if (!c) throw std::runtime_error("testdb: mysql_init failed");
  // Options take effect only when set before mysql_real_connect.
  unsigned timeout = 10;
  mysql_optionsv(c.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(c.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The numeric address forces TCP, where "localhost" would pick the Unix socket.
  // CLIENT_MULTI_STATEMENTS is what lets Exec send several statements in one text.
  if (!mysql_real_connect(c.get(), "127.0.0.1", User().c_str(), Password().c_str(),
                          Database().c_str(), Port(), nullptr, CLIENT_MULTI_STATEMENTS)) {
    throw std::runtime_error(std::string("testdb: connect failed: ") + mysql_error(c.get()));
  }
  return c;
}

void Script(const std::string& cmd) {
  std::string line = std::string("bash '") + NOTICE_SOURCE_DIR + "/tests/support/testdb.sh' " +
                     cmd + " '" + Dir() + "'";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("testdb: failed: " + line);
}

}  // namespace

std::string Dir() {
  const char* d = std::getenv("NOTICE_TESTDB_DIR");
  if (!d || !*d) {
    throw std::runtime_error(
        "testdb: NOTICE_TESTDB_DIR is not set; run this test through ctest, or run "
        "tests/support/testdb.sh start DIR and set NOTICE_TESTDB_DIR=DIR");
  }
  return d;
}

int Port() { return std::stoi(ReadFile("port")); }
std::string Socket() { return ReadFile("socket"); }
std::string Database() { return ReadFile("database"); }
std::string User() { return ReadFile("user"); }
std::string Password() { return ReadFile("password"); }

std::string DSN(std::string_view options) {
  std::string dsn =
      User() + ":" + Password() + "@tcp(127.0.0.1:" + std::to_string(Port()) + ")/" + Database();
  if (!options.empty()) {
    dsn += '?';
    dsn += options;
  }
  return dsn;
}

void Reset() {
  Exec(
      "TRUNCATE TABLE message; TRUNCATE TABLE message_type; TRUNCATE TABLE user; "
      "TRUNCATE TABLE callback_seen; TRUNCATE TABLE delivery; TRUNCATE TABLE job_lease");
}

void Exec(const std::string& sql) {
  Conn c = Connect();
  // Reports an error of the first statement only; those of later ones surface in the loop below.
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c.get()));
  }
  // Drain every result of a multi-statement text, failing on the first error.
  do {
    // A null result is normal for statements that return no rows, so the error number decides
    // whether it was a failure.
    if (MYSQL_RES* r = mysql_store_result(c.get())) mysql_free_result(r);
    if (mysql_errno(c.get()) != 0) {
      throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c.get()));
    }
  } while (mysql_next_result(c.get()) == 0);
  // The loop ends both when no results are left (-1) and on an error (above 0); the error number
  // tells them apart.
  if (mysql_errno(c.get()) != 0) {
    throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c.get()));
  }
}

// For a single statement that returns rows; one without a result set, such as an UPDATE, throws.
std::vector<Row> Query(const std::string& sql) {
  Conn c = Connect();
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error("testdb: " + sql + ": " + mysql_error(c.get()));
  }
  MYSQL_RES* res = mysql_store_result(c.get());
  if (!res) throw std::runtime_error("testdb: " + sql + ": no result: " + mysql_error(c.get()));
  std::vector<Row> rows;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched, and keep values with zero bytes whole.
    unsigned long* len = mysql_fetch_lengths(res);
    Row row;
    for (unsigned i = 0; i < n; ++i) {
      // A null pointer is SQL NULL; an empty string has a non-null pointer and length 0.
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
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    throw std::runtime_error("testdb: " + sql + ": no value");
  }
  return *rows[0][0];
}

void Stop() { Script("down"); }
void Start() { Script("up"); }

StartOnExit::~StartOnExit() {
  // Destructors are noexcept by default, so an exception leaving this one would terminate the test
  // program.
  try {
    Start();
  } catch (...) {
  }
}

}  // namespace testdb
