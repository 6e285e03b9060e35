// Start-up of the real binary when the database cannot be opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/capture.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"
#include "support/wx_sample.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the server binary against a conf.toml whose database login the server refuses, then checks
// the exit status and both output streams. The file goes into a temporary directory that becomes
// the child's working directory, since no -conf option is passed. The same database error must
// show up on standard error and in the log, and the password in neither.
TEST(StartupDatabase, AFailedOpenStopsStartUp) {
  support::TempDir dir("startup-db");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child process reads the file.
  std::ofstream(dir.Path() + "/conf.toml")
      << "listen = \"127.0.0.1:0\"\n"
         "[db]\n"
         "dsn = \"notice:not-the-password@tcp(127.0.0.1:"
      << support::DatabasePort()
      << ")/notice?parseTime=true\"\n"
         "active = 2\n"
         "[log]\n"
         "stdout = true\n"
         "[wx]\n"
         "appid = \"wx0\"\nsecret = \"s\"\ntoken = \"t\"\n"
         "aes_key = \""
      << support::wxsample::kAESKey
      << "\"\n"
         "qrcode_url = \"http://127.0.0.1:1/q\"\nbinding_url = \"http://127.0.0.1:1/b\"\n"
         "api_url = \"http://127.0.0.1:1\"\n";

  support::ProcessOptions options;
  options.cwd = dir.Path();
  auto r = support::RunProcess({support::ApiserverPath()}, options);
  EXPECT_EQ(r.exitCode, 2);
  // The reason is on standard error beside the summary, whatever the log does with it.
  EXPECT_THAT(r.err, HasSubstr("cannot open the database named by [db] dsn: Error 1045 (28000): "
                               "Access denied for user 'notice'"));
  EXPECT_THAT(r.out, HasSubstr("failed to initialize database, got error Error 1045"));
  // One matcher in ElementsAre also means exactly one log message, with the password masked as
  // three asterisks.
  EXPECT_THAT(support::LogMessages(r.out),
              ElementsAre(MatchesRegex("open database error: Error 1045 .*===notice:\\*\\*\\*@"
                                       "tcp\\(127\\.0\\.0\\.1:[0-9]+\\)/notice\\?parseTime=true")));
  EXPECT_EQ((r.out + r.err).find("not-the-password"), std::string::npos);
}

}  // namespace
