// Time under a test's control: the process's time zone, local times, and a scheduler clock that
// moves only when the test says so.
//
//   support::ScopedTZ zone("CST-8");
//   support::ManualClock clock(support::LocalTime(2024, 3, 10, 9, 29, 59));
//   base::cron::Scheduler scheduler(clock);
//   ... add jobs, scheduler.Start() ...
//   clock.Pass(activation, following);  // the activation happens; the scheduler waits again
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/cron/scheduler.h"

namespace support {

// Sets the process's time zone while it lives (POSIX rules, so no zone database is needed).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// A local date and time (in the process's time zone) as a clock value.
inline std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// A scheduler clock that moves only when the test says so, and tells what the scheduler waits
// for.
class ManualClock : public base::cron::Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    sleepingFor_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return deadline && now_ >= *deadline; });
    sleepingFor_.reset();
  }

  // Waits until the scheduler sleeps toward deadline, that is, has handled everything before.
  void AwaitSleeper(TimePoint deadline) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleepingFor_ == deadline; }))
        << "the scheduler does not wait for the expected activation";
  }

  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

  // Lets the activation at t happen and waits until the scheduler has handled it.
  void Pass(TimePoint t, TimePoint following) {
    AwaitSleeper(t);
    Set(t);
    AwaitSleeper(following);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  std::optional<TimePoint> sleepingFor_;
};

}  // namespace support
