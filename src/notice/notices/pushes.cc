#include "notice/notices/pushes.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <tuple>

#include "mysql/mysql.h"
#include "notice/notices/due.h"

namespace notice::notices {
namespace {

// Due instant notices: active, of an instant type, never sent (the zero update_at, for which
// TIMESTAMPDIFF gives NULL) or last sent more than two hours ago by the server's clock.
constexpr const char* kDueInstant =
    "select * from message m join message_type mt on m.msg_type_id = mt.id \n\t\t"
    "where m.status = 1 and mt.remind_type_id = 1 and "
    "(m.update_at = ? or timestampdiff(second,m.update_at,now())>7200)";

// A notice's send limit: its own when above 0, else its type's, else 1 (once). Over the
// notice m joined with its type mt.
constexpr const char* kPushLimit =
    "case when m.push_limit > 0 then m.push_limit when mt.push_limit > 0 then mt.push_limit "
    "else 1 end";

// The columns of a notice as the push runs read it: delay and period notices with their limit
// as push_limit.
std::string noticeColumns(model::RemindType type) {
  std::string sql =
      "select m.id, m.msg_type_id, m.remind_type_id, m.msg_content, m.target, m.create_at, "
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

// A notice's status and recipients, as cancelling reads them.
struct statusRow {
  int64_t Status = 0;
  std::string Target;

  static constexpr std::string_view kTypeName = "notices.statusRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Status", "", "status", &statusRow::Status},
                      Field{"Target", "", "target", &statusRow::Target}};
  }
};

}  // namespace

base::StatusOr<Pushes::Cancelled> Pushes::Cancel(int64_t id) {
  statusRow r;
  auto found = db_.First(r, "SELECT status, target FROM message WHERE id = ?", {id});
  if (base::IsNotFound(found.Err)) {
    return base::NotFoundError("id: no notice has the id " + std::to_string(id));
  }
  if (!found.Err.ok()) return found.Err;
  // Safe to repeat; a run's stamps on another node can race it.
  auto o = mysql::RepeatOnLostRace(
      [&] { return db_.Exec("UPDATE message SET status = 0 WHERE id = ? AND status <> 0", {id}); });
  if (!o.Err.ok()) return o.Err;
  int64_t recipients = 0;
  nlohmann::json target = nlohmann::json::parse(r.Target, nullptr, /*allow_exceptions=*/false);
  if (target.is_array()) {
    for (const auto& e : target) recipients += e.is_string() ? 1 : 0;
  }
  return Cancelled{o.RowsAffected > 0, recipients};
}

base::StatusOr<bool> Pushes::IsCancelled(int64_t id) {
  std::vector<statusRow> rows;
  auto o = db_.Find(rows, "SELECT status, target FROM message WHERE id = ?", {id});
  if (!o.Err.ok()) return o.Err;
  // A notice that is gone is not sent any more either.
  return rows.empty() || rows.front().Status == 0;
}

Selection Pushes::Due(model::RemindType type, std::chrono::system_clock::time_point now) {
  Selection s;
  if (type == model::RemindType::kInstant) {
    s.Err = db_.Find(s.Messages, kDueInstant, {base::Time()}).Err;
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
      "where m.status = 1 and mt.remind_type_id = ? and m.id in "
      "(select message_id from delivery where state = 'pending') order by m.id";
  std::vector<model::Message> messages;
  if (base::Status err = db_.Find(messages, sql, {static_cast<int64_t>(type)}).Err; !err.ok()) {
    return err;
  }
  return messages;
}

base::Status Pushes::UpdateMessage(int64_t remindType, int64_t id, const Values& values) {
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
  return db_.Exec(sql, args).Err;
}

}  // namespace notice::notices
