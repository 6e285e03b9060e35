// Start-up of the real binary when the database cannot be opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/capture.h"
#include "support/process.h"
#include "support/testdb.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(StartupDatabase, AFailedOpenStopsStartUp) {
  std::string dir = (fs::temp_directory_path() / "startup-db.XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  std::ofstream(fs::path(dir) / "conf.toml")
      << "listen = \"127.0.0.1:0\"\n"
         "[db]\n"
         "dsn = \"notice:not-the-password@tcp(127.0.0.1:"
      << testdb::Port()
      << ")/notice?parseTime=true\"\n"
         "active = 2\n"
         "[log]\n"
         "stdout = true\n"
         "[wx]\n"
         "appid = \"wx0\"\nsecret = \"s\"\ntoken = \"t\"\n"
         "aes_key = \"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG\"\n"
         "qrcode_url = \"http://127.0.0.1:1/q\"\nbinding_url = \"http://127.0.0.1:1/b\"\n"
         "api_url = \"http://127.0.0.1:1\"\n";

  process::Options options;
  options.cwd = dir;
  auto r = process::Run({process::Apiserver()}, options);
  fs::remove_all(dir);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("database"));
  EXPECT_THAT(r.out, HasSubstr("failed to initialize database, got error Error 1045"));
  EXPECT_THAT(testsupport::LogMessages(r.out),
              ElementsAre(MatchesRegex("open database error: Error 1045 .*===notice:\\*\\*\\*@"
                                       "tcp\\(127\\.0\\.0\\.1:[0-9]+\\)/notice\\?parseTime=true")));
  EXPECT_EQ((r.out + r.err).find("not-the-password"), std::string::npos);
}

}  // namespace
