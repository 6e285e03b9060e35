/*
 * Checks the text side of the connection settings, with no server involved: taking a DSN apart,
 * masking its password, reading durations and writing session values. Most tests are tables of
 * input and expected result walked by one loop, and the input is streamed into the failure text so
 * that a failing row can be told from its neighbours. The parsers return a result that must be
 * asked for ok() before it is read, hence ASSERT for that step and EXPECT for the values behind
 * it. The tests share no state and need no order.
 */
#include "mysql/dsn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mysql {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

// Rows are filled by position: the DSN first, then the five fields expected from it. All are
// strings, so a swapped pair would still compile.
struct Parts {
  std::string dsn;
  std::string user, passwd, net, addr, db;
};

TEST(ParseDSN, SplitsIntoParts) {
  const std::vector<Parts> cases = {
      {"", "", "", "tcp", "127.0.0.1:3306", ""},
      {"/", "", "", "tcp", "127.0.0.1:3306", ""},
      {"/notice", "", "", "tcp", "127.0.0.1:3306", "notice"},
      {"user:pw@tcp(db.local:3307)/notice", "user", "pw", "tcp", "db.local:3307", "notice"},
      {"user:pw@tcp(db.local)/notice", "user", "pw", "tcp", "db.local:3306", "notice"},
      {"user:pw@tcp()/notice", "user", "pw", "tcp", "127.0.0.1:3306", "notice"},
      {"user:pw@/notice", "user", "pw", "tcp", "127.0.0.1:3306", "notice"},
      {"user@tcp(127.0.0.1:3306)/", "user", "", "tcp", "127.0.0.1:3306", ""},
      {"user:@/notice", "user", "", "tcp", "127.0.0.1:3306", "notice"},
      // Passwords may hold colons and at signs: the last at sign ends them.
      {"user:p:a@ss@tcp(127.0.0.1:3306)/notice", "user", "p:a@ss", "tcp", "127.0.0.1:3306",
       "notice"},
      {"user:@@::@/notice", "user", "@@::", "tcp", "127.0.0.1:3306", "notice"},
      {"user:pw@unix(/run/mysqld/mysqld.sock)/notice", "user", "pw", "unix",
       "/run/mysqld/mysqld.sock", "notice"},
      {"user:pw@unix/notice", "user", "pw", "unix", "/tmp/mysql.sock", "notice"},
      {"u@tcp([::1]:3307)/db", "u", "", "tcp", "[::1]:3307", "db"},
      {"u@tcp([::1])/db", "u", "", "tcp", "[::1]:3306", "db"},
      {"u@tcp(::1)/db", "u", "", "tcp", "[::1]:3306", "db"},
      {"u:pw@tcp(h:1)/notice?parseTime=true&loc=Asia%2FShanghai", "u", "pw", "tcp", "h:1",
       "notice"},
  };
  for (const auto& c : cases) {
    auto r = ParseDSN(c.dsn);
    // A failed row ends the whole test, because the lines below read through r, which holds no
    // Config after a failure.
    ASSERT_TRUE(r.ok()) << c.dsn << ": " << r.status().message();
    EXPECT_EQ(r->User, c.user) << c.dsn;
    EXPECT_EQ(r->Passwd, c.passwd) << c.dsn;
    EXPECT_EQ(r->Net, c.net) << c.dsn;
    EXPECT_EQ(r->Addr, c.addr) << c.dsn;
    EXPECT_EQ(r->DBName, c.db) << c.dsn;
  }
}

TEST(ParseDSN, Defaults) {
  // The empty string is a valid DSN, so what it yields is exactly the set of defaults.
  auto r = ParseDSN("");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ParseTime);
  EXPECT_EQ(r->Loc, "UTC");
  EXPECT_TRUE(r->Charsets.empty());
  EXPECT_EQ(r->Collation, "utf8mb4_general_ci");
  EXPECT_EQ(r->Timeout, 0us);
  EXPECT_EQ(r->ReadTimeout, 0us);
  EXPECT_EQ(r->WriteTimeout, 0us);
  EXPECT_EQ(r->TLS, TLSMode::Off);
  EXPECT_TRUE(r->Params.empty());
  EXPECT_EQ(r->Host(), "127.0.0.1");
  EXPECT_EQ(r->Port(), 3306u);
}

TEST(ParseDSN, Options) {
  // %2F and %27 decode to a slash and a quote, and 1m30s adds up to 60 + 30 = 90 seconds. The
  // empty option between the two ampersands is skipped, not refused.
  auto r = ParseDSN(
      "u:p@tcp(h)/db?parseTime=True&loc=America%2FNew_York&charset=latin9,utf8mb4"
      "&collation=utf8mb4_bin&timeout=1m30s&readTimeout=500ms&writeTimeout=2s&tls=skip-verify"
      "&sql_mode=%27ANSI_QUOTES%27&wait_timeout=30&&wait_timeout=60");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Config& c = *r;
  EXPECT_TRUE(c.ParseTime);
  EXPECT_EQ(c.Loc, "America/New_York");
  EXPECT_EQ(c.Charsets, (std::vector<std::string>{"latin9", "utf8mb4"}));
  EXPECT_EQ(c.Collation, "utf8mb4_bin");
  EXPECT_EQ(c.Timeout, 90s);
  EXPECT_EQ(c.ReadTimeout, 500ms);
  EXPECT_EQ(c.WriteTimeout, 2s);
  EXPECT_EQ(c.TLS, TLSMode::SkipVerify);
  using P = std::pair<std::string, std::string>;
  // The comparison covers the order as well. wait_timeout occurs twice, and the later 60 replaces
  // the 30 instead of adding a second pair. The quotes around ANSI_QUOTES are still part of the
  // value at this stage.
  EXPECT_EQ(c.Params, (std::vector<P>{{"sql_mode", "'ANSI_QUOTES'"}, {"wait_timeout", "60"}}));

  struct Case {
    std::string option;
    bool parseTime;
    TLSMode tls;
  };
  for (const Case& k : std::vector<Case>{{"parseTime=1&tls=true", true, TLSMode::Verify},
                                         {"parseTime=TRUE&tls=preferred", true, TLSMode::Preferred},
                                         {"parseTime=0&tls=false", false, TLSMode::Off},
                                         {"parseTime=False&tls=FALSE", false, TLSMode::Off}}) {
    auto o = ParseDSN("/db?" + k.option);
    ASSERT_TRUE(o.ok()) << k.option << ": " << o.status().message();
    EXPECT_EQ(o->ParseTime, k.parseTime) << k.option;
    EXPECT_EQ(o->TLS, k.tls) << k.option;
  }
}

TEST(ParseDSN, InvalidForms) {
  struct Case {
    std::string dsn;
    std::string error;  // a part of the error text
  };
  // Each row breaks one rule, and its text names that cause. A number without a unit and one with
  // an unknown unit, such as 5 and 5x, must stay distinguishable.
  const std::vector<Case> cases = {
      {"user:pw@tcp(127.0.0.1:3306)", "missing the slash"},
      {"notice", "missing the slash"},
      {"user:pw@tcp(127.0.0.1:3306/notice", "not closed"},
      // An unencoded slash in an option is taken as the slash before the database name.
      {"u:p@tcp(127.0.0.1:3306)/notice?parseTime=true&loc=Asia/Shanghai", "unescaped slash"},
      {"u:p@/notice?loc=Asia/Shanghai", "unescaped slash in the options"},
      {"/notice?loc=Asia/Shanghai", "unescaped slash in the options"},
      {"u:p@udp(h:1)/db", "unknown protocol \"udp\""},
      {"u:p@tcp(h:99999)/db", "bad port"},
      {"u:p@tcp(h:x)/db", "bad port"},
      {"/db?parseTime=yes", "parseTime"},
      {"/db?tls=maybe", "tls"},
      {"/db?timeout=5", "missing unit"},
      {"/db?readTimeout=5x", "unknown unit"},
      {"/db?writeTimeout=", "invalid duration"},
      {"/db?charset=utf8mb4,", "character set"},
      {"/db?charset=utf8;DROP", "character set"},
      {"/db?collation=utf8mb4 bin", "collation"},
      {"/db?loc=", "time zone"},
      {"/db?loc=Asia%2", "percent-encoding"},
      {"/db?parseTime", "has no value"},
      {"/db?=1", "without a name"},
      {"/db?a%3Db=1", "not a variable name"},
      {"/db?wait_timeout;DROP=1", "not a variable name"},
  };
  for (const auto& c : cases) {
    auto r = ParseDSN(c.dsn);
    ASSERT_FALSE(r.ok()) << c.dsn;
    EXPECT_NE(r.status().message().find("invalid DSN: "), std::string::npos)
        << r.status().message();
    EXPECT_NE(r.status().message().find(c.error), std::string::npos)
        << c.dsn << ": " << r.status().message();
  }
}

TEST(MaskPassword, HidesOnlyThePassword) {
  // Some rows are DSNs that ParseDSN refuses, so masking cannot depend on a successful parse. An
  // absent or empty password gets no stars.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user:secret@tcp(127.0.0.1:3306)/notice?parseTime=true",
       "user:***@tcp(127.0.0.1:3306)/notice?parseTime=true"},
      {"user:p:a@ss@tcp(h)/db?loc=Asia%2FShanghai", "user:***@tcp(h)/db?loc=Asia%2FShanghai"},
      {"user:secret@/db?loc=Asia/Shanghai", "user:***@/db?loc=Asia/Shanghai"},
      {"user:secret@tcp(h)", "user:***@tcp(h)"},  // invalid, but still masked
      {"user@tcp(h)/db", "user@tcp(h)/db"},
      {"user:@tcp(h)/db", "user:@tcp(h)/db"},
      {"/db", "/db"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskPassword(in), want) << in;
}

TEST(ParseDuration, Forms) {
  // The comparison is in microseconds, so 2000ns must give exactly 2us. 1h2m3s4ms is 3600 + 120 +
  // 3 = 3723 seconds and 4 ms, or 3723004ms. Zero is accepted without a unit.
  const std::vector<std::pair<std::string, microseconds>> good = {
      {"5s", 5s},      {"500ms", 500ms}, {"1m30s", 90s}, {"1.5h", 5400s}, {"250us", 250us},
      {"2000ns", 2us}, {"0", 0us},       {"-1s", -1s},   {".5s", 500ms},  {"1h2m3s4ms", 3723004ms},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.status().message();
    EXPECT_EQ((*d), want) << text;
  }
  // Every number but zero needs its unit, so 1s5 fails on its tail although it starts well.
  for (std::string bad : {"", "5", "s", "1x", "1.2.3s", "--1s", "1s5"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

TEST(SessionValue, QuotesWhatIsNotANumberOrWord) {
  // Puts a backslash before a quote or a backslash, which lets the expected strings be written
  // down without a live connection.
  auto escape = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  // Quotes already around a value are not doubled: a double-quoted +08:00 comes out in single
  // quotes. In the row starting with x' the inner quotes are escaped, so the whole text stays one
  // string literal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"60", "60"},
      {"-1.5", "-1.5"},
      {"ON", "ON"},
      {"READ_COMMITTED", "READ_COMMITTED"},
      {"'ANSI_QUOTES,STRICT_ALL_TABLES'", "'ANSI_QUOTES,STRICT_ALL_TABLES'"},
      {"\"+08:00\"", "'+08:00'"},
      {"+08:00", "'+08:00'"},
      {"READ-COMMITTED", "'READ-COMMITTED'"},
      {"1;DROP TABLE message", "'1;DROP TABLE message'"},
      {"x',@@wait_timeout=7,@y='z", "'x\\',@@wait_timeout=7,@y=\\'z'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SessionValue(in, escape), want) << in;
}

}  // namespace
}  // namespace mysql
