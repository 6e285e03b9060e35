#include "base/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/capture.h"
#include "support/clock.h"

namespace {

using base::cron::Clock;
using base::cron::Scheduler;
using support::ManualClock;
using namespace std::chrono;
using namespace std::chrono_literals;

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
  // The skipped activations, told on the scheduler's thread while the clock is passed.
  std::vector<std::string> slowSkipped, skipped;
  support::Capture err(2);  // standard error
  {
    Scheduler scheduler(clock);
    ASSERT_TRUE(
        scheduler
            .Add(
                "slow", "0 * * * * *",
                [&](std::stop_token) {
                  slow.Started();
                  gate.Wait();
                  return base::Status();
                },
                [&](std::string_view reason) { slowSkipped.push_back(std::string(reason)); })
            .ok());
    ASSERT_TRUE(scheduler
                    .Add(
                        "quick", "0 * * * * *",
                        [&](std::stop_token) {
                          quick.Started();
                          return base::Status();
                        },
                        [&](std::string_view reason) { skipped.push_back(std::string(reason)); })
                    .ok());
    scheduler.Start();

    clock.Pass(kMinute(1), kMinute(2));
    slow.AwaitCount(1);
    quick.AwaitCount(1);

    // The slow run still holds: its activations are skipped, the other job runs all the same,
    // and the scheduler goes on from minute to minute. (A quick run's thread may still be
    // winding up at the next minute, which then skips too; so allow a few minutes.)
    int m = 2;
    for (; m < 10 && quick.Count() < 2; ++m) {
      clock.Pass(kMinute(m), kMinute(m + 1));
      if (quick.Count() < 2) std::this_thread::sleep_for(10ms);
    }
    quick.AwaitCount(2);
    EXPECT_EQ(slow.Count(), 1);
    // Every minute passed while it held was skipped, told to the job and in one stamped line
    // naming it.
    EXPECT_EQ(slowSkipped, std::vector<std::string>(m - 2, "running"));
    EXPECT_LE(skipped.size(), static_cast<size_t>(m - 3));  // only while winding up
    const std::regex line(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cron: (slow|quick): activation "
        "skipped: the previous run is still going");
    std::istringstream lines(err.Text());
    int slowLines = 0;
    for (std::string text; std::getline(lines, text);) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(text, match, line)) << text;
      slowLines += match.size() > 1 && match[1] == "slow";
    }
    EXPECT_EQ(slowLines, m - 2);

    // Once the run is over, a later activation starts a new one. (The run's thread may take a
    // moment to wind up after the gate opens, so allow a few minutes.)
    gate.Open();
    for (int last = m + 7; m < last && slow.Count() < 2; ++m) {
      clock.Pass(kMinute(m), kMinute(m + 1));
      if (slow.Count() < 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(slow.Count(), 2);
  }  // the scheduler stops and waits for its runs
}

// A run that fails, by its returned error or by an exception, is reported in one line and
// ends alone: the next activation runs again.
TEST(Scheduler, FailureEndsTheRunOnly) {
  for (bool thrown : {false, true}) {
    SCOPED_TRACE(thrown ? "thrown" : "returned");
    ManualClock clock(kStart);
    Runs runs;
    support::Capture err(2);
    {
      Scheduler scheduler(clock);
      ASSERT_TRUE(scheduler
                      .Add("flaky", "0 * * * * *",
                           [&](std::stop_token) {
                             runs.Started();
                             if (runs.Count() > 1) return base::Status();
                             if (thrown) throw std::runtime_error("database gone\nreconnecting");
                             return base::UnavailableError("database gone\nreconnecting");
                           })
                      .ok());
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
    // One line for the failure; a minute at which the failed run's thread was still winding up
    // was skipped, and says so.
    const std::regex failed(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cron: flaky: )"
                            R"(run failed: database gone reconnecting)");
    const std::regex skipped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cron: flaky: )"
                             R"(activation skipped: the previous run is still going)");
    std::istringstream lines(text);
    int failures = 0;
    for (std::string line; std::getline(lines, line);) {
      failures += std::regex_match(line, failed);
      EXPECT_TRUE(std::regex_match(line, failed) || std::regex_match(line, skipped)) << line;
    }
    EXPECT_EQ(failures, 1) << text;
  }
}

// Stop waits for the run in progress and starts no other, however far the clock goes. The run
// learns of a stop only from RequestStop, which returns at once.
TEST(Scheduler, StopWaitsForTheRunAndEndsTheActivations) {
  for (bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "RequestStop, then Stop" : "Stop alone");
    ManualClock clock(kStart);
    Gate gate;
    Runs runs;
    std::atomic<bool> finished{false}, sawStop{false};
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler
                    .Add("job", "0 * * * * *",
                         [&](std::stop_token stop) {
                           runs.Started();
                           gate.Wait();
                           sawStop = stop.stop_requested();
                           finished = true;
                           return base::Status();
                         })
                    .ok());
    scheduler.Start();
    clock.Pass(kMinute(1), kMinute(2));
    runs.AwaitCount(1);

    if (requested) {
      scheduler.RequestStop();
      EXPECT_FALSE(finished);  // it did not wait
    }
    std::thread opener([&] {
      std::this_thread::sleep_for(100ms);
      gate.Open();
    });
    scheduler.Stop();
    EXPECT_TRUE(finished);  // Stop returned only after the run
    EXPECT_EQ(sawStop, requested);
    opener.join();
    clock.Set(kMinute(5));  // nobody waits for the clock any more
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.Count(), 1);
    scheduler.Stop();  // a second stop does nothing
  }
}

TEST(Scheduler, AddRejectsBadExpressionsAndLateJobs) {
  ManualClock clock(kStart);
  Scheduler scheduler(clock);
  auto nothing = [](std::stop_token) { return base::Status(); };
  base::Status err = scheduler.Add("bad", "30 * * * *", nothing);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("expected 6 fields"), std::string::npos) << err.message();
  scheduler.Start();
  err = scheduler.Add("late", "30 * * * * *", nothing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "cron: job late added after the scheduler started");
}

TEST(Scheduler, RunsOnTheSystemClock) {
  Runs runs;
  Scheduler scheduler;
  ASSERT_TRUE(scheduler
                  .Add("tick", "* * * * * *",
                       [&](std::stop_token) {
                         runs.Started();
                         return base::Status();
                       })
                  .ok());
  auto start = system_clock::now();
  scheduler.Start();
  runs.AwaitCount(2);
  // Two activations are a whole second apart, and the first comes after the start.
  EXPECT_GE(system_clock::now() - start, 1s);
}

}  // namespace
