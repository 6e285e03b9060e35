// The tables the service creates at start-up when they are missing.
#include "notice/database/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/log/log.h"
#include "base/output.h"
#include "mysql/mysql.h"
#include "support/capture.h"
#include "support/testdb.h"

namespace notice::database {
namespace {

using ::testing::HasSubstr;

std::string oneSpace(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex(R"(\s+)"), " ");
}

std::string showCreate(std::string_view table) {
  auto rows = support::Query("SHOW CREATE TABLE " + std::string(table));
  return rows.at(0).at(1).value_or("");
}

// Puts a table back as deploy/schema.sql has it, however the test ends.
struct Restore {
  ~Restore() {
    for (const Table& t : kTables) support::Exec(std::string(t.create));
  }
};

class TablesTest : public ::testing::Test {
 protected:
  std::unique_ptr<mysql::DB> Open(const std::string& dsn) {
    auto db = mysql::DB::Open(dsn);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(*db) : nullptr;
  }
  base::log::Logger log = *base::log::Init(nullptr, {});
};

// One definition: the statements the service runs are those of deploy/schema.sql.
TEST_F(TablesTest, StatementsAreTheSchemaFiles) {
  auto schema = base::ReadFile(std::string(NOTICE_SOURCE_DIR) + "/deploy/schema.sql");
  ASSERT_TRUE(schema.ok()) << schema.status().message();
  for (const Table& t : kTables) {
    EXPECT_THAT(oneSpace(*schema), HasSubstr(oneSpace(t.create) + ";")) << t.name;
  }
}

// A missing table is created as the schema file creates it; one that exists is left alone.
TEST_F(TablesTest, CreatesTheMissingTablesOnly) {
  Restore restore;
  std::string want = showCreate(kCallbackSeen.name);
  support::Exec("INSERT INTO callback_seen (callback_key, seen_at) VALUES ('msg:1', 1)");
  auto db = Open(support::DSN());
  ASSERT_TRUE(db);

  support::Capture out;
  ASSERT_TRUE(EnsureTables(*db, kTables, log).ok());
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM callback_seen"), "1");  // left alone

  support::Exec("DROP TABLE callback_seen");
  ASSERT_TRUE(EnsureTables(*db, kTables, log).ok());
  out.Stop();
  EXPECT_EQ(showCreate(kCallbackSeen.name), want);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM callback_seen"), "0");
  auto lines = support::LogMessages(out.Text());
  EXPECT_EQ(lines, std::vector<std::string>{"created the missing table callback_seen"});
}

// A ledger made before the console's indexes gets them, rows kept; the schema file names the
// statements that add them by hand. An account that may not add them starts all the same, and
// is told what to run.
TEST_F(TablesTest, AddsTheMissingIndexesOfAnOlderTable) {
  Restore restore;
  auto schema = base::ReadFile(std::string(NOTICE_SOURCE_DIR) + "/deploy/schema.sql");
  ASSERT_TRUE(schema.ok());
  for (const Index& i : kDelivery.indexes)
    EXPECT_THAT(*schema, HasSubstr(std::string(i.add) + ";"));
  std::string want = showCreate(kDelivery.name);
  support::ResetTables();
  support::Exec(
      "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errmsg, recorded_at) "
      "VALUES (1, NOW(), 0, 'o-1', 'sent', '', NOW())");
  support::Exec("ALTER TABLE delivery DROP KEY idx_delivery_recorded");
  support::Exec("ALTER TABLE delivery DROP KEY idx_delivery_notice_state");

  support::Exec(
      "DROP USER IF EXISTS 'limited'@'%'; CREATE USER 'limited'@'%' IDENTIFIED BY 'pw'; "
      "GRANT SELECT, INSERT, UPDATE, DELETE ON " +
      support::Database() + ".* TO 'limited'@'%'");
  auto limited = Open("limited:pw@tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")/" +
                      support::Database() + "?parseTime=true");
  ASSERT_TRUE(limited);
  support::Capture refused;
  base::Status err = EnsureTables(*limited, kTables, log);
  refused.Stop();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(refused.Text(), HasSubstr("cannot add the missing index idx_delivery_recorded to the "
                                        "table delivery: Error 1142"));
  EXPECT_THAT(refused.Text(), HasSubstr("\n" + std::string(kDeliveryIndexes[0].add) + ";"));
  support::Exec("DROP USER 'limited'@'%'");

  auto db = Open(support::DSN());
  ASSERT_TRUE(db);
  support::Capture out;
  ASSERT_TRUE(EnsureTables(*db, kTables, log).ok());
  ASSERT_TRUE(EnsureTables(*db, kTables, log).ok());  // once only
  out.Stop();
  const std::regex counter(" AUTO_INCREMENT=[0-9]+");
  EXPECT_EQ(std::regex_replace(showCreate(kDelivery.name), counter, ""),
            std::regex_replace(want, counter, ""));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery"), "1");
  EXPECT_EQ(support::LogMessages(out.Text()),
            (std::vector<std::string>{
                "added the missing index idx_delivery_recorded to the table delivery",
                "added the missing index idx_delivery_notice_state to the table delivery"}));
}

// An account without the right to create tables starts when the tables exist, and is told
// what to run when one is missing.
TEST_F(TablesTest, RefusedCreationNamesTheTableAndTheStatement) {
  Restore restore;
  support::Exec(
      "DROP USER IF EXISTS 'limited'@'%'; CREATE USER 'limited'@'%' IDENTIFIED BY 'pw'; "
      "GRANT SELECT, INSERT, UPDATE, DELETE ON " +
      support::Database() + ".* TO 'limited'@'%'");
  auto db = Open("limited:pw@tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")/" +
                 support::Database() + "?parseTime=true");
  ASSERT_TRUE(db);
  EXPECT_TRUE(EnsureTables(*db, kTables, log).ok());

  support::Exec("DROP TABLE callback_seen");
  support::Capture out;
  base::Status err = EnsureTables(*db, kTables, log);
  out.Stop();
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(),
              HasSubstr("cannot create the missing table callback_seen: Error 1142"));
  EXPECT_THAT(err.message(), HasSubstr("\n" + std::string(kCallbackSeen.create) + ";"));
  support::Exec("DROP USER 'limited'@'%'");
}

}  // namespace
}  // namespace notice::database
