// The sending controls in memory: which sends they hold back, counting what was accepted
// before the run, the run's own sends and those of other runs of the process.
#include "notice/push/controls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock.h"

namespace notice::push {
namespace {

using Hold = Controls::Hold;

class ControlsTest : public ::testing::Test {
 protected:
  base::Time At(int hour, int minute, int second = 0) const {
    return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
        support::LocalTime(2026, 12, 16, hour, minute, second)));
  }
  // A ledger row of notice message: the first recipient of its never-sent cycle.
  static ledger::Key Row(int64_t message, int64_t position = 0) {
    return {message, base::Time(), position};
  }
  // A send accepted at at.
  ledger::AcceptedSend Accepted(int64_t message, const std::string& openid, base::Time at,
                                const std::string& payload) const {
    return {Row(message), openid, at, payload};
  }

  support::ScopedTZ zone{"CST-8"};
  const std::chrono::system_clock::time_point now = support::LocalTime(2026, 12, 16, 9, 30, 0);
  config::PushConfig config;
  RecentSends recent;
};

TEST_F(ControlsTest, OffWithoutAnyKey) {
  EXPECT_FALSE(Controls::On(config));
  config.AllowOnly = std::vector<std::string>{};
  EXPECT_TRUE(Controls::On(config));
  EXPECT_FALSE(Controls::NeedsHistory(config));
  // An empty allow_only lets nobody through.
  Controls c(config, now, recent);
  EXPECT_EQ(c.Take(Row(1), "o1", "{}"), Hold::kSuppressed);
}

// The cap counts today's accepted sends and the run's own; a refused send gives its place back.
TEST_F(ControlsTest, TheCapCountsTodayAndTheRun) {
  config.FollowerDailyCap = 2;
  EXPECT_EQ(Controls::HistorySince(config, now), At(0, 0));
  recent.Merge({Accepted(1, "o1", At(8, 0), "a"),
                Accepted(2, "o1", base::Time(At(0, 0).Point() - std::chrono::seconds(1)), "b"),
                Accepted(3, "o2", At(9, 0), "a"), Accepted(4, "o2", At(9, 1), "b")},
               Controls::HistorySince(config, now));
  Controls c(config, now, recent);
  EXPECT_EQ(c.Take(Row(5), "o1", "c"), Hold::kSend);
  c.Done(Row(5), "o1", /*accepted=*/false);  // refused: its place is free again
  EXPECT_EQ(c.Take(Row(5), "o1", "c"), Hold::kSend);
  c.Done(Row(5), "o1", true);
  EXPECT_EQ(c.Take(Row(6), "o1", "d"), Hold::kCapped);
  EXPECT_EQ(c.Take(Row(6), "o2", "c"), Hold::kCapped);
  EXPECT_EQ(c.Take(Row(6), "o3", "c"), Hold::kSend);
  // The same row again (a resumed send) is not another send.
  EXPECT_EQ(c.Take(Row(5), "o1", "c"), Hold::kSend);
  EXPECT_EQ(c.HeldBack().capped, 2);
  EXPECT_EQ(c.Why(Hold::kCapped),
            "not sent: the follower has had 2 template messages today ([push] "
            "follower_daily_cap)");
}

// Two runs of the process at once (the delay and period jobs both run at 09:30) count each
// other's sends; what the ledger says of a row already known counts once.
TEST_F(ControlsTest, RunsAtOnceShareTheirSends) {
  config.FollowerDailyCap = 1;
  Controls delay(config, now, recent), period(config, now, recent);
  EXPECT_EQ(delay.Take(Row(1), "o1", "a"), Hold::kSend);
  EXPECT_EQ(period.Take(Row(2), "o1", "b"), Hold::kCapped);
  recent.Merge({Accepted(1, "o1", At(9, 30), "a")}, Controls::HistorySince(config, now));
  EXPECT_EQ(period.Take(Row(3), "o2", "b"), Hold::kSend);
  EXPECT_EQ(period.Take(Row(4), "o2", "c"), Hold::kCapped);
}

// The window: the same payload to the same follower accepted within it, or made in the run.
TEST_F(ControlsTest, TheWindowHoldsBackTheSameMessage) {
  config.DedupeWindow = 600;
  EXPECT_EQ(Controls::HistorySince(config, now), At(9, 20));
  recent.Merge({Accepted(1, "o1", At(9, 25), "a"), Accepted(2, "o1", At(9, 10), "b")},
               Controls::HistorySince(config, now));
  Controls c(config, now, recent);
  EXPECT_EQ(c.Take(Row(3), "o1", "a"), Hold::kDuplicate);
  EXPECT_EQ(c.Take(Row(4), "o1", "b"), Hold::kSend);       // accepted before the window
  EXPECT_EQ(c.Take(Row(5), "o1", "b"), Hold::kDuplicate);  // the run's own, while in flight
  EXPECT_EQ(c.Take(Row(6), "o2", "a"), Hold::kSend);       // another follower
  c.Done(Row(6), "o2", false);
  EXPECT_EQ(c.Take(Row(7), "o2", "a"), Hold::kSend);  // refused before: not a duplicate
  EXPECT_EQ(c.HeldBack().duplicate, 2);
}

// allow_only comes first, then the window, then the cap: a held-back send uses no place.
TEST_F(ControlsTest, ReasonsInOrder) {
  config.FollowerDailyCap = 2;
  config.DedupeWindow = 3600;
  config.AllowOnly = std::vector<std::string>{"o1"};
  EXPECT_EQ(Controls::HistorySince(config, now), At(0, 0));
  recent.Merge({Accepted(1, "o1", At(9, 0), "a")}, Controls::HistorySince(config, now));
  Controls c(config, now, recent);
  EXPECT_EQ(c.Take(Row(2), "o2", "a"), Hold::kSuppressed);
  EXPECT_EQ(c.Take(Row(3), "o1", "a"), Hold::kDuplicate);
  EXPECT_EQ(c.Take(Row(4), "o1", "b"), Hold::kSend);  // the duplicate took no place
  EXPECT_EQ(c.Take(Row(5), "o1", "c"), Hold::kCapped);
  Controls::Held held = c.HeldBack();
  EXPECT_EQ(held.suppressed, 1);
  EXPECT_EQ(held.duplicate, 1);
  EXPECT_EQ(held.capped, 1);
  EXPECT_STREQ(Controls::StateOf(Hold::kSuppressed), "suppressed");
  EXPECT_EQ(c.Why(Hold::kSuppressed), "not sent: the follower is not in [push] allow_only");
}

}  // namespace
}  // namespace notice::push
