/*
 * Writes a JSON tree compactly by recursion into one string. Keys and strings go through
 * WriteString, so they get the same escapes as the rest of the JSON output.
 */
#include "base/json/value.h"

#include "base/json/writer.h"

namespace base::json {

void WriteValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {  // nlohmann::json keeps object keys sorted
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.items()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        WriteValue(out, x);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        WriteValue(out, v[i]);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      break;
    // Numbers, booleans and null hold nothing to escape. Strings can't come this way, because dump
    // leaves <, > and & as they are.
    default:
      out += v.dump();
  }
}

}  // namespace base::json
