/*
 * Turns instants and date strings into plain day numbers, so the two due checks compare whole
 * calendar days and ignore the time of day.
 */
#include "notice/notices/due.h"

#include <time.h>

namespace notice::notices {

sys_days LocalDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0; the local date is held as sys_days, so day
  // differences stay whole across clock changes.
  return sys_days{std::chrono::year{tm.tm_year + 1900} /
                  std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                  std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::optional<sys_days> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                  std::chrono::day{unsigned(d)}};
  // Digits alone let 2023-02-29 through; ok() refuses it.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

bool DelayDue(const base::Time& updateAt, std::optional<sys_days> start, sys_days today) {
  if (start && today < *start) return false;
  return updateAt.IsZero() || LocalDate(updateAt.Point()) < today;
}

bool PeriodDue(const base::Time& createdAt, int64_t interval, std::optional<sys_days> start,
               sys_days today) {
  if (!start) {
    if (createdAt.IsZero()) return false;
    start = LocalDate(createdAt.Point());
  }
  // Must precede the modulo: three days before the start with interval 3, -3 % 3 is 0 and would
  // count as due.
  if (today < *start) return false;
  int64_t days = (today - *start).count();
  // Testing interval first avoids dividing by zero; with interval 3, days 0, 3 and 6 are due.
  return interval <= 0 || days % interval == 0;
}

}  // namespace notice::notices
