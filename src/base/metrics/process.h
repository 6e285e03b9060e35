// The process's own metrics, read from the kernel each time the text is produced:
// process_resident_memory_bytes, process_cpu_seconds_total and process_start_time_seconds.
#pragma once

namespace base::metrics {

class Registry;

void AddProcessMetrics(Registry& registry);

}  // namespace base::metrics
