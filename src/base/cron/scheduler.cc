#include "base/cron/scheduler.h"

#include <condition_variable>
#include <exception>
#include <system_error>

#include "base/output.h"

namespace base::cron {

namespace {

class WallClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!deadline) {
      cv.wait(lock, stop, [] { return false; });
      return;
    }
    // Waits again after an early wake-up, so that the deadline is really reached.
    while (!stop.stop_requested() && Now() < *deadline) {
      cv.wait_until(lock, stop, *deadline, [] { return false; });
    }
  }
};

// One line, whatever the failure's text holds.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

Clock& SystemClock() {
  static WallClock clock;
  return clock;
}

Scheduler::Scheduler(Clock& clock) : clock_(clock) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::RequestStop() {
  runs_.request_stop();
  loop_.request_stop();
}

void Scheduler::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // The loop has ended, so no run starts any more; wait for those under way.
  for (auto& job : jobs_) {
    if (job->runner.joinable()) job->runner.join();
  }
}

Status Scheduler::Add(std::string name, std::string_view expr, Run run, Skipped skipped) {
  auto schedule = Schedule::Parse(expr);
  if (!schedule.ok()) return schedule.status();
  std::lock_guard lock(mu_);
  if (started_) {
    return InvalidArgumentError("cron: job " + name + " added after the scheduler started");
  }
  auto job = std::make_unique<Job>();
  job->name = std::move(name);
  job->schedule = std::move(*schedule);
  job->run = std::move(run);
  job->skipped = std::move(skipped);
  jobs_.push_back(std::move(job));
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  auto now = clock_.Now();
  for (auto& job : jobs_) job->next = job->schedule.Next(now);
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<Clock::TimePoint> wake;
    for (auto& job : jobs_) {
      if (job->next && (!wake || *job->next < *wake)) wake = *job->next;
    }
    clock_.SleepUntil(wake, stop);
    if (stop.stop_requested()) return;
    auto now = clock_.Now();
    for (auto& job : jobs_) {
      if (!job->next || *job->next > now) continue;
      Activate(*job);
      // From now rather than from the activation, so that a clock that jumped ahead gives one
      // activation and not a burst of missed ones.
      job->next = job->schedule.Next(now);
    }
  }
}

void Scheduler::Activate(Job& job) {
  if (job.running.load()) {
    // The previous run is still going: this activation is skipped, and said so, since a run
    // that never ends would otherwise stop the job without a word.
    WriteStderrStamped("cron: " + job.name +
                       ": activation skipped: the previous run is still going");
    if (job.skipped) job.skipped("running");
    return;
  }
  if (job.runner.joinable()) job.runner.join();  // finished already; only reaps the thread
  job.running = true;
  try {
    job.runner = std::thread([&job, stop = runs_.get_token()] {
      RunOnce(job, stop);
      job.running = false;
    });
  } catch (const std::system_error& e) {
    job.running = false;
    WriteStderrStamped("cron: " + job.name + ": cannot start a run: " + OneLine(e.what()));
  }
}

void Scheduler::RunOnce(Job& job, std::stop_token stop) {
  try {
    if (Status s = job.run(stop); !s.ok()) {
      WriteStderrStamped("cron: " + job.name + ": run failed: " + OneLine(s.message()));
    }
  } catch (const std::exception& e) {
    WriteStderrStamped("cron: " + job.name + ": run failed: " + OneLine(e.what()));
  } catch (...) {
    WriteStderrStamped("cron: " + job.name + ": run failed: unknown exception");
  }
}

}  // namespace base::cron
