// The width of a job's runs and the rate ceiling, in memory.
#include "notice/push/width.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"

namespace notice::push {
namespace {

using namespace std::chrono_literals;
using Outcome = Width::Outcome;

const auto kNever = [] { return false; };

// Sends let through at once, answered as given.
void Answer(Width& w, int n, Outcome outcome) {
  std::vector<Width::Ticket> tickets;
  for (int i = 0; i < n; ++i) tickets.push_back(*w.Enter(kNever));
  for (const auto& t : tickets) w.Leave(t, outcome);
}

TEST(Width, HalvesOncePerThrottledWidthAndGrowsBackByOneAfterAWidthOfAcceptedAnswers) {
  base::metrics::Registry metrics;
  WidthCounters c{&metrics.AddGauge("w", ""), &metrics.AddCounter("down", ""),
                  &metrics.AddCounter("up", "")};
  Width w(8, c, 1ms);
  w.Begin();
  EXPECT_EQ(w.Current(), 8);
  EXPECT_EQ(c.width->Value(), 8);
  // Eight sends in flight, all throttled: one narrowing.
  Answer(w, 8, Outcome::kThrottled);
  EXPECT_EQ(w.Current(), 4);
  EXPECT_EQ(c.down->Value(), 1u);
  // Sends made at 4 and throttled narrow again; to 1 at the least.
  for (int64_t want : {2, 1, 1}) {
    Answer(w, 1, Outcome::kThrottled);
    EXPECT_EQ(w.Current(), want);
  }
  EXPECT_EQ(c.down->Value(), 3u);
  // Accepted answers: one more after as many in a row as the width; never above the most.
  Answer(w, 1, Outcome::kAccepted);
  EXPECT_EQ(w.Current(), 2);
  Answer(w, 1, Outcome::kAccepted);
  EXPECT_EQ(w.Current(), 2);
  Answer(w, 1, Outcome::kOther);  // says nothing of the platform's load
  Answer(w, 1, Outcome::kAccepted);
  EXPECT_EQ(w.Current(), 3);
  for (int i = 0; i < 40; ++i) Answer(w, 1, Outcome::kAccepted);
  EXPECT_EQ(w.Current(), 8);
  EXPECT_EQ(c.up->Value(), 7u);
  EXPECT_EQ(c.width->Value(), 8);
  Width::Span span = w.End();
  EXPECT_EQ(span.began, 8);
  EXPECT_EQ(span.narrowest, 1);
  EXPECT_EQ(span.ended, 8);
  EXPECT_EQ(span.narrowed, 3);
  EXPECT_EQ(span.throttled, 11);
  // The next run starts where this one ended.
  w.Begin();
  EXPECT_EQ(w.End().began, 8);
}

TEST(Width, NoMoreInFlightThanTheWidthAndAPauseAfterEachNarrowing) {
  Width w(2);
  auto a = w.Enter(kNever), b = w.Enter(kNever);
  ASSERT_TRUE(a && b);
  std::atomic<bool> in{false};
  std::thread third([&] {
    auto t = w.Enter(kNever);
    in = true;
    w.Leave(*t, Outcome::kAccepted);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(in.load());  // no room
  w.Leave(*a, Outcome::kAccepted);
  third.join();
  EXPECT_TRUE(in.load());
  // A throttled answer narrows to 1, and the next send waits out the first pause.
  w.Leave(*b, Outcome::kThrottled);
  const auto began = std::chrono::steady_clock::now();
  auto c = w.Enter(kNever);
  EXPECT_GE(std::chrono::steady_clock::now() - began, Width::kFirstPause - 10ms);
  w.Leave(*c, Outcome::kAccepted);  // a width of accepted answers: 2 again
  ASSERT_EQ(w.Current(), 2);
  // A slot waiting for its turn leaves when told to stop.
  auto d = w.Enter(kNever), e = w.Enter(kNever);
  std::atomic<bool> stop{false};
  std::thread waiting([&] { EXPECT_FALSE(w.Enter([&] { return stop.load(); })); });
  std::this_thread::sleep_for(20ms);
  stop = true;
  waiting.join();
  w.Leave(*d, Outcome::kAccepted);
  w.Leave(*e, Outcome::kAccepted);
}

TEST(RateLimit, AtMostTheRateAndAStopEndsTheWait) {
  RateLimit rate(50);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(rate.Take(kNever));
  // The first at once, then one each 20 ms: a ceiling, never faster.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms - 5ms);
  RateLimit slow(0.01);  // one send each 100 s
  ASSERT_TRUE(slow.Take(kNever));
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  EXPECT_FALSE(slow.Take([&] { return stop.load(); }));
  stopper.join();
}

}  // namespace
}  // namespace notice::push
