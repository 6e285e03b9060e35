// The record of callbacks seen lately, against the test database.
#include "notice/callbacks/seen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mysql/mysql.h"
#include "support/capture.h"
#include "support/testdb.h"
#include "wx/account.h"

namespace notice::callbacks {
namespace {

using namespace std::chrono_literals;

class SeenTest : public support::DatabaseTest {};

TEST_F(SeenTest, Keys) {
  wx::TextMessage text;
  text.MsgId = "6054768590064713728";
  EXPECT_EQ(SeenCallbacks::KeyOf(text), "msg:6054768590064713728");
  text.MsgId = "";
  EXPECT_EQ(SeenCallbacks::KeyOf(text), "");  // not recorded

  wx::SubscribeEvent event;
  event.FromUserName = "o1";
  event.CreateTime = "1700000000";
  event.Event = "subscribe";
  EXPECT_EQ(SeenCallbacks::KeyOf(event), "event:subscribe:1700000000:o1");
  event.FromUserName = std::string(300, 'o');  // longer than the column
  EXPECT_EQ(SeenCallbacks::KeyOf(event), "");
  event.FromUserName = "";
  EXPECT_EQ(SeenCallbacks::KeyOf(event), "");
}

TEST_F(SeenTest, FirstClaimHandlesLaterOnesGetItsReply) {
  SeenCallbacks seen(*db);
  EXPECT_TRUE(seen.Claim("msg:1"));
  EXPECT_FALSE(seen.Claim("msg:1"));
  // Not answered yet: a repeated delivery waits, and has nothing after its wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(seen.Reply("msg:1", 300ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  ASSERT_TRUE(seen.Answered("msg:1", "手机号绑定成功，欢迎使用").ok());
  EXPECT_EQ(seen.Reply("msg:1", 300ms), "手机号绑定成功，欢迎使用");
  EXPECT_FALSE(seen.Claim("msg:1"));
  EXPECT_TRUE(seen.Claim("msg:2"));  // another callback
}

// Entries older than a minute count as never seen, and are dropped by the first claim of a
// process (and once a minute after).
TEST_F(SeenTest, EntriesOlderThanAMinuteAreForgotten) {
  support::Exec(
      "INSERT INTO callback_seen (callback_key, reply, seen_at) VALUES "
      "('msg:old', 'old reply', UNIX_TIMESTAMP() - 61), "
      "('msg:gone', 'x', UNIX_TIMESTAMP() - 120), "
      "('msg:recent', 'recent reply', UNIX_TIMESTAMP() - 50)");
  SeenCallbacks seen(*db);
  EXPECT_TRUE(seen.Claim("msg:new"));
  EXPECT_EQ(support::Scalar("SELECT GROUP_CONCAT(callback_key ORDER BY callback_key) "
                            "FROM callback_seen"),
            "msg:new,msg:recent");
  EXPECT_FALSE(seen.Claim("msg:recent"));
  EXPECT_EQ(seen.Reply("msg:recent", 0ms), "recent reply");

  // An old entry that the purge has not reached yet is taken over as new.
  support::Exec(
      "INSERT INTO callback_seen (callback_key, reply, seen_at) VALUES "
      "('msg:old', 'old reply', UNIX_TIMESTAMP() - 61)");
  EXPECT_TRUE(seen.Claim("msg:old"));
  EXPECT_EQ(seen.Reply("msg:old", 0ms), std::nullopt);
}

// Another instance claiming the same callback at the same moment wins a race for its entry
// (here its insert holds the key while this one waits past its lock wait): this instance does
// not handle the callback, and answers with the other's reply once it is stored.
TEST_F(SeenTest, AClaimThatLosesARaceLeavesTheCallbackToTheWinner) {
  auto open = [](const std::string& dsn) {
    auto r = mysql::DB::Open(dsn);
    if (!r.ok()) throw std::runtime_error(r.status().message());
    return std::move(*r);
  };
  auto winner = open(support::DSN());
  winner->SetMaxOpenConns(1);  // one connection: the transaction is its own
  winner->SetMaxIdleConns(1);
  ASSERT_TRUE(winner->Exec("SET autocommit = 0").Err.ok());
  ASSERT_TRUE(winner
                  ->Exec("INSERT INTO callback_seen (callback_key, reply, seen_at) VALUES "
                         "('msg:9', NULL, UNIX_TIMESTAMP())")
                  .Err.ok());
  auto loser = open(support::DSN("parseTime=true&innodb_lock_wait_timeout=1"));
  SeenCallbacks seen(*loser);
  support::Capture quiet;  // the database layer reports the lost race
  EXPECT_FALSE(seen.Claim("msg:9"));
  quiet.Stop();
  EXPECT_NE(quiet.Text().find("Error 1205"), std::string::npos) << quiet.Text();

  std::thread answer([&] {
    std::this_thread::sleep_for(300ms);
    winner->Exec("UPDATE callback_seen SET reply = 'first' WHERE callback_key = 'msg:9'")
        .Err.IgnoreError();
    winner->Exec("COMMIT").Err.IgnoreError();
  });
  EXPECT_EQ(seen.Reply("msg:9", 5s), "first");
  answer.join();
}

// A record that cannot be written never costs a callback: it is handled as new.
TEST_F(SeenTest, DatabaseDownCountsAsNotSeen) {
  SeenCallbacks seen(*db);
  EXPECT_TRUE(seen.Claim("msg:1"));
  support::StartDatabaseOnExit restart;
  support::StopDatabase();
  support::Capture out;  // the database layer's reports
  EXPECT_TRUE(seen.Claim("msg:1"));
  EXPECT_EQ(seen.Reply("msg:1", 0ms), std::nullopt);
}

}  // namespace
}  // namespace notice::callbacks
