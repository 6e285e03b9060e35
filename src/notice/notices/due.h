// When delay and period notices are due: calendar days in the process's local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time.h"

namespace notice::notices {

using std::chrono::sys_days;

// The date of t in the process's time zone (TZ, else the system's): the zone whose 09:30 starts
// the delay and period runs.
sys_days LocalDate(std::chrono::system_clock::time_point t);

// A type's start date: a real calendar day written YYYY-MM-DD, zero-padded; none otherwise.
std::optional<sys_days> ParseDate(std::string_view s);

// A delay notice below its limit is due from its start date on, once a day: not when it was
// already sent today (updateAt is its last accepted send, zero for none).
bool DelayDue(const base::Time& updateAt, std::optional<sys_days> start, sys_days today);

// A period notice is due on its start date (else the day it was posted, createdAt) and every
// interval of days after it; an interval of 0 or less means every day. One posted at the zero
// date-time without a start date is never due: there is no day to count from.
bool PeriodDue(const base::Time& createdAt, int64_t interval, std::optional<sys_days> start,
               sys_days today);

}  // namespace notice::notices
