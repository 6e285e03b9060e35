#include "notice/push/store.h"

#include <map>

#include "mysql/mysql.h"
#include "notice/followers/mirror.h"
#include "notice/ledger/deliveries.h"
#include "notice/ledger/sending.h"

namespace notice::push {
namespace {

// The platform's refusal of a send to a recipient who does not follow the account.
constexpr int64_t kNotFollowing = 43004;

}  // namespace

notices::Selection DatabaseStore::Due(model::RemindType type,
                                      std::chrono::system_clock::time_point now) {
  return notices_.Due(type, now);
}

base::StatusOr<std::vector<Resumed>> DatabaseStore::PendingOf(model::RemindType type) {
  auto messages = notices_.WithPendingRecipients(type);
  if (!messages.ok()) return messages.status();
  std::vector<Resumed> out;
  if (messages->empty()) return out;
  auto cycles = deliveries_.PendingCycles(type);
  if (!cycles.ok()) return cycles.status();
  std::map<int64_t, const model::Message*> byID;
  for (const model::Message& m : *messages) byID[m.ID] = &m;
  for (const ledger::PendingCycle& c : *cycles) {
    auto it = byID.find(c.MessageID);
    if (it != byID.end()) out.push_back({*it->second, c.Cycle, c.Counted});
  }
  return out;
}

base::StatusOr<std::string> DatabaseStore::Target(int64_t messageID) {
  return notices_.Target(messageID);
}

base::StatusOr<std::optional<std::string>> DatabaseStore::RecipientChunk(int64_t messageID,
                                                                         int64_t chunk) {
  return notices_.RecipientChunk(messageID, chunk);
}

base::StatusOr<bool> DatabaseStore::HasRecipientData(int64_t messageID) {
  return notices_.HasRecipientData(messageID);
}

base::StatusOr<std::vector<notices::RecipientDataRow>> DatabaseStore::RecipientData(
    int64_t messageID, const std::vector<int64_t>& positions) {
  return notices_.RecipientData(messageID, positions);
}

base::StatusOr<bool> DatabaseStore::HasRows(int64_t messageID, const base::Time& cycle) {
  return deliveries_.HasRows(messageID, cycle);
}

base::StatusOr<bool> DatabaseStore::HasHandled(int64_t messageID, const base::Time& cycle) {
  return deliveries_.HasHandled(messageID, cycle);
}

base::Status DatabaseStore::SupersedePending(int64_t messageID, const base::Time& cycle) {
  return deliveries_.SupersedePending(messageID, cycle);
}

base::Status DatabaseStore::RecordPending(std::vector<ledger::PendingRow>& rows,
                                          ledger::Recording how) {
  return deliveries_.RecordPending(rows, how);
}

base::StatusOr<std::vector<ledger::PendingRow>> DatabaseStore::PendingRows(int64_t messageID,
                                                                           const base::Time& cycle,
                                                                           int64_t after,
                                                                           int64_t limit) {
  return deliveries_.PendingRows(messageID, cycle, after, limit);
}

base::Status DatabaseStore::CancelPending(int64_t messageID) {
  return deliveries_.CancelPending(messageID).status();
}

base::Status DatabaseStore::Commit(const Batch& batch) {
  // Each write on its own, in this order, and each safe to repeat: a batch cut short by a
  // failure is written again whole. The marks go first, so that what a stamp or a letting go
  // says is recorded already; a statement alone makes one commit instead of three round trips.
  if (!batch.marks.empty()) {
    if (base::Status err = deliveries_.RecordMarks(batch.marks); !err.ok()) return err;
  }
  if (base::Status err = rejections_.Record(batch.rejections); !err.ok()) return err;
  if (mirror_) {
    // The platform says these recipients do not follow the account: the mirror learns it at
    // once, so that no later send goes to them until they come back.
    std::vector<std::string> left;
    for (const ledger::Mark& m : batch.marks) {
      if (m.Result.Errcode == kNotFollowing) left.push_back(m.OpenID);
    }
    if (base::Status err = mirror_->Left(left); !err.ok()) return err;
  }
  for (const StampRow& s : batch.stamps) {
    if (base::Status err = notices_.UpdateMessage(s.RemindTypeID, s.ID, s.values); !err.ok()) {
      return err;
    }
  }
  for (const Released& r : batch.released) {
    if (base::Status err = sending_.Release(r.messageID, batch.owner); !err.ok()) return err;
    sending_.Forget(r.messageID, r.stopped);
  }
  return {};
}

base::StatusOr<std::vector<ledger::AcceptedSend>> DatabaseStore::AcceptedSince(
    const std::vector<std::string>& openids, const base::Time& since) {
  return deliveries_.AcceptedSince(openids, since);
}

base::StatusOr<bool> DatabaseStore::HasRejected(int64_t messageID) {
  return rejections_.Any(messageID);
}

base::StatusOr<std::vector<ledger::Rejection>> DatabaseStore::Rejected(int64_t messageID,
                                                                       int64_t first,
                                                                       int64_t last) {
  return rejections_.Between(messageID, first, last);
}

base::StatusOr<int64_t> DatabaseStore::RejectPending(int64_t messageID, const base::Time& cycle,
                                                     const ledger::SendResult& why) {
  return rejections_.ClosePending(messageID, cycle, why);
}

base::StatusOr<int64_t> DatabaseStore::PendingCount(model::RemindType type) {
  mysql::Rows rows;
  // As PendingCycles reads them: from the active notices of the type to their pending rows.
  auto o = db_.Query(rows,
                     "select straight_join count(*) from message m join message_type mt on "
                     "m.msg_type_id = mt.id join delivery d on d.message_id = m.id and d.state = "
                     "'pending' where m.status = 1 and mt.remind_type_id = ?",
                     {static_cast<int64_t>(type)});
  if (!o.Err.ok()) return o.Err;
  if (rows.Data.empty() || rows.Data[0].empty() || !rows.Data[0][0]) return int64_t{0};
  return std::stoll(*rows.Data[0][0]);
}

base::StatusOr<bool> DatabaseStore::Hold(int64_t messageID, const std::string& owner,
                                         std::shared_ptr<std::atomic<bool>> stopped) {
  return sending_.Hold(messageID, owner, std::move(stopped));
}

base::StatusOr<bool> DatabaseStore::Renew(int64_t messageID, const std::string& owner) {
  return sending_.Renew(messageID, owner);
}

base::Status DatabaseStore::Release(const Released& notice, const std::string& owner) {
  base::Status err = sending_.Release(notice.messageID, owner);
  sending_.Forget(notice.messageID, notice.stopped);
  return err;
}

base::StatusOr<std::set<std::string>> DatabaseStore::WhoLeft(
    const std::vector<std::string>& openids) {
  return mirror_->WhoLeft(openids);
}

base::StatusOr<int64_t> DatabaseStore::TakeAudience(int64_t messageID, const notices::Audience& a) {
  return audiences_->Take(messageID, a);
}

base::StatusOr<std::vector<followers::Member>> DatabaseStore::AudienceMembers(int64_t messageID,
                                                                              int64_t after,
                                                                              int64_t limit) {
  return audiences_->Members(messageID, after, limit);
}

}  // namespace notice::push
