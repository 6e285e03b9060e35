#include "notice/notices/intake.h"

#include <future>
#include <map>
#include <string>

#include "base/json/raw.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "mysql/mysql.h"
#include "notice/notices/types.h"

namespace notice::notices {

using base::json::Marshal;
using base::json::Raw;

base::StatusOr<model::Message> Intake::newMessage(const model::MessageReq& req) {
  log_.Error("InsertMessage=============enter");
  // The template payload; a map, so that its members come out in byte order of their keys.
  std::map<std::string, Raw> payload;
  payload["miniprogram"] = Raw{Marshal(req.Miniprogram)};

  auto types = types_.QueryMsgType(req.MsgTypeID);
  if (!types) {
    log_.Errorf("InsertMessage=====QueryMsgType====%v", base::NotFoundError(kNoTemplate));
    return base::NotFoundError(kNoTemplate);
  }
  const model::MessageType& type = types->front();
  payload["template_id"] = Raw{Marshal(type.TemplateID)};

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
  payload["data"] = Raw{Marshal(data)};

  model::Message m;
  m.MsgTypeID = req.MsgTypeID;
  m.RemindTypeID = type.RemindTypeID;
  m.MsgContent = Marshal(payload);
  m.Target = Marshal(req.Target);
  // CreatedAt is stamped by the insert; UpdateAt stays the zero time until the first send.
  return m;
}

void Intake::InsertMessage(const model::MessageReq& req, Added done) {
  base::StatusOr<model::Message> m = newMessage(req);
  if (!m.ok()) return done(m.status());
  writer_.Add(std::move(*m), [this, done = std::move(done)](const mysql::Outcome& o) {
    if (!o.Err.ok()) {
      log_.Errorf("InsertMessage=====Create%v", o.Err);
      return done(o.Err);
    }
    done(model::MessageResp{o.RowsAffected, o.LastInsertID});
  });
}

base::StatusOr<model::MessageResp> Intake::InsertMessage(const model::MessageReq& req) {
  std::promise<base::StatusOr<model::MessageResp>> added;
  InsertMessage(req, [&](base::StatusOr<model::MessageResp> r) { added.set_value(std::move(r)); });
  return added.get_future().get();
}

}  // namespace notice::notices
