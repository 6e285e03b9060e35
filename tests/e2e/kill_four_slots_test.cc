// A run of four sending slots killed mid-run, then started again (see support/kill.h).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/kill.h"
#include "support/testdb.h"

namespace {

// After kill -9 as the k-th send reached the platform, for k from 2 to 8, five tries each: every
// recipient once, only the sends in flight at the kill again, at most one a sending slot.
TEST(Kill, FourSlotsRepeatAtMostFourSends) {
  constexpr int kSlots = 4;
  for (int k = 2; k <= 8; ++k) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE("killed at send " + std::to_string(k) + ", try " + std::to_string(i + 1));
      const std::map<std::string, int> sends = support::SendsAfterAKill(k, kSlots);
      ASSERT_EQ(sends.size(), static_cast<size_t>(support::kKilledRecipients));
      int repeated = 0;
      for (const auto& [to, n] : sends) {
        EXPECT_LE(n, 2) << to;
        repeated += n > 1 ? 1 : 0;
      }
      EXPECT_LE(repeated, kSlots);
    }
  }
}

}  // namespace
