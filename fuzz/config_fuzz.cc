// The configuration file: arbitrary text as a TOML document. Every failure is a "toml: " error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notice/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  notice::config::Config conf;
  base::Status err =
      notice::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size), conf);
  if (!err.ok() && err.message().rfind("toml: ", 0) != 0) std::abort();
  if (err.ok()) notice::config::CheckRequired(conf).IgnoreError();  // any answer will do
  return 0;
}
