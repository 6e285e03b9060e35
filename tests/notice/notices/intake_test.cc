// Notices posted: the stored payload and recipients, the failures, and the rows written
// together.
#include "notice/notices/intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "notice/notices/fixture.h"
#include "notice/notices/pushes.h"
#include "notice/notices/recipients.h"
#include "support/apiserver.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/testdb.h"

namespace notice::notices {
namespace {

using model::MessageReq;
using model::MessageTypeReq;
using model::Tag;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

TEST_F(MessageTest, InsertMessageStoresThePayload) {
  AddType("X", 2);
  AddType("Y", 2);
  const int64_t type = AddType("TPL-1", 1);
  ASSERT_EQ(type, 3);
  MessageReq req = Req(3, {"first", "keyword1"}, {{"Order shipped", "red"}, {"A<B & C", ""}});
  req.Target = std::vector<std::string>{"openid-1", "openid-2"};

  support::Capture out;
  auto r = service->intake.InsertMessage(req);
  out.Stop();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Rows, 1);
  EXPECT_THAT(support::LogMessages(out.Text()),
              ElementsAre("InsertMessage=============enter", "QueryMsgType=============enter",
                          "QueryMsgType========params:3", "QueryMsgType========sql:{<nil> 1 0}",
                          "QueryMsgType=====out====="));
  auto row = support::Query(
      "SELECT msg_type_id, remind_type_id, msg_content, target, update_at, push_count, "
      "push_limit, status, TIMESTAMPDIFF(SECOND, create_at, UTC_TIMESTAMP()) BETWEEN 0 AND 5 "
      "FROM message");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (support::Row{"3", "1",
                                  "{\"data\":{\"first\":{\"value\":\"Order shipped\",\"color\":"
                                  "\"red\"},\"keyword1\":{\"value\":\"A\\u003cB \\u0026 "
                                  "C\",\"color\":\"\"}},\"miniprogram\":{\"appid\":\"\","
                                  "\"pagepath\":\"\"},\"template_id\":\"TPL-1\"}",
                                  "[\"openid-1\",\"openid-2\"]", "0000-00-00 00:00:00", "0", "0",
                                  "1", "1"}));
}

TEST_F(MessageTest, InsertMessagePayloadCases) {
  AddType("TPL-9", 1);
  AddType("TPL-8", 2);
  struct Case {
    std::string name;
    MessageReq req;
    std::string data;    // the stored "data" member
    std::string target;  // the stored target
  };
  MessageReq noTarget = Req(1, {"a"}, {{"v", "c"}});
  noTarget.Target.reset();
  MessageReq emptyTarget = Req(1, {"a"}, {{"v", "c"}});
  emptyTarget.Target = std::vector<std::string>{};
  MessageReq mini = Req(1, {}, {});
  mini.Miniprogram = {"wx-app", "pages/a?x=<1>&y=2"};
  const std::vector<Case> cases = {
      {"repeated key keeps its last content", Req(1, {"a", "a"}, {{"1", ""}, {"2", ""}}),
       R"({"a":{"value":"2","color":""}})", R"(["openid-1"])"},
      {"extra content is ignored", Req(1, {"a"}, {{"1", ""}, {"2", ""}}),
       R"({"a":{"value":"1","color":""}})", R"(["openid-1"])"},
      {"keys sort bytewise",
       Req(1, {"keyword2", "keyword10", "Z"}, {{"2", ""}, {"10", ""}, {"z", ""}}),
       R"({"Z":{"value":"z","color":""},"keyword10":{"value":"10","color":""},"keyword2":{"value":"2","color":""}})",
       R"(["openid-1"])"},
      {"no keys", Req(1, {}, {}), "{}", R"(["openid-1"])"},
      {"no target", noTarget, R"({"a":{"value":"v","color":"c"}})", "null"},
      {"empty target", emptyTarget, R"({"a":{"value":"v","color":"c"}})", "[]"},
      {"Chinese unescaped, <&> escaped", Req(1, {"备注"}, {{"您好 <b>&amp;", "#173177"}}),
       R"({"备注":{"value":"您好 \u003cb\u003e\u0026amp;","color":"#173177"}})", R"(["openid-1"])"},
  };
  for (const auto& c : cases) {
    support::Exec("TRUNCATE TABLE message");
    support::Capture out;
    auto r = service->intake.InsertMessage(c.req);
    out.Stop();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(Stored("msg_content"),
              "{\"data\":" + c.data +
                  R"(,"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL-9"})")
        << c.name;
    EXPECT_EQ(Stored("target"), c.target) << c.name;
  }
  support::Exec("TRUNCATE TABLE message");
  support::Capture out;
  ASSERT_TRUE(service->intake.InsertMessage(mini).ok());
  EXPECT_EQ(
      Stored("msg_content"),
      R"({"data":{},"miniprogram":{"appid":"wx-app","pagepath":"pages/a?x=\u003c1\u003e\u0026y=2"},"template_id":"TPL-9"})");
}

TEST_F(MessageTest, InsertMessageWithTypeZeroUsesTheFirstType) {
  AddType("FIRST", 2);
  AddType("SECOND", 1);
  support::Capture out;
  auto r = service->intake.InsertMessage(Req(0, {"a"}, {{"v", ""}}));
  out.Stop();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Stored("msg_type_id"), "0");
  EXPECT_EQ(Stored("remind_type_id"), "2");
  EXPECT_EQ(Stored("JSON_VALUE(msg_content, '$.template_id')"), "FIRST");
}

TEST_F(MessageTest, InsertMessageFailures) {
  AddType("TPL", 1);
  struct Case {
    std::string name;
    MessageReq req;
    std::string error;
    std::vector<std::string> lastLines;
  };
  const std::vector<Case> cases = {
      {"no such type",
       Req(7, {"a"}, {{"v", ""}}),
       "没有匹配的模板",
       {"QueryMsgType=====没有匹配的模板", "InsertMessage=====QueryMsgType====没有匹配的模板"}},
      {"fewer content entries than keys",
       Req(1, {"a", "b"}, {{"v", ""}}),
       "content has 1 entries but keys has 2: no content for key \"b\"",
       {"QueryMsgType=====out====="}},
  };
  for (const auto& c : cases) {
    support::Capture out;
    auto r = service->intake.InsertMessage(c.req);
    out.Stop();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.error) << c.name;
    auto lines = support::LogMessages(out.Text());
    ASSERT_GE(lines.size(), c.lastLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.lastLines.size(), lines.end()), c.lastLines)
        << c.name;
    EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0") << c.name;
  }

  // A refused insert is logged with the database's error right after "Create".
  support::Exec("ALTER TABLE message MODIFY msg_content VARCHAR(10) NOT NULL");
  support::Capture out;
  auto r = service->intake.InsertMessage(Req(1, {"a"}, {{"a long value", ""}}));
  out.Stop();
  support::Exec("ALTER TABLE message MODIFY msg_content LONGTEXT NOT NULL");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), MatchesRegex("Error 1406 \\(22001\\): Data too long.*"));
  EXPECT_THAT(support::LogMessages(out.Text()).back(),
              MatchesRegex("InsertMessage=====CreateError 1406 \\(22001\\): Data too long.*"));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("INSERT INTO `message`"));  // the diagnostic
}

// A notice posted with "recipients" in place of "target": its target is the list of OpenIDs and
// its payload the notice's own, as always; the data of each recipient that has some is a row of
// message_recipient_data by position, in the form of the notice's own data. A list longer than
// a statement takes goes in statements that fit.
TEST_F(MessageTest, InsertMessageWithRecipientsStoresTheirDataBeside) {
  AddType("TPL-1", 1);
  MessageReq req = Req(1, {"first", "keyword1"}, {{"Hello", "red"}, {"A-0", ""}});
  req.Target.reset();
  Posted posted;
  posted.extras.Recipients.text =
      R"([{"openid":"o-1","data":{"keyword1":{"value":"A<1 & B","color":"#173177"}}},)"
      R"({"openid":"o-2"},{"openid":"o-3","data":{"remark":{"value":"r"},"first":{"color":"x"}}},)"
      R"({"openid":"o-4","data":{}}])";
  auto r = service->intake.InsertMessage(req, posted);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->NeverSent.empty());
  EXPECT_EQ(Stored("target"), R"(["o-1","o-2","o-3","o-4"])");
  EXPECT_EQ(Stored("msg_content"),
            R"({"data":{"first":{"value":"Hello","color":"red"},"keyword1":{"value":"A-0",)"
            R"("color":""}},"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL-1"})");
  EXPECT_EQ(support::Query("SELECT message_id, `position`, data FROM message_recipient_data ORDER "
                           "BY `position`"),
            (std::vector<support::Row>{
                {std::to_string(r->ID), "0",
                 R"({"keyword1":{"value":"A\u003c1 \u0026 B","color":"#173177"}})"},
                {std::to_string(r->ID), "2",
                 R"({"first":{"value":"","color":"x"},"remark":{"value":"r","color":""}})"}}));

  // 3000 recipients with data through statements of at most 16 KiB, and a list in chunks.
  Intake small(*service->db, parts.Log(), service->types, {16384});
  std::string list = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) list += ",";
    list += R"({"openid":"recipient-)" + std::to_string(i) + R"(","data":{"k":{"value":")" +
            std::string(i % 7 == 0 ? 200 : 3, 'v') + R"("}}})";
  }
  posted.extras.Recipients.text = list + "]";
  auto many = small.InsertMessage(req, posted);
  ASSERT_TRUE(many.ok()) << many.status().message();
  const std::string id = std::to_string(many->ID);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_recipient_data WHERE message_id = " + id),
            "3000");
  EXPECT_EQ(support::Scalar("SELECT data FROM message_recipient_data WHERE message_id = " + id +
                            " AND `position` = 2999"),
            R"({"k":{"value":"vvv","color":""}})");
  EXPECT_NE(support::Scalar("SELECT COUNT(*) FROM message_recipient WHERE message_id = " + id),
            "0");
}

// Recipients that cannot be stored as given are refused with a text that says which and why,
// and nothing of the notice is stored; so is a notice whose data the table refuses.
TEST_F(MessageTest, InsertMessageWithRecipientsFailures) {
  AddType("TPL", 1);
  const std::string big(kMaxRecipientData, 'x');
  struct Case {
    std::string name;
    std::string recipients;
    bool withTarget;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"beside a target", R"([{"openid":"o"}])", true,
       "recipients: in place of target, not beside it: give one of the two"},
      {"no openid", R"([{"openid":"o"},{"data":{"k":{"value":"v"}}}])", false,
       "recipients[1]: openid: each recipient needs its OpenID, a non-empty string"},
      {"data that is no object", R"([{"openid":"o","data":"text"}])", false,
       "recipients[0]: json: cannot unmarshal string into field RecipientReq.data of type "
       "map[string]http.Tag (each recipient is {\"openid\":TEXT,\"data\":{FIELD:{\"value\":TEXT,"
       "\"color\":TEXT}}})"},
      {"a field that is no tag", R"([{"openid":"o","data":{"k":["v"]}}])", false,
       "recipients[0]: json: cannot unmarshal array into field RecipientReq.data.k of type "
       "http.Tag (each recipient is {\"openid\":TEXT,\"data\":{FIELD:{\"value\":TEXT,"
       "\"color\":TEXT}}})"},
      {"no list", R"({"openid":"o"})", false,
       "recipients: json: cannot unmarshal object into value of type []http.RecipientReq (each "
       "recipient is {\"openid\":TEXT,\"data\":{FIELD:{\"value\":TEXT,\"color\":TEXT}}})"},
      {"a recipient's data too long", R"([{"openid":"o","data":{"k":{"value":")" + big + "\"}}}]",
       false,
       "recipients[0]: data: " + std::to_string(big.size() + 29) +
           " bytes as stored, more than the 8192 a recipient's data may have"},
  };
  for (const Case& c : cases) {
    MessageReq req = Req(1, {"a"}, {{"v", ""}});
    if (!c.withTarget) req.Target.reset();
    Posted posted;
    posted.extras.Recipients.text = c.recipients;
    auto r = service->intake.InsertMessage(req, posted);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.error) << c.name;
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0");

  // The table refuses a row: the notice goes with it.
  support::Exec("ALTER TABLE message_recipient_data MODIFY data VARCHAR(40) NOT NULL");
  MessageReq req = Req(1, {"a"}, {{"v", ""}});
  req.Target.reset();
  Posted posted;
  posted.extras.Recipients.text =
      R"([{"openid":"o-1","data":{"a":{"value":"short"}}},)"
      R"({"openid":"o-2","data":{"a":{"value":"rather long, too long"}}}])";
  auto r = service->intake.InsertMessage(req, posted);
  support::Exec("ALTER TABLE message_recipient_data MODIFY data TEXT NOT NULL");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), MatchesRegex("Error 1406 \\(22001\\): Data too long.*"));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_recipient_data"), "0");
}

// The data of every recipient together is bounded, so that a notice's transaction is.
TEST(RecipientData, TheRecipientsDataTogetherAreBounded) {
  const std::string value(8100, 'v');
  std::string list = "[";
  const size_t most = kMaxRecipientsData / (value.size() + 29);
  for (size_t i = 0; i <= most; ++i) {
    if (i > 0) list += ",";
    list += R"({"openid":"o","data":{"k":{"value":")" + value + "\"}}}";
  }
  list += "]";
  base::PackedStrings target;
  RecipientData data;
  base::Status err = ReadRecipients(list, target, data);
  EXPECT_EQ(err.message(),
            "recipients: their data come to more than 67108864 bytes as stored, more than a notice "
            "may have");
  EXPECT_EQ(data.size(), most);
}

// Notices posted while another is being written wait for it and go to the table together.
// The first is held inside the database (the message table is locked from another connection)
// while the others are handed over; each answer is read back from its row.
class WriterTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    AddType("TPL", 1);
    auto opened = mysql::DB::Open(support::DSN());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    locker = std::move(*opened);
    locker->SetMaxOpenConns(1);  // one connection: the lock is its own
  }
  void Lock() { ASSERT_TRUE(locker->Exec("LOCK TABLES message WRITE").Err.ok()); }
  void Unlock() { ASSERT_TRUE(locker->Exec("UNLOCK TABLES").Err.ok()); }
  // Hands over notices whose values are the texts, without waiting.
  std::vector<std::future<base::StatusOr<model::MessageResp>>> Post(
      const std::vector<std::string>& values) {
    std::vector<std::future<base::StatusOr<model::MessageResp>>> answers;
    for (const std::string& v : values) {
      auto p = std::make_shared<std::promise<base::StatusOr<model::MessageResp>>>();
      answers.push_back(p->get_future());
      service->intake.InsertMessage(
          Req(1, {"k"}, {{v, ""}}),
          [p](base::StatusOr<model::MessageResp> r) { p->set_value(std::move(r)); });
    }
    return answers;
  }
  // The id of the connection whose insert waits (a batch's: with RETURNING), or "".
  static std::string Waiting(bool batch) {
    auto rows =
        support::Query(std::string("SELECT id FROM information_schema.processlist WHERE info LIKE "
                                   "'INSERT INTO `message`%") +
                       (batch ? "RETURNING%'" : "'") + " AND info NOT LIKE '%processlist%'");
    return rows.empty() || !rows[0][0] ? "" : *rows[0][0];
  }
  static std::string Value(int64_t id) {
    return support::Scalar(
        "SELECT JSON_VALUE(msg_content, '$.data.k.value') FROM message WHERE id = " +
        std::to_string(id));
  }
  std::unique_ptr<mysql::DB> locker;
};

TEST_F(WriterTest, EachNoticeOfABatchGetsItsOwnRow) {
  support::Capture out;
  Lock();
  std::vector<std::string> values;
  for (int i = 0; i < 40; ++i) values.push_back("v" + std::to_string(i));
  auto answers = Post(values);
  ASSERT_TRUE(support::WaitUntil(10s, [] { return !Waiting(false).empty(); }));
  Unlock();
  std::set<int64_t> ids;
  for (size_t i = 0; i < answers.size(); ++i) {
    auto r = answers[i].get();
    ASSERT_TRUE(r.ok()) << i << ": " << r.status().message();
    EXPECT_EQ(r->Rows, 1);
    EXPECT_EQ(Value(r->ID), values[i]) << i;
    ids.insert(r->ID);
  }
  EXPECT_EQ(ids.size(), values.size());
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "40");
}

TEST_F(WriterTest, ABadRowFailsAloneAndLogsOnce) {
  support::Exec("ALTER TABLE message MODIFY msg_content VARCHAR(120) NOT NULL");
  support::Capture out;
  Lock();
  const std::string tooLong(200, 'x');
  auto answers = Post({"plug", "a", "b", tooLong, "c"});
  ASSERT_TRUE(support::WaitUntil(10s, [] { return !Waiting(false).empty(); }));
  Unlock();
  std::vector<base::StatusOr<model::MessageResp>> got;
  for (auto& a : answers) got.push_back(a.get());
  out.Stop();
  support::Exec("ALTER TABLE message MODIFY msg_content LONGTEXT NOT NULL");
  for (size_t i : {0u, 1u, 2u, 4u}) {
    ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].status().message();
  }
  EXPECT_EQ(Value(got[1]->ID), "a");
  EXPECT_EQ(Value(got[4]->ID), "c");
  ASSERT_FALSE(got[3].ok());
  EXPECT_THAT(got[3].status().message(), MatchesRegex("Error 1406 \\(22001\\): Data too long.*"));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "4");
  auto lines = support::LogMessages(out.Text());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("InsertMessage=====CreateError 1406");
                          }),
            1);
}

TEST_F(WriterTest, ABatchWhoseConnectionIsLostIsWrittenRowByRow) {
  support::Capture out;
  Lock();
  auto plug = Post({"plug"});
  ASSERT_TRUE(support::WaitUntil(10s, [] { return !Waiting(false).empty(); }));
  auto answers = Post({"a", "b", "c", "d"});
  // The plug's connection is killed: it is answered with the error, and the batch behind it
  // starts; that one's connection is killed too, before its commit.
  support::Exec("KILL " + Waiting(false));
  auto first = plug[0].get();
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(support::WaitUntil(10s, [] { return !Waiting(true).empty(); }));
  support::Exec("KILL " + Waiting(true));
  // The rows are written again one by one, once the table is free.
  ASSERT_TRUE(
      support::WaitUntil(10s, [] { return !Waiting(false).empty() && Waiting(true).empty(); }));
  Unlock();
  std::set<int64_t> ids;
  const std::vector<std::string> values = {"a", "b", "c", "d"};
  for (size_t i = 0; i < answers.size(); ++i) {
    auto r = answers[i].get();
    ASSERT_TRUE(r.ok()) << i << ": " << r.status().message();
    EXPECT_EQ(Value(r->ID), values[i]);
    ids.insert(r->ID);
  }
  EXPECT_EQ(ids.size(), 4u);
  // Nothing lost, nothing stored twice.
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "4");
}

// What callers gave goes with their notices, in the batch's transaction: each notice's row of
// message_caller has its own id, a notice without either has none, and a caller's row that is
// refused fails its notice alone, stored neither half. The notices that come while the table
// is locked are written as a batch.
TEST_F(WriterTest, CallersRowsGoWithTheirNoticesOnly) {
  support::Exec("ALTER TABLE message_caller MODIFY api_key VARCHAR(8) NULL");
  support::Capture out;
  auto round = [&](const std::vector<Posted>& posted) {
    Lock();
    std::vector<std::future<base::StatusOr<model::MessageResp>>> answers;
    for (size_t i = 0; i < posted.size(); ++i) {
      auto p = std::make_shared<std::promise<base::StatusOr<model::MessageResp>>>();
      answers.push_back(p->get_future());
      service->intake.InsertMessage(
          Req(1, {"k"}, {{"v" + std::to_string(i), ""}}), posted[i],
          [p](base::StatusOr<model::MessageResp> r) { p->set_value(std::move(r)); });
    }
    EXPECT_TRUE(
        support::WaitUntil(10s, [] { return !Waiting(false).empty() || !Waiting(true).empty(); }));
    Unlock();
    std::vector<std::string> ids;  // "" for a notice refused
    for (size_t i = 0; i < answers.size(); ++i) {
      auto r = answers[i].get();
      if (!r.ok()) {
        ids.push_back("");
        continue;
      }
      EXPECT_EQ(Value(r->ID), "v" + std::to_string(i)) << i;
      ids.push_back(std::to_string(r->ID));
    }
    return ids;
  };
  const base::json::Raw none{};
  std::vector<std::string> ids = round({
      {{none}, ""},
      {{base::json::Raw{R"({"n": 1})"}}, ""},
      {{none}, ""},
      {{base::json::Raw{R"({"n": 3, "<":[]})"}}, "shop"},
      {{none}, "crm"},
  });
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(support::Query("SELECT message_id, api_key, metadata FROM message_caller ORDER BY "
                           "message_id"),
            (std::vector<support::Row>{{ids[1], std::nullopt, R"({"n":1})"},
                                       {ids[3], "shop", R"({"\u003c":[],"n":3})"},
                                       {ids[4], "crm", std::nullopt}}));

  // A batch with a caller's row the table refuses: written again row by row, that one fails.
  std::vector<std::string> again = round({{{none}, ""}, {{none}, "too-long-a-key"}, {{none}, "b"}});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again[0], "");
  EXPECT_EQ(again[1], "");
  EXPECT_NE(again[2], "");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "7");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_caller"), "4");
  EXPECT_EQ(support::Scalar("SELECT api_key FROM message_caller WHERE message_id = " + again[2]),
            "b");
  support::Exec("ALTER TABLE message_caller MODIFY api_key VARCHAR(64) NULL");
}

// A list too long for a row (here: a statement limit of 4 KiB) goes to message_recipient in
// chunks of at most half the limit, in the notice's transaction; its target names them, and a
// run reads them in order. A recipient longer than a chunk takes is refused; a chunk the
// database refuses leaves nothing stored.
TEST_F(MessageTest, ALongListIsStoredInChunks) {
  AddType("TPL-1", 1);
  Intake small(*service->db, parts.Log(), service->types, {4096});
  MessageReq req = Req(1, {"first"}, {{"v", ""}});
  std::vector<std::string> to;
  for (int i = 0; i < 1000; ++i) to.push_back("o-" + std::to_string(i));
  req.Target = to;
  {
    support::Capture quiet;
    auto r = small.InsertMessage(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  const std::string target = Stored("target");
  auto chunked = ChunkedOf(target);
  ASSERT_TRUE(chunked) << target;
  EXPECT_EQ(chunked->recipients, 1000);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_recipient"),
            std::to_string(chunked->chunks));
  EXPECT_EQ(support::Scalar("SELECT MAX(LENGTH(openids)) <= 2048 FROM message_recipient"), "1");
  std::vector<std::string> read;
  for (int64_t c = 0; c < chunked->chunks; ++c) {
    auto chunk = service->pushes.RecipientChunk(1, c);
    ASSERT_TRUE(chunk.ok() && *chunk);
    ForEachRecipient(**chunk, [&](std::string&& o) { read.push_back(std::move(o)); });
  }
  EXPECT_EQ(read, to);
  // A list that fits stays in the target as it always was.
  req.Target = std::vector<std::string>{"a", "b"};
  {
    support::Capture quiet;
    ASSERT_TRUE(small.InsertMessage(req).ok());
  }
  EXPECT_EQ(support::Scalar("SELECT target FROM message WHERE id = 2"), R"(["a","b"])");

  // Refused whole: a recipient too long for a chunk; a chunk the database refuses.
  to.push_back(std::string(3000, 'x'));
  req.Target = to;
  {
    support::Capture quiet;
    auto r = small.InsertMessage(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(),
              "target: recipient 1000 is 3000 bytes long, more than a stored list takes");
  }
  to.pop_back();
  req.Target = to;
  support::Exec(
      "CREATE TRIGGER refuse_chunk BEFORE INSERT ON message_recipient FOR EACH ROW "
      "IF NEW.chunk = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
  {
    support::Capture quiet;
    EXPECT_FALSE(small.InsertMessage(req).ok());
  }
  support::Exec("DROP TRIGGER refuse_chunk");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "2");
  EXPECT_EQ(support::Scalar("SELECT COUNT(DISTINCT message_id) FROM message_recipient"), "1");
}

TEST_F(MessageTest, InsertUserKeepsOnePhonePerFollower) {
  ASSERT_TRUE(service->users.InsertUser("13800000000", "openid-1").ok());
  ASSERT_TRUE(service->users.InsertUser("' OR 1=1 --", "openid-2").ok());
  ASSERT_TRUE(service->users.InsertUser("13900000000", "openid-1").ok());
  EXPECT_EQ(support::Query("SELECT openid, phone FROM user ORDER BY openid"),
            (std::vector<support::Row>{{"openid-1", "13900000000"}, {"openid-2", "' OR 1=1 --"}}));
}

}  // namespace
}  // namespace notice::notices
