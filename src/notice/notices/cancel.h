// Cancelling a notice, for the API's cancel route and the console alike: no job selects it
// again, its recipients still pending in the delivery ledger become cancelled, and a run that
// is sending it makes no more of its sends (it asks before each).
#pragma once

#include <cstdint>

#include "base/status.h"
#include "notice/fwd.h"
#include "notice/model/api.h"

namespace notice::notices {

// The notice id and the recipients of its current cycle that will not get it: all of them
// when no run has started it yet, those still pending when one has, 0 when it was cancelled
// before. NotFound ("id: no notice has the id N") for an id of no notice.
base::StatusOr<model::CancelResp> CancelNotice(Pushes& notices, ledger::Deliveries& deliveries,
                                               int64_t id);

}  // namespace notice::notices
