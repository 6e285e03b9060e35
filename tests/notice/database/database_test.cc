/*
 * Opens the database from settings built by Conf and checks a failure by what reaches standard
 * output, a success by how the pool uses its connections. The tests with a working DSN need a live
 * MySQL server, since they read pool counts and compare CONNECTION_ID() between statements.
 * Capture starts before Open, so that messages logged while opening are caught.
 */
#include "notice/database/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.h"
#include "mysql/mysql.h"
#include "support/capture.h"
#include "support/testdb.h"

namespace notice::database {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

config::Config Conf(const std::string& dsn, int64_t active = 0, int64_t idle = 0,
                    int64_t idleTimeout = 0) {
  config::Config c;
  c.DB = std::make_unique<config::MySQLConfig>(config::MySQLConfig{dsn, active, idle, idleTimeout});
  return c;
}

// The logger exists before a test body starts its Capture, so what it logs must go to standard
// output as redirected later.
class DatabaseTest : public ::testing::Test {
 protected:
  // The log as the service sets it up without a log table: standard output.
  base::log::Logger log = *base::log::Init(nullptr, {});
};

TEST_F(DatabaseTest, FailedOpenLogsOneErrorLineWithoutThePassword) {
  const std::string addr = "tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")";
  struct Case {
    std::string dsn;
    std::string line;  // the ERROR line's message, as a regular expression
    bool diagnostic;   // the database layer's own entry on standard output
  };
  // The three fail at different stages: the server refuses the login, the DSN does not parse
  // because of the bare slash in loc, and nothing can be reached on port 1. The last DSN has no
  // password, so its user name stands without a mask.
  const std::vector<Case> cases = {
      {"notice:wrong-secret@" + addr + "/notice?parseTime=true",
       "open database error: Error 1045 \\(28000\\): Access denied for user 'notice'.*"
       "===notice:\\*\\*\\*@tcp\\(127\\.0\\.0\\.1:[0-9]+\\)/notice\\?parseTime=true",
       true},
      {"notice:wrong-secret@" + addr + "/notice?loc=Asia/Shanghai",
       "open database error: invalid DSN: unescaped slash.*"
       "===notice:\\*\\*\\*@tcp\\(127\\.0\\.0\\.1:[0-9]+\\)/notice\\?loc=Asia/Shanghai",
       true},
      {"nopass@tcp(127.0.0.1:1)/notice",
       "open database error: Error 2002 .*===nopass@tcp\\(127\\.0\\.0\\.1:1\\)/notice", true},
  };
  for (const auto& c : cases) {
    support::Capture out;
    auto d = Open(Conf(c.dsn), log);
    out.Stop();
    EXPECT_FALSE(d.ok());
    auto lines = support::LogMessages(out.Text());
    // The diagnostic entry is in the same output but is not counted here; the size check also
    // guards lines[0].
    ASSERT_EQ(lines.size(), 1u) << out.Text();
    EXPECT_THAT(lines[0], MatchesRegex(c.line));
    // MatchesRegex must match the entire text, so the outer groups take in whatever surrounds the
    // entry's header.
    EXPECT_THAT(out.Text(), MatchesRegex("(.|\n)*[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                         "database.cc:[0-9]+: \\[ERROR\\] (.|\n)*"));
    EXPECT_EQ(out.Text().find("failed to initialize database, got error ") != std::string::npos,
              c.diagnostic)
        << out.Text();
    // Searches all the output, so the diagnostic entry must hide the password too.
    EXPECT_EQ(out.Text().find("wrong-secret"), std::string::npos) << out.Text();
  }
}

TEST_F(DatabaseTest, NoDatabaseSettings) {
  support::Capture out;
  EXPECT_FALSE(Open(config::Config{}, log).ok());
  out.Stop();
  EXPECT_THAT(support::LogMessages(out.Text()),
              ElementsAre(HasSubstr("the configuration has no db table")));
}

TEST_F(DatabaseTest, AppliesThePoolLimits) {
  support::Capture out;
  auto d = Open(Conf(support::DSN(), /*active=*/2, /*idle=*/5, /*idleTimeout=*/1), log);
  ASSERT_TRUE(d.ok()) << d.status().message();
  std::vector<std::thread> workers;
  // Four statements of 50 ms overlap and want more than the two connections allowed, so some must
  // wait. The idle limit of 5 lies above that cap, which leaves 2 idle once all threads are
  // joined.
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] { EXPECT_TRUE((*d)->Exec("DO SLEEP(0.05)").Err.ok()); });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ((*d)->GetStats().Open, 2);  // active caps the open connections
  EXPECT_EQ((*d)->GetStats().Idle, 2);

  mysql::Rows first, second;
  ASSERT_TRUE((*d)->Query(first, "SELECT CONNECTION_ID()").Err.ok());
  std::this_thread::sleep_for(1100ms);  // idle_timeout is a lifetime in seconds
  ASSERT_TRUE((*d)->Query(second, "SELECT CONNECTION_ID()").Err.ok());
  // The server gives each open connection its own id, so different ids mean different connections.
  EXPECT_NE(first.Data[0][0], second.Data[0][0]);
  EXPECT_EQ(out.Text(), "");
}

// Lifetimes too long for the clock, or negative ones, mean no limit: the one connection is
// kept, not replaced at every statement.
TEST_F(DatabaseTest, OutOfRangeIdleTimeoutMeansNoLimit) {
  // In 64-bit nanoseconds 9999999999 seconds would be about 1e19, past the maximum of about
  // 9.22e18.
  for (int64_t idleTimeout : {int64_t{9999999999}, int64_t{1} << 40, INT64_MAX, INT64_MIN}) {
    // With one connection open and one kept idle, both statements share an id unless the
    // connection was replaced between them.
    auto d = Open(Conf(support::DSN(), 1, 1, idleTimeout), log);
    ASSERT_TRUE(d.ok()) << d.status().message();
    mysql::Rows first, second;
    ASSERT_TRUE((*d)->Query(first, "SELECT CONNECTION_ID()").Err.ok());
    ASSERT_TRUE((*d)->Query(second, "SELECT CONNECTION_ID()").Err.ok());
    EXPECT_EQ(first.Data[0][0], second.Data[0][0]) << "idle_timeout " << idleTimeout;
  }
}

}  // namespace
}  // namespace notice::database
