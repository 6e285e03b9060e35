#include "notice/notices/types.h"

#include "base/log/log.h"
#include "mysql/mysql.h"

namespace notice::notices {

base::StatusOr<model::MessageType> Types::InsertMessageType(const model::MessageTypeReq& req) {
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
  auto o = db_.Create(t);
  if (!o.Err.ok()) return o.Err;
  // The listing lacks it; the type itself is read from the table at its first lookup, as stored.
  forgetListing();
  return t;
}

std::optional<model::MessageType> Types::keptType(int64_t id) {
  std::lock_guard lock(typesMu_);
  auto it = types_.find(id);
  if (it == types_.end() || Steady::now() - it->second.readAt >= kTypesKeptFor) return std::nullopt;
  return it->second.type;
}

std::optional<std::vector<model::MessageType>> Types::keptListing() {
  std::lock_guard lock(typesMu_);
  if (!listedAt_ || Steady::now() - *listedAt_ >= kTypesKeptFor) return std::nullopt;
  return listing_;
}

void Types::keep(const model::MessageType& t) {
  const Steady::time_point now = Steady::now();
  std::lock_guard lock(typesMu_);
  types_.insert_or_assign(t.ID, KeptType{t, now});
}

void Types::forgetListing() {
  std::lock_guard lock(typesMu_);
  listedAt_.reset();
  ++listingEpoch_;
}

uint64_t Types::listingEpoch() {
  std::lock_guard lock(typesMu_);
  return listingEpoch_;
}

void Types::keepListing(const std::vector<model::MessageType>& types, uint64_t epoch) {
  const Steady::time_point now = Steady::now();
  std::lock_guard lock(typesMu_);
  // A type registered here since the listing was read is not in it: not kept.
  if (epoch != listingEpoch_) return;
  listing_ = types;
  listedAt_ = now;
}

std::optional<std::vector<model::MessageType>> Types::QueryMsgType(int64_t id) {
  log_.Error("QueryMsgType=============enter");
  log_.Errorf("QueryMsgType========params:%v", id);
  std::vector<model::MessageType> types;
  if (id > 0) {
    if (std::optional<model::MessageType> kept = keptType(id)) {
      // The line reads as for the lookup that found it.
      log_.Errorf("QueryMsgType========sql:%v", mysql::Outcome{{}, 1, 0});
      types.push_back(std::move(*kept));
    } else {
      model::MessageType t;
      auto o =
          db_.First(t, "SELECT * FROM `message_type` WHERE `id` = ? ORDER BY `id` LIMIT 1", {id});
      log_.Errorf("QueryMsgType========sql:%v", o);
      if (o.Err.ok()) {
        keep(t);
        types.push_back(std::move(t));
      }
    }
  } else if (id == 0) {
    if (std::optional<std::vector<model::MessageType>> kept = keptListing()) {
      types = std::move(*kept);
    } else {
      // A failed listing reads as no type at all, as the lookup's answer has always said; the
      // database layer's trace shows the cause. A row that could not be read in full is still
      // listed, but not kept.
      const uint64_t epoch = listingEpoch();
      base::Status err = db_.Find(types, "SELECT * FROM `message_type`").Err;
      if (err.ok() && !types.empty()) keepListing(types, epoch);
    }
  }
  if (types.empty()) {
    // Every failure to read looks like a type that does not exist.
    log_.Errorf("QueryMsgType=====%v", base::NotFoundError(kNoTemplate));
    return std::nullopt;
  }
  log_.Error("QueryMsgType=====out=====");
  return types;
}

}  // namespace notice::notices
