// The schema as the test server loads it: what the service relies on from the tables.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/testdb.h"

namespace {

TEST(Schema, NewMessageIsActiveAndAdmitsTheZeroDate) {
  support::ResetTables();
  support::Exec(
      "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, create_at, "
      "update_at, push_count, push_limit) VALUES (3, 1, '{}', 'null', NOW(), '0000-00-00', 0, 0)");
  auto rows = support::Query("SELECT id, status, update_at FROM message");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "1");  // the push jobs pick new notices up
  EXPECT_EQ(rows[0][2], "0000-00-00 00:00:00");
}

TEST(Schema, UserKeepsOneRowPerOpenID) {
  support::ResetTables();
  const char* bind =
      "INSERT user (openid, phone) VALUES ('o-1', '%s') ON DUPLICATE KEY UPDATE phone = '%s'";
  char sql[256];
  snprintf(sql, sizeof sql, bind, "111", "111");
  support::Exec(sql);
  snprintf(sql, sizeof sql, bind, "222", "222");
  support::Exec(sql);
  auto rows = support::Query("SELECT openid, phone FROM user");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "222");
}

TEST(Schema, TablesUseUtf8mb4) {
  auto rows = support::Query(
      "SELECT table_name, table_collation FROM information_schema.tables "
      "WHERE table_schema = DATABASE() ORDER BY table_name");
  ASSERT_EQ(rows.size(), 18u);
  for (const auto& r : rows) EXPECT_EQ(r[1], "utf8mb4_general_ci") << *r[0];
  support::ResetTables();
  support::Exec("INSERT INTO message_type (type_name) VALUES ('通知 😀')");
  EXPECT_EQ(support::Scalar("SELECT type_name FROM message_type"), "通知 😀");
}

// A Galera cluster needs a primary key in every table (rows without one replicate unreliably,
// and deletes from such a table are refused).
TEST(Schema, EveryTableHasAPrimaryKey) {
  auto rows = support::Query(
      "SELECT t.table_name FROM information_schema.tables t LEFT JOIN "
      "information_schema.table_constraints c ON c.table_schema = t.table_schema AND "
      "c.table_name = t.table_name AND c.constraint_type = 'PRIMARY KEY' "
      "WHERE t.table_schema = DATABASE() AND c.constraint_name IS NULL");
  for (const auto& r : rows) ADD_FAILURE() << "no primary key: " << *r[0];
  EXPECT_NE(support::Scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                            "DATABASE()"),
            "0");
}

}  // namespace
