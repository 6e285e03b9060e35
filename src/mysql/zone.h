// The zone in which a connection writes and reads date-times (the DSN's loc).
#pragma once

#include <string_view>

#include "base/status.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace mysql {

// A wall-clock date and time.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int micro = 0;
};

class Zone {
 public:
  Zone() = default;  // UTC

  // "UTC" (or empty), "Local" (the process's zone: TZ, else the system's) or a zone name such
  // as "Asia/Shanghai" from the system's time-zone database.
  static base::StatusOr<Zone> Load(std::string_view name);

  Civil ToCivil(base::Micros instant) const;
  // Ambiguous or skipped wall-clock times (around a daylight-saving change) take the earlier
  // instant.
  base::Micros FromCivil(const Civil& c) const;

 private:
  const date::time_zone* tz_ = nullptr;  // none: UTC
};

}  // namespace mysql
