// Runs jobs on cron schedules, each run on a thread of its own.
//
// The scheduler's thread only waits and starts runs; it never waits for one. A run that is still
// going when its job's next activation comes makes that activation skip, with one timestamped
// line on standard error naming the job and the word "skipped". A run that ends with a
// failure (a returned error, or an exception that escapes it) is reported as one timestamped
// line on standard error, and later runs go on. The scheduler owns every thread it starts:
// Stop, or the destructor, ends the activations and waits for the runs in progress; RequestStop
// also asks those runs to end early, through the stop token each run is given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cron/schedule.h"
#include "base/status.h"

namespace base::cron {

// The source of the current time and of waiting, so that tests can drive the time.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Returns once Now() has reached deadline (never, when none), or as soon as stop is requested.
  virtual void SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) = 0;
};

// The system's wall clock.
Clock& SystemClock();

class Scheduler {
 public:
  explicit Scheduler(Clock& clock = SystemClock());
  // Stop.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One run; stop is requested by RequestStop, and a long run ends early then.
  using Run = std::function<Status(std::stop_token stop)>;
  // Told of an activation that did not start a run, with the reason ("running": the previous
  // run was still going).
  using Skipped = std::function<void(std::string_view reason)>;

  // Registers run under name (used in failure reports) on the schedule of expr. Jobs are added
  // before Start; the error tells an invalid expression or a late call.
  Status Add(std::string name, std::string_view expr, Run run, Skipped skipped = {});

  // Computes each job's first activation from the clock's current time, then starts the
  // scheduler's thread.
  void Start();

  // Starts no more runs and asks the runs in progress to end early; returns at once. Safe from
  // any thread.
  void RequestStop();
  // Starts no more runs and waits for the runs in progress to end. Later calls do nothing.
  void Stop();

  // The clock the activations follow, so that a run can take its time from it.
  Clock& GetClock() const { return clock_; }

 private:
  struct Job {
    std::string name;
    Schedule schedule;
    Run run;
    Skipped skipped;
    std::optional<std::chrono::sys_seconds> next;
    std::atomic<bool> running{false};
    std::thread runner;
  };

  void Loop(std::stop_token stop);
  void Activate(Job& job);
  static void RunOnce(Job& job, std::stop_token stop);

  Clock& clock_;
  std::mutex mu_;  // guards started_ and jobs_ against Add racing Start
  bool started_ = false;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::stop_source runs_;  // the runs' stop tokens
  std::jthread loop_;
};

}  // namespace base::cron
