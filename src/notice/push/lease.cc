#include "notice/push/lease.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace notice::push {
namespace {}  // namespace

std::string Lease::NewOwner() {
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  std::random_device random;
  char run[17];
  std::snprintf(run, sizeof run, "%08x%08x", random(), random());
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" + run;
}

namespace {

int64_t micros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Who holds job's lease and until when, for the skip's line; empty when it cannot be read.
std::string holderOf(mysql::DB& db, const std::string& job) {
  mysql::Rows rows;
  auto read = db.Query(
      rows, "SELECT CONCAT(owner, ' until ', expiry, ' UTC') FROM job_lease WHERE job = ?", {job});
  if (read.Err.ok() && !rows.Data.empty() && rows.Data[0][0]) return *rows.Data[0][0];
  return "";
}

}  // namespace

base::StatusOr<Lease::Try> Lease::Take(mysql::DB& db, std::string job, LeaseTimes times) {
  Try t;
  // Another instance taking the lease at the same moment (a deadlock, or a failed
  // certification on a cluster) has it: this run skips, as for a held lease.
  auto lostRace = [&](const base::Status& err) {
    if (!mysql::IsLostRace(err)) return false;
    t.holder = holderOf(db, job);
    return true;
  };
  // The job's row, when this is its first run on this database; a row that is there stays.
  auto made = db.Exec(
      "INSERT INTO job_lease (job, owner, expiry) VALUES (?, '', UTC_TIMESTAMP(6)) "
      "ON DUPLICATE KEY UPDATE job = job",
      {job});
  if (lostRace(made.Err)) return t;
  if (!made.Err.ok()) return made.Err;
  std::string owner = NewOwner();
  const auto asked = std::chrono::steady_clock::now();
  auto taken = db.Exec(
      "UPDATE job_lease SET owner = ?, expiry = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
      "WHERE job = ? AND expiry <= UTC_TIMESTAMP(6)",
      {owner, micros(times.ttl), job});
  if (lostRace(taken.Err)) return t;
  if (!taken.Err.ok()) return taken.Err;
  if (taken.RowsAffected == 1) {
    t.lease.reset(new Lease(db, std::move(job), std::move(owner), times, asked));
    return t;
  }
  t.holder = holderOf(db, job);
  return t;
}

Lease::Lease(mysql::DB& db, std::string job, std::string owner, LeaseTimes times,
             std::chrono::steady_clock::time_point taken)
    : db_(db),
      job_(std::move(job)),
      owner_(std::move(owner)),
      times_(times),
      renewBy_(renewDeadline(taken)),
      renewer_([this](std::stop_token stop) { renew(stop); }) {}

int64_t Lease::renewDeadline(std::chrono::steady_clock::time_point asked) const {
  // The database counts the lease's time from when it ran the statement, after it was asked:
  // counted from the asking, this instance gives up a renewEvery's margin before it can have
  // run out.
  return (asked + times_.ttl - times_.renewEvery).time_since_epoch().count();
}

Lease::~Lease() {
  renewer_.request_stop();
  renewer_.join();
  // Free at once for the next run, here or on another instance; a failure leaves the lease to
  // run out by itself (the database layer reports it).
  mysql::RepeatOnLostRace([&] {
    return db_.Exec("UPDATE job_lease SET expiry = UTC_TIMESTAMP(6) WHERE job = ? AND owner = ?",
                    {job_, owner_});
  }).Err.IgnoreError();
}

std::string Lease::Unrenewable() const {
  if (std::chrono::steady_clock::now().time_since_epoch().count() < renewBy_.load()) return "";
  std::lock_guard lock(mu_);
  if (lastError_.empty()) return "no renewal has been answered in time";
  return lastError_;
}

void Lease::renew(std::stop_token stop) {
  // A failed renewal is tried again every second until it goes through; Unrenewable tells the
  // run when the time to renew has passed without one.
  const auto retryEvery = std::min<std::chrono::milliseconds>(times_.renewEvery, kRenewRetry);
  auto wait = times_.renewEvery;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    const auto asked = std::chrono::steady_clock::now();
    auto o = mysql::RepeatOnLostRace([&] {
      return db_.Exec(
          "UPDATE job_lease SET expiry = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
          "WHERE job = ? AND owner = ?",
          {micros(times_.ttl), job_, owner_});
    });
    lock.lock();
    if (!o.Err.ok()) {
      lastError_ = o.Err.message();
      wait = retryEvery;
      continue;
    }
    // A renewal that finds the row under another owner means the lease ran out meanwhile.
    if (o.RowsAffected == 0) {
      lost_ = true;
      return;
    }
    lastError_.clear();
    renewBy_ = renewDeadline(asked);
    wait = times_.renewEvery;
  }
}

}  // namespace notice::push
