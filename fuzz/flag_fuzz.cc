// The command line: arbitrary arguments (the input split at NUL bytes) against the service's
// four options. Reading must end in values, help or an error with its text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string conf, level, file;
  bool stdout = false;
  base::flag::FlagSet set("apiserver");
  set.String(&conf, "conf", "conf.toml", "default config path");
  set.String(&level, "level", "", "log level");
  set.String(&file, "file", "", "log will print into file {log}");
  set.Bool(&stdout, "stdout", true, "log will print into stdout");
  base::flag::Outcome out = set.Parse(args);
  if (!out.err.ok() && out.err.message().empty()) std::abort();
  if (set.Usage().empty()) std::abort();
  return 0;
}
