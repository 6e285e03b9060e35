#include "base/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/metrics/metrics.h"

namespace base::metrics {
namespace {

double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double cpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The start of the process in Unix seconds: the boot time plus the start's clock ticks after
// it; now when the kernel does not tell.
double startSeconds() {
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (paren == std::string::npos) return now.count();
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  // Field 22 (starttime); the text after the name starts at field 3.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::ifstream system("/proc/stat");
  std::string line;
  long long bootTime = -1;
  while (std::getline(system, line)) {
    if (line.rfind("btime ", 0) == 0) bootTime = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (bootTime < 0 || ticks <= 0 || field.empty()) return now.count();
  return static_cast<double>(bootTime) +
         std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks);
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
  registry.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.",
                        residentBytes);
  registry.AddCounterFunc("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", cpuSeconds);
  double start = startSeconds();
  registry.AddGaugeFunc("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        [start] { return start; });
}

}  // namespace base::metrics
