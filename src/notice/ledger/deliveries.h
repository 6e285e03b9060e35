// The delivery ledger's table: what the push runs record and read, what the API shows and
// what the platform's reports of finished sends change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/ledger/events.h"
#include "notice/ledger/ledger.h"
#include "notice/model/model.h"

namespace mysql {
class Tx;
}

namespace notice::ledger {

class Deliveries {
 public:
  // db must outlive the ledger. With events on, every change of a row's state writes its
  // event (see events.h) in the change's transaction.
  explicit Deliveries(mysql::DB& db, Events events = {}) : db_(db), events_(std::move(events)) {}

  // Rows per statement of the multi-row writes: a run with many recipients records them in
  // statements of this many rows.
  static constexpr size_t kRowsPerStatement = 500;

  // Records recipients as pending (see Recording).
  // Rows recorded new are given their ids.
  base::Status RecordPending(std::vector<PendingRow>& rows, Recording how);
  // Closes the pending rows of a notice's other cycles as failed: the notice is due again, and
  // its new cycle goes to every recipient.
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle);
  // What became of sends: each row takes its state and the answer (a row that is missing is
  // written whole; a cancelled row stays cancelled unless the send was made). In statements of
  // kRowsPerStatement rows.
  base::Status RecordMarks(const std::vector<Mark>& marks);
  // The sends the platform accepted for any of openids since since (their sent_at), with
  // their notices' payloads. A few statements for many followers.
  base::StatusOr<std::vector<AcceptedSend>> AcceptedSince(const std::vector<std::string>& openids,
                                                          const base::Time& since);

  // The cycles with pending rows of the active notices of a remind type, by notice and cycle.
  base::StatusOr<std::vector<PendingCycle>> PendingCycles(model::RemindType type);
  // The pending rows of a notice's cycle after the position after (-1: from the first), in
  // position order, at most limit of them.
  base::StatusOr<std::vector<PendingRow>> PendingRows(int64_t messageID, const base::Time& cycle,
                                                      int64_t after, int64_t limit);
  // Whether a notice's cycle has rows at all, and whether one of them is handled
  // (kHandledStates).
  base::StatusOr<bool> HasRows(int64_t messageID, const base::Time& cycle);
  base::StatusOr<bool> HasHandled(int64_t messageID, const base::Time& cycle);

  // What cancelling a notice found in the ledger once no run was sending it: whether any run
  // had recorded the notice at all; its newest cycle's rows in all, and those cancelled (the
  // pending ones it closed now, and those a run left unsent when it learnt of the cancel).
  struct Cancelled {
    int64_t closed = 0;  // pending rows closed now
    bool started = false;
    int64_t cycleRows = 0;
    int64_t cancelled = 0;
  };
  // Closes the notice's pending rows as cancelled, in statements of a bounded number of rows,
  // and counts its newest cycle.
  base::StatusOr<Cancelled> CancelPending(int64_t messageID);

  // The rows of a notice: newest cycle first, recipients in their order.
  base::StatusOr<std::vector<model::Delivery>> Query(int64_t messageID);
  // The platform's report of the send msgID: state delivered, blocked or system_failed, and the
  // time it finished. Rows changed (0 for a msgid of no row).
  base::StatusOr<int64_t> Finished(int64_t msgID, std::string_view state,
                                   const base::Time& finishedAt);

 private:
  // Closes the pending rows of a notice (those of its other cycles than keep, when given) as
  // state with errmsg, with their events, a bounded number of rows a transaction: the rows
  // closed.
  base::StatusOr<int64_t> closeWithEvents(int64_t messageID, const std::optional<base::Time>& keep,
                                          const std::string& state, const std::string& errmsg);

  mysql::DB& db_;
  const Events events_;
};

}  // namespace notice::ledger
