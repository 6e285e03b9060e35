// Wall-clock instants as the records carry them.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// The current time in whole seconds since the Unix epoch.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// A UTC instant with microsecond precision. The default value is the zero time ("never"),
// which the database layer writes as "0000-00-00" and reads back from a zero date-time.
class Time {
 public:
  Time() = default;
  explicit Time(Micros point) : point_(point), set_(true) {}

  static Time Now() {
    return Time(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  }

  bool IsZero() const { return !set_; }
  // The instant; meaningless for the zero time.
  Micros Point() const { return point_; }

  bool operator==(const Time&) const = default;

 private:
  Micros point_{};
  bool set_ = false;
};

// A non-zero instant in the process's time zone: its calendar fields (tm_gmtoff and tm_zone
// included) and the text of its fraction of a second, "" for whole seconds and otherwise "."
// with the digits up to the last non-zero one (".5", ".000123").
struct LocalTime {
  struct tm fields {};
  std::string fraction;
};
LocalTime ToLocal(const Time& t);

}  // namespace base
