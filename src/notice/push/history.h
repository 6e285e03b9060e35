// The push jobs' last runs in this process, as the console shows them: when each came, how
// long it took, what it sent, and why it sent nothing when it did not.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace notice::push {

struct RunRecord {
  std::string job;                           // "SendInstantMsg"
  std::chrono::system_clock::time_point at;  // the activation
  std::chrono::milliseconds took{0};
  int64_t sent = 0;      // accepted by the platform
  int64_t failed = 0;    // refused or not answered (rejected and throttled sends included)
  int64_t heldBack = 0;  // by the sending controls
  // Why the activation sent nothing: "running" (the previous run was still going), "lease"
  // (another instance held the job's lease), "not_synced" (the database node was not synced),
  // "quiet_hours", "quota" (the day's quota was used up); empty: it ran.
  std::string skipped;
  std::string error;  // the run's failure; empty: none
};

// Safe from any thread: the jobs add, the console reads.
class RunHistory {
 public:
  // Runs kept per job.
  static constexpr size_t kKept = 20;

  void Add(RunRecord run);
  // Up to n runs of every job, newest first.
  std::vector<RunRecord> Last(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::deque<RunRecord> runs_;  // oldest first
};

}  // namespace notice::push
