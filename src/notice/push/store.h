// What a push run reads and writes in the database, behind an interface so that the runs'
// logic (plan, dispatch, stop rules, lines) is tested in memory; DatabaseStore is the real one.
#pragma once

#include <chrono>
#include <vector>

#include "base/status.h"
#include "notice/fwd.h"
#include "notice/ledger/ledger.h"
#include "notice/model/model.h"
#include "notice/notices/pushes.h"

namespace notice::push {

// The recipients that runs left pending (killed, the machine lost, the quota), with their
// notices.
struct Pending {
  // The notices, read as the job's selection reads them, in id order.
  std::vector<model::Message> Messages;
  // By notice, cycle and position.
  std::vector<ledger::PendingRecipient> Rows;
};

class Store {
 public:
  virtual ~Store() = default;

  // The due notices of a remind type at the run's time (see notices::Pushes::Due).
  virtual notices::Selection Due(model::RemindType type,
                                 std::chrono::system_clock::time_point now) = 0;
  // The pending recipients of the active notices of a remind type.
  virtual base::StatusOr<Pending> PendingOf(model::RemindType type) = 0;
  // Writes the stamp of an accepted send into the notice's row.
  virtual base::Status Stamp(const model::Message& m, const notices::Values& values) = 0;
  // The ledger (see ledger::Deliveries).
  virtual base::Status RecordPending(const std::vector<ledger::PendingRow>& rows) = 0;
  virtual base::Status SupersedePending(int64_t messageID, const base::Time& cycle) = 0;
  virtual base::Status RecordMarks(const std::vector<ledger::Mark>& marks) = 0;
  // The sends accepted for openids since since, for the sending controls.
  virtual base::StatusOr<std::vector<ledger::AcceptedSend>> AcceptedSince(
      const std::vector<std::string>& openids, const base::Time& since) = 0;
  // Whether the notice has been cancelled (its status is 0, or it is gone).
  virtual base::StatusOr<bool> IsCancelled(int64_t messageID) = 0;
  // Closes the notice's pending rows as cancelled (see ledger::Deliveries::CancelPending).
  virtual base::Status CancelPending(int64_t messageID) = 0;
};

// The store on the service's database: the notice store and the delivery ledger, which must
// outlive it.
class DatabaseStore : public Store {
 public:
  DatabaseStore(notices::Pushes& notices, ledger::Deliveries& deliveries)
      : notices_(notices), deliveries_(deliveries) {}

  notices::Selection Due(model::RemindType type,
                         std::chrono::system_clock::time_point now) override;
  base::StatusOr<Pending> PendingOf(model::RemindType type) override;
  base::Status Stamp(const model::Message& m, const notices::Values& values) override;
  base::Status RecordPending(const std::vector<ledger::PendingRow>& rows) override;
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle) override;
  base::Status RecordMarks(const std::vector<ledger::Mark>& marks) override;
  base::StatusOr<std::vector<ledger::AcceptedSend>> AcceptedSince(
      const std::vector<std::string>& openids, const base::Time& since) override;
  base::StatusOr<bool> IsCancelled(int64_t messageID) override;
  base::Status CancelPending(int64_t messageID) override;

 private:
  notices::Pushes& notices_;
  ledger::Deliveries& deliveries_;
};

}  // namespace notice::push
