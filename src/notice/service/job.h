// The scheduled push jobs.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/cron/scheduler.h"
#include "base/metrics/metrics.h"
#include "base/status.h"
#include "notice/service/service.h"

namespace notice::service {

// Registers the three push jobs on scheduler, to run on svc at the time of the scheduler's
// clock, and starts it. With metrics, the runs, their sends and the skipped activations are
// counted there (which must outlive the scheduler).
base::Status JobInit(base::cron::Scheduler& scheduler, Service& svc,
                     base::metrics::Registry* metrics = nullptr);

// The push jobs, by the remind type they serve.
enum class PushJob { kInstant = 1, kDelay = 2, kPeriod = 3 };

// What a run is given besides the service: a requested stop ends it between two sends (the
// send in flight is finished and recorded first), and its sends and a skip for the lease are
// counted when the counters are given (notice_push_sends_total of the job, result "ok" and
// "failed"; notice_push_runs_skipped_total, reason "lease").
struct RunControl {
  std::stop_token stop;
  base::metrics::Counter* sentOK = nullptr;
  base::metrics::Counter* sentFailed = nullptr;
  // A run that found its job's lease held by another instance (reason "lease").
  base::metrics::Counter* skippedLease = nullptr;
};

// One run of each job at the time now (see getMsgByType). A run first takes its job's lease
// (job_lease), so that of several instances on one database one runs the job at a time; a run
// that cannot take it writes its first line and a stamped line saying it skipped, and sends
// nothing. It then sends the recipients that earlier runs left pending (see PushMessages),
// then the due notices. An error is the selection's, after the first message's lines.
using RunTime = std::chrono::system_clock::time_point;
base::Status SendInstantMsg(Service& svc, RunTime now = std::chrono::system_clock::now(),
                            const RunControl& run = {});
base::Status SendDelayMsg(Service& svc, RunTime now = std::chrono::system_clock::now(),
                          const RunControl& run = {});
base::Status SendPeriodMsg(Service& svc, RunTime now = std::chrono::system_clock::now(),
                           const RunControl& run = {});

// The part of a run after the selection: sends each message to each of its recipients and
// records the accepted sends as the job requires. When the selection came with an error, the
// run ends with it after the first message's lines, before any send.
//
// Each send goes through the delivery ledger: the recipients of every message's due cycle
// (instant: the update_at that made it due; delay and period: the date of now) are recorded
// as pending before the first send, and each send is marked sent or failed as it is answered.
// Up to svc.Push().Concurrency sends are in flight (at 1, one after another in order); an
// answer with errcode 45009 (the platform's quota) ends the sending at once and leaves the
// unsent recipients pending for a later run, as does a requested stop.
base::Status PushMessages(Service& svc, PushJob job, const Selection& selected,
                          RunTime now = std::chrono::system_clock::now(),
                          const RunControl& run = {});

}  // namespace notice::service
