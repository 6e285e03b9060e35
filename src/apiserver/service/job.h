// The scheduled push jobs.
#pragma once

#include <chrono>

#include "apiserver/service/service.h"
#include "platform/base/status.h"
#include "platform/cron/scheduler.h"

namespace apiserver::service {

// Registers the three push jobs on scheduler, to run on svc at the time of the scheduler's
// clock, and starts it.
platform::Status JobInit(platform::cron::Scheduler& scheduler, Service& svc);

// One run of each job at the time now (see getMsgByType). An error is the selection's, after
// the first message's lines.
using RunTime = std::chrono::system_clock::time_point;
platform::Status SendInstantMsg(Service& svc, RunTime now = std::chrono::system_clock::now());
platform::Status SendDelayMsg(Service& svc, RunTime now = std::chrono::system_clock::now());
platform::Status SendPeriodMsg(Service& svc, RunTime now = std::chrono::system_clock::now());

// The push jobs, by the remind type they serve.
enum class PushJob { kInstant = 1, kDelay = 2, kPeriod = 3 };

// The part of a run after the selection: sends each message to each of its recipients and
// records the accepted sends as the job requires. When the selection came with an error, the
// run ends with it after the first message's lines, before any send.
platform::Status PushMessages(Service& svc, PushJob job, const Selection& selected);

}  // namespace apiserver::service
