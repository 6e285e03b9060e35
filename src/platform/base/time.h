// Wall-clock instants as the records carry them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace platform {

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

}  // namespace platform
