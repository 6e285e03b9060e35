// Generic JSON values (nlohmann::json) in the system's one JSON form; kept apart from writer.h
// so that only the code that handles such values compiles their library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace base::json {

// Appends v in the system's form: objects with their members in byte order of the keys.
void WriteValue(std::string& out, const nlohmann::json& v);

inline std::string MarshalValue(const nlohmann::json& v) {
  std::string out;
  WriteValue(out, v);
  return out;
}

}  // namespace base::json
