// The scheduled push jobs.
#pragma once

namespace apiserver::service {

// Registers the three push jobs and starts their scheduler.
void JobInit();

void SendInstantMsg();
void SendDelayMsg();
void SendPeriodMsg();

}  // namespace apiserver::service
