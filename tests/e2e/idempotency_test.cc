// Retry-safe POSTs end to end: the real binary (two instances on one database) and MariaDB. A
// request with an Idempotency-Key is handled once; its answer is given again to the same
// request, refused to another one, and a request that overlaps the first gets 409 at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mysql/mysql.h"
#include "support/apiserver.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A key argument that sends no header at all.
const std::string kNoKey = "(none)";

const std::string kNotice =
    R"({"msg_type_id":1,"target":["openid-1"],"keys":["first"],"content":[{"value":"Hi"}]})";

support::HttpAnswer Post(const support::Apiserver& api, const std::string& path,
                         const std::string& body, const std::string& key) {
  std::vector<std::string> headers;
  if (key != kNoKey) headers.push_back("Idempotency-Key: " + key);
  return support::PostJSON(api.Port(), path, body, headers);
}

std::string Rows(const std::string& table) {
  return support::Scalar("SELECT COUNT(*) FROM " + table);
}

TEST(Idempotency, OneRowPerKeyAndTheSameAnswerEachTime) {
  support::ResetTables();
  support::Apiserver one, two;
  // A notice type, itself with a key: the retry gets the stored type again.
  const std::string type = R"({"type_name":"t","remind_type_id":1,"template_id":"TPL-1"})";
  support::HttpAnswer t1 = Post(one, "/notice/msgtype", type, "type-1");
  support::HttpAnswer t2 = Post(two, "/notice/msgtype", type, "type-1");
  ASSERT_EQ(t1.status, 200) << t1.body;
  EXPECT_EQ(t2.body, t1.body);
  EXPECT_FALSE(t1.HasHeader("Idempotent-Replayed"));
  EXPECT_EQ(t2.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Rows("message_type"), "1");

  // One after another, through either instance: one row, the same answer and Notice-Id.
  support::HttpAnswer first = Post(one, "/notice/message", kNotice, "order-1001");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
  EXPECT_EQ(first.Header("Notice-Id"), "1");
  for (support::Apiserver* api : {&one, &two}) {
    support::HttpAnswer again = Post(*api, "/notice/message", kNotice, "order-1001");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("Notice-Id"), "1");
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  }
  EXPECT_EQ(Rows("message"), "1");
  // The routes' log lines were written for the first requests only: the type's and the notice's.
  auto logged = [&] {
    size_t n = 0;
    for (support::Apiserver* api : {&one, &two}) {
      const std::string out = api->Process().Stdout();
      for (size_t at = out.find("cbody===="); at != std::string::npos;
           at = out.find("cbody====", at + 1)) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(logged(), 2u);

  // The same key with another body: 422, nothing stored.
  support::HttpAnswer other = Post(two, "/notice/message",
                                   R"({"msg_type_id":1,"target":["openid-2"],"keys":["first"],)"
                                   R"("content":[{"value":"Hi"}]})",
                                   "order-1001");
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body,
            R"({"success":false,"code":422,"message":"Idempotency-Key: this key was used with )"
            R"(another request; send a new request with a new key","data":null})");
  EXPECT_EQ(Rows("message"), "1");

  // Keys that are none: 400, naming the header.
  for (const std::string& bad :
       {std::string("two words"), std::string(256, 'k'), std::string("tab\there"), std::string()}) {
    support::HttpAnswer refused = Post(one, "/notice/message", kNotice, bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_THAT(refused.body, HasSubstr("Idempotency-Key: 1 to 255 visible ASCII")) << bad;
  }
  EXPECT_EQ(Rows("message"), "1");

  // Two at the same moment: the first is held inside the database (the message table is
  // locked), the second, through the other instance, gets 409 at once; then the first answers
  // and a third gets its answer again.
  auto locker = mysql::DB::Open(support::DSN());
  ASSERT_TRUE(locker.ok()) << locker.status().message();
  (*locker)->SetMaxOpenConns(1);  // one connection: the lock is its own
  ASSERT_TRUE((*locker)->Exec("LOCK TABLES message WRITE").Err.ok());
  auto held = std::async(std::launch::async,
                         [&] { return Post(one, "/notice/message", kNotice, "order-1002"); });
  ASSERT_TRUE(support::WaitUntil(10s, [] {
    return support::Scalar("SELECT COUNT(*) FROM idempotency_key WHERE idem_key = 'order-1002'") ==
           "1";
  }));
  const auto asked = std::chrono::steady_clock::now();
  support::HttpAnswer overlapping = Post(two, "/notice/message", kNotice, "order-1002");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(overlapping.status, 409);
  EXPECT_EQ(overlapping.body,
            R"({"success":false,"code":409,"message":"Idempotency-Key: a request with this key )"
            R"(is still being handled; retry later","data":null})");
  ASSERT_TRUE((*locker)->Exec("UNLOCK TABLES").Err.ok());
  support::HttpAnswer answered = held.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.Header("Notice-Id"), "2");
  support::HttpAnswer third = Post(two, "/notice/message", kNotice, "order-1002");
  EXPECT_EQ(third.body, answered.body);
  EXPECT_EQ(third.Header("Notice-Id"), "2");
  EXPECT_EQ(third.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Rows("message"), "2");

  // A refusal is not kept: nothing was stored, and the retry is handled again.
  const std::string unknownType =
      R"({"msg_type_id":99,"target":["openid-1"],"keys":["first"],"content":[{"value":"Hi"}]})";
  for (int i = 0; i < 2; ++i) {
    support::HttpAnswer refused = Post(one, "/notice/message", unknownType, "order-1003");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_FALSE(refused.HasHeader("Idempotent-Replayed"));
  }
  // A kept answer past its 24 hours, and a claim whose request was never answered (its
  // process gone) for ten minutes, make room: the key is handled afresh.
  support::Exec(
      "UPDATE idempotency_key SET created_at = created_at - 86401 WHERE idem_key = "
      "'order-1001'");
  support::Exec(
      "INSERT INTO idempotency_key (idem_key, route, body_hash, claim, created_at) VALUES "
      "('order-stuck', 'POST /notice/message', 'x', 'y', UNIX_TIMESTAMP() - 601)");
  for (const char* key : {"order-1001", "order-stuck"}) {
    support::HttpAnswer fresh = Post(two, "/notice/message", kNotice, key);
    EXPECT_EQ(fresh.status, 200) << key << ": " << fresh.body;
    EXPECT_FALSE(fresh.HasHeader("Idempotent-Replayed")) << key;
  }
  EXPECT_EQ(Rows("message"), "4");

  // Without the header, as always: every POST stores a notice.
  EXPECT_EQ(Post(one, "/notice/message", kNotice, kNoKey).status, 200);
  EXPECT_EQ(Post(one, "/notice/message", kNotice, kNoKey).status, 200);
  EXPECT_EQ(Rows("message"), "6");
}

}  // namespace
