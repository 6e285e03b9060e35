// The throwaway MariaDB server that CTest starts for the tests which include this header
// (tests/support/testdb.sh; its directory is named by NOTICE_TESTDB_DIR). Every helper throws
// std::runtime_error with the reason when the server cannot be reached, so such a test fails
// rather than passing silently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testdb {

// The directory that testdb.sh start wrote.
std::string Dir();

int Port();
std::string Socket();
std::string Database();
std::string User();
std::string Password();

// A DSN for the test database over TCP (user:password@tcp(127.0.0.1:PORT)/notice), followed by
// "?" and options when they are not empty.
std::string DSN(std::string_view options = "parseTime=true");

// Empties the tables message, message_type, user, callback_seen, delivery and job_lease and
// resets their ids.
void Reset();

// Runs statements directly (not through the service's database layer) as the test user, in
// the test database. Exec accepts several statements separated by semicolons.
void Exec(const std::string& sql);
using Row = std::vector<std::optional<std::string>>;  // none: NULL
std::vector<Row> Query(const std::string& sql);
// The first column of the first row; throws when there is no row or it is NULL.
std::string Scalar(const std::string& sql);

// Stops the server (keeping its data) and starts it again on the same port and socket.
void Stop();
void Start();

// Starts the server again when it goes out of scope, so that a failing test that stopped it
// does not take the other tests down with it.
struct StartOnExit {
  ~StartOnExit();
};

}  // namespace testdb
