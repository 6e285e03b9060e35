// The three push jobs, one per remind type, as one table: what differs between them is data
// (their names, schedules, cycles, stamps and lines). register.h puts them on a scheduler.
#pragma once

#include <chrono>

#include "notice/config/config.h"
#include "notice/model/model.h"
#include "notice/notices/pushes.h"

namespace notice::push {

using RunTime = std::chrono::system_clock::time_point;

// What a notice's cycle is: the key of its ledger rows within the notice.
enum class Cycle {
  kDueStamp,  // the update_at that made the notice due (instant notices come back every 2 h)
  kRunDate,   // local midnight of the run's date (delay and period notices are due by day)
};

// What an accepted send writes into the notice's row.
enum class Stamp {
  kSentAt,       // update_at
  kCountedPush,  // update_at, push_count as read plus 1, and status 1 at the limit
  kNothing,
};

struct JobSpec {
  const char* name;   // the scheduler's and the lease's name: "SendInstantMsg"
  const char* label;  // the metrics' job label: "instant"
  model::RemindType remind;
  const char* schedule;                         // six fields with seconds, in local time
  std::string config::PushConfig::*configured;  // the [push] table's schedule; empty: schedule
  const char* firstLine;
  Cycle cycle;
  Stamp stamp;
  bool tracesPayload;   // data2 and jsonstr lines before each send
  bool repeatsRefusal;  // the wxresp line twice when the send was refused
};

// The jobs, in the order the scheduler registers them.
inline constexpr JobSpec kJobs[] = {
    // name, label, remind type, schedule and its setting, first line, cycle, stamp, payloads,
    // refusal twice
    {"SendInstantMsg", "instant", model::RemindType::kInstant, "30 * * * * *",
     &config::PushConfig::InstantSchedule, "send instant msg\n", Cycle::kDueStamp, Stamp::kSentAt,
     true, false},
    {"SendDelayMsg", "delay", model::RemindType::kDelay, "00 30 09 * * *",
     &config::PushConfig::DelaySchedule, "send delay msg\n", Cycle::kRunDate, Stamp::kCountedPush,
     false, false},
    {"SendPeriodMsg", "period", model::RemindType::kPeriod, "00 30 09 * * *",
     &config::PushConfig::PeriodSchedule, "send period msg\n", Cycle::kRunDate, Stamp::kNothing,
     true, true},
};
inline constexpr const JobSpec& kInstantJob = kJobs[0];
inline constexpr const JobSpec& kDelayJob = kJobs[1];
inline constexpr const JobSpec& kPeriodJob = kJobs[2];

// The cycle of m in a run of job at now: its update_at, or local midnight of the run's date.
base::Time CycleOf(const JobSpec& job, const model::Message& m, RunTime now);

// The columns an accepted send of job sets in its notice's row, from the push count the run
// read and the notice's limit.
notices::Values StampValues(const JobSpec& job, int64_t countRead, int64_t pushLimit);

// The schedule job runs on: the [push] table's, else its own.
std::string ScheduleOf(const JobSpec& job, const config::PushConfig& config);

}  // namespace notice::push
