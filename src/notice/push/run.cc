#include "notice/push/run.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "mysql/mysql.h"
#include "notice/push/controls.h"
#include "notice/push/lease.h"
#include "notice/push/plan.h"
#include "notice/push/run_ledger.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"

namespace notice::push {
namespace {

// The due notices, after the lines of the types passed over for their push_date.
notices::Selection select(const JobSpec& job, const Parts& parts, RunTime now) {
  notices::Selection s = parts.store.Due(job.remind, now);
  for (const notices::UnsendableType& t : s.Unsendable) parts.trace.Unsendable(t);
  return s;
}

// A selection that came with an error ends the run with it after the first notice's lines,
// before any send.
base::Status failed(const Parts& parts, const notices::Selection& s) {
  if (!s.Messages.empty()) {
    const model::Message& m = s.Messages.front();
    parts.trace.Notice(m, ReadTargets(m.Target));
  }
  return s.Err;
}

// The notices a run found cancelled, shared by its sending threads.
struct CancelledNotices {
  std::mutex mu;
  std::set<int64_t> ids;
  std::chrono::steady_clock::time_point quietUntil;  // no look-up before, after a failed one
};

// The recipients of a plan's sends, once each.
std::vector<std::string> recipientsOf(const Plan& plan) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto* steps : {&plan.resumed, &plan.due}) {
    for (const Step& step : *steps) {
      for (const Send& s : step.sends) {
        if (seen.insert(s.to).second) out.push_back(s.to);
      }
    }
  }
  return out;
}

// The run after its first line and its lease: the recipients that earlier runs left pending,
// then the due notices.
base::Status send(const JobSpec& job, const Parts& parts, RunTime now, const Control& ctl,
                  const Lease* lease) {
  notices::Selection selected = select(job, parts, now);
  if (!selected.Err.ok()) return failed(parts, selected);
  // Rows that cannot be read leave the pending recipients for the next run.
  base::StatusOr<Pending> pending = parts.store.PendingOf(job.remind);
  const Plan plan = MakePlan(job, selected.Messages, pending.ok() ? &*pending : nullptr, now);
  // The sending controls look back on what the plan's recipients were sent lately; without
  // that, the run sends nothing rather than more than they allow.
  RecentSends ownRecent;
  RecentSends& recent = ctl.recent ? *ctl.recent : ownRecent;
  std::optional<Controls> controls;
  if (Controls::On(parts.config)) {
    if (Controls::NeedsHistory(parts.config)) {
      const base::Time since = Controls::HistorySince(parts.config, now);
      auto read = parts.store.AcceptedSince(recipientsOf(plan), since);
      if (!read.ok()) return read.status();
      recent.Merge(*read, since);
    }
    controls.emplace(parts.config, now, recent);
  }

  RunLedger ledger(parts.store);
  StopRules rules{ctl.stop};
  if (lease) {
    rules.leaseLost = [lease] { return lease->Lost(); };
    rules.leaseUnrenewable = [lease] { return lease->Unrenewable(); };
  }
  // A notice is asked for before each of its sends, since another instance may cancel it; once
  // cancelled it stays so. A failed look-up sends, as before cancelling existed, and for a
  // second the run does not ask again (the database is in trouble; its trace shows why).
  CancelledNotices cancelledIDs;  // outlives the dispatcher below
  auto isCancelled = [&parts, &cancelledIDs](int64_t id) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(cancelledIDs.mu);
      if (cancelledIDs.ids.contains(id)) return true;
      if (now < cancelledIDs.quietUntil) return false;
    }
    base::StatusOr<bool> cancelled = parts.store.IsCancelled(id);
    std::lock_guard lock(cancelledIDs.mu);
    if (!cancelled.ok()) cancelledIDs.quietUntil = now + std::chrono::seconds(1);
    if (!cancelled.ok() || !*cancelled) return false;
    cancelledIDs.ids.insert(id);
    return true;
  };
  rules.cancelled = isCancelled;
  if (const QuietGate* quiet = ctl.quiet) {
    rules.quietBegan = quiet->now;
    rules.stoppedForQuiet = [quiet, &job, &parts, now] {
      quiet->Hold(now);
      parts.trace.QuietHoursBegan(job, quiet->hours.Text());
    };
  }
  Dispatcher dispatcher(job, parts.sender, ledger, parts.trace, parts.config.Concurrency,
                        std::move(rules), ctl.sends, controls ? &*controls : nullptr);
  auto dispatch = [&] {
    for (const Step& step : plan.resumed) {
      dispatcher.Begin(step);
      for (const Send& s : step.sends) {
        if (!dispatcher.Dispatch(s)) return;
      }
    }
    dispatcher.Drain();
    // Without the rows the sends go out all the same, as they always have: a failure here
    // costs the ledger, not the followers. The database layer's trace shows why.
    ledger.Open(plan).IgnoreError();
    // A notice cancelled since the selection had its rows closed before Open made them
    // pending: they are closed again, so that none stays pending if the run stops early.
    for (const Step& step : plan.due) {
      const int64_t id = step.notice->message.ID;
      if (!step.sends.empty() && isCancelled(id)) parts.store.CancelPending(id).IgnoreError();
    }
    for (const Step& step : plan.due) {
      dispatcher.Begin(step);
      for (const Send& s : step.sends) {
        if (!dispatcher.Dispatch(s)) return;
      }
    }
  };
  dispatch();
  if (controls) {
    dispatcher.Drain();
    parts.trace.HeldBack(job, controls->HeldBack());
  }
  return {};
}

// A run that comes due in quiet hours is held back: it says so, is counted, and leaves the
// job to run when they end.
bool held(const JobSpec& job, const Parts& parts, RunTime now, const Control& ctl) {
  if (!ctl.quiet || !ctl.quiet->now()) return false;
  ctl.quiet->Hold(now);
  if (ctl.quiet->skipped) ctl.quiet->skipped->Inc();
  parts.trace.QuietHours(job, ctl.quiet->hours.Text());
  return true;
}

}  // namespace

base::Status RunJob(const JobSpec& job, const Parts& parts, mysql::DB& db, RunTime now,
                    const Control& ctl) {
  parts.trace.FirstLine(job);
  if (held(job, parts, now, ctl)) return {};
  // A cluster node that is not synced may be behind the others, or cut off from them: its
  // instance leaves the run to one whose node is. A state that cannot be read leaves the
  // decision to the lease, which fails the run with the database's error.
  if (base::StatusOr<mysql::Node> node = db.ReadNode(); node.ok() && !node->Synced()) {
    if (ctl.skippedNotSynced) ctl.skippedNotSynced->Inc();
    parts.trace.NotSynced(job, node->Describe());
    return {};
  }
  auto taken = Lease::Take(db, job.name);
  if (!taken.ok()) {
    // No lease without the database, and no selection either: the selection runs all the same,
    // so that the run fails with its error as it always has. Nothing is sent without the lease.
    notices::Selection selected = select(job, parts, now);
    if (!selected.Err.ok()) return failed(parts, selected);
    parts.trace.LeaseUnavailable(job, taken.status().message());
    return taken.status();
  }
  if (!taken->lease) {
    if (ctl.skippedLease) ctl.skippedLease->Inc();
    parts.trace.LeaseHeld(job, taken->holder);
    return {};
  }
  return send(job, parts, now, ctl, taken->lease.get());
}

base::Status RunWithoutLease(const JobSpec& job, const Parts& parts, RunTime now,
                             const Control& ctl) {
  parts.trace.FirstLine(job);
  if (held(job, parts, now, ctl)) return {};
  return send(job, parts, now, ctl, nullptr);
}

}  // namespace notice::push
