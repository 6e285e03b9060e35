// Cancelling a notice, for the API's cancel route and the console alike: no job selects it
// again, a run that is sending it stops (at once on this instance, at its next renewal on
// another), and once its sends in flight are answered and recorded, its recipients still
// pending in the delivery ledger become cancelled.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "notice/fwd.h"
#include "notice/model/api.h"

namespace notice::notices {

// The notice id and the recipients of its current cycle that will not get it: all of them
// when no run has started it yet; once one has, those it left unsent and those no run has
// recorded yet; only those still pending when it was cancelled before. NotFound ("id: no
// notice has the id N") for an id of no notice.
base::StatusOr<model::CancelResp> CancelNotice(Pushes& notices, ledger::Deliveries& deliveries,
                                               ledger::Sending& sending, int64_t id);

}  // namespace notice::notices
