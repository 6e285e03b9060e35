// What a caller reads back of a notice: its ledger rows a page at a time, with the counts of
// its rows by state, whether it is cancelled, and the metadata it was posted with. Read only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/model/model.h"

namespace notice::ledger {

// A place in a notice's rows, which run newest cycle first and recipients in their order
// within a cycle: a page starts after it.
struct Cursor {
  base::Time cycle;
  int64_t position = 0;
};
// As the API writes it: "CYCLE:POSITION", CYCLE the cycle's Unix microseconds ("z" for the
// zero cycle, a notice's first).
std::string CursorText(const Cursor& c);
// None for text that CursorText did not write.
std::optional<Cursor> ParseCursor(std::string_view text);

struct Page {
  bool cancelled = false;                 // status 0: no job selects it
  std::map<std::string, int64_t> counts;  // its rows by state, every cycle
  std::vector<model::Delivery> rows;
  std::optional<Cursor> next;  // where the next page starts; none after the last
  std::string metadata;        // the caller's, a JSON object; empty: none
};

class Reports {
 public:
  // db must outlive the reports.
  explicit Reports(mysql::DB& db) : db_(db) {}

  // Up to limit rows of the notice id after after (from the first without); none for an id of
  // no notice. A page reads its own rows, one look-up of the unique key per cycle it reaches,
  // and the notice's counts over the index on (message_id, state).
  base::StatusOr<std::optional<Page>> Read(int64_t id, const std::optional<Cursor>& after,
                                           int64_t limit);

 private:
  mysql::DB& db_;
};

}  // namespace notice::ledger
