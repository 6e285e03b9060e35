#include "platform/cron/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <stdexcept>

#include "support/capture.h"

namespace {

using platform::cron::Clock;
using platform::cron::Scheduler;
using namespace std::chrono;
using namespace std::chrono_literals;

// A clock that moves only when the test says so, and tells what the scheduler waits for.
class ManualClock : public Clock {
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

// Counts the runs of a job and lets a test wait for them.
class Runs {
 public:
  void Started() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void AwaitCount(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return count_ >= n; })) << "runs: " << count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A run that holds until the test opens the gate.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

const Clock::TimePoint kStart = sys_days{2024y / 3 / 10} + 12h + 30s;
const Clock::TimePoint kMinute(int n) { return sys_days{2024y / 3 / 10} + 12h + minutes{n}; }

TEST(Scheduler, BusyRunSkipsItsActivationOnly) {
  ManualClock clock(kStart);
  Gate gate;
  Runs slow, quick;
  {
    Scheduler scheduler(clock);
    ASSERT_FALSE(scheduler.Add("slow", "0 * * * * *", [&] {
      slow.Started();
      gate.Wait();
    }));
    ASSERT_FALSE(scheduler.Add("quick", "0 * * * * *", [&] { quick.Started(); }));
    scheduler.Start();

    clock.Pass(kMinute(1), kMinute(2));
    slow.AwaitCount(1);
    quick.AwaitCount(1);

    // The slow run still holds: its activation is skipped, the other job runs all the same,
    // and the scheduler goes on to the next minute.
    clock.Pass(kMinute(2), kMinute(3));
    quick.AwaitCount(2);
    EXPECT_EQ(slow.Count(), 1);

    // Once the run is over, a later activation starts a new one. (The run's thread may take a
    // moment to wind up after the gate opens, so allow a few minutes.)
    gate.Open();
    for (int m = 3; m < 10 && slow.Count() < 2; ++m) {
      clock.Pass(kMinute(m), kMinute(m + 1));
      if (slow.Count() < 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(slow.Count(), 2);
  }  // the scheduler stops and waits for its runs
}

TEST(Scheduler, ExceptionEndsTheRunOnly) {
  ManualClock clock(kStart);
  Runs runs;
  testsupport::Capture err(2);
  {
    Scheduler scheduler(clock);
    ASSERT_FALSE(scheduler.Add("flaky", "0 * * * * *", [&] {
      runs.Started();
      if (runs.Count() == 1) throw std::runtime_error("database gone\nreconnecting");
    }));
    scheduler.Start();
    clock.Pass(kMinute(1), kMinute(2));
    runs.AwaitCount(1);
    for (int m = 2; m < 10 && runs.Count() < 2; ++m) {
      clock.Pass(kMinute(m), kMinute(m + 1));
      if (runs.Count() < 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(runs.Count(), 2);
  }
  std::string text = err.Text();
  err.Stop();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cron: flaky: )"
                                                R"(run failed: database gone reconnecting\n)")))
      << text;
}

TEST(Scheduler, AddRejectsBadExpressionsAndLateJobs) {
  ManualClock clock(kStart);
  Scheduler scheduler(clock);
  auto err = scheduler.Add("bad", "30 * * * *", [] {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("expected 6 fields"), std::string::npos) << err.Text();
  scheduler.Start();
  err = scheduler.Add("late", "30 * * * * *", [] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cron: job late added after the scheduler started");
}

TEST(Scheduler, RunsOnTheSystemClock) {
  Runs runs;
  Scheduler scheduler;
  ASSERT_FALSE(scheduler.Add("tick", "* * * * * *", [&] { runs.Started(); }));
  auto start = system_clock::now();
  scheduler.Start();
  runs.AwaitCount(2);
  // Two activations are a whole second apart, and the first comes after the start.
  EXPECT_GE(system_clock::now() - start, 1s);
}

}  // namespace
