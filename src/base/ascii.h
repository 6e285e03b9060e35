// ASCII text as configuration files, JSON, URLs and protocol headers use it: letter case
// (comparisons that ignore it, lower-casing), hexadecimal digits and boolean words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Whether a and b are equal when ASCII letter case is ignored; other bytes must be equal.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// s with its ASCII capital letters made small.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of a hexadecimal digit (either case), or -1 when c is none.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A boolean written as 1, t, T, true, TRUE, True or 0, f, F, false, FALSE, False; none for
// anything else.
inline std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace base
