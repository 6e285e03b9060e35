// The steady clock as a count of nanoseconds, the form in which the workers note when a handler
// last finished and the sessions the time by which their current step must end: an atomic holds
// it, and any thread can read it without a lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace web::internal {

inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace web::internal
