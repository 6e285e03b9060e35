// The sending controls in memory: which sends they hold back, counting what was accepted
// before the run and the run's own sends.
#include "notice/push/controls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock.h"

namespace notice::push {
namespace {

using Hold = Controls::Hold;

class ControlsTest : public ::testing::Test {
 protected:
  base::Time At(int hour, int minute) const {
    return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
        support::LocalTime(2026, 12, 16, hour, minute, 0)));
  }

  support::ScopedTZ zone{"CST-8"};
  const std::chrono::system_clock::time_point now = support::LocalTime(2026, 12, 16, 9, 30, 0);
  config::PushConfig config;
};

TEST_F(ControlsTest, OffWithoutAnyKey) {
  EXPECT_FALSE(Controls::On(config));
  config.AllowOnly = std::vector<std::string>{};
  EXPECT_TRUE(Controls::On(config));
  EXPECT_FALSE(Controls::NeedsHistory(config));
  // An empty allow_only lets nobody through.
  Controls c(config, now, {});
  EXPECT_EQ(c.Take("o1", "{}"), Hold::kSuppressed);
}

// The cap counts today's accepted sends and the run's own; a refused send gives its place back.
TEST_F(ControlsTest, TheCapCountsTodayAndTheRun) {
  config.FollowerDailyCap = 2;
  EXPECT_EQ(Controls::HistorySince(config, now), At(0, 0));
  Controls c(config, now,
             {{"o1", At(8, 0), "a"},                                                // today
              {"o1", base::Time(At(0, 0).Point() - std::chrono::seconds(1)), "b"},  // yesterday
              {"o2", At(9, 0), "a"},
              {"o2", At(9, 1), "b"}});
  EXPECT_EQ(c.Take("o1", "c"), Hold::kSend);
  c.Done("o1", "c", /*accepted=*/false);  // refused: its place is free again
  EXPECT_EQ(c.Take("o1", "c"), Hold::kSend);
  c.Done("o1", "c", true);
  EXPECT_EQ(c.Take("o1", "d"), Hold::kCapped);
  EXPECT_EQ(c.Take("o2", "c"), Hold::kCapped);
  EXPECT_EQ(c.Take("o3", "c"), Hold::kSend);
  EXPECT_EQ(c.HeldBack().capped, 2);
  EXPECT_EQ(c.Why(Hold::kCapped),
            "not sent: the follower has had 2 template messages today ([push] "
            "follower_daily_cap)");
}

// The window: the same payload to the same follower accepted within it, or made in the run.
TEST_F(ControlsTest, TheWindowHoldsBackTheSameMessage) {
  config.DedupeWindow = 600;
  EXPECT_EQ(Controls::HistorySince(config, now), At(9, 20));
  Controls c(config, now, {{"o1", At(9, 25), "a"}, {"o1", At(9, 10), "b"}});
  EXPECT_EQ(c.Take("o1", "a"), Hold::kDuplicate);
  EXPECT_EQ(c.Take("o1", "b"), Hold::kSend);       // accepted before the window
  EXPECT_EQ(c.Take("o1", "b"), Hold::kDuplicate);  // the run's own, while in flight
  EXPECT_EQ(c.Take("o2", "a"), Hold::kSend);       // another follower
  c.Done("o2", "a", false);
  EXPECT_EQ(c.Take("o2", "a"), Hold::kSend);  // refused before: not a duplicate
  EXPECT_EQ(c.HeldBack().duplicate, 2);
}

// allow_only comes first, then the window, then the cap: a held-back send uses no place.
TEST_F(ControlsTest, ReasonsInOrder) {
  config.FollowerDailyCap = 1;
  config.DedupeWindow = 3600;
  config.AllowOnly = std::vector<std::string>{"o1"};
  EXPECT_EQ(Controls::HistorySince(config, now), At(0, 0));
  Controls c(config, now, {{"o1", At(9, 0), "a"}});
  EXPECT_EQ(c.Take("o2", "a"), Hold::kSuppressed);
  EXPECT_EQ(c.Take("o1", "a"), Hold::kDuplicate);
  EXPECT_EQ(c.Take("o1", "b"), Hold::kCapped);
  Controls::Held held = c.HeldBack();
  EXPECT_EQ(held.suppressed, 1);
  EXPECT_EQ(held.duplicate, 1);
  EXPECT_EQ(held.capped, 1);
  EXPECT_STREQ(Controls::StateOf(Hold::kSuppressed), "suppressed");
  EXPECT_EQ(c.Why(Hold::kSuppressed), "not sent: the follower is not in [push] allow_only");
}

}  // namespace
}  // namespace notice::push
