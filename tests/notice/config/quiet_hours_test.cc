// Quiet hours as the setting reads: the window, its ends and midnight.
#include "notice/config/quiet_hours.h"

#include <gtest/gtest.h>

#include "support/clock.h"

namespace notice::config {
namespace {

// Parses window strings with QuietHours::Parse and then asks the parsed value which minutes or
// local times it covers. Refused strings are judged by their status and exact message, accepted
// ones by minutes on either side of each end. Each result is dereferenced only after its ok() has
// been asserted.
TEST(QuietHours, ParseRefusesWhatIsNoWindow) {
  for (const char* bad :
       {"", "22:00", "22:00-", "22:00-7:00", "22:00 - 07:00", "24:00-07:00", "22:60-07:00",
        "22.00-07.00", "22:00-07:00:00", "aa:bb-cc:dd", "22:00-22:00"}) {
    SCOPED_TRACE(bad);
    auto q = QuietHours::Parse(bad);
    EXPECT_FALSE(q.ok());
  }
  // Both ends are well formed here, so the refusal is about an empty window and has its own
  // message, apart from the one for malformed text.
  EXPECT_EQ(QuietHours::Parse("07:00-07:00").status().message(),
            "must start and end at different times");
  EXPECT_EQ(QuietHours::Parse("7-8").status().message(),
            "must be \"HH:MM-HH:MM\" in local time (hours 00-23, minutes 00-59), such as "
            "\"22:00-07:00\"");
}

TEST(QuietHours, StartInEndOutAndOverMidnight) {
  struct Case {
    const char* window;
    const char* at;  // HH:MM
    bool quiet;
  };
  // A start later than the end wraps: 22:00-07:00 covers minutes 1320 to 1439 and 0 to 419, and
  // 23:59-00:00 is one minute long.
  const Case cases[] = {
      {"22:00-07:00", "21:59", false}, {"22:00-07:00", "22:00", true},
      {"22:00-07:00", "23:59", true},  {"22:00-07:00", "00:00", true},
      {"22:00-07:00", "06:59", true},  {"22:00-07:00", "07:00", false},
      {"12:30-13:45", "12:29", false}, {"12:30-13:45", "12:30", true},
      {"12:30-13:45", "13:44", true},  {"12:30-13:45", "13:45", false},
      {"00:00-00:01", "00:00", true},  {"23:59-00:00", "23:59", true},
      {"23:59-00:00", "00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " at " + c.at);
    auto q = QuietHours::Parse(c.window);
    ASSERT_TRUE(q.ok()) << q.status().message();
    // Two characters from the start and two after the colon: "06:59" gives 6 * 60 + 59 = 419.
    const int minute = std::stoi(std::string(c.at, 2)) * 60 + std::stoi(std::string(c.at + 3, 2));
    EXPECT_EQ(q->ContainsMinute(minute), c.quiet);
  }
}

// The window is the process's local time.
TEST(QuietHours, ReadsTheLocalTime) {
  // POSIX TZ offsets count westward, so CST-8 is eight hours ahead of UTC.
  support::ScopedTZ zone{"CST-8"};
  auto q = QuietHours::Parse("22:00-07:00");
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->Contains(support::LocalTime(2026, 12, 16, 23, 0, 0)));
  EXPECT_FALSE(q->Contains(support::LocalTime(2026, 12, 16, 9, 30, 0)));
  EXPECT_EQ(q->EndHour(), 7);
  EXPECT_EQ(q->EndMinute(), 0);
  EXPECT_EQ(q->Text(), "22:00-07:00");
}

}  // namespace
}  // namespace notice::config
