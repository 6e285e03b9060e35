// The database layer against the test server: connection settings, pool limits, statements and
// rows, diagnostics, and a server restart under a running pool.
#include "mysql/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "mysql/conn.h"
#include "notice/model/model.h"
#include "support/capture.h"
#include "support/testdb.h"

namespace mysql {
namespace {

using notice::model::Message;
using notice::model::MessageType;
using namespace std::chrono_literals;

// Throws instead of asserting, since ASSERT macros work only in functions returning void; the
// exception fails the calling test. The caller owns the pool, and its connections go when the
// pointer does.
std::unique_ptr<DB> MustOpen(const std::string& dsn) {
  auto r = DB::Open(dsn);
  if (!r.ok()) throw std::runtime_error("open " + dsn + ": " + r.status().message());
  return std::move(*r);
}

// Gives the first column of the first row as text. An empty result and an SQL NULL both come back
// as "<null>", so a test that must tell them apart needs Query itself. A failure throws, which in
// a plain std::thread would end the process.
std::string One(DB& db, const std::string& sql) {
  Rows rows;
  Outcome o = db.Query(rows, sql);
  if (!o.Err.ok()) throw std::runtime_error(sql + ": " + o.Err.message());
  if (rows.Data.empty() || !rows.Data[0][0]) return "<null>";
  return *rows.Data[0][0];
}

base::Time At(int y, int mo, int d, int h, int mi, int s) {
  return base::Time(Zone().FromCivil(Civil{y, mo, d, h, mi, s, 0}));
}

// A user of its own, so that its connections can be counted on the server.
class PoolTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite. IF NOT EXISTS lets it succeed on a server that still
  // has the account from an earlier run.
  static void SetUpTestSuite() {
    support::Exec(
        "CREATE USER IF NOT EXISTS 'pool'@'%' IDENTIFIED BY 'pool-pw';"
        "GRANT ALL ON *.* TO 'pool'@'%'");
  }
  static std::string DSN() {
    return "pool:pool-pw@tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")/" +
           support::Database();
  }
  // Asks the server, not the pool, so it also sees connections that the pool has already dropped
  // but the server has not yet finished closing.
  static int ServerConnections() {
    return std::stoi(
        support::Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'pool'"));
  }
  // Connections close asynchronously on the server: wait (bounded) for the count to settle.
  static int SettledConnections(int want) {
    // Waits at most 100 rounds of 50ms, about 5 seconds plus the queries. The last count is
    // returned even if it never matched, so the caller's expectation shows the real number.
    int n = ServerConnections();
    for (int i = 0; i < 100 && n != want; ++i) {
      std::this_thread::sleep_for(50ms);
      n = ServerConnections();
    }
    return n;
  }
  // The pool is a local of the test body and is gone by now. Waiting here keeps its closing
  // connections out of the next test's count.
  void TearDown() override { SettledConnections(0); }
};

TEST(Open, ReadsTheServerVersionAndReportsNothing) {
  // Starts before the pool is opened, so that a message printed during opening would be caught
  // too.
  support::Capture out;
  auto db = MustOpen(support::DSN());
  EXPECT_NE(db->ServerVersion().find("MariaDB"), std::string::npos) << db->ServerVersion();
  EXPECT_TRUE(db->Ping().ok());
  EXPECT_EQ(One(*db, "SELECT DATABASE()"), support::Database());
  EXPECT_EQ(out.Text(), "");
}

TEST(Open, Failures) {
  const std::string tcp = "127.0.0.1:" + std::to_string(support::DatabasePort());
  struct Case {
    std::string dsn, error;
  };
  // The rows fail at different stages: some in parsing the DSN, some at login, some while the
  // session is being set up. All must come back as a failed result with one entry printed.
  const std::vector<Case> cases = {
      {"notice:wrong@tcp(" + tcp + ")/notice", "Error 1045 (28000): Access denied"},
      {"notice:" + support::DatabasePassword() + "@tcp(" + tcp + ")/nosuchdb",
       "Error 1049 (42000): Unknown database"},
      {support::DSN("loc=Mars%2FOlympus"), "unknown time zone Mars/Olympus"},
      {support::DSN("tls=true"), "SSL"},
      {support::DSN("tls=skip-verify"), "TLS requested"},
      {support::DSN("charset=nosuch1,nosuch2"), "nosuch2"},
      {support::DSN("collation=utf8mb4_nosuch_ci"), "utf8mb4_nosuch_ci"},
      {support::DSN("no_such_variable=1"), "no_such_variable"},
      {"notice:pw@tcp(127.0.0.1:3306)", "invalid DSN"},
  };
  for (const auto& c : cases) {
    support::Capture out;
    auto r = DB::Open(c.dsn);
    // Ends the capture before the checks, so that their own failure messages reach the real
    // output.
    out.Stop();
    ASSERT_FALSE(r.ok()) << c.dsn;
    EXPECT_NE(r.status().message().find(c.error), std::string::npos)
        << c.dsn << ": " << r.status().message();
    // One diagnostic entry: date, time, the caller's source location, the message.
    EXPECT_THAT(out.Text(), ::testing::MatchesRegex(
                                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                ".*mysql/mysql_test.cc:[0-9]+ failed to initialize database, got "
                                "error .*\n"));
    // Only the first row contains this word, as its password, so this proves that the printed
    // error does not repeat it.
    EXPECT_EQ(out.Text().find("wrong"), std::string::npos) << "password shown: " << out.Text();
  }
}

// A ping that fails (here: the account is gone and the pool must log in again) is reported
// as a failed open.
TEST(Open, FailedPingIsReported) {
  // The account is dropped first because a stopped earlier run may have left it behind, which
  // would make CREATE USER fail.
  support::Exec(
      "DROP USER IF EXISTS 'pinger'@'%'; CREATE USER 'pinger'@'%' IDENTIFIED BY 'pw'; "
      "GRANT ALL PRIVILEGES ON notice.* TO 'pinger'@'%'");
  // This has to happen while the account still exists. Dropping a user does not end its open
  // sessions, so without the tiny lifetime below the ping could succeed on the connection made
  // here.
  auto db =
      MustOpen("pinger:pw@tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")/notice");
  db->SetConnMaxLifetime(1us);  // no connection is reused: the ping logs in afresh
  support::Exec("DROP USER 'pinger'@'%'");
  support::Capture out;
  base::Status err = db->Ping();
  out.Stop();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Error 1045"), std::string::npos) << err.message();
  EXPECT_THAT(out.Text(),
              ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} .*mysql/mysql_test.cc:[0-9]+ failed to "
                                      "initialize database, got error Error 1045 .*\n"));
}

TEST(Open, PasswordWithColonAndAtSign) {
  support::Exec(
      "CREATE USER IF NOT EXISTS 'odd'@'%' IDENTIFIED BY 'p:a@ss';"
      "GRANT SELECT ON *.* TO 'odd'@'%'");
  // The user ends at the first colon and the password at the last at sign before the address, so
  // the server must see odd with p:a@ss. A wrong split would be refused at login.
  auto db = MustOpen("odd:p:a@ss@tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")/" +
                     support::Database());
  EXPECT_EQ(One(*db, "SELECT CURRENT_USER()"), "odd@%");
}

TEST(Open, UnixSocketAndNoDatabase) {
  // Nothing follows the slash, so no database is selected and DATABASE() is NULL, which One turns
  // into "<null>". The port query shows that the socket leads to the same server as the TCP tests.
  auto db = MustOpen(support::DatabaseUser() + ":" + support::DatabasePassword() + "@unix(" +
                     support::DatabaseSocket() + ")/");
  EXPECT_EQ(One(*db, "SELECT DATABASE()"), "<null>");
  EXPECT_EQ(One(*db, "SELECT @@port"), std::to_string(support::DatabasePort()));
}

TEST(Open, SessionSettings) {
  struct Case {
    std::string options, query, want;
  };
  // In the charset list the unknown name is passed over and the first one the server knows,
  // utf8mb3, wins over latin1. %2B stands for the plus sign of the time zone. In the @marker row
  // the final 0 is the server's answer to whether wait_timeout equals 7, so the assignment inside
  // the text was not executed.
  const std::vector<Case> cases = {
      {"", "SELECT @@collation_connection", "utf8mb4_general_ci"},
      {"", "SELECT @@character_set_client", "utf8mb4"},
      {"collation=utf8mb4_unicode_ci", "SELECT @@collation_connection", "utf8mb4_unicode_ci"},
      {"collation=latin1_swedish_ci", "SELECT @@character_set_results", "latin1"},
      {"charset=latin1", "SELECT @@character_set_client", "latin1"},
      {"charset=nosuch,utf8mb3,latin1", "SELECT @@character_set_client", "utf8mb3"},
      {"tls=preferred", "SELECT 1", "1"},
      {"wait_timeout=123&sql_mode=%27ANSI_QUOTES%27",
       "SELECT CONCAT(@@session.wait_timeout, ' ', @@session.sql_mode)", "123 ANSI_QUOTES"},
      {"time_zone=%2B08:00", "SELECT @@session.time_zone", "+08:00"},
      {"tx_isolation=READ-COMMITTED", "SELECT @@tx_isolation", "READ-COMMITTED"},
      // A value is data, never statement text: this one cannot set wait_timeout.
      {"@marker=x%27,@@session.wait_timeout=7,@y=%27z",
       "SELECT CONCAT(@marker, ' ', @@session.wait_timeout = 7)",
       "x',@@session.wait_timeout=7,@y='z 0"},
      {"timeout=2s&readTimeout=1m&writeTimeout=500ms", "SELECT 2", "2"},
  };
  for (const auto& c : cases) {
    // A pool per row, so that settings from one row cannot carry over into the next.
    auto db = MustOpen(support::DSN(c.options));
    EXPECT_EQ(One(*db, c.query), c.want) << c.options;
  }
}

TEST(Zone, LocalNamesWhereItLooked) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string before = saved ? saved : "";
  setenv("TZ", "CST-8", 1);  // a POSIX rule, not a zone name
  auto z = Zone::Load("Local");
  // TZ is put back before the first assertion, because a failing ASSERT leaves the function at
  // once and later tests would run with the altered variable.
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.status().message(),
            "unknown time zone Local: TZ=\"CST-8\" names no zone of the time zone database");
}

TEST(Rows, TimesInTheConnectionsZone) {
  support::ResetTables();
  const base::Time t = At(2024, 1, 2, 3, 4, 5);  // UTC
  struct Case {
    std::string options;
    const char* tz;  // TZ while opening; none: unset
    std::string stored;
  };
  // The same instant, 03:04:05 UTC, is written as local time: Shanghai is 8 hours ahead, giving
  // 11:04:05, and Tokyo 9, giving 12:04:05. New York is 5 hours behind in January, which falls on
  // the previous day at 22:04:05.
  const std::vector<Case> cases = {
      {"parseTime=true", nullptr, "2024-01-02 03:04:05"},
      {"parseTime=true&loc=UTC", nullptr, "2024-01-02 03:04:05"},
      {"parseTime=true&loc=Asia%2FShanghai", nullptr, "2024-01-02 11:04:05"},
      {"parseTime=true&loc=America%2FNew_York", nullptr, "2024-01-01 22:04:05"},
      {"parseTime=true&loc=Local", "Asia/Tokyo", "2024-01-02 12:04:05"},
  };
  for (const auto& c : cases) {
    const char* saved = std::getenv("TZ");
    std::string savedTZ = saved ? saved : "";
    if (c.tz) setenv("TZ", c.tz, 1);
    auto db = MustOpen(support::DSN(c.options));
    // Restored before anything is stored. The Tokyo row still expects Tokyo time, so the zone must
    // be settled when the pool is opened and not looked up again for each statement.
    if (c.tz) saved ? setenv("TZ", savedTZ.c_str(), 1) : unsetenv("TZ");

    Message m;
    m.MsgContent = "{}";
    m.Target = "null";
    m.CreatedAt = t;
    ASSERT_TRUE(db->Create(m).Err.ok()) << c.options;
    // Read through the test helper and not through db, so the text is what the table holds,
    // without this pool's conversion back.
    EXPECT_EQ(support::Scalar("SELECT create_at FROM message WHERE id = " + std::to_string(m.ID)),
              c.stored)
        << c.options;
    Message back;
    ASSERT_TRUE(db->First(back, "SELECT * FROM message WHERE id = ?", {m.ID}).Err.ok());
    EXPECT_EQ(back.CreatedAt, t) << c.options;
  }
}

TEST(Rows, CreateAndReadRecords) {
  support::ResetTables();
  auto db = MustOpen(support::DSN());
  // Stays active through the whole test; the last line requires that nothing was printed by all
  // the statements in between.
  support::Capture out;

  // Ids come from the table and are written back; a given id is kept.
  MessageType a, b;
  // The ID of a stays zero, which asks the table for one; after the reset the first is 1. The
  // quotes, the backslash and the angle brackets in TemplateID must come back unchanged.
  a.TypeName = "a";
  a.RemindTypeID = 1;
  a.TemplateID = "T<&>'\"\\";
  b.ID = 42;
  b.TypeName = "通知";
  ASSERT_TRUE(db->Create(a).Err.ok());
  ASSERT_TRUE(db->Create(b).Err.ok());
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(b.ID, 42);
  std::vector<MessageType> types;
  Outcome o = db->Find(types, "SELECT * FROM message_type ORDER BY id");
  ASSERT_TRUE(o.Err.ok());
  // For a query this is the number of rows read.
  EXPECT_EQ(o.RowsAffected, 2);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].TemplateID, "T<&>'\"\\");
  EXPECT_EQ(types[0].RemindTypeID, 1);
  EXPECT_EQ(types[1].TypeName, "通知");

  // A zero CreatedAt becomes now; a zero UpdateAt is stored as the zero date-time and read
  // back as the zero time; status is neither written nor read.
  Message m;
  m.MsgTypeID = 3;
  m.RemindTypeID = 1;
  m.MsgContent = std::string(100000, 'x');
  m.Target = "[\"o\"]";
  m.status = 7;
  m.PushCount = 4;
  m.PushLimit = 5;
  // Taken before Create, so the time filled in for the zero CreatedAt cannot be earlier.
  base::Time before = base::Time::Now();
  ASSERT_TRUE(db->Create(m).Err.ok());
  EXPECT_GE(m.CreatedAt.Point(), before.Point());
  // Bypasses the record mapping to see the raw columns. Status shows 1, the table's own default,
  // although m.status was 7, and the last column is 1 when create_at lies within 5 seconds of the
  // server's UTC time.
  auto stored = support::Query(
      "SELECT update_at, status, TIMESTAMPDIFF(SECOND, create_at, "
      "UTC_TIMESTAMP()) < 5 FROM message");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "0000-00-00 00:00:00");
  EXPECT_EQ(stored[0][1], "1");
  EXPECT_EQ(stored[0][2], "1");
  Message back;
  ASSERT_TRUE(db->First(back, "SELECT * FROM message WHERE id = ?", {m.ID}).Err.ok());
  EXPECT_EQ(back.MsgContent, m.MsgContent);  // longer than the first read buffer
  EXPECT_TRUE(back.UpdateAt.IsZero());
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.PushCount, 4);
  EXPECT_EQ(back.PushLimit, 5);
  // Compared in whole seconds, since m keeps the fraction of the moment it was created and the
  // stored value need not.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(back.CreatedAt.Point()),
            std::chrono::floor<std::chrono::seconds>(m.CreatedAt.Point()));

  // A column name that occurs twice: the first gives the value. Unknown columns are skipped.
  MessageType dup;
  // The result has id twice, an unknown column and a NULL. The expected ID is 5 and not 2, and the
  // NULL leaves an empty string instead of failing.
  ASSERT_TRUE(db->First(dup, "SELECT 5 AS id, 'x' AS other, 2 AS id, NULL AS type_name").Err.ok());
  EXPECT_EQ(dup.ID, 5);
  EXPECT_EQ(dup.TypeName, "");
  EXPECT_EQ(out.Text(), "");  // successful statements report nothing
}

TEST(Rows, WithoutParseTimeTimeFieldsFail) {
  support::ResetTables();
  // The empty string replaces the helper's default options, under which the other tests can read
  // time fields.
  auto db = MustOpen(support::DSN(""));
  Message m;
  m.MsgContent = "{}";
  m.Target = "null";
  ASSERT_TRUE(db->Create(m).Err.ok());  // storing works
  MessageType t;
  t.TypeName = "x";
  ASSERT_TRUE(db->Create(t).Err.ok());
  std::vector<MessageType> types;
  EXPECT_TRUE(db->Find(types, "SELECT * FROM message_type").Err.ok());  // no time fields
  EXPECT_EQ(types.size(), 1u);

  // Starts after the statements that are meant to succeed, so the text belongs to the failing Find
  // alone.
  support::Capture out;
  std::vector<Message> msgs;
  Outcome o = db->Find(msgs, "SELECT * FROM message");
  ASSERT_FALSE(o.Err.ok());
  EXPECT_NE(o.Err.message().find("column create_at"), std::string::npos) << o.Err.message();
  EXPECT_NE(o.Err.message().find("parseTime=true"), std::string::npos) << o.Err.message();
  // The rows are still read, with every field that could be read.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ID, m.ID);
  EXPECT_EQ(msgs[0].Target, "null");
  // The field that could not be read keeps its zero time, while its neighbours in the same row are
  // filled.
  EXPECT_TRUE(msgs[0].CreatedAt.IsZero());
  EXPECT_NE(out.Text().find("parseTime=true"), std::string::npos) << out.Text();
}

// A deadlock between two transactions is a lost race that may be repeated; other failures
// are not.
TEST(Errors, ADeadlockIsALostRace) {
  support::ResetTables();
  support::Exec(
      "INSERT INTO job_lease (job, owner, expiry) VALUES ('a', '', NOW()), ('b', '', NOW())");
  auto one = MustOpen(support::DSN()), two = MustOpen(support::DSN());
  for (DB* db : {one.get(), two.get()}) {
    // Autocommit is a setting of one session, and so is an open transaction. With a single
    // connection that is kept when idle, the later statements are sure to land in the session set
    // up here.
    db->SetMaxOpenConns(1);  // one connection each: the transaction is its own
    db->SetMaxIdleConns(1);
    ASSERT_TRUE(db->Exec("SET autocommit = 0").Err.ok());
  }
  support::Capture quiet;  // the database layer reports the failed statement
  // The two rows are locked in opposite order: one holds a and wants b, two holds b and wants a.
  // Neither could ever finish, so the server breaks the cycle by failing one of them.
  ASSERT_TRUE(one->Exec("UPDATE job_lease SET owner = 'one' WHERE job = 'a'").Err.ok());
  ASSERT_TRUE(two->Exec("UPDATE job_lease SET owner = 'two' WHERE job = 'b'").Err.ok());
  // Written by the thread and read only after join, so it needs no lock.
  base::Status first;
  std::thread waiting(
      [&] { first = one->Exec("UPDATE job_lease SET owner = 'one' WHERE job = 'b'").Err; });
  // Without the pause, two could ask for row a before one asks for row b. The deadlock would still
  // form, but this keeps the order of events steady.
  std::this_thread::sleep_for(300ms);  // one now waits for two's row
  base::Status second = two->Exec("UPDATE job_lease SET owner = 'two' WHERE job = 'a'").Err;
  waiting.join();
  // Ends the surviving transaction and frees its row locks. The one that lost has nothing left to
  // undo, so the outcome does not matter.
  for (DB* db : {one.get(), two.get()}) db->Exec("ROLLBACK").Err.IgnoreError();
  quiet.Stop();
  // Exactly one side must fail. Which one is the server's choice, so the next line picks whichever
  // status is not ok.
  ASSERT_NE(first.ok(), second.ok()) << first.message() << " / " << second.message();
  EXPECT_TRUE(IsLostRace(first.ok() ? second : first)) << (first.ok() ? second : first).message();
  EXPECT_FALSE(IsLostRace(base::Status()));
  EXPECT_FALSE(IsLostRace(ServerError(1146, "42S02", "Table 'notice.nosuch' doesn't exist")));
  EXPECT_TRUE(IsLostRace(ServerError(1205, "HY000", "Lock wait timeout exceeded")));
}

TEST(Rows, Diagnostics) {
  support::ResetTables();
  auto db = MustOpen(support::DSN());
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string where = ".*mysql/mysql_test.cc:[0-9]+ ";
  const std::string timing = "\\[[0-9]+\\.[0-9]{3}ms\\] ";
  struct Case {
    std::function<Outcome()> run;
    std::string pattern;  // the whole entry; empty: nothing
  };
  MessageType t;
  std::vector<MessageType> list;
  // Each row pairs a statement with the entry it must print. The one-parameter statement run with
  // no arguments fails on the count, and SLEEP(0.25) takes 250ms and so passes the 200ms mark
  // although it succeeds.
  const std::vector<Case> cases = {
      {[&] { return db->Exec("SELECT 1"); }, ""},
      {[&] { return db->First(t, "SELECT * FROM message_type WHERE id = ?", {int64_t(9)}); },
       stamp + where + "record not found\n" + timing +
           "\\[rows:0\\] SELECT \\* FROM message_type WHERE id = \\?\n"},
      {[&] { return db->Exec("INSERT INTO nosuch VALUES (?)", {int64_t(1)}); },
       stamp + where + "Error 1146 \\(42S02\\): Table '.*nosuch' doesn't exist\n" + timing +
           "\\[rows:0\\] INSERT INTO nosuch VALUES \\(\\?\\)\n"},
      {[&] { return db->Exec("SELECT ?", {}); },
       stamp + where + "expected 1 arguments, got 0\n" + timing + "\\[rows:0\\] SELECT \\?\n"},
      {[&] { return db->Find(list, "SELECT SLEEP(0.25) AS id"); },
       stamp + where + "SLOW SQL >= 200ms\n" + timing +
           "\\[rows:1\\] SELECT SLEEP\\(0.25\\) AS id\n"},
  };
  for (const auto& c : cases) {
    // A fresh capture per row: MatchesRegex must match the whole text, so a second entry or a
    // leftover from another row would fail it.
    support::Capture out;
    c.run().Err.IgnoreError();  // what matters here is the diagnostic
    out.Stop();
    if (c.pattern.empty()) {
      EXPECT_EQ(out.Text(), "");
    } else {
      EXPECT_THAT(out.Text(), ::testing::MatchesRegex(c.pattern));
    }
  }
}

TEST_F(PoolTest, ActiveCapsOpenConnections) {
  auto db = MustOpen(DSN());
  db->SetMaxOpenConns(5);
  db->SetMaxIdleConns(10);  // kept at most 5
  std::atomic<int> most{0};
  std::atomic<bool> done{false};
  // Samples the server's count every 20ms while the workers run. Twelve statements of 0.2s over
  // five connections take three rounds, about 0.6s, which leaves time for many samples.
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), ServerConnections());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> workers;
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> failures{0};
  support::Capture out;  // waiting makes these slow statements
  for (int i = 0; i < 12; ++i) {
    workers.emplace_back([&] {
      Rows rows;
      if (!db->Query(rows, "SELECT CONNECTION_ID(), SLEEP(0.2)").Err.ok() || rows.Data.empty()) {
        ++failures;  // counted, not thrown: an exception here would end the whole test binary
        return;
      }
      // The workers share the set, so inserts are serialized; the count of failures is atomic and
      // needs no lock.
      std::lock_guard lock(mu);
      ids.insert(*rows.Data[0].at(0));
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  watch.join();
  EXPECT_EQ(failures, 0);
  // Equality checks both sides: the pool never went above its cap in a sample, and it did use all
  // five connections.
  EXPECT_EQ(most, 5);
  EXPECT_LE(ids.size(), 5u);
  EXPECT_EQ(db->GetStats().Open, 5);
  EXPECT_EQ(db->GetStats().Idle, 5);
}

TEST_F(PoolTest, IdleZeroClosesEachConnection) {
  auto db = MustOpen(DSN());
  // Zero here does not forbid connections, as the statements below still run. Nothing may stay
  // idle either, so Open must be back at 0 after each one.
  db->SetMaxOpenConns(0);
  db->SetMaxIdleConns(0);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.insert(One(*db, "SELECT CONNECTION_ID()"));
    EXPECT_EQ(db->GetStats().Open, 0);
  }
  // Three different ids prove that each statement had a new connection and none was reused.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(SettledConnections(0), 0);
}

TEST_F(PoolTest, IdleKeepsAtMostItsLimit) {
  auto db = MustOpen(DSN());
  db->SetMaxOpenConns(0);
  db->SetMaxIdleConns(2);
  std::vector<std::thread> workers;
  // Six sleeping statements overlap, so more than two connections are needed at once; when they
  // come back, the pool keeps two and closes the rest.
  for (int i = 0; i < 6; ++i) workers.emplace_back([&] { One(*db, "SELECT SLEEP(0.1)"); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(db->GetStats().Open, 2);
  EXPECT_EQ(db->GetStats().Idle, 2);
  EXPECT_EQ(SettledConnections(2), 2);
}

TEST_F(PoolTest, LifetimeRetiresConnections) {
  auto db = MustOpen(DSN());
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  db->SetConnMaxLifetime(1s);
  std::string first = One(*db, "SELECT CONNECTION_ID()");
  // Must run within the 1s lifetime counted from opening, or the connection would already be
  // replaced.
  EXPECT_EQ(One(*db, "SELECT CONNECTION_ID()"), first);  // reused while young
  // 100ms past the lifetime, so the next statement finds the only connection too old.
  std::this_thread::sleep_for(1100ms);
  std::string second = One(*db, "SELECT CONNECTION_ID()");
  EXPECT_NE(second, first);
  EXPECT_EQ(SettledConnections(1), 1);
  // Looks for the first id on the server itself, to show that the retired connection was really
  // closed and not just forgotten by the pool.
  EXPECT_EQ(
      support::Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + first),
      "0");
}

TEST_F(PoolTest, RestartedServerShowsOnlyAsFailuresMeanwhile) {
  auto db = MustOpen(DSN());
  db->SetMaxOpenConns(4);
  db->SetMaxIdleConns(4);
  std::vector<std::thread> workers;
  // The short sleeps make the four statements overlap, so that each takes its own connection. The
  // test needs all four idle before the stop, since they are the ones that go dead.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { One(*db, "SELECT SLEEP(0.05)"); });
  for (auto& w : workers) w.join();
  ASSERT_EQ(db->GetStats().Idle, 4);

  {
    // Declared before the stop, so the server is started again when this scope ends, even if
    // something in it throws. The tests that follow depend on that.
    support::StartDatabaseOnExit restart;
    support::StopDatabase();
    support::Capture out;
    EXPECT_FALSE(db->Exec("SELECT 1").Err.ok());  // while the server is down
    out.Stop();
    EXPECT_NE(out.Text().find("SELECT 1"), std::string::npos) << out.Text();
  }
  // Back up: every following statement works, whichever pooled connection it takes.
  for (int i = 0; i < 6; ++i) {
    Outcome o = db->Exec("SELECT 1");
    EXPECT_TRUE(o.Err.ok()) << i << ": " << o.Err.message();
  }
  MessageType t;
  t.TypeName = "after restart";
  EXPECT_TRUE(db->Create(t).Err.ok());
}

TEST_F(PoolTest, StatementsArePreparedOncePerConnection) {
  auto db = MustOpen(DSN());
  // Prepared statements belong to one connection, so a second one would prepare the same texts
  // again and raise the count.
  db->SetMaxOpenConns(1);
  // The counter is for the whole server, so only the difference between two readings means
  // something, and other clients must not prepare statements meanwhile.
  auto prepared = [] {
    return std::stoll(*support::Query("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'").at(0).at(1));
  };
  const int64_t before = prepared();
  for (int64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(One(*db, "SELECT 40 + 2"), "42");
    EXPECT_TRUE(db->Exec("DO ?", {i}).Err.ok());
  }
  // Ten executions use two distinct texts. The changing argument of DO ? is bound and does not
  // alter the text, so 2 is expected.
  EXPECT_EQ(prepared() - before, 2);
}

TEST_F(PoolTest, CallersWaitForAFreeConnection) {
  auto db = MustOpen(DSN());
  db->SetMaxOpenConns(1);
  std::atomic<int> ok{0};
  support::Capture out;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    // With one connection and 50ms per statement the four run one after another, about 200ms in
    // all, with up to three callers waiting.
    workers.emplace_back([&] {
      if (db->Exec("DO SLEEP(0.05)").Err.ok()) ++ok;
    });
  }
  // The pool tells how many wait meanwhile.
  int mostWaiting = 0;
  // Polls for about 200ms, as long as the statements take together, and stops early once three
  // waiters are seen. The check below asks for just two, since a thread may start late.
  for (int i = 0; i < 100 && mostWaiting < 3; ++i) {
    mostWaiting = std::max(mostWaiting, static_cast<int>(db->GetStats().Waiting));
    std::this_thread::sleep_for(2ms);
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 4);
  EXPECT_GE(mostWaiting, 2);
  EXPECT_EQ(db->GetStats().Open, 1);
  EXPECT_EQ(db->GetStats().Waiting, 0);
}

// Halts the test server (SIGSTOP) until the end of the scope: it accepts connections but
// answers nothing, as a hung server does.
class Halted {
 public:
  // An empty or missing pid file makes stoi throw, before any signal is sent.
  Halted() : pid_(std::stoi(ReadLine(support::DatabaseDir() + "/pid"))) {
    kill(pid_, SIGSTOP);
    // The signal takes effect a moment later: a thread running on another core may still answer.
    for (int i = 0; i < 200 && !Stopped(); ++i) std::this_thread::sleep_for(5ms);
  }
  // The server must be resumed, or every later statement in this run would hang.
  ~Halted() { kill(pid_, SIGCONT); }

 private:
  // Whether every thread of the server is stopped (state T in /proc/PID/task/TID/stat).
  bool Stopped() const {
    // With an error code the constructor of the iterator does not throw; if the directory cannot
    // be opened, the loop is empty and the final test of ec gives false.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::string stat = ReadLine(task.path().string() + "/stat");
      // The thread name stands in parentheses and may itself contain spaces or parentheses, so the
      // last one is the mark to search from. In "123 (mysqld) T 1" it is at index 11 and the state
      // at 13.
      size_t paren = stat.rfind(')');
      // A thread that ended meanwhile gives an empty line and lands here too, so the constructor
      // simply polls again.
      if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
        return false;
      }
    }
    return !ec;
  }
  static std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  }
  pid_t pid_;
};

// The readiness check goes past a full pool, and a server that answers nothing holds it for
// about its limit, not more.
TEST_F(PoolTest, PingWithinItsLimitWhateverThePoolOrTheServerDo) {
  auto db = MustOpen(DSN());
  db->SetMaxOpenConns(1);
  // The slow statements report on standard output; so does a failed check, so the checks come
  // after the capture ends.
  support::Capture out;
  // Takes the only connection for 1.5s. The ping below must return in under 500ms, which it could
  // not do if it waited for this one.
  std::thread holder([&] { db->Exec("DO SLEEP(1.5)").Err.IgnoreError(); });
  // Lets the holder get the connection first; otherwise the waiter could take it and never queue.
  std::this_thread::sleep_for(100ms);
  std::thread waiter([&] { db->Exec("DO 1").Err.IgnoreError(); });
  for (int i = 0; i < 100 && db->GetStats().Waiting < 1; ++i) std::this_thread::sleep_for(5ms);
  // Kept in a variable and checked at the end, when the pool has long been empty of waiters.
  const int64_t waiting = db->GetStats().Waiting;
  auto start = std::chrono::steady_clock::now();
  base::Status pastFullPool = db->PingWithin(1s);
  auto pastFullPoolTook = std::chrono::steady_clock::now() - start;
  // Both threads finish before the server is halted, so the pool has its connection back and no
  // statement is in flight.
  holder.join();
  waiter.join();

  struct Halt {
    const char* step;
    base::Status err;
    std::chrono::steady_clock::duration took;
  };
  std::vector<Halt> halts;
  // Both rounds run the same code and differ in the state they find: the first has a pooled
  // connection to try, and its failure leaves the second to open a new one.
  for (const char* step : {"the kept connection", "a new connection"}) {
    // Lives for one round only, so the server answers again between the rounds and before the last
    // ping. The time is taken before the resume.
    Halted halted;
    start = std::chrono::steady_clock::now();
    base::Status err = db->PingWithin(1s);
    halts.push_back({step, err, std::chrono::steady_clock::now() - start});
  }
  base::Status after = db->PingWithin(1s);
  out.Stop();

  EXPECT_EQ(waiting, 1);
  EXPECT_TRUE(pastFullPool.ok()) << pastFullPool.message();
  EXPECT_LT(pastFullPoolTook, 500ms);
  for (const Halt& h : halts) {
    SCOPED_TRACE(h.step);
    EXPECT_FALSE(h.err.ok());
    // The lower bound shows that the ping really waited for an answer and did not fail at once;
    // the upper one leaves room for a slow machine beyond the 1s limit.
    EXPECT_GE(h.took, 900ms);
    EXPECT_LT(h.took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(h.took).count()
                          << " ms: " << h.err.message();
  }
  EXPECT_TRUE(after.ok()) << after.message();
}

}  // namespace
}  // namespace mysql
