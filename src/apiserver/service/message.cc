// Notice types and notices: registration, and the push jobs' selection and stamping.
#include <map>
#include <string>

#include "apiserver/service/service.h"
#include "pkg/log/log.h"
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

platform::Result<std::optional<model::MessageType>> Service::InsertMessageType(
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
  if (o.Err) return {std::nullopt, o.Err};
  return {t, {}};
}

std::optional<std::vector<model::MessageType>> Service::QueryMsgType(int64_t id) {
  pkg::log::Error("QueryMsgType=============enter");
  pkg::log::Errorf("QueryMsgType========params:%v", id);
  std::vector<model::MessageType> types;
  if (id > 0) {
    model::MessageType t;
    auto o =
        DB->First(t, "SELECT * FROM `message_type` WHERE `id` = ? ORDER BY `id` LIMIT 1", {id});
    pkg::log::Errorf("QueryMsgType========sql:%v", o);
    if (!o.Err) types.push_back(std::move(t));
  } else if (id == 0) {
    DB->Find(types, "SELECT * FROM `message_type`");
  }
  if (types.empty()) {
    // Every failure to read looks like a type that does not exist.
    pkg::log::Errorf("QueryMsgType=====%v", platform::Error(kNoTemplate));
    return std::nullopt;
  }
  pkg::log::Error("QueryMsgType=====out=====");
  return types;
}

platform::Result<std::optional<model::http::MessageResp>> Service::InsertMessage(
    const model::http::MessageReq& req) {
  pkg::log::Error("InsertMessage=============enter");
  // The template payload; a map, so that its members come out in byte order of their keys.
  std::map<std::string, Raw> payload;
  payload["miniprogram"] = Raw{pkg::util::MarshalToString(req.Miniprogram)};

  auto types = QueryMsgType(req.MsgTypeID);
  if (!types) {
    pkg::log::Errorf("InsertMessage=====QueryMsgType====%v", platform::Error(kNoTemplate));
    return {std::nullopt, platform::Error(kNoTemplate)};
  }
  const model::MessageType& type = types->front();
  payload["template_id"] = Raw{pkg::util::MarshalToString(type.TemplateID)};

  // Content entry i belongs to key i; a repeated key keeps its last content.
  std::map<std::string, model::http::Tag> data;
  for (size_t i = 0; i < req.Keys.size(); ++i) {
    if (i >= req.Content.size()) {
      return {std::nullopt,
              platform::Error("content has " + std::to_string(req.Content.size()) +
                              " entries but keys has " + std::to_string(req.Keys.size()) +
                              ": no content for key \"" + req.Keys[i] + "\"")};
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
  if (o.Err) {
    pkg::log::Errorf("InsertMessage=====Create%v", o.Err);
    return {std::nullopt, o.Err};
  }
  return {model::http::MessageResp{o.RowsAffected}, {}};
}

platform::Result<std::vector<model::Message>> Service::getMsgByType(int64_t remindType) {
  std::vector<model::Message> messages;
  if (remindType != 1) return {messages, {}};  // delay and period notices have no selection yet
  auto o = DB->Find(messages, kDueInstant, {platform::Time()});
  return {std::move(messages), o.Err};
}

platform::Error Service::UpdateMessage(int64_t remindType, int64_t id,
                                       const std::map<std::string, Value>& values) {
  if (remindType < 1 || remindType > 3 || values.empty()) return {};
  std::string sql = "UPDATE `message` SET ";
  std::vector<platform::mysql::Value> args;
  for (const auto& [column, value] : values) {  // in byte order of the column names
    if (!isColumnName(column)) return platform::Error("invalid column name \"" + column + "\"");
    if (!args.empty()) sql += ',';
    sql += '`' + column + "`=?";
    std::visit([&](const auto& v) { args.emplace_back(v); }, value);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(id);
  return DB->Exec(sql, args).Err;
}

}  // namespace apiserver::service
