// The settings of the log: the log table of the configuration file and the command-line
// options that can replace its values.
#pragma once

#include <string>

namespace base::log {

// The log table of the configuration.
struct Config {
  std::string Level;
  std::string File;
  bool Stdout = false;
};

// The values of the options level, file and stdout, which the command line sets.
struct Options {
  std::string Level;
  std::string File;
  bool Stdout = true;
};

}  // namespace base::log
