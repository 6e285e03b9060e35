#include "notice/notices/cancel.h"

#include "notice/ledger/deliveries.h"
#include "notice/notices/pushes.h"

namespace notice::notices {

base::StatusOr<model::CancelResp> CancelNotice(Pushes& notices, ledger::Deliveries& deliveries,
                                               int64_t id) {
  base::StatusOr<Pushes::Cancelled> was = notices.Cancel(id);
  if (!was.ok()) return was.status();
  base::StatusOr<ledger::Deliveries::Cancelled> rows = deliveries.CancelPending(id);
  if (!rows.ok()) return rows.status();
  // Before any run, every recipient is spared; after one, those still pending.
  const int64_t spared = rows->started ? rows->rows : (was->wasActive ? was->recipients : 0);
  return model::CancelResp{id, spared};
}

}  // namespace notice::notices
