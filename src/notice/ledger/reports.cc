/*
 * Reads a notice's ledger rows back a page at a time and turns the place where a page ends into
 * text and back. Read looks up the notice, counts its rows by state, then walks the cycles from
 * the newest down until the page is full or no older cycle is left. No state is kept between
 * calls: the cursor alone says where to go on.
 */
#include "notice/ledger/reports.h"

#include <charconv>
#include <tuple>

#include "base/reflect.h"
#include "mysql/mysql.h"

namespace notice::ledger {
namespace {

struct noticeRow {
  int64_t Status = 0;
  // None when the LEFT JOIN finds no message_caller row, as well as for a stored NULL.
  std::optional<std::string> Metadata;

  static constexpr std::string_view kTypeName = "ledger.noticeRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Status", "", "status", &noticeRow::Status},
                      Field{"Metadata", "", "metadata", &noticeRow::Metadata}};
  }
};

// A ledger row with its position, for the cursor.
struct placedRow : model::Delivery {
  // Stays out of model::Delivery, and so out of its Fields(); Read uses it to build the cursor.
  int64_t Position = 0;

  static constexpr std::string_view kTypeName = "ledger.placedRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple_cat(model::Delivery::Fields(),
                          std::tuple{Field{"Position", "", "position", &placedRow::Position}});
  }
};

struct cycleRow {
  // Optional because MAX over no rows still yields one row, holding NULL: that is how the end of
  // the cycles shows.
  std::optional<base::Time> Cycle;

  static constexpr std::string_view kTypeName = "ledger.cycleRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Cycle", "", "cycle", &cycleRow::Cycle}};
  }
};

// Takes the whole text or nothing: "12x" stops short of the end, and an empty text or a number
// past int64_t is none too.
std::optional<int64_t> integer(std::string_view s) {
  int64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string CursorText(const Cursor& c) {
  // Cycle 1000000 at position 4 gives "1000000:4"; the zero cycle gives "z:4".
  const std::string cycle =
      c.cycle.IsZero() ? "z" : std::to_string(c.cycle.Point().time_since_epoch().count());
  return cycle + ":" + std::to_string(c.position);
}

std::optional<Cursor> ParseCursor(std::string_view text) {
  // Splits at the first colon, so a second one falls into the position and makes integer refuse
  // it.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> position = integer(text.substr(colon + 1));
  if (!position || *position < 0) return std::nullopt;
  const std::string_view cycle = text.substr(0, colon);
  if (cycle == "z") return Cursor{base::Time(), *position};
  std::optional<int64_t> micros = integer(cycle);
  if (!micros) return std::nullopt;
  return Cursor{base::Time(base::Micros(std::chrono::microseconds(*micros))), *position};
}

base::StatusOr<std::optional<Page>> Reports::Read(int64_t id, const std::optional<Cursor>& after,
                                                  int64_t limit) {
  noticeRow n;
  auto found = db_.First(n,
                         "SELECT m.status, c.metadata FROM message m LEFT JOIN message_caller c "
                         "ON c.message_id = m.id WHERE m.id = ?",
                         {id});
  // An unknown id is an OK answer without a page, kept apart from a failed query.
  if (base::IsNotFound(found.Err)) return std::optional<Page>();
  if (!found.Err.ok()) return found.Err;
  Page page;
  page.cancelled = n.Status == 0;
  page.metadata = n.Metadata.value_or("");

  mysql::Rows counts;
  // Over the index on (message_id, state).
  auto counted = db_.Query(
      counts, "SELECT state, COUNT(*) FROM delivery WHERE message_id = ? GROUP BY state", {id});
  if (!counted.Err.ok()) return counted.Err;
  for (const auto& r : counts.Data) {
    if (r[0] && r[1]) page.counts[*r[0]] = std::stoll(*r[1]);
  }

  // Cycle by cycle, newest first, each a range of the unique key (message_id, cycle, position).
  std::optional<base::Time> cycle;
  int64_t from = 0;  // the first position of the cycle to read
  // Resumes inside the cursor's own cycle. If nothing is left there, the loop below goes on to the
  // next older one.
  if (after) {
    cycle = after->cycle;
    from = after->position + 1;
  }
  // Moves cycle to the newest one older than than, or to the newest of all without it, and starts
  // again from position 0, since positions are counted within a cycle.
  auto olderCycle = [&](const std::optional<base::Time>& than) -> base::Status {
    cycleRow c;
    auto o = than
                 ? db_.First(c,
                             "SELECT MAX(`cycle`) AS `cycle` FROM delivery WHERE message_id = ? "
                             "AND `cycle` < ?",
                             {id, *than})
                 : db_.First(c, "SELECT MAX(`cycle`) AS `cycle` FROM delivery WHERE message_id = ?",
                             {id});
    if (!o.Err.ok()) return o.Err;
    cycle = c.Cycle;  // none: no older cycle
    from = 0;
    return {};
  };
  if (!cycle) {
    if (base::Status err = olderCycle(std::nullopt); !err.ok()) return err;
  }
  bool ended = !cycle;
  while (!ended && static_cast<int64_t>(page.rows.size()) < limit) {
    // One row more than wanted tells whether the page ends the notice's rows.
    const int64_t wanted = limit - static_cast<int64_t>(page.rows.size()) + 1;
    std::vector<placedRow> rows;
    auto o = db_.Find(rows,
                      "SELECT openid, `cycle`, state, errcode, errmsg, msgid, sent_at, "
                      "finished_at, `position` FROM delivery WHERE message_id = ? AND `cycle` = ? "
                      "AND `position` >= ? ORDER BY `position` LIMIT ?",
                      {id, *cycle, from, wanted});
    if (!o.Err.ok()) return o.Err;
    for (placedRow& r : rows) {
      if (static_cast<int64_t>(page.rows.size()) == limit) {
        // More in this cycle: the next page starts after the last row taken.
        return std::optional<Page>(std::move(page));
      }
      // Follows each row taken, so on every way out it names the last row in the page and not the
      // extra one read.
      page.next = Cursor{*cycle, r.Position};
      // Moves only the Delivery part; Position is left behind.
      page.rows.push_back(std::move(static_cast<model::Delivery&>(r)));
    }
    // This cycle is read to its end; on to the one before it.
    const std::optional<base::Time> done = cycle;
    // Also runs when the page has just become full at a cycle's end: an older cycle keeps next
    // set, and none means this was the last page.
    if (base::Status err = olderCycle(done); !err.ok()) return err;
    ended = !cycle;
  }
  if (ended) page.next.reset();
  return std::optional<Page>(std::move(page));
}

}  // namespace notice::ledger
