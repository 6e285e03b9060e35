#include "base/format/format.h"

#include <time.h>

#include <cstdio>

#include "base/utf8.h"

namespace base::format {

namespace {

void AppendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

void PrintQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      AppendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          AppendHex(out, "\\x%02x", r);
        } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          AppendHex(out, "\\u%04x", r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void PrintText(std::string& out, std::string_view s, Verb verb) {
  if (verb.letter == 'q' || (verb.letter == 'v' && verb.sharp)) {
    PrintQuoted(out, s);
  } else {
    out.append(s);
  }
}

void PrintInt(std::string& out, int64_t v, Verb verb) {
  if (verb.plus && verb.letter == 'd' && v >= 0) out += '+';
  out += std::to_string(v);
}

void PrintUint(std::string& out, uint64_t v, Verb verb) {
  (void)verb;
  out += std::to_string(v);
}

void PrintTime(std::string& out, const Time& t, Verb verb) {
  std::string text;
  if (t.IsZero()) {
    text = "0001-01-01 00:00:00 +0000 UTC";
  } else {
    auto [tm, fraction] = ToLocal(t);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    text = buf;
    text += fraction;
    strftime(buf, sizeof buf, " %z %Z", &tm);
    text += buf;
  }
  if (verb.sharp) {
    PrintQuoted(out, text);
  } else {
    out += text;
  }
}

void PrintBytes(std::string& out, const std::vector<uint8_t>& v, Verb verb) {
  if (verb.letter == 's' || verb.letter == 'q') {
    PrintText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), verb);
    return;
  }
  out += verb.sharp ? "[]byte{" : "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += verb.sharp ? ", " : " ";
    if (verb.sharp) {
      AppendHex(out, "0x%x", v[i]);
    } else {
      out += std::to_string(v[i]);
    }
  }
  out += verb.sharp ? '}' : ']';
}

std::string Format(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Verb verb;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {  // flags and width are read; only + and # matter
      char f = format[j];
      if (f == '+') {
        verb.plus = true;
      } else if (f == '#') {
        verb.sharp = true;
      } else if (f != '-' && f != ' ' && f != '0' && !(f >= '1' && f <= '9') && f != '.') {
        break;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    verb.letter = format[j];
    i = j;
    if (verb.letter == '%') {
      out += '%';
      continue;
    }
    if (used >= count) {
      out += "%!";
      out += verb.letter;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[used++];
    if (verb.letter == 'v' || verb.letter == 's' || verb.letter == 'd' || verb.letter == 'q') {
      a.print(out, a.value, verb);
    } else {
      out += "%!";
      out += verb.letter;
      out += '(' + a.type() + '=';
      a.print(out, a.value, Verb{});
      out += ')';
    }
  }
  if (used < count) {
    out += "%!(EXTRA ";
    for (size_t k = used; k < count; ++k) {
      if (k > used) out += ", ";
      out += args[k].type() + '=';
      args[k].print(out, args[k].value, Verb{});
    }
    out += ')';
  }
  return out;
}

std::string Concat(const Arg* args, size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0 && !args[k].text && !args[k - 1].text) out += ' ';
    args[k].print(out, args[k].value, Verb{});
  }
  return out;
}

}  // namespace base::format
