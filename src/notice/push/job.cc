#include "notice/push/job.h"

namespace notice::push {

notices::Values StampValues(const JobSpec& job, int64_t countRead, int64_t pushLimit) {
  notices::Values values;
  switch (job.stamp) {
    case Stamp::kSentAt:
      values["update_at"] = base::Time::Now();
      break;
    case Stamp::kCountedPush:
      values["update_at"] = base::Time::Now();
      values["push_count"] = countRead + 1;
      if (pushLimit == countRead + 1) values["status"] = int64_t{1};
      break;
    case Stamp::kNothing:
      break;
  }
  return values;
}

std::string ScheduleOf(const JobSpec& job, const config::PushConfig& config) {
  const std::string& configured = config.*job.configured;
  return configured.empty() ? job.schedule : configured;
}

}  // namespace notice::push
