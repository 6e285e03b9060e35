/*
 * Limits how many sends are in flight and how fast they start. A sender waits in Enter for room,
 * and hands its ticket back through Leave exactly once, or its slot stays taken. The outcomes
 * given to Leave steer the width: throttling halves it and pauses new sends, a run of accepted
 * answers widens it by one. Begin and End bracket a span for reporting. RateLimit separately
 * spaces sends by time.
 */
#include "notice/push/width.h"

#include <algorithm>
#include <thread>

#include "base/metrics/metrics.h"

namespace notice::push {

// A limit below 1 is raised to 1, since a width of 0 would never admit a send.
Width::Width(int64_t most, WidthCounters counters, std::chrono::milliseconds firstPause)
    : most_(std::max<int64_t>(1, most)),
      counters_(counters),
      firstPause_(firstPause),
      width_(most_) {
  if (counters_.width) counters_.width->Set(static_cast<double>(width_));
}

// An empty result means stopped said so while waiting; no slot was taken, so Leave must not
// follow.
std::optional<Width::Ticket> Width::Enter(const std::function<bool()>& stopped) {
  std::unique_lock lock(mu_);
  auto ask = std::chrono::steady_clock::now() + kPoll;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (inFlight_ < width_ && now >= pauseUntil_) {
      ++inFlight_;
      return Ticket{epoch_};
    }
    if (now >= ask) {
      // The callback runs without the lock, so others can enter and leave meanwhile; the state is
      // then checked afresh.
      lock.unlock();
      if (stopped()) return std::nullopt;
      lock.lock();
      ask = std::chrono::steady_clock::now() + kPoll;
      continue;
    }
    // Woken when a send leaves; with room, at the pause's end.
    room_.wait_until(lock, inFlight_ < width_ ? std::min(ask, pauseUntil_) : ask);
  }
}

void Width::Leave(const Ticket& ticket, Outcome outcome) {
  std::lock_guard lock(mu_);
  --inFlight_;
  if (outcome == Outcome::kThrottled) {
    ++span_.throttled;
    streak_ = 0;
    // Sends made before the last narrowing were throttled at the wider width: one narrowing
    // answers them all.
    if (ticket.epoch == epoch_) {
      // From 8 the width goes to 4, 2, 1 and stays there, while the pause doubles each time up to
      // kLongestPause. The capped shift keeps the factor from overflowing.
      const int64_t narrower = std::max<int64_t>(1, width_ / 2);
      ++epoch_;
      ++narrowings_;
      const auto pause = std::min<std::chrono::milliseconds>(
          kLongestPause, firstPause_ * (int64_t{1} << std::min<int64_t>(narrowings_ - 1, 16)));
      pauseUntil_ = std::chrono::steady_clock::now() + pause;
      if (narrower < width_) {
        width_ = narrower;
        ++span_.narrowed;
        span_.narrowest = std::min(span_.narrowest, width_);
        if (counters_.down) counters_.down->Inc();
        if (counters_.width) counters_.width->Set(static_cast<double>(width_));
      }
    }
  } else if (outcome == Outcome::kAccepted && ++streak_ >= width_) {
    // A width of accepted answers: the throttling is over, and the next pause is the first.
    streak_ = 0;
    // Reset even at full width. At width 4, four accepted answers without a throttled one between
    // them give 5, and the next step then takes five.
    narrowings_ = 0;
    if (width_ < most_) {
      ++width_;
      if (counters_.up) counters_.up->Inc();
      if (counters_.width) counters_.width->Set(static_cast<double>(width_));
      room_.notify_one();  // one more may go
    }
  }
  room_.notify_one();
}

void Width::Begin() {
  std::lock_guard lock(mu_);
  // Starts from the current width, which carries over from earlier spans, as does a pause.
  span_ = {width_, width_, width_, 0, 0};
}

Width::Span Width::End() {
  std::lock_guard lock(mu_);
  span_.ended = width_;
  return span_;
}

int64_t Width::Current() const {
  std::lock_guard lock(mu_);
  return width_;
}

RateLimit::RateLimit(double perSecond)
    : perSecond_(perSecond), last_(std::chrono::steady_clock::now()) {}

// Holds at most one token, so idle time never builds up a burst. At 2 per second an empty bucket
// means a wait of 0.5 s, slept without the lock in slices of at most kPoll so that stopped is
// asked in between.
bool RateLimit::Take(const std::function<bool()>& stopped) {
  for (;;) {
    std::chrono::duration<double> wait{};
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      tokens_ =
          std::min(1.0, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
      last_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
      wait = std::chrono::duration<double>((1 - tokens_) / perSecond_);
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::duration<double>>(wait, std::chrono::duration<double>(kPoll)));
    if (stopped()) return false;
  }
}

}  // namespace notice::push
