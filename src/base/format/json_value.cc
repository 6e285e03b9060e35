/*
 * Renders a JSON tree as text by recursion, with every level appending to the same string.
 * verb.sharp picks between a compact form and one that spells out the container types. With a verb
 * that prints text bare, {"a":[1,null]} comes out as map[a:[1 <nil>]].
 */
#include "base/format/json_value.h"

namespace base::format {

void PrintJson(std::string& out, const nlohmann::json& v, Verb verb) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += verb.sharp ? "map[string]interface {}{" : "map[";
      bool first = true;
      for (const auto& [k, x] : v.items()) {
        if (!first) out += verb.sharp ? ", " : " ";
        first = false;
        PrintText(out, k, verb);
        out += ':';
        PrintJson(out, x, verb);
      }
      out += verb.sharp ? '}' : ']';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += verb.sharp ? "[]interface {}{" : "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += verb.sharp ? ", " : " ";
        PrintJson(out, v[i], verb);
      }
      out += verb.sharp ? '}' : ']';
      break;
    }
    case nlohmann::json::value_t::string:
      PrintText(out, v.get_ref<const std::string&>(), verb);
      break;
    case nlohmann::json::value_t::null:
      out += verb.sharp ? "interface {}(nil)" : "<nil>";
      break;
    // Numbers and booleans read the same in both forms, so the library's own text serves.
    default:
      out += v.dump();
  }
}

}  // namespace base::format
