// JSON text helpers, in the system's one JSON form.
#pragma once

#include <map>
#include <string>

#include "platform/json/writer.h"

namespace pkg::util {

// The JSON text of in, members in ascending byte order of their keys.
template <class V>
std::string MapToString(const std::map<std::string, V>& in) {
  return platform::json::Marshal(in);
}

// The JSON text of in. Every value the system builds can be written, so this never fails.
template <class T>
std::string MarshalToString(const T& in) {
  return platform::json::Marshal(in);
}

}  // namespace pkg::util
