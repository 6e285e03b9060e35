// The notices that push runs are sending right now (table notice_sending, one row a notice),
// so that cancelling a notice can wait until no send of it is in flight, whichever instance
// sends it, and then count exactly the recipients that will not get it.
//
// A run holds its notice's row while it sends it (owner: the run's lease owner), renews it
// every kRenewEvery (which is also when it learns of a cancel made through another instance)
// and lets go of it once the marks of its last sends are committed. A cancel marks the row
// cancelled in the transaction that sets the notice's status to 0, tells a run of its own
// instance at once, and waits until the run has let go (or has not renewed for kStale: it
// died). The row of a cancelled notice stays, marked, so that a run that selected the notice
// before the cancel does not start it, on one server as on a cluster (both write the row).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "mysql/fwd.h"

namespace mysql {
class Tx;
}

namespace notice::ledger {

class Sending {
 public:
  static constexpr std::chrono::milliseconds kRenewEvery{250};
  static constexpr std::chrono::seconds kStale{5};

  // db must outlive the markers; sendLimit is the longest a send can take (every call to the
  // platform ends within [wx] timeout), which bounds a cancel's wait for the sends in flight.
  Sending(mysql::DB& db, std::chrono::milliseconds sendLimit) : db_(db), sendLimit_(sendLimit) {}

  // The run owner takes the notice's row: false when the notice is cancelled (its row marked,
  // or its status 0, or it is gone). stopped is set when a cancel made through this instance
  // names the notice, until Forget.
  base::StatusOr<bool> Hold(int64_t messageID, const std::string& owner,
                            std::shared_ptr<std::atomic<bool>> stopped);
  // Renews the row: false when the notice has been cancelled since (or its status set to 0 by
  // hand, or another run took the row over).
  base::StatusOr<bool> Renew(int64_t messageID, const std::string& owner);
  // Lets go of the row, in the transaction of the notice's last marks.
  base::Status Release(mysql::Tx& tx, int64_t messageID, const std::string& owner);
  // The same on its own, for a notice that had nothing to send.
  base::Status Release(int64_t messageID, const std::string& owner);
  // Stops telling stopped of cancels.
  void Forget(int64_t messageID, const std::shared_ptr<std::atomic<bool>>& stopped);

  // The cancel's side: marks the notice's row (making it when there is none), in the
  // transaction that sets its status to 0.
  base::Status MarkCancelled(mysql::Tx& tx, int64_t messageID);
  // Tells the runs of this instance that send the notice to stop at once.
  void StopLocal(int64_t messageID);
  // Waits until no run holds the notice: its row let go or gone, or not renewed for kStale.
  // Past the time a run takes to learn of the cancel and end its sends in flight, an error
  // saying so.
  base::Status AwaitReleased(int64_t messageID);

 private:
  mysql::DB& db_;
  const std::chrono::milliseconds sendLimit_;
  std::mutex mu_;
  std::multimap<int64_t, std::weak_ptr<std::atomic<bool>>> local_;
};

}  // namespace notice::ledger
