// Notice types and notices: registration, and the push jobs' selection and stamping.
#include <time.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/format/format.h"
#include "base/json/raw.h"
#include "base/json/writer.h"
#include "base/output.h"
#include "notice/service/internal/statements.h"
#include "notice/service/service.h"

namespace notice::service {
namespace {

using base::json::Raw;

// The answer to a notice (or a lookup) whose type does not exist.
constexpr const char* kNoTemplate = "没有匹配的模板";

// Due instant notices: active, of an instant type, never sent (the zero update_at, for which
// TIMESTAMPDIFF gives NULL) or last sent more than two hours ago by the server's clock.
constexpr const char* kDueInstant =
    "select * from message m join message_type mt on m.msg_type_id = mt.id \n\t\t"
    "where m.status = 1 and mt.remind_type_id = 1 and "
    "(m.update_at = ? or timestampdiff(second,m.update_at,now())>7200)";

using internal::kPushLimit;

// The active notices of a delay or period type in id order, with their limit as push_limit and
// their type's start date and interval beside them (under names of their own, since the first
// of two equal column names fills a field). Delay notices that reached their limit are left
// out here: they stay active for good, and would otherwise be read by every run.
std::string datedNoticesSQL(int64_t remindType) {
  std::string sql =
      "select m.id, m.msg_type_id, m.remind_type_id, m.msg_content, m.target, m.create_at, "
      "m.update_at, m.push_count, ";
  sql += kPushLimit;
  sql +=
      " as push_limit, mt.push_date as type_push_date, mt.interval_time as type_interval_time "
      "from message m join message_type mt on m.msg_type_id = mt.id "
      "where m.status = 1 and mt.remind_type_id = ?";
  if (remindType == 2) {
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

  static constexpr std::string_view kTypeName = "service.datedRow";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple_cat(
        model::Message::Fields(),
        std::tuple{
            Field{"TypePushDate", "", "type_push_date", &datedRow::TypePushDate},
            Field{"TypeIntervalTime", "", "type_interval_time", &datedRow::TypeIntervalTime}});
  }
};

using std::chrono::sys_days;

// The date of t in the process's time zone (TZ, else the system's): the zone whose 09:30 starts
// the delay and period runs.
sys_days localDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return sys_days{std::chrono::year{tm.tm_year + 1900} /
                  std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                  std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// A type's start date: a real calendar day written YYYY-MM-DD, zero-padded; none otherwise.
std::optional<sys_days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                  std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// A delay notice below its limit (the statement keeps no other) is due from its start date on,
// once a day: not when it was already sent today.
bool delayDue(const datedRow& r, std::optional<sys_days> start, sys_days today) {
  if (start && today < *start) return false;
  return r.UpdateAt.IsZero() || localDate(r.UpdateAt.Point()) < today;
}

// A period notice is due on its start date (else the day it was posted) and every interval of
// days after it; an interval of 0 or less means every day.
bool periodDue(const datedRow& r, std::optional<sys_days> start, sys_days today) {
  if (!start) {
    if (r.CreatedAt.IsZero()) return false;  // no day to count from
    start = localDate(r.CreatedAt.Point());
  }
  if (today < *start) return false;
  int64_t days = (today - *start).count();
  return r.TypeIntervalTime <= 0 || days % r.TypeIntervalTime == 0;
}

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

base::StatusOr<model::MessageType> Service::InsertMessageType(const model::MessageTypeReq& req) {
  model::MessageType t;  // the id comes from the table, never from the request
  t.TypeName = req.TypeName;
  t.SysName = req.SysName;
  t.RemindTypeID = req.RemindTypeID;
  t.RemindType = req.RemindType;
  t.PushDate = req.PushDate;
  t.PushTime = req.PushTime;
  t.IntervalTime = req.IntervalTime;
  t.PushLimit = req.PushLimit;
  t.TemplateID = req.TemplateID;
  auto o = DB->Create(t);
  if (!o.Err.ok()) return o.Err;
  return t;
}

std::optional<std::vector<model::MessageType>> Service::QueryMsgType(int64_t id) {
  log_.Error("QueryMsgType=============enter");
  log_.Errorf("QueryMsgType========params:%v", id);
  std::vector<model::MessageType> types;
  if (id > 0) {
    model::MessageType t;
    auto o =
        DB->First(t, "SELECT * FROM `message_type` WHERE `id` = ? ORDER BY `id` LIMIT 1", {id});
    log_.Errorf("QueryMsgType========sql:%v", o);
    if (o.Err.ok()) types.push_back(std::move(t));
  } else if (id == 0) {
    // A failed listing reads as no type at all (the database layer reports it); a row that
    // could not be read in full is still listed.
    DB->Find(types, "SELECT * FROM `message_type`").Err.IgnoreError();
  }
  if (types.empty()) {
    // Every failure to read looks like a type that does not exist.
    log_.Errorf("QueryMsgType=====%v", base::NotFoundError(kNoTemplate));
    return std::nullopt;
  }
  log_.Error("QueryMsgType=====out=====");
  return types;
}

base::StatusOr<model::MessageResp> Service::InsertMessage(const model::MessageReq& req) {
  log_.Error("InsertMessage=============enter");
  // The template payload; a map, so that its members come out in byte order of their keys.
  std::map<std::string, Raw> payload;
  payload["miniprogram"] = Raw{base::json::Marshal(req.Miniprogram)};

  auto types = QueryMsgType(req.MsgTypeID);
  if (!types) {
    log_.Errorf("InsertMessage=====QueryMsgType====%v", base::NotFoundError(kNoTemplate));
    return base::NotFoundError(kNoTemplate);
  }
  const model::MessageType& type = types->front();
  payload["template_id"] = Raw{base::json::Marshal(type.TemplateID)};

  // Content entry i belongs to key i; a repeated key keeps its last content.
  std::map<std::string, model::Tag> data;
  for (size_t i = 0; i < req.Keys.size(); ++i) {
    if (i >= req.Content.size()) {
      return base::InvalidArgumentError("content has " + std::to_string(req.Content.size()) +
                                        " entries but keys has " + std::to_string(req.Keys.size()) +
                                        ": no content for key \"" + req.Keys[i] + "\"");
    }
    data[req.Keys[i]] = req.Content[i];
  }
  payload["data"] = Raw{base::json::Marshal(data)};

  model::Message m;
  m.MsgTypeID = req.MsgTypeID;
  m.RemindTypeID = type.RemindTypeID;
  m.MsgContent = base::json::Marshal(payload);
  m.Target = base::json::Marshal(req.Target);
  // CreatedAt is stamped by the insert; UpdateAt stays the zero time until the first send.
  auto o = DB->Create(m);
  if (!o.Err.ok()) {
    log_.Errorf("InsertMessage=====Create%v", o.Err);
    return o.Err;
  }
  return model::MessageResp{o.RowsAffected};
}

Selection Service::getMsgByType(int64_t remindType, std::chrono::system_clock::time_point now) {
  Selection s;
  if (remindType == 1) {
    s.Err = DB->Find(s.Messages, kDueInstant, {base::Time()}).Err;
    return s;
  }
  if (remindType != 2 && remindType != 3) return s;
  std::vector<datedRow> rows;
  s.Err = DB->Find(rows, datedNoticesSQL(remindType), {remindType}).Err;
  const sys_days today = localDate(now);
  std::set<int64_t> badTypes;
  for (datedRow& r : rows) {
    std::optional<sys_days> start;
    if (!r.TypePushDate.empty()) {
      start = parseDate(r.TypePushDate);
      if (!start) {
        // Registration takes any text; say once per run why the type's notices stay unsent.
        if (badTypes.insert(r.MsgTypeID).second) {
          base::WriteStderrStamped(base::format::Sprintf(
              "notice type %d: push_date %q is not a date written YYYY-MM-DD, so its notices "
              "are not sent",
              r.MsgTypeID, r.TypePushDate));
        }
        continue;
      }
    }
    if (remindType == 2 ? delayDue(r, start, today) : periodDue(r, start, today)) {
      s.Messages.push_back(std::move(static_cast<model::Message&>(r)));
    }
  }
  return s;
}

base::Status Service::UpdateMessage(int64_t remindType, int64_t id,
                                    const std::map<std::string, Value>& values) {
  if (remindType < 1 || remindType > 3 || values.empty()) return {};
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
  return DB->Exec(sql, args).Err;
}

}  // namespace notice::service
