/*
 * Parses a data source name such as "user:pw@tcp(db:3306)/shop?parseTime=true" into a Config and
 * holds the helpers that read it back. ParseDSN cuts the text at its last slash: login and address
 * are on the left, database and options on the right. parseOptions splits the options and
 * setOption decodes and stores each one, after which ParseDSN fills in the default protocol,
 * address and port. Conn::Open later takes Host, Port and SessionValue from here, relying on the
 * checks made while parsing because some names go into SQL unescaped.
 */
#include "mysql/dsn.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "base/ascii.h"

namespace mysql {
namespace {

base::Status invalid(std::string_view what) {
  return base::InvalidArgumentError("invalid DSN: " + std::string(what));
}

bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts what may stand unquoted in a SET statement: "ANSI" passes, while "5s" fails for its
// leading digit.
bool isWord(std::string_view text) {
  if (text.empty() || !isWordStart(text[0])) return false;
  for (char c : text) {
    if (!isWordStart(c) && !isDigit(c)) return false;
  }
  return true;
}

// Character set and collation names: letters, digits and underscores.
bool isName(std::string_view text) {
  // Unlike isWord, this lets a name begin with a digit.
  if (text.empty()) return false;
  for (char c : text) {
    if (!isWordStart(c) && !isDigit(c)) return false;
  }
  return true;
}

// Accepts an optional sign and digits with at most one dot: "10" and "-1.5" pass, but "1.", ".5"
// and "1e3" do not, since digits are needed on both sides of a dot.
bool isNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "0" : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!isDigit(c)) return false;
    }
    return true;
  };
  return digits(whole) && digits(frac);
}

// A variable name: [@|@@][scope.]name
bool validVariableName(std::string_view name) {
  // "@@session.sql_mode" is checked as "session" and "sql_mode". A second dot would fall into the
  // last part, where isWord refuses it. The check matters because Open writes the name into its
  // SET statement as it is.
  if (name.starts_with("@@")) {
    name.remove_prefix(2);
  } else if (name.starts_with("@")) {
    name.remove_prefix(1);
  }
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return isWord(name);
  return isWord(name.substr(0, dot)) && isWord(name.substr(dot + 1));
}

// "Asia%2FShanghai" gives "Asia/Shanghai". A plus sign stays a plus sign and does not become a
// space.
base::StatusOr<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text, so "%2" at the end is refused instead of being read
    // past the end.
    int hi = i + 2 < text.size() ? base::HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? base::HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::InvalidArgumentError("invalid percent-encoding \"" +
                                        std::string(text.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's own step this passes all three characters of the escape.
    i += 2;
  }
  return out;
}

// Only the value is percent-decoded; the key is compared as written. When an option is repeated,
// the later value wins.
base::Status setOption(Config& c, std::string_view key, std::string_view raw) {
  auto decoded = percentDecode(raw);
  if (!decoded.ok()) {
    return invalid("option " + std::string(key) + ": " + decoded.status().message());
  }
  const std::string& value = *decoded;
  auto bad = [&](std::string_view why) {
    return invalid("option " + std::string(key) + "=" + value + ": " + std::string(why));
  };

  if (key == "parseTime") {
    std::optional<bool> b = base::ParseBool(value);
    if (!b) return bad("want true or false");
    c.ParseTime = *b;
  } else if (key == "loc") {
    if (value.empty()) return bad("empty time zone");
    c.Loc = value;
  } else if (key == "charset") {
    // The list replaces an earlier one. "utf8mb4,utf8" gives two names in order of preference, and
    // an empty piece, as in "utf8,", is refused by isName.
    c.Charsets.clear();
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string name = value.substr(start, comma - start);
      if (!isName(name)) return bad("not a character set name");
      c.Charsets.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (key == "collation") {
    if (!isName(value)) return bad("not a collation name");
    c.Collation = value;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto d = ParseDuration(value);
    if (!d.ok()) return bad(d.status().message());
    (key == "timeout" ? c.Timeout : key == "readTimeout" ? c.ReadTimeout : c.WriteTimeout) = *d;
  } else if (key == "tls") {
    // The boolean forms are tried first, so true means Verify and false means Off; the two named
    // modes follow.
    if (std::optional<bool> b = base::ParseBool(value)) {
      c.TLS = *b ? TLSMode::Verify : TLSMode::Off;
    } else if (value == "skip-verify") {
      c.TLS = TLSMode::SkipVerify;
    } else if (value == "preferred") {
      c.TLS = TLSMode::Preferred;
    } else {
      return bad("want true, false, skip-verify or preferred");
    }
  } else {
    // Any other key is taken as a session variable. A misspelled option such as "timeOut=5s"
    // therefore parses, and fails only when the server refuses the SET in Open.
    if (!validVariableName(key)) {
      return invalid("option \"" + std::string(key) + "\" is not a variable name");
    }
    // A repeated variable keeps its first position and takes the new value, so it appears once in
    // the SET statement.
    for (auto& p : c.Params) {
      if (p.first == key) {
        p.second = value;
        return {};
      }
    }
    c.Params.emplace_back(key, value);
  }
  return {};
}

// Splitting comes before decoding, so a value may contain "&" written as %26. Empty pairs, as in
// "a=1&&b=2", are skipped. Only the first equals sign divides a pair: "x=a=b" has the value "a=b",
// and "x=" has an empty one.
base::Status parseOptions(Config& c, std::string_view text) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return invalid("option \"" + std::string(pair) + "\" has no value");
    }
    if (eq == 0) return invalid("option without a name");
    if (base::Status err = setOption(c, pair.substr(0, eq), pair.substr(eq + 1)); !err.ok())
      return err;
  }
  return {};
}

}  // namespace

// Gives "::1" for "[::1]:3306" and "db" for "db:3306". It relies on the address form that ParseDSN
// leaves for tcp.
std::string Config::Host() const {
  if (Addr.starts_with('[')) {  // [::1]:3306
    size_t close = Addr.find(']');
    return Addr.substr(1, close - 1);
  }
  return Addr.substr(0, Addr.rfind(':'));
}

// Takes the digits after the last colon, so "[::1]:3307" gives 3307. It reports no errors;
// ParseDSN has already checked the range.
unsigned Config::Port() const {
  size_t colon = Addr.rfind(':');
  if (colon == std::string::npos) return 3306;
  unsigned port = 0;
  std::string_view digits = std::string_view(Addr).substr(colon + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

base::StatusOr<Config> ParseDSN(std::string_view dsn) {
  Config c;
  // The last slash is used because a socket path contains slashes too, as in
  // "unix(/tmp/mysql.sock)/shop". The price is that a slash in an option value must be written as
  // %2F.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (dsn.empty()) {
      c.Addr = "127.0.0.1:3306";
      return c;
    }
    return invalid("missing the slash before the database name");
  }

  // [user[:password]@][protocol[(address)]]
  std::string_view head = dsn.substr(0, slash);
  // The last at sign ends the login and the first colon ends the user name. In "u:p@ss@tcp(h)/d"
  // the user is "u" and the password "p@ss". Neither part is percent-decoded.
  size_t at = head.rfind('@');
  std::string_view where = head;
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    size_t colon = cred.find(':');
    c.User = cred.substr(0, colon);
    if (colon != std::string_view::npos) c.Passwd = cred.substr(colon + 1);
    where = head.substr(at + 1);
  }
  size_t paren = where.find('(');
  if (paren != std::string_view::npos) {
    if (!where.ends_with(')')) {
      // A closing parenthesis followed by more text means that the cut fell inside the options.
      // "u@tcp(h)/db?loc=Asia/Shanghai" leaves "tcp(h)/db?loc=Asia" here, which gets the more
      // helpful message.
      if (where.substr(paren + 1).find(')') != std::string_view::npos) {
        return invalid("unescaped slash after the address; percent-encode option values");
      }
      return invalid("the address is not closed with ')' before the slash");
    }
    // For "tcp(db:3306)" the parenthesis is at 3 and the size is 12, so the 7 characters "db:3306"
    // are taken.
    c.Addr = where.substr(paren + 1, where.size() - paren - 2);
    c.Net = where.substr(0, paren);
  } else if (where.find_first_of("/?=") != std::string_view::npos) {
    // "u:p@/db?loc=Asia/Shanghai": the last slash was taken for the one before the database.
    return invalid("unescaped slash in the options; percent-encode option values");
  } else {
    // Without parentheses the text is a protocol, not a host: "u:p@db/shop" fails below with
    // unknown protocol "db".
    c.Net = where;
  }

  // database[?options]
  std::string_view tail = dsn.substr(slash + 1);
  size_t q = tail.find('?');
  c.DBName = tail.substr(0, q);
  if (q != std::string_view::npos) {
    if (base::Status err = parseOptions(c, tail.substr(q + 1)); !err.ok()) return err;
  }

  if (c.Net.empty()) c.Net = "tcp";
  if (c.Net == "tcp") {
    if (c.Addr.empty()) {
      c.Addr = "127.0.0.1:3306";
    } else {
      // A port is present when the last colon follows any IPv6 bracket.
      size_t colon = c.Addr.rfind(':');
      size_t bracket = c.Addr.rfind(']');
      // "db" and "[::1]" have no port. "db:3306" has one because its colon is the only one, and
      // "[::1]:3307" because its last colon follows the bracket. "::1" has several colons and no
      // bracket, so it is taken as a bare address and becomes "[::1]:3306".
      bool hasPort = colon != std::string::npos &&
                     (bracket == std::string::npos ? c.Addr.find(':') == colon : colon > bracket);
      if (!hasPort) {
        bool bareIPv6 = !c.Addr.starts_with('[') && c.Addr.find(':') != std::string::npos;
        c.Addr = bareIPv6 ? "[" + c.Addr + "]:3306" : c.Addr + ":3306";
      } else {
        std::string port = c.Addr.substr(colon + 1);
        unsigned n = 0;
        // The number must use up the whole text and lie between 1 and 65535, so "33x", "0" and
        // "70000" are refused.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 ||
            n > 65535) {
          return invalid("bad port in address \"" + c.Addr + "\"");
        }
      }
    }
  } else if (c.Net == "unix") {
    if (c.Addr.empty()) c.Addr = "/tmp/mysql.sock";
  } else {
    return invalid("unknown protocol \"" + c.Net + "\" (want tcp or unix)");
  }
  return c;
}

// Turns "u:pw@tcp(h)/d" into "u:***@tcp(h)/d". The three stars do not depend on the password's
// length. A DSN with no login, no colon in it or an empty password comes back unchanged.
std::string MaskPassword(std::string_view dsn) {
  // The credentials end at the last at sign before the last slash (or anywhere, for a DSN
  // that has no slash at all, so that a malformed one does not show its password either).
  size_t slash = dsn.rfind('/');
  std::string_view head = slash == std::string_view::npos ? dsn : dsn.substr(0, slash);
  size_t at = head.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  size_t colon = head.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out += "***";
  out += dsn.substr(at);
  return out;
}

// Adds up number and unit pairs: "1m30s" is 60e9 + 30e9 nanoseconds, giving 90000000 microseconds.
// One sign at the front applies to the whole sum, and only a plain "0" may go without a unit.
base::StatusOr<std::chrono::microseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::microseconds(0);
  if (s.empty())
    return base::InvalidArgumentError("invalid duration \"" + std::string(text) + "\"");
  double total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t n = 0;
    int digits = 0;
    bool dot = false;
    for (; n < s.size(); ++n) {
      if (isDigit(s[n])) {
        ++digits;
      } else if (s[n] == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
    }
    // Catches a unit with no number before it, as in "s", and a lone dot.
    if (digits == 0)
      return base::InvalidArgumentError("invalid duration \"" + std::string(text) + "\"");
    std::string number = "0" + std::string(s.substr(0, n));  // "0.5" for ".5"
    double value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    // The unit runs up to the next digit or dot, so a sign in the middle becomes part of it:
    // "1h-5m" fails with the unknown unit "h-".
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else if (unit.empty()) {
      return base::InvalidArgumentError("missing unit in duration \"" + std::string(text) + "\"");
    } else {
      return base::InvalidArgumentError("unknown unit \"" + std::string(unit) +
                                        "\" in duration \"" + std::string(text) + "\"");
    }
    total += value * scale;
  }
  // The limit is just under the largest 64-bit signed count of nanoseconds, about 292 years, so
  // the conversion below cannot overflow.
  if (total > 9.2e18)
    return base::InvalidArgumentError("invalid duration \"" + std::string(text) + "\"");
  // Rounds to the nearest microsecond, halves upward: 500ns gives 1 and 400ns gives 0. The sign is
  // applied afterwards.
  auto micros = std::chrono::microseconds(static_cast<int64_t>(std::llround(total / 1e3)));
  return neg ? -micros : micros;
}

// Numbers and plain words pass unchanged, so "ON" stays a keyword. Other text is escaped and
// quoted: "+08:00" becomes '+08:00', and an empty value becomes an empty SQL string.
std::string SessionValue(std::string_view value,
                         const std::function<std::string(std::string_view)>& escape) {
  // Quotes given by the caller are removed and then put back around the escaped inner text, which
  // lets a number be sent as a string. The size check keeps a single quote character from counting
  // as both ends.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  } else if (isNumber(value) || isWord(value)) {
    return std::string(value);
  }
  return "'" + escape(value) + "'";
}

}  // namespace mysql
