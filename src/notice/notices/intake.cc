#include "notice/notices/intake.h"

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/raw.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "mysql/mysql.h"
#include "notice/notices/audience.h"
#include "notice/notices/recipients.h"
#include "notice/notices/types.h"
#include "notice/notices/unsent.h"

namespace notice::notices {

using base::json::Marshal;
using base::json::Raw;

namespace {

// A recipients' chunk holds at most this many OpenIDs.
constexpr size_t kChunkRecipients = 10000;
constexpr size_t kChunkBytes = 1 << 20;

// The metadata as stored: a JSON object in the system's form, from the body's text (none for
// none).
base::StatusOr<std::string> metadataOf(const base::json::Raw& given) {
  if (given.text.empty()) return std::string();
  const auto refused = [] {
    return base::InvalidArgumentError("metadata: a JSON object of at most " +
                                      std::to_string(Intake::kMaxMetadata) +
                                      " bytes as written, the caller's own reference");
  };
  // Checked before it is read: the limit also bounds its nesting.
  if (given.text.size() > Intake::kMaxMetadata) return refused();
  nlohmann::json v = nlohmann::json::parse(given.text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return refused();
  return base::json::MarshalValue(v);
}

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

base::StatusOr<Intake::New> Intake::newMessage(const model::MessageReq& req, const Posted& posted) {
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
  base::StatusOr<std::string> metadata = metadataOf(posted.extras.Metadata);
  if (!metadata.ok()) return metadata.status();

  New n;
  if (limits_.audiences && !posted.extras.Audience.text.empty()) {
    if (req.Target || !posted.extras.Recipients.text.empty()) {
      return base::InvalidArgumentError(
          "audience: in place of target (and recipients), not beside it: give one of them");
    }
    base::StatusOr<Audience> audience = ReadAudience(posted.extras.Audience.text);
    if (!audience.ok()) return audience.status();
    // The mirror holds the followers of the tracked tags only: another tag's audience would be
    // empty.
    if (!audience->All() &&
        std::find(limits_.tags.begin(), limits_.tags.end(), audience->tag) == limits_.tags.end()) {
      return base::InvalidArgumentError(
          "audience: tag " + std::to_string(audience->tag) +
          " is not tracked: the mirror holds the followers of the tags in [followers] tags only");
    }
    model::Message& m = n.row;
    m.MsgTypeID = req.MsgTypeID;
    m.RemindTypeID = type.RemindTypeID;
    m.MsgContent = Marshal(payload);
    m.Target = TargetOf(*audience);
    n.caller = {posted.apiKey, std::move(*metadata)};
    n.audienceTag = audience->tag;
    n.neverSent = NeverSent(req.MsgTypeID, type.ID == req.MsgTypeID ? &type : nullptr, false);
    return n;
  }
  // The recipients with data of their own give the target, their OpenIDs in order.
  const std::optional<base::PackedStrings>* target = &req.Target;
  std::optional<base::PackedStrings> listed;
  if (!posted.extras.Recipients.text.empty()) {
    if (req.Target) {
      return base::InvalidArgumentError(
          "recipients: in place of target, not beside it: give one of the two");
    }
    listed.emplace();
    if (base::Status err = ReadRecipients(posted.extras.Recipients.text, *listed, n.data);
        !err.ok()) {
      return err;
    }
    target = &listed;
  }
  model::Message& m = n.row;
  m.MsgTypeID = req.MsgTypeID;
  m.RemindTypeID = type.RemindTypeID;
  m.MsgContent = Marshal(payload);
  // The rest of the row: its content, and room for the other columns and the statement.
  base::StatusOr<Stored> stored = storedRecipients(*target, m.MsgContent.size() + 1024);
  if (!stored.ok()) return stored.status();
  m.Target = std::move(stored->target);
  n.chunks = std::move(stored->chunks);
  // CreatedAt is stamped by the insert; UpdateAt stays the zero time until the first send.
  n.caller = {posted.apiKey, std::move(*metadata)};
  // Type 0 is answered with the first type of the listing, whose id it does not have.
  n.neverSent = NeverSent(req.MsgTypeID, type.ID == req.MsgTypeID ? &type : nullptr,
                          !*target || (*target)->empty());
  return n;
}

void Intake::InsertMessage(const model::MessageReq& req, const Posted& posted, Added done) {
  base::StatusOr<New> n = newMessage(req, posted);
  if (!n.ok()) return done(n.status());
  writer_.Add(std::move(n->row), std::move(n->caller), std::move(n->chunks), std::move(n->data),
              [this, neverSent = std::move(n->neverSent), tag = n->audienceTag,
               done = std::move(done)](const mysql::Outcome& o) {
                if (!o.Err.ok()) {
                  log_.Errorf("InsertMessage=====Create%v", o.Err);
                  return done(o.Err);
                }
                done(model::MessageResp{o.RowsAffected, o.LastInsertID, neverSent, tag});
              });
}

base::StatusOr<model::MessageResp> Intake::InsertMessage(const model::MessageReq& req,
                                                         const Posted& posted) {
  std::promise<base::StatusOr<model::MessageResp>> added;
  InsertMessage(req, posted,
                [&](base::StatusOr<model::MessageResp> r) { added.set_value(std::move(r)); });
  return added.get_future().get();
}

}  // namespace notice::notices
