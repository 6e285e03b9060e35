// The scheduled push jobs.
#pragma once

#include <chrono>
#include <stop_token>

#include "apiserver/service/service.h"
#include "platform/base/status.h"
#include "platform/cron/scheduler.h"
#include "platform/metrics/metrics.h"

namespace apiserver::service {

// Registers the three push jobs on scheduler, to run on svc at the time of the scheduler's
// clock, and starts it. With metrics, the runs, their sends and the skipped activations are
// counted there (which must outlive the scheduler).
platform::Status JobInit(platform::cron::Scheduler& scheduler, Service& svc,
                         platform::metrics::Registry* metrics = nullptr);

// The push jobs, by the remind type they serve.
enum class PushJob { kInstant = 1, kDelay = 2, kPeriod = 3 };

// What a run is given besides the service: a requested stop ends it between two sends (the
// send in flight is finished and recorded first), and its sends are counted when sends are
// given (notice_push_sends_total of the job, result "ok" and "failed").
struct RunControl {
  std::stop_token stop;
  platform::metrics::Counter* sentOK = nullptr;
  platform::metrics::Counter* sentFailed = nullptr;
};

// One run of each job at the time now (see getMsgByType). An error is the selection's, after
// the first message's lines.
using RunTime = std::chrono::system_clock::time_point;
platform::Status SendInstantMsg(Service& svc, RunTime now = std::chrono::system_clock::now(),
                                const RunControl& run = {});
platform::Status SendDelayMsg(Service& svc, RunTime now = std::chrono::system_clock::now(),
                              const RunControl& run = {});
platform::Status SendPeriodMsg(Service& svc, RunTime now = std::chrono::system_clock::now(),
                               const RunControl& run = {});

// The part of a run after the selection: sends each message to each of its recipients and
// records the accepted sends as the job requires. When the selection came with an error, the
// run ends with it after the first message's lines, before any send.
platform::Status PushMessages(Service& svc, PushJob job, const Selection& selected,
                              const RunControl& run = {});

}  // namespace apiserver::service
