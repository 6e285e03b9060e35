// JSON text that was written already and is embedded as it stands.
#pragma once

#include <string>

namespace base::json {

struct Raw {
  std::string text;  // empty: none, written as null
};

}  // namespace base::json
