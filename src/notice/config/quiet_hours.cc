/*
 * Turns "HH:MM-HH:MM" into two minutes of the day and answers from them whether a time is in the
 * window and when the window last ended. Parse admits only ends from 0 to 1439 that differ, and
 * ContainsMinute relies on that. Times are read in the process's local time zone.
 */
#include "notice/config/quiet_hours.h"

#include <time.h>

namespace notice::config {

int MinuteOfDay(std::string_view hhmm) {
  if (hhmm.size() != 5 || hhmm[2] != ':') return -1;
  for (size_t i : {0, 1, 3, 4}) {
    if (hhmm[i] < '0' || hhmm[i] > '9') return -1;
  }
  int h = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
  int m = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  if (h > 23 || m > 59) return -1;
  return h * 60 + m;
}

base::StatusOr<QuietHours> QuietHours::Parse(std::string_view text) {
  const int start = text.size() == 11 && text[5] == '-' ? MinuteOfDay(text.substr(0, 5)) : -1;
  const int end = start < 0 ? -1 : MinuteOfDay(text.substr(6));
  if (start < 0 || end < 0) {
    return base::InvalidArgumentError(
        "must be \"HH:MM-HH:MM\" in local time (hours 00-23, minutes 00-59), such as "
        "\"22:00-07:00\"");
  }
  if (start == end) {
    return base::InvalidArgumentError("must start and end at different times");
  }
  return QuietHours(start, end, std::string(text));
}

bool QuietHours::ContainsMinute(int minute) const {
  // "22:00-07:00" is 1320 to 420: minute 1410 passes the first test, 60 the second, 420 neither.
  return start_ < end_ ? minute >= start_ && minute < end_ : minute >= start_ || minute < end_;
}

bool QuietHours::Contains(std::chrono::system_clock::time_point t) const {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return ContainsMinute(tm.tm_hour * 60 + tm.tm_min);
}

std::chrono::sys_seconds QuietHours::EndAtOrBefore(std::chrono::system_clock::time_point t) const {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = EndHour();
  tm.tm_min = EndMinute();
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t end = mktime(&tm);
  if (end > secs) {
    // Today's end is still ahead of t, so yesterday's counts. The calendar day is lowered, not 24
    // hours subtracted, since a clock change makes a day longer or shorter.
    tm.tm_mday -= 1;
    tm.tm_isdst = -1;
    end = mktime(&tm);
  }
  return std::chrono::sys_seconds(std::chrono::seconds(end));
}

}  // namespace notice::config
