/*
 * Reads JSON text through one position, pos_, that the Scanner's methods share and move forward.
 * Peek tells the kind of the next value, and the caller then picks the matching read; for a
 * container it calls Open, then NextKey or NextElement before each value until end is set. The
 * first syntax error stays in err_ and makes later Peek calls fail, which stops the reading.
 * Values of the wrong kind go to the Decoder's mismatch instead and don't stop it.
 */
#include "base/json/binder.h"

#include "base/utf8.h"

namespace base::json::internal {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character as failure texts show it: 'x', '\n', '\x01', '"'.
std::string quoteChar(char c) {
  // Inside single quotes it is ' that needs the backslash and " that does not, so both are spelled
  // out here.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q;
  format::PrintQuoted(q, std::string_view(&c, 1));
  // Drops the double quotes around the quoted form and puts single ones in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

std::string_view kindName(Scanner::Kind kind) {
  switch (kind) {
    case Scanner::Kind::kObject:
      return "object";
    case Scanner::Kind::kArray:
      return "array";
    case Scanner::Kind::kString:
      return "string";
    case Scanner::Kind::kNumber:
      return "number";
    case Scanner::Kind::kTrue:
    case Scanner::Kind::kFalse:
      return "bool";
    case Scanner::Kind::kNull:
      break;
  }
  return "null";
}

// Keeps only the first mismatch and leaves the scanner where it is, so the caller still has to
// consume the value.
void Decoder::Mismatch(std::string_view value, const std::string& type) {
  if (!mismatch.ok()) return;
  std::string text = "json: cannot unmarshal " + std::string(value) + " into ";
  if (path.empty()) {
    text += "value of type " + type;
  } else {
    // Without a dot rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
    // http.MessageReq gives MessageReq.
    std::string_view record = typeName.substr(typeName.rfind('.') + 1);
    text += "field " + std::string(record);
    for (std::string_view key : path) text += "." + std::string(key);
    text += " of type " + type;
  }
  mismatch = InvalidArgumentError(std::move(text));
}

// Keeps the first error. The result is always false, so that callers can return the call itself.
bool Scanner::fail(std::string text) {
  if (err_.ok()) err_ = InvalidArgumentError(std::move(text));
  return false;
}

// pos_ must stand on the offending character, since that is the one the text quotes.
bool Scanner::unexpected(std::string_view context) {
  if (pos_ >= in_.size()) return fail("unexpected EOF");
  return fail("invalid character " + quoteChar(in_[pos_]) + " " + std::string(context));
}

void Scanner::skipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// Consumes white space only: the value's first character stays at pos_ for the read that follows.
bool Scanner::Peek(Kind& kind) {
  if (!err_.ok()) return false;
  skipSpace();
  if (pos_ >= in_.size()) return fail(started_ ? "unexpected EOF" : "EOF");
  started_ = true;
  char c = in_[pos_];
  switch (c) {
    case '{':
      kind = Kind::kObject;
      return true;
    case '[':
      kind = Kind::kArray;
      return true;
    case '"':
      kind = Kind::kString;
      return true;
    // One letter decides the kind here; ReadLiteral checks the rest of the word.
    case 't':
      kind = Kind::kTrue;
      return true;
    case 'f':
      kind = Kind::kFalse;
      return true;
    case 'n':
      kind = Kind::kNull;
      return true;
    default:
      if (c == '-' || isDigit(c)) {
        kind = Kind::kNumber;
        return true;
      }
      return unexpected("looking for beginning of value");
  }
}

// Needs the kind that Peek gave, as the first letter is not compared again. For "trxe" it stops at
// x and reports that u was expected.
bool Scanner::ReadLiteral(Kind kind) {
  std::string_view word = kind == Kind::kTrue ? "true" : kind == Kind::kFalse ? "false" : "null";
  ++pos_;  // its first letter told the kind
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ >= in_.size() || in_[pos_] != word[i]) {
      return unexpected("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) +
                        ")");
    }
  }
  return true;
}

// Expects a minus sign or a digit at pos_. raw is a view into the input, so it lives no longer
// than that text.
bool Scanner::ReadNumber(std::string_view& raw) {
  size_t start = pos_;
  auto digits = [&] {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  };
  if (in_[pos_] == '-') {
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return unexpected("in numeric literal");
  }
  // A leading 0 ends the integer part: 012 yields 0 and leaves 12 for whatever reads next. Reading
  // in_[pos_] is within bounds because a digit is known to follow a minus sign.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) {
      return unexpected("after decimal point in numeric literal");
    }
    digits();
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) {
      return unexpected("in exponent of numeric literal");
    }
    digits();
  }
  raw = in_.substr(start, pos_ - start);
  return true;
}

// Appends the unescaped text to out without emptying it, so callers clear out first.
bool Scanner::ReadString(std::string& out) {
  ++pos_;  // the opening quote
  // Reads the four hex digits of a \u escape at pos_ into v.
  auto hex4 = [&](uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      int h = pos_ < in_.size() ? HexValue(in_[pos_]) : -1;
      if (h < 0) return unexpected("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return true;
  };
  for (;;) {
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return unexpected("in string literal");
    if (c >= 0x80) {  // invalid UTF-8 becomes U+FFFD, byte by byte
      uint32_t rune = 0;
      size_t n = DecodeRune(in_, pos_, rune);
      if (n == 0) {
        AppendRune(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(in_.substr(pos_, n));
        pos_ += n;
      }
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    char e = in_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t rune = 0;
        if (!hex4(rune)) return false;
        if (rune >= 0xD800 && rune < 0xE000) {
          // A surrogate pair makes one character; a lone surrogate becomes U+FFFD.
          uint32_t low = 0;
          if (rune < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            size_t back = pos_;
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;  // not a pair: the next escape stands alone
              rune = 0xFFFD;
            }
          } else {
            rune = 0xFFFD;
          }
        }
        AppendRune(out, rune);
        break;
      }
      default:
        // Steps back onto the letter after the backslash, so that the error names it.
        --pos_;
        return unexpected("in string escape code");
    }
  }
}

// On success pos_ is just past the colon, ready for Peek, or past the closing brace when end is
// set.
bool Scanner::NextKey(bool first, std::string& key, bool& end) {
  skipSpace();
  if (pos_ >= in_.size()) return fail("unexpected EOF");
  end = in_[pos_] == '}';
  if (end) {
    ++pos_;
    return true;
  }
  // The brace was tested before the comma, so in {"a":1,} the brace after the comma is met where a
  // key must start, and fails.
  if (!first) {
    if (in_[pos_] != ',') return unexpected("after object key:value pair");
    ++pos_;
    skipSpace();
  }
  if (pos_ >= in_.size() || in_[pos_] != '"') {
    return unexpected("looking for beginning of object key string");
  }
  key.clear();
  if (!ReadString(key)) return false;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return unexpected("after object key");
  ++pos_;
  return true;
}

// Leaves the space after a comma, and the check that a value follows, to the next Peek: [1,] fails
// there on the bracket.
bool Scanner::NextElement(bool first, bool& end) {
  skipSpace();
  if (pos_ >= in_.size()) return fail("unexpected EOF");
  end = in_[pos_] == ']';
  if (end) {
    ++pos_;
    return true;
  }
  if (!first) {
    if (in_[pos_] != ',') return unexpected("after array element");
    ++pos_;
  }
  return true;
}

// Keeps the open containers in a vector rather than recursing, so deep nesting costs heap memory
// and not call stack.
bool Scanner::Skip() {
  std::vector<char> open;  // the closing characters of the containers entered
  std::string scratch;
  bool first = false;
  for (;;) {
    Kind kind;
    if (!Peek(kind)) return false;
    bool ok = true;
    switch (kind) {
      case Kind::kObject:
      case Kind::kArray:
        open.push_back(kind == Kind::kObject ? '}' : ']');
        Open();
        first = true;
        break;
      case Kind::kString:
        scratch.clear();
        ok = ReadString(scratch);
        break;
      case Kind::kNumber: {
        std::string_view raw;
        ok = ReadNumber(raw);
        break;
      }
      default:
        ok = ReadLiteral(kind);
    }
    if (!ok) return false;
    // Move on to where the next value starts, leaving the containers that end here.
    for (;;) {
      if (open.empty()) return true;
      bool end = false;
      // The innermost closing character tells whether a key or just an element comes next; the
      // keys land in scratch and are dropped.
      ok = open.back() == '}' ? NextKey(first, scratch, end) : NextElement(first, end);
      if (!ok) return false;
      // Holds for the outer container too once an inner one ends, because the inner one was an
      // element of it. In [[],1] the outer list therefore expects the comma before 1.
      first = false;
      if (!end) break;
      open.pop_back();
    }
  }
}

bool decodePacked(Decoder& d, PackedStrings& out) {
  out.clear();
  d.s.Open();
  std::string text;  // one buffer for every element
  for (bool first = true;; first = false) {
    bool end = false;
    if (!d.s.NextElement(first, end)) return false;
    if (end) return true;
    // A null or a value of the wrong kind leaves text untouched, so without this the element would
    // repeat the one before it.
    text.clear();
    // False means malformed JSON only; a mismatch is noted in d and the list goes on.
    if (!decode(d, text)) return false;
    out.push_back(text);
  }
}

}  // namespace base::json::internal
