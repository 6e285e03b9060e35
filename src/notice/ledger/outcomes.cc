#include "notice/ledger/outcomes.h"

#include <string>

#include "base/metrics/metrics.h"

namespace notice::ledger {

base::metrics::Counter& DeliveriesCounter(base::metrics::Registry& metrics,
                                          std::string_view state) {
  return metrics.AddCounter("notice_deliveries_total",
                            "Ledger rows by what became of them: delivered, blocked and "
                            "system_failed by the platform's reports of finished sends, "
                            "rejected by its refusals.",
                            {{"state", std::string(state)}});
}

}  // namespace notice::ledger
