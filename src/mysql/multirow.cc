/*
 * Joins the fixed parts of a statement into text for a given number of rows and feeds the matching
 * slices of a flat value list to a caller's function, chunk by chunk. Nothing is undone when a
 * chunk fails: the outcome then holds the error beside the rows counted so far.
 */
#include "mysql/multirow.h"

#include <algorithm>

namespace mysql {

std::string MultiRow::Text(size_t n) const {
  std::string sql;
  sql.reserve(head.size() + n * (row.size() + 1) + tail.size());
  sql += head;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ',';
    sql += row;
  }
  sql += tail;
  return sql;
}

Outcome MultiRow::Run(const std::vector<Value>& args, size_t chunk, const Exec& exec) const {
  Outcome total;
  const size_t rows = perRow == 0 ? 0 : args.size() / perRow;
  chunk = std::max<size_t>(chunk, 1);
  std::string fullText;  // the text of a full chunk, made once
  std::vector<Value> part;
  for (size_t from = 0; from < rows; from += chunk) {
    const size_t n = std::min(chunk, rows - from);
    if (n == chunk && fullText.empty()) fullText = Text(chunk);
    part.assign(args.begin() + static_cast<std::ptrdiff_t>(from * perRow),
                args.begin() + static_cast<std::ptrdiff_t>((from + n) * perRow));
    // With 1200 rows and a chunk of 500, n is 500, 500, 200. The temporary text lives until exec
    // returns, so exec must not keep the view.
    Outcome o = exec(n == chunk ? std::string_view(fullText) : std::string_view(Text(n)), part);
    if (!o.Err.ok()) {
      total.Err = o.Err;
      return total;
    }
    total.RowsAffected += o.RowsAffected;
  }
  return total;
}

}  // namespace mysql
