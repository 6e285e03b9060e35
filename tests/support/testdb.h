// The throwaway MariaDB server that CTest starts for the tests which include this header
// (tests/support/testdb.sh; its directory is named by NOTICE_TESTDB_DIR). Each test program has
// a database of its own on it, named by NOTICE_TESTDB_DATABASE (tests/CMakeLists.txt sets it to
// the test's name), so that test programs can run side by side; the helpers create it from
// deploy/schema.sql on first use. Without that variable they use the database testdb.sh start
// made. Every helper throws std::runtime_error with the reason when the server cannot be
// reached, so such a test fails rather than passing silently.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/mysql.h"

namespace support {

// The directory that testdb.sh start wrote.
std::string DatabaseDir();

int DatabasePort();
std::string DatabaseSocket();
// This test program's database (created when missing).
std::string Database();
std::string DatabaseUser();
std::string DatabasePassword();

// A DSN for this test program's database over TCP (user:password@tcp(127.0.0.1:PORT)/DATABASE),
// followed by "?" and options when they are not empty.
std::string DSN(std::string_view options = "parseTime=true");

// Empties the tables message, message_type, user, callback_seen, delivery, job_lease,
// idempotency_key and message_caller and resets their ids.
void ResetTables();

// Runs statements directly (not through the service's database layer) as the test user, in
// this test program's database. Exec accepts several statements separated by semicolons.
void Exec(const std::string& sql);
using Row = std::vector<std::optional<std::string>>;  // none: NULL
std::vector<Row> Query(const std::string& sql);
// The first column of the first row; throws when there is no row or it is NULL.
std::string Scalar(const std::string& sql);

// Stops the server (keeping its data) and starts it again on the same port and socket. The
// server is shared: a test program that stops it must hold the lock of every other database
// test (tests/CMakeLists.txt gives it those locks when its source calls these).
void StopDatabase();
void StartDatabase();

// Starts the server again when it goes out of scope, so that a failing test that stopped it
// does not take the other tests down with it.
struct StartDatabaseOnExit {
  ~StartDatabaseOnExit();
};

// A test on a pool of this test program's database, whose tables are emptied before each test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<mysql::DB> db;
};

}  // namespace support
