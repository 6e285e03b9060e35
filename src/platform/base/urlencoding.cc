/*
 * Decodes percent-encoded text and finds a key's value in a list of pairs joined by &.
 */
#include "platform/base/urlencoding.h"

namespace platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: in "a%4" i is 1, and 1 + 2 reaches the size 3, so the text is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs that cannot be decoded are passed over: for the key a, "a=%zz&a=2" gives "2". A key
// without = gives an empty string, while nullopt means that no usable pair was found.
std::optional<std::string> FirstValue(std::string_view encoded, std::string_view key) {
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    std::optional<std::string> v =
        eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    if (v) return v;
  }
  return std::nullopt;
}

}  // namespace platform
