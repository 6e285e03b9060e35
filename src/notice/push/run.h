// One run of a push job: the job's lease, the selection and the pending rows, the plan, and
// its dispatch.
#pragma once

#include <stop_token>

#include "base/status.h"
#include "notice/config/config.h"
#include "notice/push/dispatcher.h"
#include "notice/push/job.h"
#include "base/fwd.h"
#include "mysql/fwd.h"
#include "wx/fwd.h"

namespace notice::push {

class Store;
class Trace;

// What the runs work with; main owns each part.
struct Parts {
  Store& store;
  wx::TemplateSender& sender;
  Trace& trace;
  config::PushConfig config;
};

// What a run is given besides the parts: a requested stop ends it between two sends (the send
// in flight is finished and recorded first); its sends, and a skip for the lease, are counted
// when the counters are given.
struct Control {
  std::stop_token stop;
  SendCounters sends;
  base::metrics::Counter* skippedLease = nullptr;  // notice_push_runs_skipped_total, "lease"
};

// One run of job at the time now. It first takes its job's lease (job_lease, on db), so that of
// several instances on one database one runs the job at a time; a run that cannot take it
// writes its first line and a stamped line saying it skipped, and sends nothing. An error is
// the selection's, after the first notice's lines; or the lease's, when the database fails.
base::Status RunJob(const JobSpec& job, const Parts& parts, mysql::DB& db, RunTime now,
                    const Control& ctl = {});

// The same run without a lease: the part that tests drive in memory.
base::Status RunWithoutLease(const JobSpec& job, const Parts& parts, RunTime now,
                             const Control& ctl = {});

}  // namespace notice::push
