// Six-field cron expressions: second minute hour day-of-month month day-of-week.
//
// Each field is "*" or a comma-separated list of items; an item is a number, a range "a-b", or
// either of them or "*" followed by a step "/n" ("5/15" means 5-max/15). Numbers are decimal and
// may carry leading zeros ("00", "09"). Ranges: second and minute 0-59, hour 0-23, day of month
// 1-31, month 1-12, day of week 0-7 (0 and 7 are Sunday). Fields are separated by blanks.
//
// Day rule, as in the classic cron: when both day fields are restricted (neither starts with
// "*"), a day matches if either matches; otherwise both must.
//
// Times are those of the process's local time zone. An instant matches when its local date and
// time match; so a local time that a daylight-saving jump skips never matches that day, and one
// that occurs twice when the clocks go back matches both times.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace base::cron {

class Schedule {
 public:
  // An expression that matches nothing; use Parse.
  Schedule() = default;

  // Reads an expression. The error names the expression, the field and what is wrong.
  static StatusOr<Schedule> Parse(std::string_view expr);

  // The first whole second strictly after now that matches, in the local time zone; none when
  // nothing matches within the next fifty years.
  std::optional<std::chrono::sys_seconds> Next(std::chrono::system_clock::time_point now) const;

  const std::string& Text() const { return text_; }

 private:
  // Whether the date matches the two day fields.
  bool DayMatches(const std::chrono::year_month_day& ymd, std::chrono::weekday wd) const;
  // The first matching wall-clock second in [from, limit), if any.
  std::optional<std::chrono::local_seconds> FirstMatch(std::chrono::local_seconds from,
                                                       std::chrono::local_seconds limit) const;

  std::string text_;
  std::bitset<60> second_, minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // bit 0 unused
  std::bitset<13> month_;  // bit 0 unused
  std::bitset<7> dow_;     // 0 is Sunday
  bool domStar_ = false, dowStar_ = false;
};

}  // namespace base::cron
