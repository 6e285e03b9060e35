// Puts the push jobs of the table in job.h on a scheduler: each run with its lease, its
// counters, its record in the run history and its quiet hours.
#pragma once

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"

namespace notice::push {

struct Parts;
class QuotaWatch;
class RunHistory;

// Registers the jobs of kJobs on scheduler, each on its ScheduleOf parts.config, each run at the
// time of the scheduler's clock with
// parts and their leases on db (both must outlive the scheduler), and starts it. With metrics
// (which must outlive the scheduler too), the runs, their sends and the skipped activations
// are counted there; with history as well (it too must outlive the scheduler), each run and
// skipped activation is recorded there, its sends taken from those counts. With quota (the
// quota watch of [push] quota = "watch", which must outlive the scheduler too), every
// activation asks it first.
base::Status RegisterJobs(base::cron::Scheduler& scheduler, const Parts& parts, mysql::DB& db,
                          base::metrics::Registry* metrics = nullptr, RunHistory* history = nullptr,
                          QuotaWatch* quota = nullptr);

}  // namespace notice::push
