/*
 * Derives from a job's table row the cycle that keys its ledger rows, the columns to stamp and the
 * schedule in force.
 */
#include "notice/push/job.h"

#include <time.h>

namespace notice::push {

base::Time CycleOf(const JobSpec& job, const model::Message& m, RunTime now) {
  if (job.cycle == Cycle::kDueStamp) return m.UpdateAt;
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out daylight saving for midnight itself, as it can differ from the flag
  // localtime_r set for now.
  tm.tm_isdst = -1;
  return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(mktime(&tm))));
}

notices::Values StampValues(const JobSpec& job, int64_t countRead, int64_t pushLimit) {
  notices::Values values;
  switch (job.stamp) {
    case Stamp::kSentAt:
      values["update_at"] = base::Time::Now();
      break;
    case Stamp::kCountedPush:
      values["update_at"] = base::Time::Now();
      values["push_count"] = countRead + 1;
      // With a limit of 3, a read count of 2 writes push_count 3 and status 1; a count of 1 leaves
      // status out.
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
