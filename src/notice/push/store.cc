#include "notice/push/store.h"

#include "notice/ledger/deliveries.h"

namespace notice::push {

notices::Selection DatabaseStore::Due(model::RemindType type,
                                      std::chrono::system_clock::time_point now) {
  return notices_.Due(type, now);
}

base::StatusOr<Pending> DatabaseStore::PendingOf(model::RemindType type) {
  auto messages = notices_.WithPendingRecipients(type);
  if (!messages.ok()) return messages.status();
  Pending p{std::move(*messages), {}};
  if (p.Messages.empty()) return p;
  auto rows = deliveries_.Pending(type);
  if (!rows.ok()) return rows.status();
  p.Rows = std::move(*rows);
  return p;
}

base::Status DatabaseStore::Stamp(const model::Message& m, const notices::Values& values) {
  return notices_.UpdateMessage(m.RemindTypeID, m.ID, values);
}

base::Status DatabaseStore::RecordPending(const std::vector<ledger::PendingRow>& rows) {
  return deliveries_.RecordPending(rows);
}

base::Status DatabaseStore::SupersedePending(int64_t messageID, const base::Time& cycle) {
  return deliveries_.SupersedePending(messageID, cycle);
}

base::Status DatabaseStore::RecordMarks(const std::vector<ledger::Mark>& marks) {
  return deliveries_.RecordMarks(marks);
}

base::StatusOr<std::vector<ledger::AcceptedSend>> DatabaseStore::AcceptedSince(
    const std::vector<std::string>& openids, const base::Time& since) {
  return deliveries_.AcceptedSince(openids, since);
}

base::StatusOr<bool> DatabaseStore::IsCancelled(int64_t messageID) {
  return notices_.IsCancelled(messageID);
}

base::Status DatabaseStore::CancelPending(int64_t messageID) {
  return deliveries_.CancelPending(messageID).status();
}

}  // namespace notice::push
