// One run of a push job at a time across the instances on one database: a lease per job, a
// row of the table job_lease (job, owner, expiry). The row is taken by one conditional UPDATE
// when its expiry has passed, by the database's clock in UTC, so that the instances' own
// clocks do not matter and a row lock decides between two takers on one server as on a
// replicated cluster. The holder renews it while it runs and releases it at its end; the lease
// of a holder that died runs out by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "mysql/mysql.h"

namespace notice::push {

// How often a failed renewal is tried again.
inline constexpr std::chrono::milliseconds kRenewRetry{1000};

struct LeaseTimes {
  std::chrono::milliseconds ttl{30000};         // how long a lease lasts unless renewed
  std::chrono::milliseconds renewEvery{10000};  // how often the holder renews it
};

class Lease {
 public:
  // What a try gives: the lease, or none and who holds it.
  struct Try;
  // Tries to take job's lease. The error is the database's; a lease held by another, or taken
  // by another at the same moment (a lost race), gives a Try without a lease. Each statement takes
  // a connection of its own and gives it back, so that a pool of one connection is enough.
  static base::StatusOr<Try> Take(mysql::DB& db, std::string job, LeaseTimes times = {});
  // Who takes a lease: the host, the process and a random number of the run, so that an
  // operator reading the table knows which instance runs a job.
  static std::string NewOwner();

  // Stops renewing and releases the lease (the release's failure leaves it to run out).
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Whether a renewal found the lease taken by another (it had run out meanwhile): the run
  // must stop.
  bool Lost() const { return lost_.load(); }
  // Why the lease has not been renewed in time (the last renewal's error, or none answered),
  // once a renewEvery's margin is all that may be left of it; empty before. The run must stop.
  std::string Unrenewable() const;
  const std::string& Owner() const { return owner_; }

 private:
  Lease(mysql::DB& db, std::string job, std::string owner, LeaseTimes times,
        std::chrono::steady_clock::time_point taken);
  void renew(std::stop_token stop);
  // The steady clock's count by which the lease must be renewed, when it was last asked for.
  int64_t renewDeadline(std::chrono::steady_clock::time_point asked) const;

  mysql::DB& db_;
  const std::string job_, owner_;
  const LeaseTimes times_;
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> renewBy_;  // see renewDeadline
  mutable std::mutex mu_;
  std::string lastError_;  // of the last renewal when it failed; guarded by mu_
  std::condition_variable_any wake_;
  std::jthread renewer_;  // last: started when everything else is set
};

struct Lease::Try {
  std::unique_ptr<Lease> lease;
  std::string holder;  // without a lease: the holder's owner and expiry
};

}  // namespace notice::push
