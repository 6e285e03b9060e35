#include "notice/push/lease.h"

#include <unistd.h>

#include <cstdio>
#include <random>

namespace notice::push {
namespace {

// Who takes a lease: the host, the process and a number of the run, so that an operator
// reading the table knows which instance runs a job.
std::string newOwner() {
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  std::random_device random;
  char run[17];
  std::snprintf(run, sizeof run, "%08x%08x", random(), random());
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" + run;
}

int64_t micros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

base::StatusOr<Lease::Try> Lease::Take(mysql::DB& db, std::string job, LeaseTimes times) {
  // The job's row, when this is its first run on this database; a row that is there stays.
  auto made = db.Exec(
      "INSERT INTO job_lease (job, owner, expiry) VALUES (?, '', UTC_TIMESTAMP(6)) "
      "ON DUPLICATE KEY UPDATE job = job",
      {job});
  if (!made.Err.ok()) return made.Err;
  std::string owner = newOwner();
  auto taken = db.Exec(
      "UPDATE job_lease SET owner = ?, expiry = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
      "WHERE job = ? AND expiry <= UTC_TIMESTAMP(6)",
      {owner, micros(times.ttl), job});
  if (!taken.Err.ok()) return taken.Err;
  Try t;
  if (taken.RowsAffected == 1) {
    t.lease.reset(new Lease(db, std::move(job), std::move(owner), times));
    return t;
  }
  mysql::Rows rows;
  auto read = db.Query(
      rows, "SELECT CONCAT(owner, ' until ', expiry, ' UTC') FROM job_lease WHERE job = ?", {job});
  if (read.Err.ok() && !rows.Data.empty() && rows.Data[0][0]) t.holder = *rows.Data[0][0];
  return t;
}

Lease::Lease(mysql::DB& db, std::string job, std::string owner, LeaseTimes times)
    : db_(db),
      job_(std::move(job)),
      owner_(std::move(owner)),
      times_(times),
      renewer_([this](std::stop_token stop) { renew(stop); }) {}

Lease::~Lease() {
  renewer_.request_stop();
  renewer_.join();
  // Free at once for the next run, here or on another instance; a failure leaves the lease to
  // run out by itself (the database layer reports it).
  db_.Exec("UPDATE job_lease SET expiry = UTC_TIMESTAMP(6) WHERE job = ? AND owner = ?",
           {job_, owner_})
      .Err.IgnoreError();
}

void Lease::renew(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, stop, times_.renewEvery, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    auto o = db_.Exec(
        "UPDATE job_lease SET expiry = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
        "WHERE job = ? AND owner = ?",
        {micros(times_.ttl), job_, owner_});
    lock.lock();
    // A failed renewal is tried again at the next turn: the lease may still hold then. A
    // renewal that finds the row under another owner means the lease ran out meanwhile.
    if (o.Err.ok() && o.RowsAffected == 0) {
      lost_ = true;
      return;
    }
  }
}

}  // namespace notice::push
