/*
 * Checks how TOML text becomes a Config and which settings must be present before it can be used.
 * The Decode tests feed literal documents and compare either the rendered result or the exact
 * error text, so the wording and line numbers of errors are part of what is fixed here. The Load
 * test does the same through real files in a temporary directory, and the CheckRequired test
 * builds Config objects by hand, without any parsing. Each table-driven case starts from a new
 * Config, so no value carries over from the case before.
 */
#include "apiserver/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/format/format.h"

namespace {

using apiserver::config::Config;
using platform::format::Sprintf;

// Config as one line: what each table holds, or <nil>.
std::string show(const Config& c) {
  // An absent table prints as <nil> and a present but empty one as its default values, which keeps
  // the two apart. The log texts are not quoted, so an empty level and file leave two spaces
  // before the boolean, as in "{  true}".
  return Sprintf(
      "db=%+v listen=%q log=%+v wx=%+v",
      c.DB ? Sprintf("{DSN:%s Active:%d Idle:%d IdleTimeout:%d}", c.DB->DSN, c.DB->Active,
                     c.DB->Idle, c.DB->IdleTimeout)
           : "<nil>",
      c.Listen, c.Log ? Sprintf("{%s %s %v}", c.Log->Level, c.Log->File, c.Log->Stdout) : "<nil>",
      c.WX ? Sprintf("{%s %s %s %s %s %s %s}", c.WX->AppID, c.WX->AppSecret, c.WX->Token,
                     c.WX->EncodingAESKey, c.WX->QRCodeURL, c.WX->BindingURL, c.WX->ApiURL)
           : "<nil>");
}

TEST(Decode, Files) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // show() of the result, or the error text
  };
  // In "the exact key wins" the expected value stands between two other spellings, so neither a
  // first-wins nor a last-wins rule could produce it. The integer notations are hexadecimal 0x1F =
  // 31, a digit separator in 1_000 = 1000 and octal 0o17 = 15. Type errors give the key's
  // lower-case path even when the document spells it AppID, and blank lines count towards the line
  // number. Unknown keys are not type-checked: other.listen = 5 passes.
  const Case cases[] = {
      {"empty file", "", R"(db=<nil> listen="" log=<nil> wx=<nil>)"},
      {"every key",
       "listen = \":8080\"\n"
       "[db]\ndsn = \"u:p@tcp(127.0.0.1:3306)/notice\"\nactive = 10\nidle = 2\n"
       "idle_timeout = 300\n"
       "[log]\nlevel = \"error\"\nfile = \"logs/notice.log\"\nstdout = true\n"
       "[wx]\nappid = \"wx1\"\nsecret = \"sec\"\ntoken = \"tok\"\naes_key = \"key\"\n"
       "qrcode_url = \"https://q\"\nbinding_url = \"https://b\"\napi_url = "
       "\"http://127.0.0.1:9\"\n",
       R"(db={DSN:u:p@tcp(127.0.0.1:3306)/notice Active:10 Idle:2 IdleTimeout:300} )"
       R"(listen=":8080" log={error logs/notice.log true} )"
       R"(wx={wx1 sec tok key https://q https://b http://127.0.0.1:9})"},
      {"keys and tables in capitals",
       "Listen = \":1\"\n[DB]\nDSN = \"x\"\nIdle_Timeout = 5\n[LOG]\nStdout = true\n",
       R"(db={DSN:x Active:0 Idle:0 IdleTimeout:5} listen=":1" log={  true} wx=<nil>)"},
      {"the exact key wins", "LISTEN = \"a\"\nlisten = \"b\"\nListen = \"c\"\n",
       R"(db=<nil> listen="b" log=<nil> wx=<nil>)"},
      {"unknown keys and tables are ignored", "port = 1\n[db]\nport = \"x\"\n[other]\nlisten = 5\n",
       R"(db={DSN: Active:0 Idle:0 IdleTimeout:0} listen="" log=<nil> wx=<nil>)"},
      {"any integer notation", "[db]\nactive = 0x1F\nidle = 1_000\nidle_timeout = 0o17\n",
       R"(db={DSN: Active:31 Idle:1000 IdleTimeout:15} listen="" log=<nil> wx=<nil>)"},
      {"an empty table is present", "[log]\n", R"(db=<nil> listen="" log={  false} wx=<nil>)"},

      {"string for an integer", "[db]\nidle_timeout = \"300s\"\n",
       "toml: line 2: value of db.idle_timeout has type string, want integer"},
      {"float for an integer", "[db]\n\nactive = 1.5\n",
       "toml: line 3: value of db.active has type float, want integer"},
      {"string for a boolean", "[log]\nstdout = \"true\"\n",
       "toml: line 2: value of log.stdout has type string, want boolean"},
      {"integer for a text", "listen = 8080\n",
       "toml: line 1: value of listen has type integer, want string"},
      {"array for a text", "[wx]\nAppID = [\"a\"]\n",
       "toml: line 2: value of wx.appid has type array, want string"},
      {"date for a text", "[wx]\nsecret = 2024-05-01\n",
       "toml: line 2: value of wx.secret has type date, want string"},
      {"value for a table", "db = \"x\"\n",
       "toml: line 1: value of db has type string, want table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    platform::Status err = apiserver::config::Decode(c.toml, conf);
    // One column serves both outcomes without confusion: show() output begins with "db=", the
    // error texts with "toml:".
    EXPECT_EQ(err.ok() ? show(conf) : err.message(), c.want);
  }
}

// The operations endpoints are off without an [ops] table or with an empty listen.
TEST(Decode, OpsTable) {
  // show() leaves the ops table out, so its cases are compared through OpsListen(), which gives
  // empty text both for a missing table and for a table without listen.
  struct Case {
    std::string toml;
    std::string want;  // OpsListen(), or the error text
  };
  const Case cases[] = {
      {"listen = \":8080\"\n", ""},
      {"[ops]\n", ""},
      {"[ops]\nlisten = \"127.0.0.1:9100\"\n", "127.0.0.1:9100"},
      {"[OPS]\nListen = \":9100\"\n", ":9100"},
      {"[ops]\nlisten = 9100\n", "toml: line 2: value of ops.listen has type integer, want string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Config conf;
    platform::Status err = apiserver::config::Decode(c.toml, conf);
    EXPECT_EQ(err.ok() ? conf.OpsListen() : err.message(), c.want);
  }
}

TEST(Decode, SyntaxErrorsNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"listen = \n", "toml: line 1: "},
      {"[db]\nactive = 1\nactive = 2\n", "toml: line 3: "},
      {"[db\n", "toml: line 1: "},
      {"\n\nlisten = \"unterminated\n", "toml: line 3: "},
      {std::string("listen = \"\xff\"\n"), "toml: line 1: "},
  };
  for (const auto& [text, prefix] : cases) {
    Config conf;
    platform::Status err = apiserver::config::Decode(text, conf);
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
    EXPECT_GT(err.message().size(), prefix.size()) << "no reason given";
  }
}

TEST(Load, UnreadableFiles) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and dir then holds the real name.
  std::string dir = (fs::temp_directory_path() / "conf.XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  Config conf;
  EXPECT_EQ(apiserver::config::Load(dir + "/none.toml", conf).message(),
            "open " + dir + "/none.toml: no such file or directory");
  // A directory can be opened for reading and fails only when it is read, hence "read" here and
  // "open" for the missing file.
  EXPECT_EQ(apiserver::config::Load(dir, conf).message(), "read " + dir + ": is a directory");
  std::ofstream(dir + "/ok.toml") << "listen = \":9\"\n";
  EXPECT_TRUE((apiserver::config::Load(dir + "/ok.toml", conf)).ok());
  EXPECT_EQ(conf.Listen, ":9");
  fs::remove_all(dir);
}

TEST(CheckRequired, DbAndEveryWxKey) {
  Config conf;
  EXPECT_EQ(apiserver::config::CheckRequired(conf).message(),
            "config: the [db] table (database settings) is missing");
  // A default-constructed table is enough to get past the db check: its presence counts, not its
  // contents. The next error is then about wx, so db is checked first and one problem is reported
  // at a time.
  conf.DB = std::make_unique<apiserver::config::MySQLConfig>();
  EXPECT_EQ(apiserver::config::CheckRequired(conf).message(),
            "config: the [wx] table (account settings) is missing");

  using W = apiserver::config::WXConfig;
  const std::pair<std::string, std::string W::*> keys[] = {
      {"appid", &W::AppID},          {"secret", &W::AppSecret},
      {"token", &W::Token},          {"aes_key", &W::EncodingAESKey},
      {"qrcode_url", &W::QRCodeURL}, {"binding_url", &W::BindingURL},
  };
  for (const auto& [key, emptied] : keys) {
    // The settings are rebuilt in full for each key, so exactly one required field is empty and
    // the error can only be about that one.
    conf.WX = std::make_unique<W>(W{"a", "s", "t", "k", "q", "b", ""});
    (*conf.WX).*emptied = "";
    EXPECT_EQ(apiserver::config::CheckRequired(conf).message(),
              "config: wx." + key + " is missing or empty");
  }
  conf.WX = std::make_unique<W>(W{"a", "s", "t", "k", "q", "b", ""});  // api_url is optional
  EXPECT_TRUE((apiserver::config::CheckRequired(conf)).ok());
}

}  // namespace
