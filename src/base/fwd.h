// Declarations of the base library's types that other headers name only by reference, so that
// they need not include the headers that define them.
#pragma once

namespace base::cron {
class Clock;
class Scheduler;
}  // namespace base::cron
namespace base::flag {
class FlagSet;
}
namespace base::log {
class Logger;
}
namespace base::metrics {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace base::metrics
