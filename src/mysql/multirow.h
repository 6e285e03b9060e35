// A statement of many rows, such as a multi-row INSERT, run in chunks of rows so that no
// statement grows with the number of rows: the same text for every full chunk (one prepared
// statement), and one for the rest.
//
//   mysql::MultiRow insert{"INSERT INTO t (a, b) VALUES ", "(?,?)", " ON DUPLICATE KEY UPDATE b =
//   VALUES(b)", 2}; base::Status err = insert.Run(args, 500, [&](std::string_view sql, const auto&
//   part) {
//     return db.Exec(sql, part);
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "mysql/mysql.h"
#include "mysql/rows.h"

namespace mysql {

struct MultiRow {
  std::string_view head;  // up to the rows: "INSERT INTO t (a, b) VALUES "
  std::string_view row;   // one row's placeholders: "(?,?)"
  std::string_view tail;  // after the rows, may be empty
  size_t perRow = 0;      // parameters of one row

  // What runs one statement: the text and its parameters.
  using Exec = std::function<Outcome(std::string_view sql, const std::vector<Value>& args)>;

  // The statement's text for n rows.
  std::string Text(size_t n) const;
  // Runs the statement over args (perRow values a row, row after row), chunk rows at a time;
  // the first failure ends it. The rows changed, summed.
  Outcome Run(const std::vector<Value>& args, size_t chunk, const Exec& exec) const;
};

}  // namespace mysql
