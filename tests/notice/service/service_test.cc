/*
 * Opens the service against the test database twice, first with a login that is refused and then
 * with the right one, and checks the result, the log and a first write. The account and HTTP
 * client are only passed along.
 */
#include "notice/service/service.h"

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/testdb.h"

namespace notice::service {
namespace {

config::Config Conf(const std::string& dsn) {
  config::Config c;
  c.DB = std::make_unique<config::MySQLConfig>(config::MySQLConfig{dsn, 2, 2, 0});
  return c;
}

// New gives a service only when the database opens; a failed open is logged once.
TEST(New, GivesTheServiceOnlyWhenTheDatabaseOpens) {
  base::log::Logger log = *base::log::Init(nullptr, {});
  web::Client http(log);
  wx::Account acc({}, http, log);
  testsupport::Capture out;
  // Uses the test database's own port, so the open fails at the login and not for want of a
  // server.
  auto failed =
      New(Conf("notice:wrong@tcp(127.0.0.1:" + std::to_string(testdb::Port()) + ")/notice"), acc,
          http, log);
  EXPECT_FALSE(failed.ok());
  out.Stop();
  EXPECT_EQ(testsupport::LogMessages(out.Text()).size(), 1u) << out.Text();

  auto s = New(Conf(testdb::DSN()), acc, http, log);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_NE((*s)->DB, nullptr);
  EXPECT_TRUE((*s)->DB->Ping().ok());
  EXPECT_TRUE((*s)->InsertUser("1", "openid-new").ok());
}

}  // namespace
}  // namespace notice::service
