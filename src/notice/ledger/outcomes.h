// What followers actually get, in the metrics ([push] refusals = "classified"):
// notice_deliveries_total{state}, the ledger's rows by what became of them: delivered, blocked
// and system_failed as the platform's reports of finished sends tell, rejected as its
// refusals do. The callbacks count the first three, the push runs the last.
#pragma once

#include <string_view>

#include "base/fwd.h"

namespace notice::ledger {

// The counter of state (registered on first use).
base::metrics::Counter& DeliveriesCounter(base::metrics::Registry& metrics, std::string_view state);

}  // namespace notice::ledger
