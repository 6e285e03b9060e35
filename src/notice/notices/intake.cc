#include "notice/notices/intake.h"

#include <algorithm>
#include <future>
#include <map>
#include <string>

#include "base/json/raw.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "mysql/mysql.h"
#include "notice/notices/recipients.h"
#include "notice/notices/types.h"

namespace notice::notices {

using base::json::Marshal;
using base::json::Raw;

namespace {

// A recipients' chunk holds at most this many OpenIDs.
constexpr size_t kChunkRecipients = 10000;
constexpr size_t kChunkBytes = 1 << 20;

}  // namespace

base::StatusOr<Intake::Stored> Intake::storedRecipients(
    const std::optional<base::PackedStrings>& target, size_t rest) const {
  Stored out;
  // A list that fits a row with the rest of the notice stays in its target, as it always did.
  const size_t room = limits_.maxStatement > rest ? limits_.maxStatement - rest : 0;
  if (!target || target->Bytes() + 3 * target->size() + 2 <= room) {
    out.target = Marshal(target);
    if (out.target.size() <= room) return out;
    out.target.clear();
  }
  const size_t chunkBytes = std::min(kChunkBytes, limits_.maxStatement / 2);
  std::string chunk = "[";
  size_t inChunk = 0;
  std::string one;
  for (size_t i = 0; i < target->size(); ++i) {
    one.clear();
    base::json::WriteString(one, (*target)[i]);
    if (one.size() + 2 > chunkBytes) {
      return base::InvalidArgumentError("target: recipient " + std::to_string(i) + " is " +
                                        std::to_string((*target)[i].size()) +
                                        " bytes long, more than a stored list takes");
    }
    if (inChunk == kChunkRecipients || chunk.size() + one.size() + 2 > chunkBytes) {
      chunk += ']';
      out.chunks.push_back(std::move(chunk));
      chunk = "[";
      inChunk = 0;
    }
    if (inChunk > 0) chunk += ',';
    chunk += one;
    ++inChunk;
  }
  chunk += ']';
  out.chunks.push_back(std::move(chunk));
  out.target = ChunkedTarget(
      {static_cast<int64_t>(target->size()), static_cast<int64_t>(out.chunks.size())});
  return out;
}

base::StatusOr<Intake::Row> Intake::newMessage(const model::MessageReq& req) {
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

  Row row;
  model::Message& m = row.message;
  m.MsgTypeID = req.MsgTypeID;
  m.RemindTypeID = type.RemindTypeID;
  m.MsgContent = Marshal(payload);
  // The rest of the row: its content, and room for the other columns and the statement.
  base::StatusOr<Stored> stored = storedRecipients(req.Target, m.MsgContent.size() + 1024);
  if (!stored.ok()) return stored.status();
  m.Target = std::move(stored->target);
  row.chunks = std::move(stored->chunks);
  // CreatedAt is stamped by the insert; UpdateAt stays the zero time until the first send.
  return row;
}

void Intake::InsertMessage(const model::MessageReq& req, Added done) {
  base::StatusOr<Row> row = newMessage(req);
  if (!row.ok()) return done(row.status());
  writer_.Add(std::move(row->message), std::move(row->chunks),
              [this, done = std::move(done)](const mysql::Outcome& o) {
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
