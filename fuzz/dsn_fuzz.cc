// Data source names: parsing must end in a configuration or an error with its text, never a
// crash; and the password-hiding form must hide exactly what the parser reads as the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/mysql/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dsn(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::mysql::ParseDSN(dsn);
  if (parsed.err && parsed.err.Text().empty()) std::abort();
  std::string masked = platform::mysql::MaskPassword(dsn);
  if (!parsed.err) {
    if (parsed.value.Passwd.empty()) {
      if (masked != dsn) std::abort();
    } else {
      auto again = platform::mysql::ParseDSN(masked);
      if (again.err || again.value.Passwd != "***" || again.value.User != parsed.value.User ||
          again.value.Addr != parsed.value.Addr || again.value.DBName != parsed.value.DBName) {
        std::abort();
      }
    }
  }
  platform::mysql::ParseDuration(dsn);
  return 0;
}
