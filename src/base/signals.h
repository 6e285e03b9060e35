// SIGTERM and SIGINT as a request for a clean stop, on a thread of their own.
//
//   auto signals = base::StopSignals::Start();  // first in main, before any other thread
//   ... start-up: a signal now ends the process at once, as if nothing handled it ...
//   base::StopSignals::Armed armed = (*signals)->Arm({stop, 10s, overdue});
//   ... serving: the first signal calls stop; a second one ends the process at once ...
//
// Start blocks both signals in the calling thread, so every thread started after it
// inherits the block and the signals reach only the watching thread. While armed, the first
// signal calls stop on that thread and starts the clock: a stop that takes longer than its
// limit calls overdue (which ends the process). A signal while not armed, or after the first,
// takes the system's default action for it: the process ends at once. A signal that the
// process was started with as ignored (a background job of a shell script) stays ignored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/status.h"

namespace base {

class StopSignals {
 public:
  struct Actions {
    // Begins the clean stop; called with the signal's number. Must return at once.
    std::function<void(int signal)> stop;
    // How long the stop may take after the first signal.
    std::chrono::milliseconds limit{0};
    // Called when the stop took longer than limit; expected to end the process.
    std::function<void()> overdue;
  };

  // Disarms when it goes out of scope: declare it after what the actions use.
  class [[nodiscard]] Armed {
   public:
    explicit Armed(StopSignals* owner) : owner_(owner) {}
    Armed(Armed&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed() {
      if (owner_) owner_->disarm();
    }

   private:
    StopSignals* owner_;
  };

  // Blocks the signals and starts the watching thread.
  static StatusOr<std::unique_ptr<StopSignals>> Start();
  // Ends and joins the watching thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  Armed Arm(Actions actions);

 private:
  StopSignals() = default;
  void watch();
  void disarm();
  // Ends the process with the signal's default action.
  [[noreturn]] static void endNow(int signal);

  int signalFD_ = -1;  // reads the blocked signals
  int wakeFD_ = -1;    // wakes the thread to end it
  std::mutex mu_;
  Actions actions_;  // empty: not armed
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

}  // namespace base
