/*
 * Turns a zone name into a Zone and converts between instants and wall-clock fields in it. Load
 * resolves the name once, turning the date library's exceptions into an error status. ToCivil and
 * FromCivil then share the resulting pointer, where null means UTC and skips the zone lookup.
 */
#include "mysql/zone.h"

#include <date/tz.h>

#include <cstdlib>

namespace mysql {

base::StatusOr<Zone> Zone::Load(std::string_view name) {
  Zone z;
  if (name.empty() || name == "UTC") return z;
  try {
    if (name == "Local") {
      // Like the C library: TZ names the local zone when set ("" meaning UTC).
      if (const char* tz = std::getenv("TZ")) {
        std::string_view v = tz;
        if (v.starts_with(':')) v.remove_prefix(1);
        if (!v.empty() && v != "UTC") z.tz_ = date::locate_zone(v);
        // A TZ that is empty or just ":" leaves tz_ null, so it gives UTC and not the system's
        // zone.
        return z;
      }
      z.tz_ = date::current_zone();
      return z;
    }
    z.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    std::string text = "unknown time zone " + std::string(name);
    if (name == "Local") {  // say where the local zone was looked for
      const char* tz = std::getenv("TZ");
      text += tz ? ": TZ=\"" + std::string(tz) + "\" names no zone of the time zone database"
                 : ": the system's local zone (/etc/localtime) cannot be read";
    }
    return base::InvalidArgumentError(text);
  }
  return z;
}

Civil Zone::ToCivil(base::Micros instant) const {
  using std::chrono::microseconds;
  date::local_time<microseconds> local{instant.time_since_epoch()};
  if (tz_) local = tz_->to_local(instant);
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 microsecond becomes
  // 1969-12-31 23:59:59.999999.
  auto days = date::floor<date::days>(local);
  date::year_month_day ymd{days};
  date::hh_mm_ss<microseconds> hms{local - days};
  return Civil{int(ymd.year()),
               int(unsigned(ymd.month())),
               int(unsigned(ymd.day())),
               int(hms.hours().count()),
               int(hms.minutes().count()),
               int(hms.seconds().count()),
               int(hms.subseconds().count())};
}

base::Micros Zone::FromCivil(const Civil& c) const {
  using namespace std::chrono;
  date::local_days days{date::year{c.year} / c.month / c.day};
  date::local_time<microseconds> local =
      days + hours{c.hour} + minutes{c.minute} + seconds{c.second} + microseconds{c.micro};
  if (!tz_) return base::Micros{local.time_since_epoch()};
  // Without a choice, to_sys throws on ambiguous or skipped times. In New York, 2023-11-05 01:30
  // gives 05:30 UTC, not 06:30; the skipped 2023-03-12 02:30 gives the changeover, 07:00 UTC.
  return tz_->to_sys(local, date::choose::earliest);
}

}  // namespace mysql
