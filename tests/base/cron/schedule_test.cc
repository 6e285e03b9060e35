#include "base/cron/schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "support/clock.h"

namespace {

using base::cron::Schedule;
using support::ScopedTZ;
using namespace std::chrono;

struct tm Fields(const std::string& text) {
  struct tm tm {};
  int n = sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                 &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  EXPECT_EQ(n, 6) << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return tm;
}

// "YYYY-MM-DD HH:MM:SS" as local time of the current zone (not for ambiguous times).
sys_seconds Local(const std::string& text) {
  struct tm tm = Fields(text);
  return sys_seconds{seconds{mktime(&tm)}};
}

sys_seconds Utc(const std::string& text) {
  struct tm tm = Fields(text);
  return sys_seconds{seconds{timegm(&tm)}};
}

std::string ShowLocal(std::optional<sys_seconds> t) {
  if (!t) return "none";
  time_t tt = t->time_since_epoch().count();
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

Schedule MustParse(const std::string& expr) {
  auto s = Schedule::Parse(expr);
  EXPECT_TRUE(s.ok()) << expr << ": " << s.status().message();
  return s.ok() ? *s : Schedule();
}

TEST(Schedule, NextRunInFixedZone) {
  ScopedTZ zone("CST-8");  // UTC+8 all year
  struct Case {
    const char* expr;
    const char* now;
    milliseconds fraction;
    const char* want;
  } cases[] = {
      // every second, every minute, the push jobs' own schedules
      {"* * * * * *", "2024-03-10 12:00:00", 500ms, "2024-03-10 12:00:01"},
      {"0 * * * * *", "2024-03-10 12:00:59", 0ms, "2024-03-10 12:01:00"},
      {"30 * * * * *", "2024-03-10 12:00:00", 0ms, "2024-03-10 12:00:30"},
      {"30 * * * * *", "2024-03-10 12:00:29", 999ms, "2024-03-10 12:00:30"},
      {"30 * * * * *", "2024-03-10 12:00:30", 0ms, "2024-03-10 12:01:30"},  // strictly after
      {"30 * * * * *", "2024-03-10 23:59:45", 0ms, "2024-03-11 00:00:30"},
      {"00 30 09 * * *", "2024-03-10 09:29:59", 0ms, "2024-03-10 09:30:00"},
      {"00 30 09 * * *", "2024-03-10 09:30:00", 0ms, "2024-03-11 09:30:00"},
      {"00 30 09 * * *", "2024-12-31 10:00:00", 0ms, "2025-01-01 09:30:00"},
      // leading zeros are decimal, 08 and 09 included
      {"08 09 007 * * *", "2024-03-10 00:00:00", 0ms, "2024-03-10 07:09:08"},
      // leap day and month ends
      {"0 0 0 29 2 *", "2023-01-01 00:00:00", 0ms, "2024-02-29 00:00:00"},
      {"0 0 0 29 2 *", "2024-02-29 00:00:00", 0ms, "2028-02-29 00:00:00"},
      {"0 0 0 31 * *", "2024-04-01 00:00:00", 0ms, "2024-05-31 00:00:00"},
      {"0 0 12 30 * *", "2024-01-31 00:00:00", 0ms, "2024-03-30 12:00:00"},
      {"59 59 23 * * *", "2024-02-28 23:59:59", 0ms, "2024-02-29 23:59:59"},
      {"0 0 0 1 * *", "2023-12-31 23:59:59", 0ms, "2024-01-01 00:00:00"},
      // lists, ranges and steps
      {"0 0,30 8-10 * * *", "2024-03-10 08:45:00", 0ms, "2024-03-10 09:00:00"},
      {"0 0,30 8-10 * * *", "2024-03-10 10:30:00", 0ms, "2024-03-11 08:00:00"},
      {"*/15 * * * * *", "2024-03-10 12:00:44", 0ms, "2024-03-10 12:00:45"},
      {"5/20 * * * * *", "2024-03-10 12:00:46", 0ms, "2024-03-10 12:01:05"},
      {"0 0 0 * 2-3/1,11 *", "2024-04-01 00:00:00", 0ms, "2024-11-01 00:00:00"},
      // day of week: Sunday is 0 and 7; 2024-03-08 is a Friday
      {"0 0 9 * * 1-5", "2024-03-08 10:00:00", 0ms, "2024-03-11 09:00:00"},
      {"0 0 9 * * 7", "2024-03-08 10:00:00", 0ms, "2024-03-10 09:00:00"},
      {"0 0 9 * * 0", "2024-03-08 10:00:00", 0ms, "2024-03-10 09:00:00"},
      // both day fields restricted: either may match (the 1st, or a Monday)
      {"0 0 0 1 * 1", "2024-04-23 00:00:00", 0ms, "2024-04-29 00:00:00"},
      {"0 0 0 1 * 1", "2024-04-30 00:00:00", 0ms, "2024-05-01 00:00:00"},
      // a day field written with "*" counts as unrestricted: odd days that are Mondays
      {"0 0 0 */2 * 1", "2024-03-01 00:00:00", 0ms, "2024-03-11 00:00:00"},
      {"0 0 0 13 * 5", "2024-09-01 00:00:00", 0ms, "2024-09-06 00:00:00"},
      {"0 0 0 13 * *", "2024-09-01 00:00:00", 0ms, "2024-09-13 00:00:00"},
  };
  for (const auto& c : cases) {
    Schedule s = MustParse(c.expr);
    auto got = s.Next(Local(c.now) + c.fraction);
    EXPECT_EQ(ShowLocal(got), ShowLocal(Local(c.want))) << c.expr << " after " << c.now;
  }
}

TEST(Schedule, NextRunAcrossDaylightSaving) {
  // Central European rules: 2024-03-31 02:00 jumps to 03:00; 2024-10-27 03:00 goes back to 02:00.
  ScopedTZ zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* expr;
    const char* nowUtc;
    const char* wantUtc;
  } cases[] = {
      // 02:30 does not exist on the 31st: the next one is on April 1st (CEST)
      {"0 30 2 * * *", "2024-03-30 12:00:00", "2024-04-01 00:30:00"},
      // hourly across the gap: 01:00 CET, then 03:00 CEST
      {"0 0 * * * *", "2024-03-31 00:00:00", "2024-03-31 01:00:00"},
      {"0 0 9 * * *", "2024-03-30 12:00:00", "2024-03-31 07:00:00"},
      // 02:30 happens twice on October 27th: once in CEST, once in CET
      {"0 30 2 * * *", "2024-10-27 00:00:00", "2024-10-27 00:30:00"},
      {"0 30 2 * * *", "2024-10-27 00:30:00", "2024-10-27 01:30:00"},
      {"0 30 2 * * *", "2024-10-27 01:30:00", "2024-10-28 01:30:00"},
      {"30 * * * * *", "2024-10-27 00:59:45", "2024-10-27 01:00:30"},
  };
  for (const auto& c : cases) {
    Schedule s = MustParse(c.expr);
    auto got = s.Next(Utc(c.nowUtc));
    ASSERT_TRUE(got) << c.expr;
    EXPECT_EQ(got->time_since_epoch().count(), Utc(c.wantUtc).time_since_epoch().count())
        << c.expr << " after " << c.nowUtc << " UTC: got " << ShowLocal(got);
  }
}

TEST(Schedule, InvalidExpressionsAreRejected) {
  struct Case {
    const char* expr;
    const char* why;
  } cases[] = {
      {"", "expected 6 fields"},
      {"30 * * * *",
       "expected 6 fields (second minute hour day-of-month month day-of-week), "
       "found 5"},
      {"0 30 9 * * * *", "found 7"},
      {"60 * * * * *", "second: \"60\" is out of range 0-59"},
      {"* 60 * * * *", "minute: \"60\" is out of range 0-59"},
      {"* * 24 * * *", "hour: \"24\" is out of range 0-23"},
      {"* * * 0 * *", "day-of-month: \"0\" is out of range 1-31"},
      {"* * * * 13 *", "month: \"13\" is out of range 1-12"},
      {"* * * * * 8", "day-of-week: \"8\" is out of range 0-7"},
      {"a * * * * *", "second: \"a\" is not a number or range"},
      {"-1 * * * * *", "second: \"-1\" is not a number or range"},
      {"1-2-3 * * * * *", "second: \"1-2-3\" is not a number or range"},
      {"5-1 * * * * *", "second: \"5-1\" is out of range"},
      {"*/0 * * * * *", "second: \"*/0\" has an invalid step"},
      {"*/ * * * * *", "second: \"*/\" has an invalid step"},
      {"1,,2 * * * * *", "second: empty list item"},
      {"0 0 0 30 2 *", "day-of-month: no such day in the given months"},
      {"0 0 0 31 4,6 *", "day-of-month: no such day in the given months"},
  };
  for (const auto& c : cases) {
    base::Status err = Schedule::Parse(c.expr).status();
    ASSERT_FALSE(err.ok()) << c.expr;
    EXPECT_EQ(err.message().rfind("cron expression \"" + std::string(c.expr) + "\": ", 0), 0u)
        << err.message();
    EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
  }
  // The day of week rescues a day of month that never occurs.
  EXPECT_TRUE(Schedule::Parse("0 0 0 30 2 1").ok());
  // Blanks may be tabs or several spaces.
  EXPECT_TRUE(Schedule::Parse("  30\t*  * * * *  ").ok());
}

}  // namespace
