/*
 * Turns six-field cron expressions into one bit set per field and finds the next instant whose
 * local wall-clock time matches them. Parse splits the text, has ParseField set the bits and
 * refuses days of the month that cannot occur. Next cuts the time line into stretches of constant
 * UTC offset and hands each to FirstMatch, which tests the wall-clock fields and leaves the day
 * rule to DayMatches. The search only reads what Parse stored.
 */
#include "base/cron/schedule.h"

#include <time.h>

#include <cstdint>
#include <vector>

namespace base::cron {

namespace {

using namespace std::chrono;

struct FieldKind {
  const char* name;
  unsigned lo, hi;
};

// The order is that of the fields in the expression, since Parse uses one index for both. Bounds
// are inclusive, and the highest, 59, fits a 64-bit mask.
constexpr FieldKind kFields[6] = {{"second", 0, 59}, {"minute", 0, 59},
                                  {"hour", 0, 23},   {"day-of-month", 1, 31},
                                  {"month", 1, 12},  {"day-of-week", 0, 7}};

// How far Next looks ahead: a 29th of February on a given weekday can be decades away.
constexpr days kHorizon{366 * 50};

// The words of s between blanks.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = s.find_first_not_of(" \t");
  while (i != std::string_view::npos) {
    size_t j = s.find_first_of(" \t", i);
    out.push_back(s.substr(i, j == std::string_view::npos ? j : j - i));
    // When the last word ended the text, j is npos, the search from there finds nothing and the
    // loop ends.
    i = s.find_first_not_of(" \t", j);
  }
  return out;
}

// The items of a comma-separated list, empty ones included.
std::vector<std::string_view> Items(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// A decimal number of at most four digits (leading zeros allowed).
bool ParseNumber(std::string_view s, unsigned& out) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Checked after the leading zeros are gone, so "00030" passes as 30, and the limit of 9999 keeps
  // the sum from overflowing.
  if (s.empty() || s.size() > 4) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Sets the bits of the values that one field accepts; the error says what is wrong.
std::string ParseField(std::string_view text, const FieldKind& kind, uint64_t& bits) {
  auto bad = [&](std::string_view item, const std::string& why) {
    return std::string(kind.name) + ": \"" + std::string(item) + "\" " + why;
  };
  for (std::string_view item : Items(text)) {
    if (item.empty()) return std::string(kind.name) + ": empty list item";
    std::string_view range = item, step;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      step = item.substr(slash + 1);
    }
    unsigned lo = kind.lo, hi = kind.hi, by = 1;
    if (range != "*") {
      size_t dash = range.find('-');
      if (!ParseNumber(range.substr(0, dash), lo)) return bad(item, "is not a number or range");
      if (dash != std::string_view::npos) {
        if (!ParseNumber(range.substr(dash + 1), hi)) {
          return bad(item, "is not a number or range");
        }
      } else if (step.empty()) {
        // A lone number means just itself, but with a step it runs on to the field's top: minutes
        // "5/20" give 5, 25 and 45.
        hi = lo;
      }
      // Ranges do not wrap around: hours "22-2" are refused, not read as a span over midnight.
      if (lo < kind.lo || hi > kind.hi || lo > hi) {
        return bad(item,
                   "is out of range " + std::to_string(kind.lo) + "-" + std::to_string(kind.hi));
      }
    }
    // Looks for the slash in the item instead of testing step, so that "5/" with nothing after it
    // is refused too. A zero step would keep the loop below from ending.
    if (item.find('/') != std::string_view::npos && (!ParseNumber(step, by) || by == 0)) {
      return bad(item, "has an invalid step");
    }
    for (unsigned v = lo; v <= hi; v += by) bits |= uint64_t{1} << v;
  }
  return {};
}

// The UTC offset of the local time zone at t.
seconds Offset(sys_seconds t) {
  time_t tt = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  // A time that cannot be converted counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

unsigned DaysIn(unsigned month) {
  // February has 29 days here, so that a leap-day schedule passes Parse while February 30 is
  // refused.
  static constexpr unsigned kDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

}  // namespace

StatusOr<Schedule> Schedule::Parse(std::string_view expr) {
  auto fail = [&](const std::string& why) {
    return InvalidArgumentError("cron expression \"" + std::string(expr) + "\": " + why);
  };
  std::vector<std::string_view> fields = Words(expr);
  if (fields.size() != 6) {
    return fail("expected 6 fields (second minute hour day-of-month month day-of-week), found " +
                std::to_string(fields.size()));
  }
  uint64_t bits[6] = {};
  for (size_t i = 0; i < 6; ++i) {
    if (std::string why = ParseField(fields[i], kFields[i], bits[i]); !why.empty()) {
      return fail(why);
    }
  }
  Schedule s;
  s.text_ = std::string(expr);
  s.second_ = bits[0];
  s.minute_ = bits[1];
  s.hour_ = bits[2];
  s.dom_ = bits[3];
  s.month_ = bits[4];
  s.dow_ = (bits[5] & 0x7F) | (bits[5] >> 7);  // 7 is Sunday too
  s.domStar_ = fields[3].front() == '*';
  s.dowStar_ = fields[5].front() == '*';
  // When the day of month alone decides, it must exist in one of the months.
  if (s.domStar_ || !s.dowStar_) return s;
  for (unsigned m = 1; m <= 12; ++m) {
    for (unsigned d = 1; d <= DaysIn(m); ++d) {
      if (s.month_.test(m) && s.dom_.test(d)) return s;
    }
  }
  return fail("day-of-month: no such day in the given months");
}

bool Schedule::DayMatches(const year_month_day& ymd, weekday wd) const {
  bool dom = dom_.test(static_cast<unsigned>(ymd.day()));
  bool dow = dow_.test(wd.c_encoding());
  // With two restricted fields either one is enough: day 13 with weekday 5 matches every 13th and
  // every Friday. A star in either field makes both necessary.
  if (domStar_ || dowStar_) return dom && dow;
  return dom || dow;
}

// Searches from w up to but not including limit. The largest unit that fails moves w to the start
// of its next value, which resets the smaller units, and then all are tested again.
std::optional<local_seconds> Schedule::FirstMatch(local_seconds w, local_seconds limit) const {
  while (w < limit) {
    local_days day = floor<days>(w);
    year_month_day ymd{day};
    hh_mm_ss<seconds> hms{w - day};
    auto h = static_cast<unsigned>(hms.hours().count());
    auto m = static_cast<unsigned>(hms.minutes().count());
    auto s = static_cast<unsigned>(hms.seconds().count());
    if (!month_.test(static_cast<unsigned>(ymd.month()))) {
      w = local_days{(ymd.year() / ymd.month() + months{1}) / 1};
    } else if (!DayMatches(ymd, weekday{day})) {
      w = day + days{1};
    } else if (!hour_.test(h)) {
      // Hour 23 gives day plus 24 hours, which is the next midnight; the next pass then tests the
      // new date.
      w = day + hours{h + 1};
    } else if (!minute_.test(m)) {
      w = day + hours{h} + minutes{m + 1};
    } else if (!second_.test(s)) {
      w += seconds{1};
    } else {
      return w;
    }
  }
  return std::nullopt;
}

std::optional<sys_seconds> Schedule::Next(system_clock::time_point now) const {
  // The result is strictly later than now: both 10:00:00 and 10:00:00.5 start the search at
  // 10:00:01.
  sys_seconds t = floor<seconds>(now) + seconds{1};
  const sys_seconds end = t + kHorizon;
  // Walk the timeline in stretches of at most a day over which the UTC offset is constant, and
  // look for a matching wall-clock time within each.
  while (t < end) {
    seconds offset = Offset(t);
    sys_seconds stretchEnd = t + days{1};
    // Halving narrows the gap to one second, which leaves stretchEnd at the first second found
    // with another offset.
    if (Offset(stretchEnd) != offset) {
      sys_seconds lo = t;  // has offset; stretchEnd has not
      while (stretchEnd - lo > seconds{1}) {
        sys_seconds mid = lo + (stretchEnd - lo) / 2;
        (Offset(mid) == offset ? lo : stretchEnd) = mid;
      }
    }
    auto wall = [&](sys_seconds x) { return local_seconds{(x + offset).time_since_epoch()}; };
    // Wall-clock times skipped when clocks go forward lie in no stretch and never match, while
    // those repeated when clocks go back lie in two and can match twice.
    if (auto w = FirstMatch(wall(t), wall(stretchEnd))) {
      return sys_seconds{w->time_since_epoch() - offset};
    }
    t = stretchEnd;
  }
  return std::nullopt;
}

}  // namespace base::cron
