// How fast a job's runs send: the width (the sends in flight that the platform stands, with
// [push] refusals = "classified") and the rate ceiling ([push] max_rate). Both are gates in front
// of the sending slots: a slot passes them before each send, holding no lock while it sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/fwd.h"

namespace notice::push {

// The sends in flight of a job's runs on this instance, from 1 to [push] concurrency: halved
// when the platform throttles a send made at the current width (once per narrowing, however
// many sends in flight it throttles), grown back by one after as many accepted answers in a
// row as the width; after each narrowing the sends wait a pause, which doubles with each
// narrowing until such a row of accepted answers. The width outlives the runs, so that the next run
// starts where the last one ended; one run of the job at a time uses it.
// A job's width in the metrics; each none: not counted.
struct WidthCounters {
  base::metrics::Gauge* width = nullptr;   // notice_push_width{job}
  base::metrics::Counter* down = nullptr;  // notice_push_width_changes_total{direction="down"}
  base::metrics::Counter* up = nullptr;    // the same, "up"
};

class Width {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{8000};

  // What a run saw of its width: where it began and ended, its narrowest, its narrowings, and
  // the sends throttled.
  struct Span {
    int64_t began = 0, ended = 0, narrowest = 0, narrowed = 0, throttled = 0;
  };
  enum class Outcome { kAccepted, kThrottled, kOther };
  // A send let through, with the narrowings before it.
  struct Ticket {
    uint64_t epoch = 0;
  };

  // firstPause: the first pause after a narrowing (tests make it short).
  explicit Width(int64_t most, WidthCounters counters = {},
                 std::chrono::milliseconds firstPause = kFirstPause);

  // Waits for room under the width and the end of a pause, asking stopped (without the lock)
  // at least every kPoll; none when it said stop.
  std::optional<Ticket> Enter(const std::function<bool()>& stopped);
  // The answer to a send let through.
  void Leave(const Ticket& ticket, Outcome outcome);

  // A run begins, and ends with its span.
  void Begin();
  Span End();
  int64_t Current() const;

 private:
  static constexpr std::chrono::milliseconds kPoll{100};

  const int64_t most_;
  const WidthCounters counters_;
  const std::chrono::milliseconds firstPause_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  int64_t width_;
  int64_t inFlight_ = 0;
  int64_t streak_ = 0;      // accepted answers in a row
  int64_t narrowings_ = 0;  // since the last row of accepted answers: the pause's doublings
  uint64_t epoch_ = 0;      // narrowings ever
  std::chrono::steady_clock::time_point pauseUntil_{};
  Span span_;
};

// At most a number of sends a second, shared by every run of the instance ([push] max_rate): a
// token bucket that holds one send, refilled at the rate.
class RateLimit {
 public:
  explicit RateLimit(double perSecond);
  // Waits for the next send's turn, asking stopped at least every kPoll; false when it said
  // stop.
  bool Take(const std::function<bool()>& stopped);

 private:
  static constexpr std::chrono::milliseconds kPoll{100};

  const double perSecond_;
  std::mutex mu_;
  double tokens_ = 1;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace notice::push
