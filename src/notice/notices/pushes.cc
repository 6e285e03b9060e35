#include "notice/notices/pushes.h"

#include <set>
#include <string_view>
#include <tuple>

#include "mysql/mysql.h"
#include "notice/ledger/sending.h"
#include "notice/notices/due.h"
#include "notice/notices/recipients.h"

namespace notice::notices {
namespace {

// Due instant notices: active, of an instant type, never sent (the zero update_at, for which
// TIMESTAMPDIFF gives NULL) or last sent more than two hours ago by the server's clock. With
// their recipients: a list too long for a row is only named there (see recipients.h).
constexpr const char* kDueInstant =
    "select * from message m join message_type mt on m.msg_type_id = mt.id \n\t\t"
    "where m.status = 1 and mt.remind_type_id = 1 and "
    "(m.update_at = ? or timestampdiff(second,m.update_at,now())>7200)";

// A notice's send limit: its own when above 0, else its type's, else 1 (once). Over the
// notice m joined with its type mt.
constexpr const char* kPushLimit =
    "case when m.push_limit > 0 then m.push_limit when mt.push_limit > 0 then mt.push_limit "
    "else 1 end";

// The columns of a notice as the push runs read it, without its recipients: delay and period
// notices with their limit as push_limit.
std::string noticeColumns(model::RemindType type) {
  std::string sql =
      "select m.id, m.msg_type_id, m.remind_type_id, m.msg_content, m.create_at, "
      "m.update_at, m.push_count, ";
  if (type == model::RemindType::kInstant) {
    sql += "m.push_limit";
  } else {
    sql += kPushLimit;
    sql += " as push_limit";
  }
  return sql;
}

// The active notices of a delay or period type in id order, with their limit as push_limit and
// their type's start date and interval beside them (under names of their own, since the first
// of two equal column names fills a field). Delay notices that reached their limit are left
// out here: they stay active for good, and would otherwise be read by every run.
std::string datedNoticesSQL(model::RemindType type) {
  std::string sql = noticeColumns(type);
  sql +=
      ", mt.push_date as type_push_date, mt.interval_time as type_interval_time "
      "from message m join message_type mt on m.msg_type_id = mt.id "
      "where m.status = 1 and mt.remind_type_id = ?";
  if (type == model::RemindType::kDelay) {
    sql += " and m.push_count < ";
    sql += kPushLimit;
  }
  sql += " order by m.id";
  return sql;
}

// A row of that read.
struct datedRow : model::Message {
  std::string TypePushDate;
  int64_t TypeIntervalTime = 0;

  static constexpr std::string_view kTypeName = "notices.datedRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple_cat(
        model::Message::Fields(),
        std::tuple{
            Field{"TypePushDate", "", "type_push_date", &datedRow::TypePushDate},
            Field{"TypeIntervalTime", "", "type_interval_time", &datedRow::TypeIntervalTime}});
  }
};

bool isColumnName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::StatusOr<Pushes::Cancelled> Pushes::Cancel(int64_t id, ledger::Sending& sending) {
  Cancelled c;
  bool found = false;
  // One transaction, safe to repeat: the status, and the mark that a run sending the notice
  // (on any instance) reads at its next renewal; a run's stamps on another node can race it.
  mysql::Committed done;
  for (int tries = 0; tries < 3; ++tries) {
    done = db_.Transact([&](mysql::Tx& tx) -> base::Status {
      mysql::Rows rows;
      auto o = tx.Query(rows, "SELECT status, target FROM message WHERE id = ? FOR UPDATE", {id});
      if (!o.Err.ok()) return o.Err;
      found = !rows.Data.empty();
      if (!found) return {};
      c.recipients = RecipientCount(rows.Data[0][1].value_or(""));
      o = tx.Exec("UPDATE message SET status = 0 WHERE id = ? AND status <> 0", {id});
      if (!o.Err.ok()) return o.Err;
      c.wasActive = o.RowsAffected > 0;
      return sending.MarkCancelled(tx, id);
    });
    if (!mysql::IsLostRace(done.Err)) break;
  }
  if (!done.Err.ok()) return done.Err;
  if (!found) return base::NotFoundError("id: no notice has the id " + std::to_string(id));
  return c;
}

base::StatusOr<std::string> Pushes::Target(int64_t id) {
  mysql::Rows rows;
  auto o = db_.Query(rows, "SELECT target FROM message WHERE id = ?", {id});
  if (!o.Err.ok()) return o.Err;
  // A notice gone since the selection has no recipients left.
  if (rows.Data.empty() || !rows.Data[0][0]) return std::string("null");
  return std::move(*rows.Data[0][0]);
}

base::StatusOr<std::optional<std::string>> Pushes::RecipientChunk(int64_t id, int64_t chunk) {
  mysql::Rows rows;
  auto o =
      db_.Query(rows, "SELECT openids FROM message_recipient WHERE message_id = ? AND chunk = ?",
                {id, chunk});
  if (!o.Err.ok()) return o.Err;
  if (rows.Data.empty() || !rows.Data[0][0]) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*rows.Data[0][0]));
}

base::StatusOr<bool> Pushes::HasRecipientData(int64_t id) {
  mysql::Rows rows;
  auto o =
      db_.Query(rows, "SELECT 1 FROM message_recipient_data WHERE message_id = ? LIMIT 1", {id});
  if (!o.Err.ok()) return o.Err;
  return !rows.Data.empty();
}

base::StatusOr<std::vector<RecipientDataRow>> Pushes::RecipientData(
    int64_t id, const std::vector<int64_t>& positions) {
  std::vector<RecipientDataRow> out;
  if (positions.empty()) return out;
  // By the rows' keys: a chunk of a resumed cycle may be spread over a long list.
  std::string sql =
      "SELECT `position`, data FROM message_recipient_data WHERE message_id = ? AND `position` "
      "IN (";
  std::vector<mysql::Value> args{id};
  for (int64_t p : positions) {
    sql += args.size() == 1 ? "?" : ",?";
    args.emplace_back(p);
  }
  sql += ") ORDER BY `position`";
  mysql::Rows rows;
  auto o = db_.Query(rows, sql, args);
  if (!o.Err.ok()) return o.Err;
  for (auto& row : rows.Data) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    out.push_back({std::stoll(*row[0]), std::move(*row[1])});
  }
  return out;
}

Selection Pushes::Due(model::RemindType type, std::chrono::system_clock::time_point now) {
  Selection s;
  if (type == model::RemindType::kInstant) {
    s.Err = db_.Find(s.Messages, kDueInstant, {base::Time()}).Err;
    s.WithTargets = true;
    return s;
  }
  std::vector<datedRow> rows;
  s.Err = db_.Find(rows, datedNoticesSQL(type), {static_cast<int64_t>(type)}).Err;
  const sys_days today = LocalDate(now);
  std::set<int64_t> unsendable;
  for (datedRow& r : rows) {
    std::optional<sys_days> start;
    if (!r.TypePushDate.empty()) {
      start = ParseDate(r.TypePushDate);
      if (!start) {
        // Registration takes any text; the run says once per type why its notices stay unsent.
        if (unsendable.insert(r.MsgTypeID).second) {
          s.Unsendable.push_back({r.MsgTypeID, r.TypePushDate});
        }
        continue;
      }
    }
    const bool due = type == model::RemindType::kDelay
                         ? DelayDue(r.UpdateAt, start, today)
                         : PeriodDue(r.CreatedAt, r.TypeIntervalTime, start, today);
    if (due) s.Messages.push_back(std::move(static_cast<model::Message&>(r)));
  }
  return s;
}

base::StatusOr<std::vector<model::Message>> Pushes::WithPendingRecipients(model::RemindType type) {
  std::string sql = noticeColumns(type);
  sql +=
      " from message m join message_type mt on m.msg_type_id = mt.id "
      "where m.status = 1 and mt.remind_type_id = ? and exists "
      "(select 1 from delivery d where d.message_id = m.id and d.state = 'pending') "
      "order by m.id";
  std::vector<model::Message> messages;
  if (base::Status err = db_.Find(messages, sql, {static_cast<int64_t>(type)}).Err; !err.ok()) {
    return err;
  }
  return messages;
}

namespace {

// The stamp's statement through exec (the pool, or a transaction).
template <class E>
base::Status updateMessage(E& exec, int64_t remindType, int64_t id, const Values& values) {
  if (!model::RemindTypeOf(remindType) || values.empty()) return {};
  std::string sql = "UPDATE `message` SET ";
  std::vector<mysql::Value> args;
  for (const auto& [column, value] : values) {  // in byte order of the column names
    if (!isColumnName(column)) {
      return base::InvalidArgumentError("invalid column name \"" + column + "\"");
    }
    if (!args.empty()) sql += ',';
    sql += '`' + column + "`=?";
    std::visit([&](const auto& v) { args.emplace_back(v); }, value);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(id);
  return exec.Exec(sql, args).Err;
}

}  // namespace

base::Status Pushes::UpdateMessage(int64_t remindType, int64_t id, const Values& values) {
  return updateMessage(db_, remindType, id, values);
}

base::Status Pushes::UpdateMessage(mysql::Tx& tx, int64_t remindType, int64_t id,
                                   const Values& values) {
  return updateMessage(tx, remindType, id, values);
}

}  // namespace notice::notices
