// Notice types and notices: registration, and the push jobs' selection and stamping.
#include <map>
#include <string>

#include "apiserver/service/service.h"
#include "pkg/util/util.h"
#include "platform/json/raw.h"

namespace apiserver::service {
namespace {

using platform::json::Raw;

// The answer to a notice (or a lookup) whose type does not exist.
constexpr const char* kNoTemplate = "没有匹配的模板";

// Due instant notices: active, of an instant type, never sent (the zero update_at, for which
// TIMESTAMPDIFF gives NULL) or last sent more than two hours ago by the server's clock.
constexpr const char* kDueInstant =
    "select * from message m join message_type mt on m.msg_type_id = mt.id \n\t\t"
    "where m.status = 1 and mt.remind_type_id = 1 and "
    "(m.update_at = ? or timestampdiff(second,m.update_at,now())>7200)";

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

platform::StatusOr<model::MessageType> Service::InsertMessageType(
    const model::http::MessageTypeReq& req) {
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
    log_.Errorf("QueryMsgType=====%v", platform::NotFoundError(kNoTemplate));
    return std::nullopt;
  }
  log_.Error("QueryMsgType=====out=====");
  return types;
}

platform::StatusOr<model::http::MessageResp> Service::InsertMessage(
    const model::http::MessageReq& req) {
  log_.Error("InsertMessage=============enter");
  // The template payload; a map, so that its members come out in byte order of their keys.
  std::map<std::string, Raw> payload;
  payload["miniprogram"] = Raw{pkg::util::MarshalToString(req.Miniprogram)};

  auto types = QueryMsgType(req.MsgTypeID);
  if (!types) {
    log_.Errorf("InsertMessage=====QueryMsgType====%v", platform::NotFoundError(kNoTemplate));
    return platform::NotFoundError(kNoTemplate);
  }
  const model::MessageType& type = types->front();
  payload["template_id"] = Raw{pkg::util::MarshalToString(type.TemplateID)};

  // Content entry i belongs to key i; a repeated key keeps its last content.
  std::map<std::string, model::http::Tag> data;
  for (size_t i = 0; i < req.Keys.size(); ++i) {
    if (i >= req.Content.size()) {
      return platform::InvalidArgumentError(
          "content has " + std::to_string(req.Content.size()) + " entries but keys has " +
          std::to_string(req.Keys.size()) + ": no content for key \"" + req.Keys[i] + "\"");
    }
    data[req.Keys[i]] = req.Content[i];
  }
  payload["data"] = Raw{pkg::util::MarshalToString(data)};

  model::Message m;
  m.MsgTypeID = req.MsgTypeID;
  m.RemindTypeID = type.RemindTypeID;
  m.MsgContent = pkg::util::MarshalToString(payload);
  m.Target = pkg::util::MarshalToString(req.Target);
  // CreatedAt is stamped by the insert; UpdateAt stays the zero time until the first send.
  auto o = DB->Create(m);
  if (!o.Err.ok()) {
    log_.Errorf("InsertMessage=====Create%v", o.Err);
    return o.Err;
  }
  return model::http::MessageResp{o.RowsAffected};
}

Selection Service::getMsgByType(int64_t remindType) {
  Selection s;
  if (remindType != 1) return s;  // delay and period notices have no selection yet
  s.Err = DB->Find(s.Messages, kDueInstant, {platform::Time()}).Err;
  return s;
}

platform::Status Service::UpdateMessage(int64_t remindType, int64_t id,
                                        const std::map<std::string, Value>& values) {
  if (remindType < 1 || remindType > 3 || values.empty()) return {};
  std::string sql = "UPDATE `message` SET ";
  std::vector<platform::mysql::Value> args;
  for (const auto& [column, value] : values) {  // in byte order of the column names
    if (!isColumnName(column)) {
      return platform::InvalidArgumentError("invalid column name \"" + column + "\"");
    }
    if (!args.empty()) sql += ',';
    sql += '`' + column + "`=?";
    std::visit([&](const auto& v) { args.emplace_back(v); }, value);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(id);
  return DB->Exec(sql, args).Err;
}

}  // namespace apiserver::service
