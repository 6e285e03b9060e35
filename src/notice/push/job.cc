#include "notice/push/job.h"

#include "base/cron/scheduler.h"
#include "base/metrics/metrics.h"
#include "notice/push/run.h"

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

base::Status RegisterJobs(base::cron::Scheduler& scheduler, const Parts& parts, mysql::DB& db,
                          base::metrics::Registry* metrics) {
  base::cron::Clock& clock = scheduler.GetClock();
  for (const JobSpec& spec : kJobs) {
    const JobSpec* job = &spec;
    // Every label of the job is registered now, so that each series exists from the start.
    Control counts;
    base::metrics::Histogram* took = nullptr;
    base::metrics::Counter* skippedRunning = nullptr;
    if (metrics) {
      auto sends = [&](const char* result) {
        return &metrics->AddCounter("notice_push_sends_total",
                                    "Template messages sent by the push jobs, by the platform's "
                                    "answer: ok (accepted) or failed (refused or not answered).",
                                    {{"job", job->label}, {"result", result}});
      };
      counts.sends = {sends("ok"), sends("failed")};
      took = &metrics->AddHistogram(
          "notice_push_run_duration_seconds", "Duration of the push jobs' runs in seconds.",
          {0.1, 0.5, 1, 5, 10, 30, 60, 120, 300, 600, 1800}, {{"job", job->label}});
      auto skipped = [&](const char* reason) {
        return &metrics->AddCounter(
            "notice_push_runs_skipped_total",
            "Activations of a push job that sent nothing; reason running: the previous run was "
            "still going; lease: another instance held the job's lease.",
            {{"job", job->label}, {"reason", reason}});
      };
      skippedRunning = skipped("running");
      counts.skippedLease = skipped("lease");
    }
    base::Status s = scheduler.Add(
        job->name, ScheduleOf(*job, parts.config),
        [job, &parts, &db, &clock, counts, took](std::stop_token stop) {
          Control ctl = counts;
          ctl.stop = stop;
          auto start = std::chrono::steady_clock::now();
          base::Status s = RunJob(*job, parts, db, clock.Now(), ctl);
          if (took) {
            took->Observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          }
          return s;
        },
        [skippedRunning](std::string_view reason) {
          if (skippedRunning && reason == "running") skippedRunning->Inc();
        });
    if (!s.ok()) return s;
  }
  scheduler.Start();
  return {};
}

}  // namespace notice::push
