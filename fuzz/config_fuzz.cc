// The configuration file: arbitrary text as a TOML document. Every failure is a "toml: " error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apiserver/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  apiserver::config::Config conf;
  platform::Error err =
      apiserver::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size), conf);
  if (err && err.Text().rfind("toml: ", 0) != 0) std::abort();
  if (!err) (void)apiserver::config::CheckRequired(conf);
  return 0;
}
