// Statement parameters and query results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"

namespace mysql {

// A statement parameter. A time is written in the connection's zone; the zero time as the text
// "0000-00-00".
using Value = std::variant<std::nullptr_t, int64_t, std::string, base::Time>;

// The result of a query, every value as the server's text (none: NULL).
struct Rows {
  std::vector<std::string> Columns;
  std::vector<bool> DateTime;  // per column: a DATE, DATETIME or TIMESTAMP column
  std::vector<std::vector<std::optional<std::string>>> Data;
};

}  // namespace mysql
