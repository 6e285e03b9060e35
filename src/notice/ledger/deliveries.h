// The delivery ledger's table: what the push runs record and read, what the API shows and
// what the platform's reports of finished sends change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/ledger/ledger.h"
#include "notice/model/model.h"

namespace notice::ledger {

class Deliveries {
 public:
  // db must outlive the ledger.
  explicit Deliveries(mysql::DB& db) : db_(db) {}

  // Records recipients as pending; a row of the same key (the same notice, cycle and position)
  // is made pending again. A few statements of many rows each.
  base::Status RecordPending(const std::vector<PendingRow>& rows);
  // Closes the pending rows of a notice's other cycles as failed: the notice is due again, and
  // its new cycle goes to every recipient.
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle);
  // What became of sends: each row takes its state and the answer (a row that is missing is
  // written whole). One statement for up to 500 rows.
  base::Status RecordMarks(const std::vector<Mark>& marks);
  // The sends the platform accepted for any of openids since since (their sent_at), with
  // their notices' payloads. A few statements for many followers.
  base::StatusOr<std::vector<AcceptedSend>> AcceptedSince(const std::vector<std::string>& openids,
                                                          const base::Time& since);
  // The pending rows of the active notices of a remind type, by notice, cycle and position.
  base::StatusOr<std::vector<PendingRecipient>> Pending(model::RemindType type);

  // What cancelling a notice did to its rows: the pending ones it closed as cancelled, and
  // whether any run had recorded the notice at all.
  struct Cancelled {
    int64_t rows = 0;
    bool started = false;
  };
  base::StatusOr<Cancelled> CancelPending(int64_t messageID);

  // The rows of a notice: newest cycle first, recipients in their order.
  base::StatusOr<std::vector<model::Delivery>> Query(int64_t messageID);
  // The platform's report of the send msgID: state delivered, blocked or system_failed, and the
  // time it finished. Rows changed (0 for a msgid of no row).
  base::StatusOr<int64_t> Finished(int64_t msgID, std::string_view state,
                                   const base::Time& finishedAt);

 private:
  mysql::DB& db_;
};

}  // namespace notice::ledger
