/*
 * Turns times and texts into JSON string literals, appended to the caller's buffer. WriteString
 * does the escaping, and the list writer calls it for each element.
 */
#include "base/json/writer.h"

#include <time.h>

#include <cstdio>

#include "base/utf8.h"

namespace base::json {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

}  // namespace

void Write(std::string& out, const Time& t) {
  // Handled before ToLocal, so the local zone can't shift the fixed text.
  if (t.IsZero()) {
    out += "\"0001-01-01T00:00:00Z\"";
    return;
  }
  auto [tm, fraction] = ToLocal(t);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += '"';
  out += buf;
  out += fraction;
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first, as dividing a negative offset would put a minus in both parts.
    // -12600 becomes 12600, then 3 hours and 210 % 60 = 30 minutes: -03:30.
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
    out += buf;
  }
  out += '"';
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendU(out, c);
      }
      // The next run begins after the escaped byte, which must not be copied as well.
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. Testing n == 3 first ensures that the
    // two bytes after i exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(s.substr(start, i - start));
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      start = i + 3;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

void Write(std::string& out, const PackedStrings& v) {
  // Room for two quotes and a comma per element and for the brackets; escapes can still make out
  // grow.
  out.reserve(out.size() + v.Bytes() + 3 * v.size() + 2);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    WriteString(out, v[i]);
  }
  out += ']';
}

}  // namespace base::json
