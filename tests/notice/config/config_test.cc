/*
 * Checks the path of a settings file into a Config: Decode reads TOML text, Load does the same
 * from a path, and CheckRequired then judges whether the filled Config can be used. The Decode
 * tests are tables of cases: each text is decoded into a fresh Config, and the result, written as
 * one line, or else the error message, is compared with a single expected string. Errors about
 * syntax and value types start with "toml: line N", while errors about a value's meaning start
 * with "config:" and name the key. The CheckRequired tests build a Config by hand, without any
 * TOML, and spoil one thing at a time.
 */
#include "notice/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/format/format.h"
#include "support/tempdir.h"
#include "support/wx_sample.h"

namespace {

using base::format::Sprintf;
using notice::config::Config;

// Config as one line: what each table holds, or <nil>.
std::string show(const Config& c) {
  // DB, Log and WX may be null when their table is absent, and the conditional operator evaluates
  // only the chosen branch, so a null table is never dereferenced. Empty texts still leave their
  // separating spaces: a WX with seven empty texts and a timeout of 30 prints as an opening brace,
  // seven spaces, then 30. The expected strings depend on that exact spacing.
  return Sprintf("db=%+v listen=%q log=%+v wx=%+v",
                 c.DB ? Sprintf("{DSN:%s Active:%d Idle:%d IdleTimeout:%d}", c.DB->DSN,
                                c.DB->Active, c.DB->Idle, c.DB->IdleTimeout)
                      : "<nil>",
                 c.Listen,
                 c.Log ? Sprintf("{%s %s %v}", c.Log->Level, c.Log->File, c.Log->Stdout) : "<nil>",
                 c.WX ? Sprintf("{%s %s %s %s %s %s %s %d}", c.WX->AppID, c.WX->AppSecret,
                                c.WX->Token, c.WX->EncodingAESKey, c.WX->QRCodeURL,
                                c.WX->BindingURL, c.WX->ApiURL, c.WX->Timeout)
                      : "<nil>");
}

// The [http] table as one line.
std::string showHTTP(const Config& c) {
  // HTTP is a plain member and not a pointer, so there is no absent form to print; without a table
  // its defaults show. The order is header timeout, idle timeout, body size, connections, workers,
  // CORS extras, and the expected strings below follow it.
  return Sprintf("{%d %d %d %d %d %v}", c.HTTP.ReadHeaderTimeout, c.HTTP.IdleTimeout,
                 c.HTTP.MaxBody, c.HTTP.MaxConnections, c.HTTP.MaxWorkers, c.HTTP.CorsExtras);
}

TEST(Decode, Files) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // show() of the result, or the error text
  };
  const Case cases[] = {
      {"empty file", "", R"(db=<nil> listen="" log=<nil> wx=<nil>)"},
      {"every key",
       "listen = \":8080\"\n"
       "[db]\ndsn = \"u:p@tcp(127.0.0.1:3306)/notice\"\nactive = 10\nidle = 2\n"
       "idle_timeout = 300\n"
       "[log]\nlevel = \"error\"\nfile = \"logs/notice.log\"\nstdout = true\n"
       "[wx]\nappid = \"wx1\"\nsecret = \"sec\"\ntoken = \"tok\"\naes_key = \"key\"\n"
       "qrcode_url = \"https://q\"\nbinding_url = \"https://b\"\napi_url = "
       "\"http://127.0.0.1:9\"\ntimeout = 5\n",
       R"(db={DSN:u:p@tcp(127.0.0.1:3306)/notice Active:10 Idle:2 IdleTimeout:300} )"
       R"(listen=":8080" log={error logs/notice.log true} )"
       R"(wx={wx1 sec tok key https://q https://b http://127.0.0.1:9 5})"},
      {"wx timeout has its default", "[wx]\n", R"(db=<nil> listen="" log=<nil> wx={       30})"},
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
      {"string for a timeout", "[wx]\ntimeout = \"30s\"\n",
       "toml: line 2: value of wx.timeout has type string, want integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Config for each case, so that a value decoded by an earlier case cannot stand in for a
    // default or an absent table in this one.
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    // One comparison serves both outcomes. If a text that should decode is refused, the failure
    // output shows the error message in place of the Config, and the other way round.
    EXPECT_EQ(err.ok() ? show(conf) : err.message(), c.want);
  }
}

// The operations endpoints are off without an [ops] table or with an empty listen.
TEST(Decode, OpsTable) {
  struct Case {
    std::string toml;
    std::string want;  // OpsListen(), or the error text
  };
  // A missing table, a table without listen and a set address all go through OpsListen(), so a
  // caller gets an empty text for "off" and needs no null check of its own. The console_password
  // case shows that a type error names the key and the type it found, without repeating the value.
  const Case cases[] = {
      {"listen = \":8080\"\n", ""},
      {"[ops]\n", ""},
      {"[ops]\nlisten = \"127.0.0.1:9100\"\n", "127.0.0.1:9100"},
      {"[OPS]\nListen = \":9100\"\n", ":9100"},
      {"[ops]\nlisten = 9100\n", "toml: line 2: value of ops.listen has type integer, want string"},
      {"[ops]\nconsole_password = 1\n",
       "toml: line 2: value of ops.console_password has type integer, want string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    EXPECT_EQ(err.ok() ? conf.OpsListen() : err.message(), c.want);
  }
}

TEST(Decode, HTTPLimits) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // showHTTP() of the result, or the error text
  };
  // Defaults apply key by key and not to the table as a whole: with only max_body = 0x100, that
  // field becomes 256 and the others stay at 30, 120, 1024, 256 and false. The default body limit,
  // 16777216 bytes, is 16 MiB. Changing a default means changing three expected strings here.
  const Case cases[] = {
      {"no table: the defaults", "", "{30 120 16777216 1024 256 false}"},
      {"an empty table: the defaults", "[http]\n", "{30 120 16777216 1024 256 false}"},
      {"every key",
       "[HTTP]\nread_header_timeout = 2\nidle_timeout = 3\nmax_body = 4\n"
       "max_connections = 5\nMax_Workers = 6\ncors_extras = true\n",
       "{2 3 4 5 6 true}"},
      {"some keys", "[http]\nmax_body = 0x100\n", "{30 120 256 1024 256 false}"},
      {"a string for cors_extras", "[http]\ncors_extras = \"yes\"\n",
       "toml: line 2: value of http.cors_extras has type string, want boolean"},
      {"string for an integer", "[http]\nidle_timeout = \"2m\"\n",
       "toml: line 2: value of http.idle_timeout has type string, want integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    EXPECT_EQ(err.ok() ? showHTTP(conf) : err.message(), c.want);
  }
}

// The [[api.keys]] tables as one line.
std::string showKeys(const Config& c) {
  std::string out;
  // The entries are joined in the order of the vector, so the expected text also checks that the
  // keys keep their order in the file.
  for (const auto& k : c.API.Keys) out += "{" + k.Name + " " + k.SHA256 + "}";
  return out;
}

TEST(Decode, APIKeys) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // showKeys() of the result, or the error text
  };
  // Both TOML spellings of a list of tables, [[api.keys]] and an inline array, give the same
  // result, whereas [api.keys] in single brackets is one table and is refused. An error inside an
  // entry carries the index from zero, as in api.keys[0].name, so the faulty entry can be found
  // among several.
  const Case cases[] = {
      {"no table: no keys", "", ""},
      {"an [api] table without keys", "[api]\n", ""},
      {"two keys, in order",
       "[[api.keys]]\nname = \"shop\"\nsha256 = \"aa\"\n[[api.keys]]\nNAME = \"crm\"\n"
       "sha256 = \"bb\"\n",
       "{shop aa}{crm bb}"},
      {"other letter case", "[[API.Keys]]\nname = \"a\"\nsha256 = \"b\"\n", "{a b}"},
      {"keys written inline", "[api]\nkeys = [{name = \"a\", sha256 = \"c\"}]\n", "{a c}"},
      {"a table for the list", "[api.keys]\nname = \"a\"\n",
       "toml: line 1: value of api.keys has type table, want array of tables"},
      {"a number for a name", "[[api.keys]]\nname = 1\n",
       "toml: line 2: value of api.keys[0].name has type integer, want string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    EXPECT_EQ(err.ok() ? showKeys(conf) : err.message(), c.want);
  }
}

TEST(Decode, WebhooksTable) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // "url|secret|events" (events: "every" for none), or the error
  };
  // An absent table leaves the url and secret empty, which is how the webhooks stay off. Decode
  // takes the event names as plain strings; whether they are known types is judged by
  // CheckRequired, whose cases are further down.
  const Case cases[] = {
      {"no table: off", "", "||every"},
      {"every key",
       "[webhooks]\nurl = \"https://hooks.example/n\"\nSecret = \"s\"\n"
       "events = [\"sent\", \"delivered\"]\n",
       "https://hooks.example/n|s|sent,delivered"},
      {"a string for the events", "[webhooks]\nevents = \"sent\"\n",
       "toml: line 2: value of webhooks.events has type string, want array of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    const notice::config::WebhooksConfig& w = conf.Webhooks;
    // Events tells "not given" from "given": without a value the word "every" stays, while a list
    // replaces it with its own names. A list that is present but empty would print as nothing, not
    // as "every".
    std::string events = "every";
    if (w.Events) {
      events.clear();
      for (const std::string& e : *w.Events) events += (events.empty() ? "" : ",") + e;
    }
    EXPECT_EQ(err.ok() ? w.URL + "|" + w.Secret + "|" + events : err.message(), c.want);
  }
}

TEST(Decode, FollowersTable) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // "on|schedule|tags", or the error
  };
  // The presence of the table alone turns the feature on: an empty [followers] gives "on" with the
  // default schedule. The schedule holds that default even when the table is absent, so On has to
  // be asked and not whether SyncSchedule is empty. For a wrong element in tags, the error gives
  // the element's type but the list's key, without an index.
  const Case cases[] = {
      {"no table: off", "", "off|0 0 4 * * *|"},
      {"an empty table: on, the defaults", "[followers]\n", "on|0 0 4 * * *|"},
      {"every key", "[followers]\nsync_schedule = \"0 */10 * * * *\"\ntags = [2, 134]\n",
       "on|0 */10 * * * *|2,134"},
      {"a tag that is no integer", "[followers]\ntags = [\"vip\"]\n",
       "toml: line 2: value of followers.tags has type string, want array of integers"},
      {"a number for the schedule", "[followers]\nsync_schedule = 5\n",
       "toml: line 2: value of followers.sync_schedule has type integer, want string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    const notice::config::FollowersConfig& f = conf.Followers;
    std::string tags;
    for (int64_t t : f.Tags) tags += (tags.empty() ? "" : ",") + std::to_string(t);
    EXPECT_EQ(err.ok() ? std::string(f.On ? "on" : "off") + "|" + f.SyncSchedule + "|" + tags
                       : err.message(),
              c.want);
  }
}

TEST(Decode, PushTable) {
  struct Case {
    const char* name;
    std::string toml;
    std::string
        want;  // the push settings as "concurrency|instant|delay|period|quiet", or the error
  };
  // Quiet hours are parsed while decoding, which is why their errors appear in this table, start
  // with "config:" and carry no line. A window with equal ends is refused along with text of the
  // wrong form. The schedules are only taken as text here, and their syntax is covered by the
  // CheckRequired cases.
  const Case cases[] = {
      {"no table: the defaults", "", "1||||"},
      {"every key",
       "[push]\nconcurrency = 8\ninstant_schedule = \"*/5 * * * * *\"\n"
       "delay_schedule = \"0 0 8 * * *\"\nPeriod_Schedule = \"0 0 9 * * 1\"\n"
       "quiet_hours = \"22:00-07:00\"\n",
       "8|*/5 * * * * *|0 0 8 * * *|0 0 9 * * 1|22:00-07:00"},
      {"a number for a schedule", "[push]\ninstant_schedule = 30\n",
       "toml: line 2: value of push.instant_schedule has type integer, want string"},
      {"quiet hours that end where they start", "[push]\nquiet_hours = \"22:00-22:00\"\n",
       "config: push.quiet_hours must start and end at different times"},
      {"quiet hours that are no window", "[push]\nquiet_hours = \"22-7\"\n",
       "config: push.quiet_hours must be \"HH:MM-HH:MM\" in local time (hours 00-23, minutes "
       "00-59), such as \"22:00-07:00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    const notice::config::PushConfig& p = conf.Push;
    // QuietHours has no value unless the key was given, so it is tested before Text() is called;
    // an absent window prints as nothing after the last bar.
    EXPECT_EQ(err.ok() ? std::to_string(p.Concurrency) + "|" + p.InstantSchedule + "|" +
                             p.DelaySchedule + "|" + p.PeriodSchedule + "|" +
                             (p.QuietHours ? p.QuietHours->Text() : "")
                       : err.message(),
              c.want);
  }
}

TEST(Decode, SendingControls) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;  // "cap|window|allow_only" (allow_only: "-" when absent), or the error
  };
  // An absent allow_only and an empty one must stay distinct, so they print as "-" and as nothing.
  // One wrong element refuses the whole list: in ["o1", 2] the error reports the integer it met,
  // not the type of the list.
  const Case cases[] = {
      {"absent: off", "[push]\n", "0|0|-"},
      {"every key",
       "[push]\nfollower_daily_cap = 2\ndedupe_window = 3600\nallow_only = [\"o1\", \"o2\"]\n",
       "2|3600|o1,o2"},
      {"an empty allow_only", "[push]\nallow_only = []\n", "0|0|"},
      {"allow_only of one string", "[push]\nallow_only = \"o1\"\n",
       "toml: line 2: value of push.allow_only has type string, want array of strings"},
      {"allow_only with a number", "[push]\nallow_only = [\"o1\", 2]\n",
       "toml: line 2: value of push.allow_only has type integer, want array of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    // Starts as the error text and is replaced only when decoding succeeded, so the fields of a
    // Config whose decoding failed are not looked at.
    std::string got = err.message();
    if (err.ok()) {
      const notice::config::PushConfig& p = conf.Push;
      // The "-" can survive only when there is no list, because the loop then runs over the empty
      // fallback vector. With a list the text starts empty, which also makes the comma test right:
      // "o1" is added bare, then ",o2".
      std::string allow = p.AllowOnly ? "" : "-";
      for (const std::string& o : p.AllowOnly.value_or(std::vector<std::string>{})) {
        allow += (allow.empty() ? "" : ",") + o;
      }
      got = std::to_string(p.FollowerDailyCap) + "|" + std::to_string(p.DedupeWindow) + "|" + allow;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decode, PlatformLimits) {
  struct Case {
    const char* name;
    std::string toml;
    // "client_msg_id|classified|watch|day starts (minute)|probe|max_rate", or the error
    std::string want;
  };
  // quota_day_starts is kept as minutes after midnight: "08:30" becomes 8 * 60 + 30 = 510, and
  // "24:00" is refused since hours end at 23. refusals and quota accept one word each, and an
  // empty text counts as absent. The probe is 300 even when everything else is off. max_rate takes
  // integers as well as fractions, but not a number in quotes.
  const Case cases[] = {
      {"absent: off", "[push]\n", "0|0|0|0|300|0"},
      {"every key",
       "[push]\nclient_msg_id = true\nrefusals = \"classified\"\nquota = \"watch\"\n"
       "quota_day_starts = \"08:30\"\nquota_probe = 5\nmax_rate = 20\n",
       "1|1|1|510|5|20"},
      {"empty texts: off", "[push]\nrefusals = \"\"\nquota = \"\"\nmax_rate = 0.5\n",
       "0|0|0|0|300|0.5"},
      {"another class of refusals", "[push]\nrefusals = \"all\"\n",
       "config: push.refusals must be \"classified\", or absent (every refusal is tried again at "
       "the next run)"},
      {"another quota", "[push]\nquota = \"stop\"\n",
       "config: push.quota must be \"watch\", or absent (a send refused for the quota ends its "
       "run only)"},
      {"a day start that is no time", "[push]\nquota_day_starts = \"24:00\"\n",
       "config: push.quota_day_starts must be \"HH:MM\" in local time (hours 00-23, minutes "
       "00-59), such as \"00:00\""},
      {"a rate as text", "[push]\nmax_rate = \"20\"\n",
       "toml: line 2: value of push.max_rate has type string, want number"},
      {"client_msg_id as text", "[push]\nclient_msg_id = \"yes\"\n",
       "toml: line 2: value of push.client_msg_id has type string, want boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    base::Status err = notice::config::Decode(c.toml, conf);
    std::string got = err.message();
    if (err.ok()) {
      const notice::config::PushConfig& p = conf.Push;
      // A stream prints the rate in its shortest usual form, 20 or 0.5, where std::to_string would
      // give six decimals, as in 0.500000. The flags further down do go through std::to_string,
      // which turns a bool into 1 or 0.
      std::ostringstream rate;
      rate << p.MaxRate;
      got = std::to_string(p.ClientMsgID) + "|" + std::to_string(p.ClassifiedRefusals) + "|" +
            std::to_string(p.WatchQuota) + "|" + std::to_string(p.QuotaDayStarts) + "|" +
            std::to_string(p.QuotaProbe) + "|" + rate.str();
    }
    EXPECT_EQ(got, c.want);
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
    base::Status err = notice::config::Decode(text, conf);
    // Stops the test at the first text that is wrongly accepted, since without an error there is
    // no message for the checks below to examine.
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
    // Something must follow the prefix: a line number without a reason would pass the comparison
    // above.
    EXPECT_GT(err.message().size(), prefix.size()) << "no reason given";
  }
}

TEST(Load, UnreadableFiles) {
  support::TempDir tmp("conf");
  const std::string& dir = tmp.Path();
  Config conf;
  EXPECT_EQ(notice::config::Load(dir + "/none.toml", conf).message(),
            "open " + dir + "/none.toml: no such file or directory");
  // A directory can be opened but not read on Linux, so this error comes from the read step and
  // starts with "read", while the missing file fails at "open". Both messages name the path.
  EXPECT_EQ(notice::config::Load(dir, conf).message(), "read " + dir + ": is a directory");
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before Load opens it.
  std::ofstream(dir + "/ok.toml") << "listen = \":9\"\n";
  EXPECT_TRUE((notice::config::Load(dir + "/ok.toml", conf)).ok());
  EXPECT_EQ(conf.Listen, ":9");
}

// A DSN that passes CheckRequired, used as the sound starting point of the tests below. Its
// password begins with the marker that the last test searches for in every error, so a changed
// password should keep that beginning or the search proves nothing.
const char kDSN[] = "notice:s3cret-pw@tcp(127.0.0.1:3306)/notice?parseTime=true";
const std::string kAESKey = support::wxsample::kAESKey;

TEST(CheckRequired, DbAndEveryWxKey) {
  Config conf;
  // The checks run in a fixed order and the first fault is the one returned: an empty Config lacks
  // both tables, yet only [db] is named. Once DB is filled in, the missing [wx] comes to light.
  EXPECT_EQ(notice::config::CheckRequired(conf).message(),
            "config: the [db] table (database settings) is missing");
  conf.DB = std::make_unique<notice::config::MySQLConfig>();
  conf.DB->DSN = kDSN;
  EXPECT_EQ(notice::config::CheckRequired(conf).message(),
            "config: the [wx] table (account settings) is missing");

  using W = notice::config::WXConfig;
  // Pairs each key's name in the file with a pointer to the member that holds it, so one loop can
  // empty the fields in turn and expect the matching name in the error.
  const std::pair<std::string, std::string W::*> keys[] = {
      {"appid", &W::AppID},          {"secret", &W::AppSecret},
      {"token", &W::Token},          {"aes_key", &W::EncodingAESKey},
      {"qrcode_url", &W::QRCodeURL}, {"binding_url", &W::BindingURL},
  };
  for (const auto& [key, emptied] : keys) {
    // Built anew in each round, so the field emptied in the round before is filled again and only
    // one key is at fault. Timeout is left out of the braces and keeps the struct's own default; a
    // zero there would be refused, as a case below shows.
    conf.WX = std::make_unique<W>(W{"a", "s", "t", kAESKey, "q", "b", ""});
    (*conf.WX).*emptied = "";
    EXPECT_EQ(notice::config::CheckRequired(conf).message(),
              "config: wx." + key + " is missing or empty");
  }
  conf.WX = std::make_unique<W>(W{"a", "s", "t", kAESKey, "q", "b", ""});  // api_url is optional
  EXPECT_TRUE((notice::config::CheckRequired(conf)).ok());
}

// Values the service cannot work with are refused, naming the key and never showing a secret.
TEST(CheckRequired, ValuesTheServiceCannotWorkWith) {
  const std::string parseTime =
      "config: db.dsn must carry the option parseTime=true: the push jobs read the stored times "
      "as date-times";
  // Shared by the cases that spoil the key. 43 Base64 characters carry 43 * 6 = 258 bits, enough
  // for 32 bytes (256 bits) with two bits over. The case with the fill character keeps the length
  // at 42 + 1 = 43, so a check of the length alone would let it through.
  const std::string aesKey =
      "config: wx.aes_key must be 43 characters of the standard Base64 alphabet (A-Z, a-z, 0-9, "
      "+ and /), which decode to the 32-byte key";
  struct Case {
    const char* name;
    // Applied to a Config that is otherwise valid, so the expected error can come only from what
    // this function changes.
    std::function<void(Config&)> change;
    std::string want;  // the error, or empty for none
  };
  // Limits are tried on both sides where it matters: a wx.timeout of 1 is accepted, while 0 and
  // 1'000'000'001 are refused. parseTime=1 counts as true. A DSN that cannot be parsed passes here
  // on purpose, because its error is left to the opening of the database.
  const Case cases[] = {
      {"as given", [](Config&) {}, ""},
      {"no parseTime", [](Config& c) { c.DB->DSN = "notice:s3cret-pw@tcp(127.0.0.1)/notice"; },
       parseTime},
      {"parseTime false",
       [](Config& c) { c.DB->DSN = "notice:s3cret-pw@tcp(127.0.0.1)/notice?parseTime=false"; },
       parseTime},
      {"the empty DSN", [](Config& c) { c.DB->DSN = ""; }, parseTime},
      {"parseTime 1",
       [](Config& c) { c.DB->DSN = "notice:s3cret-pw@/notice?loc=Local&parseTime=1"; }, ""},
      // The database's opening reports a DSN that does not parse, with its password masked.
      {"a DSN that does not parse", [](Config& c) { c.DB->DSN = "s3cret-pw"; }, ""},
      {"aes_key too short", [](Config& c) { c.WX->EncodingAESKey.pop_back(); }, aesKey},
      {"aes_key too long", [](Config& c) { c.WX->EncodingAESKey += "H"; }, aesKey},
      {"aes_key with its fill",
       [](Config& c) { c.WX->EncodingAESKey = kAESKey.substr(0, 42) + "="; }, aesKey},
      {"aes_key of the URL alphabet", [](Config& c) { c.WX->EncodingAESKey[3] = '-'; }, aesKey},
      {"wx.timeout 0", [](Config& c) { c.WX->Timeout = 0; },
       "config: wx.timeout must be a positive number of seconds"},
      {"wx.timeout too long", [](Config& c) { c.WX->Timeout = 1'000'000'001; },
       "config: wx.timeout must be at most 1000000000 seconds"},
      {"wx.timeout 1", [](Config& c) { c.WX->Timeout = 1; }, ""},
      {"read_header_timeout", [](Config& c) { c.HTTP.ReadHeaderTimeout = -1; },
       "config: http.read_header_timeout must be a positive number of seconds"},
      {"idle_timeout", [](Config& c) { c.HTTP.IdleTimeout = 0; },
       "config: http.idle_timeout must be a positive number of seconds"},
      {"max_body", [](Config& c) { c.HTTP.MaxBody = 0; },
       "config: http.max_body must be a positive number"},
      {"max_connections", [](Config& c) { c.HTTP.MaxConnections = -5; },
       "config: http.max_connections must be a positive number"},
      {"max_workers", [](Config& c) { c.HTTP.MaxWorkers = 0; },
       "config: http.max_workers must be a positive number"},
      {"schedules that the scheduler reads",
       [](Config& c) {
         // Expressions have six fields with the seconds first: every five seconds, 08:00:00 from
         // Monday to Friday, and 09:30:00 each day. The last shows that leading zeros are
         // accepted.
         c.Push.InstantSchedule = "*/5 * * * * *";
         c.Push.DelaySchedule = "0 0 8 * * 1-5";
         c.Push.PeriodSchedule = "00 30 09 * * *";
       },
       ""},
      {"instant_schedule of five fields", [](Config& c) { c.Push.InstantSchedule = "* * * * *"; },
       "config: push.instant_schedule: cron expression \"* * * * *\": expected 6 fields (second "
       "minute hour day-of-month month day-of-week), found 5"},
      {"delay_schedule out of range", [](Config& c) { c.Push.DelaySchedule = "0 0 25 * * *"; },
       "config: push.delay_schedule: cron expression \"0 0 25 * * *\": "},
      {"period_schedule that is no expression", [](Config& c) { c.Push.PeriodSchedule = "daily"; },
       "config: push.period_schedule: cron expression \"daily\": "},
      {"a negative cap", [](Config& c) { c.Push.FollowerDailyCap = -1; },
       "config: push.follower_daily_cap must be 0 (off) or more"},
      {"a negative window", [](Config& c) { c.Push.DedupeWindow = -1; },
       "config: push.dedupe_window must be 0 (off) or a number of seconds up to 1000000000"},
      {"a quota probe of 0", [](Config& c) { c.Push.QuotaProbe = 0; },
       "config: push.quota_probe must be a positive number of seconds up to 1000000000"},
      {"a negative rate", [](Config& c) { c.Push.MaxRate = -1; },
       "config: push.max_rate must be 0 (no ceiling) or the most template sends a second of an "
       "instance, above 0"},
      {"the limits on",
       [](Config& c) {
         c.Push.ClassifiedRefusals = c.Push.WatchQuota = c.Push.ClientMsgID = true;
         c.Push.QuotaProbe = 5;
         // Rates below one are valid: 0.25 sends a second is one send every four seconds.
         c.Push.MaxRate = 0.25;
       },
       ""},
      {"the controls on",
       [](Config& c) {
         c.Push.FollowerDailyCap = 3;
         c.Push.DedupeWindow = 86400;
         // A list that is present but empty is a valid setting, not an error.
         c.Push.AllowOnly = std::vector<std::string>{};
       },
       ""},
      {"the console on",
       [](Config& c) {
         c.Ops = std::make_unique<notice::config::OpsConfig>(
             notice::config::OpsConfig{"127.0.0.1:9100", "ops", "pw"});
       },
       ""},
      {"a console user without a password",
       [](Config& c) {
         c.Ops = std::make_unique<notice::config::OpsConfig>(
             notice::config::OpsConfig{"127.0.0.1:9100", "ops", ""});
       },
       "config: ops.console_user and ops.console_password turn the console on together: set "
       "both, or neither"},
      {"a console without the operations address",
       [](Config& c) {
         c.Ops = std::make_unique<notice::config::OpsConfig>(
             notice::config::OpsConfig{"", "ops", "pw"});
       },
       "config: ops.console_user is set but ops.listen is not: the console is served on the "
       "operations address only"},
      {"an API key without a name",
       [](Config& c) {
         c.API.Keys = {{"", std::string(64, 'a')}};
       },
       "config: api.keys[0].name must be set, at most 64 bytes: it is recorded with each notice "
       "posted with the key"},
      {"an API key's name too long",
       [](Config& c) {
         // 65 bytes, one more than the limit.
         c.API.Keys = {{std::string(65, 'n'), std::string(64, 'a')}};
       },
       "config: api.keys[0].name must be set, at most 64 bytes: it is recorded with each notice "
       "posted with the key"},
      {"two API keys of one name",
       [](Config& c) {
         // The digests differ, so the clash is in the name alone. The later entry is blamed and
         // the earlier one named, which points to both.
         c.API.Keys = {{"a", std::string(64, 'a')}, {"a", std::string(64, 'b')}};
       },
       "config: api.keys[1].name is the name of api.keys[0] too: each key needs a name of its "
       "own"},
      {"an API key's sha256 in capitals",
       [](Config& c) {
         // The length of 64 is right, so only the letter case can be the reason for the refusal.
         c.API.Keys = {{"a", std::string(64, 'A')}};
       },
       "config: api.keys[0].sha256 must be the SHA-256 of the key's token as 64 lower-case hex "
       "digits (0-9, a-f), e.g. the output of: printf %s TOKEN | sha256sum"},
      {"an API key's token instead of its sha256",
       [](Config& c) {
         // The first entry is valid, which makes the reported index 1. The second holds a token
         // carrying the searched marker, so this case also proves that the message does not echo a
         // token pasted in place of its digest.
         c.API.Keys = {{"a", std::string(64, 'a')}, {"b", "s3cret-token"}};
       },
       "config: api.keys[1].sha256 must be the SHA-256 of the key's token as 64 lower-case hex "
       "digits (0-9, a-f), e.g. the output of: printf %s TOKEN | sha256sum"},
      {"API keys",
       [](Config& c) {
         c.API.Keys = {{"a", std::string(64, '0')}};
       },
       ""},
      {"webhooks",
       [](Config& c) {
         // 16 bytes is exactly the shortest secret accepted. Leaving the events out is valid as
         // well.
         c.Webhooks = {"https://h.example/x", std::string(16, 'k')};
       },
       ""},
      {"webhooks of some types",
       [](Config& c) {
         c.Webhooks = {"http://127.0.0.1:9/x", std::string(16, 'k'),
                       std::vector<std::string>{"delivered", "held_back", "rejected"}};
       },
       ""},
      {"webhooks without a secret",
       [](Config& c) {
         c.Webhooks = {"https://h.example/x", "s3cret-hook"};
       },
       "config: webhooks.secret must be set, at least 16 bytes: every batch of events is signed "
       "with it, and the receiver checks the signature"},
      {"webhooks to no http URL",
       [](Config& c) {
         c.Webhooks = {"ftp://h.example/x", std::string(16, 'k')};
       },
       "config: webhooks.url must be an http:// or https:// URL, the receiver of the events"},
      {"webhooks of an unknown type",
       [](Config& c) {
         c.Webhooks = {"https://h.example/x", std::string(16, 'k'),
                       std::vector<std::string>{"sent", "pending"}};
       },
       "config: webhooks.events names \"pending\", which is no event type; the types: sent, "
       "failed, rejected, delivered, blocked, system_failed, cancelled, held_back"},
      {"a webhooks secret without a URL",
       [](Config& c) {
         // The secret is 19 bytes, long enough in itself, so the missing URL is the only fault.
         c.Webhooks = {"", "s3cret-hook-0123456"};
       },
       "config: webhooks.secret or webhooks.events is set but webhooks.url is not: the webhooks "
       "are sent to the url"},
      {"followers",
       [](Config& c) {
         // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number, so tag ids must not be
         // squeezed into a signed 32-bit integer.
         c.Followers = {true, "0 0 */6 * * *", {1, 4294967295}};
       },
       ""},
      {"followers on a schedule the scheduler cannot read",
       [](Config& c) {
         c.Followers = {true, "every hour", {}};
       },
       "config: followers.sync_schedule: "},
      {"followers of tag 0",
       [](Config& c) {
         c.Followers = {true, "0 0 4 * * *", {0}};
       },
       "config: followers.tags holds 0: a tag id is a positive integer, as the platform gives "
       "it"},
      {"followers of 101 tags",
       [](Config& c) {
         // The parentheses make a vector of 101 elements, each 1; braces would make the two
         // elements 101 and 1. The tags are counted as listed, repeats included.
         c.Followers = {true, "0 0 4 * * *", std::vector<int64_t>(101, 1)};
       },
       "config: followers.tags names 101 tags; an account has 100 at most"},
      {"a console user with a colon",
       [](Config& c) {
         c.Ops = std::make_unique<notice::config::OpsConfig>(
             notice::config::OpsConfig{":9100", "a:b", "pw"});
       },
       "config: ops.console_user must not contain ':' (HTTP Basic authentication splits the "
       "user from the password there)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.DB = std::make_unique<notice::config::MySQLConfig>();
    conf.DB->DSN = kDSN;
    conf.WX = std::make_unique<notice::config::WXConfig>(
        notice::config::WXConfig{"a", "s", "t", kAESKey, "q", "b", ""});
    // Runs after the valid tables are in place, because many of the changes write through DB or
    // WX, which are null in a new Config.
    c.change(conf);
    base::Status err = notice::config::CheckRequired(conf);
    // A want that ends in ": " is the start of the error; the scheduler's reason follows.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
      EXPECT_GT(err.message().size(), c.want.size()) << "no reason given";
    } else {
      // For a case that expects no error the wanted text is empty, which matches the empty message
      // of an OK status.
      EXPECT_EQ(err.message(), c.want);
    }
    // Searched in every case, not only in those about secrets, so a message that begins to quote a
    // setting is caught wherever it arises. A new secret value in the table needs the same marker
    // to be covered.
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
    EXPECT_EQ(err.message().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
}

}  // namespace
