// One run of a push job: the job's lease, the selection and the pending rows, the plan, and
// its dispatch.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/config/config.h"
#include "notice/push/dispatcher.h"
#include "notice/push/job.h"
#include "wx/fwd.h"

namespace notice::push {

class QuotaWatch;
class RateLimit;
class RecentSends;
class Store;
class Trace;
class Width;

// What the runs work with; main owns each part.
struct Parts {
  Store& store;
  wx::TemplateSender& sender;
  Trace& trace;
  config::PushConfig config;
};

// Quiet hours as a run sees them: whether they hold now (on the scheduler's clock), and the
// flag that a run held back by them sets, so that the job runs when they end.
struct QuietGate {
  const config::QuietHours& hours;
  std::function<bool()> now;
  // The time of the first run held back since they last ended, in microseconds since the
  // epoch; 0: none.
  std::atomic<int64_t>& heldSince;
  base::metrics::Counter* skipped = nullptr;  // notice_push_runs_skipped_total, "quiet_hours"

  // Records a run of the time at as held back.
  void Hold(std::chrono::system_clock::time_point at) const {
    int64_t none = 0;
    heldSince.compare_exchange_strong(
        none, std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
  }
};

// What a run is given besides the parts: a requested stop ends it between two sends (the send
// in flight is finished and recorded first); its sends, and a skip for the lease, are counted
// when the counters are given. With quiet hours, a run that comes due in them sends nothing,
// and one in progress when they begin stops sending as at a requested stop.
struct Control {
  std::stop_token stop;
  SendCounters sends;
  base::metrics::Counter* skippedLease = nullptr;      // notice_push_runs_skipped_total, "lease"
  base::metrics::Counter* skippedNotSynced = nullptr;  // the same, "not_synced"
  const QuietGate* quiet = nullptr;                    // none: no quiet hours
  // What the sending controls know of recent sends, shared by the process's runs; none: the
  // run's own.
  RecentSends* recent = nullptr;
  // The platform's limits: the job's width ([push] refusals = "classified"; none: the run's
  // own), the instance's rate ceiling ([push] max_rate; none: the run's own), the quota watch
  // ([push] quota = "watch"; none: off) with its skips (notice_push_runs_skipped_total,
  // "quota"), and the gauge of the job's pending recipients (notice_deliveries_pending), set
  // after each activation.
  Width* width = nullptr;
  RateLimit* rate = nullptr;
  QuotaWatch* quota = nullptr;
  base::metrics::Counter* skippedQuota = nullptr;
  base::metrics::Gauge* pending = nullptr;
};

// One run of job at the time now. After its first line, a run in quiet hours writes a stamped
// line saying it skipped and sends nothing; so does a run whose database server is a cluster
// node that is not synced, and one while the quota watch pauses the sends. It then takes its job's
// lease (job_lease, on db), so that of several instances on one database one runs the job at a
// time; a run that cannot take it (held, or taken by another at the same moment) writes a stamped
// line saying it skipped, and sends nothing. An error is the selection's, after the first notice's
// lines; or the lease's, when the database fails.
base::Status RunJob(const JobSpec& job, const Parts& parts, mysql::DB& db, RunTime now,
                    const Control& ctl = {});

// The same run without a lease: the part that tests drive in memory.
base::Status RunWithoutLease(const JobSpec& job, const Parts& parts, RunTime now,
                             const Control& ctl = {});

}  // namespace notice::push
