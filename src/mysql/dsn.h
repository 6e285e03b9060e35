// Data source names:
//   [user[:password]@][protocol[(address)]]/[database][?option=value[&option=value]...]
// The text is split at its last slash; before it, the last at sign ends the credentials, so a
// password may hold colons and at signs (but no slash). Option values are percent-decoded, so a
// value with a slash (a zone name such as Asia%2FShanghai) must be encoded.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace mysql {

enum class TLSMode { Off, Verify, SkipVerify, Preferred };

struct Config {
  std::string User;
  std::string Passwd;
  std::string Net = "tcp";            // tcp or unix
  std::string Addr;                   // host:port for tcp, a socket path for unix
  std::string DBName;                 // empty: no database selected
  bool ParseTime = false;             // read date-time columns into time fields
  std::string Loc = "UTC";            // zone of written and read date-times; "Local" or a zone name
  std::vector<std::string> Charsets;  // tried in turn with SET NAMES
  std::string Collation = "utf8mb4_general_ci";  // asked for at login
  std::chrono::microseconds Timeout{0};          // connecting; 0: the client's default
  std::chrono::microseconds ReadTimeout{0};      // 0: none
  std::chrono::microseconds WriteTimeout{0};     // 0: none
  TLSMode TLS = TLSMode::Off;
  // Unknown options, in DSN order: set as session variables of every new connection.
  std::vector<std::pair<std::string, std::string>> Params;

  // Host and port of a tcp address.
  std::string Host() const;
  unsigned Port() const;
};

// Parses dsn; the empty DSN means every default. Errors read "invalid DSN: ...".
base::StatusOr<Config> ParseDSN(std::string_view dsn);

// dsn with its password replaced by "***"; a DSN without a password comes back unchanged.
std::string MaskPassword(std::string_view dsn);

// A duration such as 5s, 500ms, 1m30s or 1.5h (units ns, us, µs, ms, s, m, h).
base::StatusOr<std::chrono::microseconds> ParseDuration(std::string_view text);

// The text of a session variable's value as a SET statement may hold it: numbers and plain
// words as they stand, anything else as a quoted string literal, with quote escaped by the
// caller's escape function (given the text without quotes). Surrounding single or double quotes
// of the given value are removed first.
std::string SessionValue(std::string_view value,
                         const std::function<std::string(std::string_view)>& escape);

}  // namespace mysql
