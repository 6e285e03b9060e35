// Printing generic JSON values (nlohmann::json) with the verbs of format.h; kept apart so that
// only the code that prints such values compiles their library. Include it beside format.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/format/format.h"

namespace base::format {

// An object prints as a map, an array as a list, a string as text, null as <nil>.
void PrintJson(std::string& out, const nlohmann::json& v, Verb verb);

inline void Print(std::string& out, const nlohmann::json& v, Verb verb) { PrintJson(out, v, verb); }

template <>
struct ExtraTypeName<nlohmann::json> {
  static constexpr std::string_view kName = "interface {}";
};

}  // namespace base::format
