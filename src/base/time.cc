#include "base/time.h"

#include <cstdio>

namespace base {

LocalTime ToLocal(const Time& t) {
  LocalTime local;
  auto micros = t.Point().time_since_epoch().count();
  time_t secs = static_cast<time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {  // before 1970: the fraction counts forward from the earlier second
    frac += 1000000;
    --secs;
  }
  localtime_r(&secs, &local.fields);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    local.fraction = buf;
    while (local.fraction.back() == '0') local.fraction.pop_back();
  }
  return local;
}

}  // namespace base
