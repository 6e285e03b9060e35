// The system's one JSON form: compact; record members in field order under their JSON keys;
// map members in ascending byte order of their keys; <, > and & written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029; every other character unescaped UTF-8
// (bytes that are not valid UTF-8 become U+FFFD).
//
// Writable: bool, integers, texts, Raw, times, records (base::Record), std::optional (none
// is null), std::vector and std::map with text keys. Generic JSON values: base/json/value.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/raw.h"
#include "base/packed_strings.h"
#include "base/reflect.h"
#include "base/time.h"

namespace base::json {

// Appends s as a JSON string (with its quotes) to out.
void WriteString(std::string& out, std::string_view s);

inline void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void Write(std::string& out, std::string_view v) { WriteString(out, v); }
inline void Write(std::string& out, const std::string& v) { WriteString(out, v); }
inline void Write(std::string& out, const char* v) { WriteString(out, v); }
inline void Write(std::string& out, const Raw& v) { out += v.text.empty() ? "null" : v.text; }
// A time as an RFC 3339 string in the local zone, with the fraction of a second when there is
// one ("2024-05-01T09:30:00+08:00", "2024-05-01T01:30:00.25Z"); the zero time is
// "0001-01-01T00:00:00Z".
void Write(std::string& out, const Time& t);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void Write(std::string& out, T v) {
  out += std::to_string(v);
}

template <class T>
void Write(std::string& out, const std::optional<T>& v);
template <class T>
void Write(std::string& out, const std::vector<T>& v);
// As a list of texts.
void Write(std::string& out, const PackedStrings& v);
template <class V>
void Write(std::string& out, const std::map<std::string, V>& v);
template <Record R>
void Write(std::string& out, const R& r);

template <class T>
void Write(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
  } else {
    Write(out, *v);
  }
}

template <class T>
void Write(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    Write(out, v[i]);
  }
  out += ']';
}

template <class V>
void Write(std::string& out, const std::map<std::string, V>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, x] : v) {  // std::string orders bytewise (as unsigned char)
    if (!first) out += ',';
    first = false;
    WriteString(out, k);
    out += ':';
    Write(out, x);
  }
  out += '}';
}

template <Record R>
void Write(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    if (f.json.empty()) return;
    if (!first) out += ',';
    first = false;
    WriteString(out, f.json);
    out += ':';
    Write(out, r.*(f.member));
  });
  out += '}';
}

// The JSON text of v.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Write(out, v);
  return out;
}

}  // namespace base::json
