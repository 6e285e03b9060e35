#include "apiserver/service/service.h"

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/testdb.h"

namespace apiserver::service {
namespace {

config::Config Conf(const std::string& dsn) {
  config::Config c;
  c.DB = std::make_unique<config::MySQLConfig>(config::MySQLConfig{dsn, 2, 2, 0});
  return c;
}

// svc is set once: a failed open leaves it unset, the first success sets it.
TEST(New, SetsTheServiceOnlyWhenTheDatabaseOpens) {
  ASSERT_FALSE(pkg::log::Setup(nullptr));
  testsupport::Capture out;
  EXPECT_EQ(New(Conf("notice:wrong@tcp(127.0.0.1:" + std::to_string(testdb::Port()) + ")/notice")),
            nullptr);
  EXPECT_EQ(svc, nullptr);
  out.Stop();
  EXPECT_EQ(testsupport::LogMessages(out.Text()).size(), 1u) << out.Text();

  Service* s = New(Conf(testdb::DSN()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(svc, s);
  ASSERT_NE(s->DB, nullptr);
  EXPECT_FALSE(s->DB->Ping());
  EXPECT_FALSE(s->InsertUser("1", "openid-new"));
}

}  // namespace
}  // namespace apiserver::service
