#include "notice/push/register.h"

#include <atomic>
#include <memory>

#include "base/cron/schedule.h"
#include "base/cron/scheduler.h"
#include "base/format/format.h"
#include "base/metrics/metrics.h"
#include "notice/ledger/outcomes.h"
#include "notice/push/controls.h"
#include "notice/push/history.h"
#include "notice/push/job.h"
#include "notice/push/run.h"
#include "notice/push/trace.h"
#include "notice/push/width.h"

namespace notice::push {

namespace {

// A job's share of quiet hours: whether a run was held back since they last ended, and the gate
// its runs pass. hours and clock must outlive it.
struct QuietState {
  QuietState(const config::QuietHours& hours, base::cron::Clock& clock,
             base::metrics::Counter* skipped)
      : gate{hours, [&hours, &clock] { return hours.Contains(clock.Now()); }, heldSince, skipped} {}
  std::atomic<int64_t> heldSince{0};
  QuietGate gate;
};

uint64_t valueOf(const base::metrics::Counter* c) { return c ? c->Value() : 0; }

// What a run's counters held before it, so that its own sends are the difference after it:
// one run of a job at a time adds to them.
struct Counts {
  uint64_t ok, failed, held, lease, notSynced, quiet, quota;

  static Counts Of(const Control& ctl, const base::metrics::Counter* quiet) {
    const SendCounters& s = ctl.sends;
    return {valueOf(s.ok),
            valueOf(s.failed) + valueOf(s.rejected) + valueOf(s.throttled),
            valueOf(s.capped) + valueOf(s.duplicate) + valueOf(s.suppressed),
            valueOf(ctl.skippedLease),
            valueOf(ctl.skippedNotSynced),
            valueOf(quiet),
            valueOf(ctl.skippedQuota)};
  }
};

RunRecord recordOf(const JobSpec& job, RunTime at, std::chrono::steady_clock::duration took,
                   const Counts& before, const Counts& after, const base::Status& s) {
  RunRecord r;
  r.job = job.name;
  r.at = at;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  r.sent = static_cast<int64_t>(after.ok - before.ok);
  r.failed = static_cast<int64_t>(after.failed - before.failed);
  r.heldBack = static_cast<int64_t>(after.held - before.held);
  if (after.lease != before.lease) r.skipped = "lease";
  if (after.notSynced != before.notSynced) r.skipped = "not_synced";
  if (after.quiet != before.quiet) r.skipped = "quiet_hours";
  if (after.quota != before.quota) r.skipped = "quota";
  if (!s.ok()) r.error = s.message();
  return r;
}

}  // namespace

base::Status RegisterJobs(base::cron::Scheduler& scheduler, const Parts& parts, mysql::DB& db,
                          base::metrics::Registry* metrics, RunHistory* history,
                          QuotaWatch* quota) {
  // The history reads the runs' sends from their counters.
  if (!metrics) history = nullptr;
  base::cron::Clock& clock = scheduler.GetClock();
  // Read once, by the configuration; parts outlive the scheduler.
  const config::QuietHours* quiet = parts.config.QuietHours ? &*parts.config.QuietHours : nullptr;
  if (parts.config.AllowOnly) parts.trace.AllowOnly(parts.config.AllowOnly->size());
  // The sending controls' view of recent sends, one for every job's runs.
  std::shared_ptr<RecentSends> recent;
  if (Controls::NeedsHistory(parts.config)) recent = std::make_shared<RecentSends>();
  // The instance's rate ceiling, one for every job's runs.
  std::shared_ptr<RateLimit> rate;
  if (parts.config.MaxRate > 0) rate = std::make_shared<RateLimit>(parts.config.MaxRate);
  const bool classified = parts.config.ClassifiedRefusals;
  // The recipients rejected, and the platform's reports of finished sends (counted by the
  // callbacks under the same name).
  base::metrics::Counter* rejected = nullptr;
  if (metrics && classified) rejected = &ledger::DeliveriesCounter(*metrics, ledger::kRejected);
  for (const JobSpec& spec : kJobs) {
    const JobSpec* job = &spec;
    // Every label of the job is registered now, so that each series exists from the start.
    Control counts;
    base::metrics::Histogram* took = nullptr;
    base::metrics::Counter* skippedRunning = nullptr;
    base::metrics::Counter* skippedQuiet = nullptr;
    if (metrics) {
      auto sends = [&](const char* result) {
        return &metrics->AddCounter("notice_push_sends_total",
                                    "Template messages sent by the push jobs, by the platform's "
                                    "answer: ok (accepted) or failed (refused or not answered).",
                                    {{"job", job->label}, {"result", result}});
      };
      counts.sends.ok = sends("ok");
      counts.sends.failed = sends("failed");
      const config::PushConfig& c = parts.config;
      if (c.FollowerDailyCap > 0) counts.sends.capped = sends("capped");
      if (c.DedupeWindow > 0) counts.sends.duplicate = sends("duplicate");
      if (c.AllowOnly) counts.sends.suppressed = sends("suppressed");
      if (classified) {
        counts.sends.rejected = sends("rejected");
        counts.sends.throttled = sends("throttled");
        counts.sends.deliveriesRejected = rejected;
        counts.pending = &metrics->AddGauge(
            "notice_deliveries_pending",
            "Recipients of the job's active notices still pending, after its last activation.",
            {{"job", job->label}});
      }
      took = &metrics->AddHistogram(
          "notice_push_run_duration_seconds", "Duration of the push jobs' runs in seconds.",
          {0.1, 0.5, 1, 5, 10, 30, 60, 120, 300, 600, 1800}, {{"job", job->label}});
      auto skipped = [&](const char* reason) {
        return &metrics->AddCounter(
            "notice_push_runs_skipped_total",
            "Activations of a push job that sent nothing; reason running: the previous run was "
            "still going; lease: another instance held the job's lease; not_synced: the "
            "database server is a cluster node that was not synced; quiet_hours: the "
            "activation came in quiet hours; quota: the day's quota of template sends was used "
            "up.",
            {{"job", job->label}, {"reason", reason}});
      };
      skippedRunning = skipped("running");
      counts.skippedLease = skipped("lease");
      counts.skippedNotSynced = skipped("not_synced");
      if (quiet) skippedQuiet = skipped("quiet_hours");
      if (quota) counts.skippedQuota = skipped("quota");
    }
    // The job's width, kept from run to run.
    std::shared_ptr<Width> width;
    if (classified) {
      WidthCounters wc;
      if (metrics) {
        wc.width = &metrics->AddGauge("notice_push_width",
                                      "Template sends in flight that the job's runs allow "
                                      "themselves: [push] concurrency, narrowed while the "
                                      "platform throttles.",
                                      {{"job", job->label}});
        auto change = [&](const char* direction) {
          return &metrics->AddCounter("notice_push_width_changes_total",
                                      "Changes of a job's width: down when the platform "
                                      "throttled, up after a run of accepted answers.",
                                      {{"job", job->label}, {"direction", direction}});
        };
        wc.down = change("down");
        wc.up = change("up");
      }
      width = std::make_shared<Width>(parts.config.Concurrency, wc);
    }
    counts.width = width.get();
    counts.rate = rate.get();
    counts.quota = quota;
    std::shared_ptr<QuietState> held;
    if (quiet) held = std::make_shared<QuietState>(*quiet, clock, skippedQuiet);
    counts.recent = recent.get();
    // One run of the job at the time now; quiet, recent, width and rate are kept alive by the
    // scheduler's copies of this.
    auto runAt = [job, &parts, &db, counts, took, held, quiet, recent, history, skippedQuiet, width,
                  rate](std::stop_token stop, RunTime now) {
      Control ctl = counts;
      ctl.stop = stop;
      if (held) ctl.quiet = &held->gate;
      const Counts before = Counts::Of(ctl, skippedQuiet);
      auto start = std::chrono::steady_clock::now();
      base::Status s = RunJob(*job, parts, db, now, ctl);
      auto duration = std::chrono::steady_clock::now() - start;
      if (took) took->Observe(std::chrono::duration<double>(duration).count());
      if (history) {
        history->Add(recordOf(*job, now, duration, before, Counts::Of(ctl, skippedQuiet), s));
      }
      return s;
    };
    const std::string schedule = ScheduleOf(*job, parts.config);
    base::Status s = scheduler.Add(
        job->name, schedule,
        [runAt, &clock](std::stop_token stop) { return runAt(stop, clock.Now()); },
        [skippedRunning, history, job, &clock](std::string_view reason) {
          if (skippedRunning && reason == "running") skippedRunning->Inc();
          if (history) {
            RunRecord r;
            r.job = job->name;
            r.at = clock.Now();
            r.skipped = reason;
            history->Add(std::move(r));
          }
        });
    if (!s.ok()) return s;
    if (!quiet) continue;

    // When quiet hours end, a job that was held back runs once at once, unless its own
    // schedule runs it at that second anyway.
    auto own = base::cron::Schedule::Parse(schedule);
    if (!own.ok()) return own.status();
    const std::string end = base::format::Sprintf("0 %d %d * * *", int64_t{quiet->EndMinute()},
                                                  int64_t{quiet->EndHour()});
    s = scheduler.Add(
        job->name, end,
        [runAt, job, held, quiet, &clock, own = std::move(*own)](std::stop_token stop) {
          const int64_t heldSince = held->heldSince.exchange(0);
          if (heldSince == 0) return base::Status{};
          const RunTime now = clock.Now();
          const std::chrono::sys_seconds end = quiet->EndAtOrBefore(now);
          if (own.Next(end - std::chrono::seconds(1)) == end) return base::Status{};
          // A job due by its run's date alone (it stamps nothing: the period job) runs as of the
          // first held run, so that a held day's notices are not lost past midnight.
          if (job->stamp == Stamp::kNothing) {
            return runAt(stop, RunTime(std::chrono::microseconds(heldSince)));
          }
          return runAt(stop, now);
        });
    if (!s.ok()) return s;
  }
  scheduler.Start();
  return {};
}

}  // namespace notice::push
