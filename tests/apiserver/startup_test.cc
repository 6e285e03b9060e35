// Start-up of the real binary: the command line, the configuration file and the log, up to
// the point where each refuses to go on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/wx_sample.h"

namespace {

namespace fs = std::filesystem;

// Starts the server binary with command lines and configuration files that make it exit early, and
// compares the exit status and both output streams with what is expected. The command-line and
// version tests run in a directory without conf.toml, so they show how far start-up got. The
// configuration test writes a new conf.toml for each row before it starts the process.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The expected text repeats the program path, so pass the same string that starts the process. The
// tabs and line ends count, because callers compare the whole of standard error.
std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -conf string\n"
         "    \tdefault config path (default \"conf.toml\")\n"
         "  -file string\n"
         "    \tlog will print into file {log}\n"
         "  -level string\n"
         "    \tlog level\n"
         "  -stdout\n"
         "    \tlog will print into stdout (default true)\n";
}

// A row that fails to open a file proves that parsing the options succeeded, and the file name in
// the message shows which value -conf ended up with.
TEST(Startup, CommandLines) {
  const std::string bin = support::ApiserverPath();
  const std::string noConf = "open conf.toml: no such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Parsing stops at the first argument that is not an option. In "-stdout false -port 1" the
  // boolean option takes no separate value, so "false" ends the parsing and the unknown -port goes
  // unnoticed; "--" has the same effect. A string option takes the next argument whatever it looks
  // like, so "-conf -h" opens a file named -h. Of two -conf options the last one counts.
  const Case cases[] = {
      {{"-h"}, 0, usage(bin)},
      {{"--help", "-port", "1"}, 0, usage(bin)},
      {{"-port", "1"}, 2, "flag provided but not defined: -port\n" + usage(bin)},
      {{"-conf"}, 2, "flag needs an argument: -conf\n" + usage(bin)},
      {{"-stdout=no"}, 2, "invalid boolean value \"no\" for -stdout: parse error\n" + usage(bin)},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + usage(bin)},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + usage(bin)},
      // Past the command line: no conf.toml in the working directory.
      {{}, 2, noConf},
      {{"-stdout", "false", "-port", "1"}, 2, noConf},
      {{"--", "-port"}, 2, noConf},
      {{"-conf", "a.toml", "--conf=b.toml"}, 2, "open b.toml: no such file or directory\n"},
      {{"-conf", "-h"}, 2, "open -h: no such file or directory\n"},
  };
  // One directory can serve all rows because the test puts no conf.toml in it.
  support::TempDir dir("startup");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = support::RunProcess(argv, {.cwd = dir.Path()});
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// -version is read but left out of the usage text, whose form is fixed.
TEST(Startup, VersionPrintsItAndExits) {
  // With no conf.toml here, exit status 0 shows that the version is printed without needing a
  // configuration.
  support::TempDir dir("startup");
  for (const std::string option : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(option);
    auto r = support::RunProcess({support::ApiserverPath(), option}, {.cwd = dir.Path()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("apiserver ") + NOTICE_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Startup, ConfigFiles) {
  const std::string db = "[db]\ndsn = \"u:s3cret-pw@tcp(127.0.0.1:1)/notice?parseTime=true\"\n";
  const std::string key = support::wxsample::kAESKey;
  const std::string wx =
      "[wx]\nappid = \"wx1\"\nsecret = \"s\"\ntoken = \"t\"\naes_key = \"" + key +
      "\"\nqrcode_url = \"http://127.0.0.1:1/q\"\nbinding_url = \"http://127.0.0.1:1/b\"\n";
  // Changes the first occurrence in a copy, leaving db and wx intact for other rows. If the text
  // sought is absent, find gives npos and replace throws std::out_of_range, so a row cannot
  // silently test an unchanged file.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string conf;
    std::string err;  // standard error begins with this
  };
  // Most rows combine valid pieces with one fault, so that the expected message has a single
  // cause. Dropping the first character of the key gives 42 characters and tests the length;
  // putting "-" in its place keeps 43 and tests the alphabet. The last row uses conf.toml, a
  // regular file, as a directory, which makes mkdir fail.
  const Case cases[] = {
      {"wrong type", "[db]\nidle_timeout = \"300s\"\n",
       "toml: line 2: value of db.idle_timeout has type string, want integer\n"},
      {"not TOML", "listen = \n", "toml: line 1: "},
      {"no db table", "listen = \":8080\"\n" + wx,
       "config: the [db] table (database settings) is missing\n"},
      {"no wx table", db, "config: the [wx] table (account settings) is missing\n"},
      {"a key set twice", db + wx + "token = \"t2\"\n", "toml: line 10: "},
      {"a wx key empty",
       db + "[wx]\nappid = \"a\"\nsecret = \"s\"\ntoken = \"\"\naes_key = \"k\"\n"
            "qrcode_url = \"q\"\nbinding_url = \"b\"\n",
       "config: wx.token is missing or empty\n"},
      {"a wx key missing", db + "[WX]\nappid = \"wx1\"\n",
       "config: wx.secret is missing or empty\n"},
      // Settings that would start and then never work.
      {"a DSN without parseTime", replaced(db, "?parseTime=true", "?loc=UTC") + wx,
       "config: db.dsn must carry the option parseTime=true: the push jobs read the stored "
       "times as date-times\n"},
      {"a DSN with parseTime false", replaced(db, "parseTime=true", "parseTime=false") + wx,
       "config: db.dsn must carry the option parseTime=true"},
      {"an aes_key of 42 characters", db + replaced(wx, key, key.substr(1)),
       "config: wx.aes_key must be 43 characters of the standard Base64 alphabet (A-Z, a-z, "
       "0-9, + and /), which decode to the 32-byte key\n"},
      {"an aes_key outside the alphabet", db + replaced(wx, key, "-" + key.substr(1)),
       "config: wx.aes_key must be 43 characters"},
      {"a zero timeout", db + wx + "timeout = 0\n",
       "config: wx.timeout must be a positive number of seconds\n"},
      {"a zero body limit", db + wx + "[http]\nmax_body = 0\n",
       "config: http.max_body must be a positive number\n"},
      {"a schedule the scheduler cannot read",
       db + wx + "[push]\ninstant_schedule = \"*/5 * * * *\"\n",
       "config: push.instant_schedule: cron expression \"*/5 * * * *\": expected 6 fields"},
      // Capitals and unknown keys pass; the log then refuses its base path.
      {"log base path ends in a slash",
       "Listen = \":8080\"\nport = 1\n[DB]\nDSN = \"x\"\n" + wx + "[log]\nfile = \"logs/\"\n",
       "invalid base path\n"},
      {"log directory cannot be made", db + wx + "[log]\nfile = \"conf.toml/app.log\"\n",
       "mkdir conf.toml: not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps files left by one run from affecting the next.
    support::TempDir dir("startup");
    writeFile(dir.Path() + "/conf.toml", c.conf);
    auto r = support::RunProcess({support::ApiserverPath()}, {.cwd = dir.Path()});
    EXPECT_EQ(r.exitCode, 2);
    // Only the beginning is compared, since some rows give just the stable part of a message.
    // Output shorter than expected fails the comparison without throwing, because substr clamps
    // the length.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
    // No secret is shown: neither the database password nor any part of the key.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bcdefghijklmnop"), std::string::npos) << r.err;
  }
}

}  // namespace
