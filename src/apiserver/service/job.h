// The scheduled push jobs.
#pragma once

#include <vector>

#include "apiserver/model/model.h"
#include "platform/base/error.h"

namespace apiserver::service {

// Registers the three push jobs and starts their scheduler.
void JobInit();

void SendInstantMsg();
void SendDelayMsg();
void SendPeriodMsg();

// The push jobs, by the remind type they serve.
enum class PushJob { kInstant = 1, kDelay = 2, kPeriod = 3 };

// The part of a run after the selection: sends each message to each of its recipients and
// records the accepted sends as the job requires. Throws when the selection reported an error
// together with messages, after the first message's lines.
void PushMessages(PushJob job, const platform::Result<std::vector<model::Message>>& selected);

}  // namespace apiserver::service
