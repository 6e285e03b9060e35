#include "notice/notices/cancel.h"

#include <algorithm>

#include "notice/ledger/deliveries.h"
#include "notice/ledger/sending.h"
#include "notice/notices/pushes.h"

namespace notice::notices {

base::StatusOr<model::CancelResp> CancelNotice(Pushes& notices, ledger::Deliveries& deliveries,
                                               ledger::Sending& sending, int64_t id) {
  base::StatusOr<Pushes::Cancelled> was = notices.Cancel(id, sending);
  if (!was.ok()) return was.status();
  // What a run leaves pending once it has let go is exactly what nobody will send. A run that
  // does not let go within the limit (its platform does not answer) is counted as it stands.
  sending.StopLocal(id);
  sending.AwaitReleased(id).IgnoreError();
  base::StatusOr<ledger::Deliveries::Cancelled> rows = deliveries.CancelPending(id);
  if (!rows.ok()) return rows.status();
  if (!was->wasActive) return model::CancelResp{id, rows->closed};
  if (!rows->started) return model::CancelResp{id, was->recipients};
  // The run's unsent and the recipients it had not recorded yet.
  const int64_t unrecorded = std::max<int64_t>(0, was->recipients - rows->cycleRows);
  return model::CancelResp{id, rows->cancelled + unrecorded};
}

}  // namespace notice::notices
