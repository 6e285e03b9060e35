// Data source names: parsing must end in a configuration or an error with its text, never a
// crash; and the password-hiding form must hide exactly what the parser reads as the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mysql/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dsn(reinterpret_cast<const char*>(data), size);
  auto parsed = mysql::ParseDSN(dsn);
  if (!parsed.ok() && parsed.status().message().empty()) std::abort();
  std::string masked = mysql::MaskPassword(dsn);
  if (parsed.ok()) {
    if (parsed->Passwd.empty()) {
      if (masked != dsn) std::abort();
    } else {
      auto again = mysql::ParseDSN(masked);
      if (!again.ok() || again->Passwd != "***" || again->User != parsed->User ||
          again->Addr != parsed->Addr || again->DBName != parsed->DBName) {
        std::abort();
      }
    }
  }
  mysql::ParseDuration(dsn).IgnoreError();  // only that it does not crash
  return 0;
}
