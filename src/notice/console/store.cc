/*
 * Runs the console's SELECTs and turns their rows into the structs its pages show. The notice
 * queries share one column list and one join. They read into private row structs, whose Fields()
 * tie columns to members, and convert those with Summary(). That leaves the counts by state empty,
 * so each of them then calls count(), which fills them from the delivery table with one grouped
 * query. A failed query ends the method with its error, and no partial result is returned.
 */
#include "notice/console/store.h"

#include <string>
#include <tuple>

#include "base/reflect.h"
#include "mysql/mysql.h"
#include "notice/notices/unsent.h"

namespace notice::console {
namespace {

// One row of kSummaryColumns. The lower-case names in Fields() are the column names or aliases of
// that SELECT, so a column renamed or added there has to change here too.
struct summaryRow {
  int64_t ID = 0;
  int64_t MsgTypeID = 0;
  std::string TypeName;
  base::Time CreatedAt;
  int64_t Status = 0;
  // What tells whether the push jobs will send it: its type's row, and its target.
  int64_t TypeFound = 0;
  // 0 here and an empty TypePushDate also stand for a missing type row, because the SELECT wraps
  // both in IFNULL. TypeFound tells the two cases apart.
  int64_t TypeRemindTypeID = 0;
  std::string TypePushDate;
  int64_t NoRecipients = 0;
  std::string APIKey;

  static constexpr std::string_view kTypeName = "console.summaryRow";
  static constexpr auto Fields() {
    using base::Field;
    using R = summaryRow;
    return std::tuple{Field{"ID", "", "id", &R::ID},
                      Field{"MsgTypeID", "", "msg_type_id", &R::MsgTypeID},
                      Field{"TypeName", "", "type_name", &R::TypeName},
                      Field{"CreatedAt", "", "create_at", &R::CreatedAt},
                      Field{"Status", "", "status", &R::Status},
                      Field{"TypeFound", "", "type_found", &R::TypeFound},
                      Field{"TypeRemindTypeID", "", "type_remind_type_id", &R::TypeRemindTypeID},
                      Field{"TypePushDate", "", "type_push_date", &R::TypePushDate},
                      Field{"NoRecipients", "", "no_recipients", &R::NoRecipients},
                      Field{"APIKey", "", "api_key", &R::APIKey}};
  }

  // Callable on an rvalue only, since it moves the strings out of the row. The counts stay empty
  // until Store::count fills them.
  NoticeSummary Summary() && {
    // Only these three fields are set, so NeverSent sees defaults in the rest of the type. If it
    // comes to depend on another one, that column must join the SELECT and this copy.
    model::MessageType type;
    type.ID = MsgTypeID;
    type.RemindTypeID = TypeRemindTypeID;
    type.PushDate = TypePushDate;
    // Initialized by position: the order must follow NoticeSummary's members, and the bare {} is
    // counts.
    return {ID,
            MsgTypeID,
            std::move(TypeName),
            CreatedAt,
            Status,
            {},
            notices::NeverSent(MsgTypeID, TypeFound ? &type : nullptr, NoRecipients != 0),
            std::move(APIKey)};
  }
};

// A summary row plus the columns that Notice() adds between kSummaryColumns and kSummaryFrom.
struct detailRow : summaryRow {
  int64_t RemindTypeID = 0;
  std::string MsgContent;
  std::string Target;
  base::Time UpdateAt;

  static constexpr std::string_view kTypeName = "console.detailRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple_cat(
        summaryRow::Fields(),
        std::tuple{Field{"RemindTypeID", "", "remind_type_id", &detailRow::RemindTypeID},
                   Field{"MsgContent", "", "msg_content", &detailRow::MsgContent},
                   Field{"Target", "", "target", &detailRow::Target},
                   Field{"UpdateAt", "", "update_at", &detailRow::UpdateAt}});
  }
};

struct cycleRow {
  base::Time Cycle;

  static constexpr std::string_view kTypeName = "console.cycleRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Cycle", "", "cycle", &cycleRow::Cycle}};
  }
};

// The optional members keep a NULL column distinct from a zero or an empty time.
struct recipientRow {
  int64_t Position = 0;
  std::string OpenID;
  base::Time Cycle;
  std::string State;
  std::optional<int64_t> Errcode;
  std::string Errmsg;
  std::optional<int64_t> MsgID;
  std::optional<base::Time> SentAt;
  std::optional<base::Time> FinishedAt;

  static constexpr std::string_view kTypeName = "console.recipientRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Position", "", "position", &recipientRow::Position},
                      Field{"OpenID", "", "openid", &recipientRow::OpenID},
                      Field{"Cycle", "", "cycle", &recipientRow::Cycle},
                      Field{"State", "", "state", &recipientRow::State},
                      Field{"Errcode", "", "errcode", &recipientRow::Errcode},
                      Field{"Errmsg", "", "errmsg", &recipientRow::Errmsg},
                      Field{"MsgID", "", "msgid", &recipientRow::MsgID},
                      Field{"SentAt", "", "sent_at", &recipientRow::SentAt},
                      Field{"FinishedAt", "", "finished_at", &recipientRow::FinishedAt}};
  }
};

// The summary's columns, then more; then FROM.
constexpr const char* kSummaryColumns =
    "SELECT m.id, m.msg_type_id, IFNULL(mt.type_name, '') AS type_name, m.create_at, m.status, "
    "mt.id IS NOT NULL AS type_found, IFNULL(mt.remind_type_id, 0) AS type_remind_type_id, "
    "IFNULL(mt.push_date, '') AS type_push_date, m.target IN ('null', '[]') AS no_recipients, "
    "IFNULL(c.api_key, '') AS api_key";
// LEFT JOINs keep a notice in the result when its type is gone or no caller was recorded. The
// trailing space lets a WHERE clause be appended directly.
constexpr const char* kSummaryFrom =
    " FROM message m LEFT JOIN message_type mt ON mt.id = m.msg_type_id LEFT JOIN "
    "message_caller c ON c.message_id = m.id ";

}  // namespace

// Builds one SELECT per day, joined by UNION ALL, each tagged with the day's index so that its
// counts find their way back to out[i]. A day without rows keeps an empty map.
base::StatusOr<std::vector<StateCounts>> Store::RowsByDay(const std::vector<base::Time>& days,
                                                          const base::Time& end) {
  std::vector<StateCounts> out(days.size());
  // Without days there would be no SELECT to run, only an empty statement.
  if (days.empty()) return out;
  // One range of the index on (recorded_at, state) per day: three times quicker than one pass
  // that works out each row's day, and right whatever the zones of the days and the rows.
  std::string sql;
  std::vector<mysql::Value> args;
  for (size_t i = 0; i < days.size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT " + std::to_string(i) +
           " AS day, state, COUNT(*) FROM delivery WHERE recorded_at >= ? AND recorded_at < ? "
           "GROUP BY state";
    args.emplace_back(days[i]);
    // Each range is half-open and ends where the next day starts, so a row recorded exactly at
    // midnight counts once, for the new day. With days {D0, D1} the ranges are [D0, D1) and [D1,
    // end).
    args.emplace_back(i + 1 < days.size() ? days[i + 1] : end);
  }
  mysql::Rows rows;
  auto o = db_.Query(rows, sql, args);
  if (!o.Err.ok()) return o.Err;
  for (const auto& r : rows.Data) {
    if (!r[0] || !r[1] || !r[2]) continue;
    size_t i = std::stoul(*r[0]);
    if (i < out.size()) out[i][*r[1]] += std::stoll(*r[2]);
  }
  return out;
}

// Adds the counts to notices in place. byID points into the vector, so it must not grow or be
// reordered before the loop over the rows ends.
base::Status Store::count(std::vector<NoticeSummary>& notices) {
  // An empty list would produce "IN ()", which MySQL rejects.
  if (notices.empty()) return {};
  std::string sql = "SELECT message_id, state, COUNT(*) FROM delivery WHERE message_id IN (";
  std::vector<mysql::Value> args;
  std::map<int64_t, NoticeSummary*> byID;
  for (NoticeSummary& n : notices) {
    // args is still empty at the first notice, so three notices give "?,?,?".
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(n.ID);
    byID[n.ID] = &n;
  }
  sql += ") GROUP BY message_id, state";
  mysql::Rows rows;
  if (auto o = db_.Query(rows, sql, args); !o.Err.ok()) return o.Err;
  for (const auto& r : rows.Data) {
    if (!r[0] || !r[1] || !r[2]) continue;
    auto n = byID.find(std::stoll(*r[0]));
    // A state without rows gets no entry at all rather than a zero.
    if (n != byID.end()) n->second->counts[*r[1]] = std::stoll(*r[2]);
  }
  return {};
}

// The optional filters are joined with AND. Their arguments are added in the order of the
// placeholders: type, state, limit.
base::StatusOr<std::vector<NoticeSummary>> Store::Notices(std::optional<int64_t> type,
                                                          const std::string& state, int64_t limit) {
  std::string sql = std::string(kSummaryColumns) + kSummaryFrom;
  std::vector<mysql::Value> args;
  std::string where;
  if (type) {
    where += "m.msg_type_id = ?";
    args.emplace_back(*type);
  }
  if (!state.empty()) {
    if (!where.empty()) where += " AND ";
    where += "EXISTS (SELECT 1 FROM delivery d WHERE d.message_id = m.id AND d.state = ?)";
    args.emplace_back(state);
  }
  // where holds only fixed text and placeholders; the filter values travel in args.
  if (!where.empty()) sql += "WHERE " + where;
  sql += " ORDER BY m.id DESC LIMIT ?";
  args.emplace_back(limit);
  std::vector<summaryRow> rows;
  if (auto o = db_.Find(rows, sql, args); !o.Err.ok()) return o.Err;
  std::vector<NoticeSummary> out;
  out.reserve(rows.size());
  for (summaryRow& r : rows) out.push_back(std::move(r).Summary());
  if (base::Status err = count(out); !err.ok()) return err;
  return out;
}

// Works in two steps: first the ids, cut to limit, then the full summaries of just those ids. The
// counts cover every state, not only pending.
base::StatusOr<std::vector<NoticeSummary>> Store::PendingNotices(int64_t limit) {
  mysql::Rows ids;
  // The newest notices first, each looked up over the index on (message_id, state).
  auto o = db_.Query(ids,
                     "SELECT m.id FROM message m WHERE EXISTS (SELECT 1 FROM delivery d WHERE "
                     "d.message_id = m.id AND d.state = 'pending') ORDER BY m.id DESC LIMIT ?",
                     {limit});
  if (!o.Err.ok()) return o.Err;
  if (ids.Data.empty()) return std::vector<NoticeSummary>{};
  std::string sql = std::string(kSummaryColumns) + kSummaryFrom + "WHERE m.id IN (";
  std::vector<mysql::Value> args;
  for (const auto& r : ids.Data) {
    if (!r[0]) continue;
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(static_cast<int64_t>(std::stoll(*r[0])));
  }
  // IN does not keep the order of its list, so the newest-first order is asked for again.
  sql += ") ORDER BY m.id DESC";
  std::vector<summaryRow> rows;
  if (auto f = db_.Find(rows, sql, args); !f.Err.ok()) return f.Err;
  std::vector<NoticeSummary> out;
  for (summaryRow& r : rows) out.push_back(std::move(r).Summary());
  if (base::Status err = count(out); !err.ok()) return err;
  return out;
}

// An unknown id is a successful result holding an empty optional, distinct from a failed query.
base::StatusOr<std::optional<NoticeDetail>> Store::Notice(int64_t id) {
  std::vector<detailRow> rows;
  auto o = db_.Find(rows,
                    std::string(kSummaryColumns) +
                        ", m.remind_type_id, m.msg_content, m.target, m.update_at" + kSummaryFrom +
                        "WHERE m.id = ?",
                    {id});
  if (!o.Err.ok()) return o.Err;
  if (rows.empty()) return std::optional<NoticeDetail>();
  detailRow& r = rows.front();
  // The cast moves only from the base part of the row, so the members detailRow adds are still
  // intact for the lines below.
  NoticeDetail d{std::move(static_cast<summaryRow&>(r)).Summary(),
                 r.RemindTypeID,
                 std::move(r.MsgContent),
                 std::move(r.Target),
                 r.UpdateAt,
                 {}};
  // count() takes a vector, so a copy of the summary goes through it and only its counts are taken
  // back.
  std::vector<NoticeSummary> one{d.summary};
  if (base::Status err = count(one); !err.ok()) return err;
  d.summary.counts = std::move(one.front().counts);
  std::vector<cycleRow> cycles;
  auto c = db_.Find(cycles,
                    "SELECT DISTINCT `cycle` FROM delivery WHERE message_id = ? ORDER BY `cycle` "
                    "DESC",
                    {id});
  if (!c.Err.ok()) return c.Err;
  for (const cycleRow& cr : cycles) d.cycles.push_back(cr.Cycle);
  return std::optional<NoticeDetail>(std::move(d));
}

// cycle is matched by equality, so it should be one of the values in NoticeDetail::cycles. Rows
// are skipped by offset: limit 50 with offset 100 gives the third page. Past the last row the
// result is empty, not an error.
base::StatusOr<std::vector<Recipient>> Store::Recipients(int64_t id, const base::Time& cycle,
                                                         int64_t offset, int64_t limit) {
  std::vector<recipientRow> rows;
  // In the order of the unique key (message_id, cycle, position): a page costs its rows only.
  auto o = db_.Find(rows,
                    "SELECT `position`, openid, `cycle`, state, errcode, errmsg, msgid, sent_at, "
                    "finished_at FROM delivery WHERE message_id = ? AND `cycle` = ? ORDER BY "
                    "`position` LIMIT ? OFFSET ?",
                    {id, cycle, limit, offset});
  if (!o.Err.ok()) return o.Err;
  std::vector<Recipient> out;
  out.reserve(rows.size());
  for (recipientRow& r : rows) {
    // The inner braces fill model::Delivery by position, so they depend on the order of its
    // members.
    out.push_back({r.Position,
                   {std::move(r.OpenID), r.Cycle, std::move(r.State), r.Errcode,
                    std::move(r.Errmsg), r.MsgID, r.SentAt, r.FinishedAt}});
  }
  return out;
}

base::StatusOr<std::vector<model::MessageType>> Store::Types() {
  std::vector<model::MessageType> types;
  auto o = db_.Find(types, "SELECT * FROM message_type ORDER BY id");
  if (!o.Err.ok()) return o.Err;
  return types;
}

}  // namespace notice::console
