// Notice types and notices against the test database, with the log lines they write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "apiserver/service/service.h"
#include "support/capture.h"
#include "support/service.h"
#include "support/testdb.h"

namespace apiserver::service {
namespace {

using model::http::MessageReq;
using model::http::MessageTypeReq;
using model::http::Tag;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// Resets the test database and opens a new service before each test, so that ids and row counts
// can be given as plain numbers. parts is declared before s, so the service is destroyed before
// the parts that opened it.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::Reset();
    s = parts.Open(testdb::DSN());
  }
  // Adds a notice type directly; returns its id.
  static int64_t AddType(const std::string& templateID, int64_t remindType) {
    testdb::Exec("INSERT INTO message_type (type_name, remind_type_id, template_id) VALUES ('t', " +
                 std::to_string(remindType) + ", '" + templateID + "')");
    // The highest id is the row just inserted, as ids count upwards and the test adds its types
    // one after another. After a reset the first type has id 1, the second 2, which the tests rely
    // on when they name types by number.
    return std::stoll(testdb::Scalar("SELECT MAX(id) FROM message_type"));
  }
  // Targets the single follower openid-1; tests that need other targets overwrite the field
  // afterwards.
  static MessageReq Req(int64_t type, std::vector<std::string> keys, std::vector<Tag> content) {
    MessageReq r;
    r.MsgTypeID = type;
    r.Keys = std::move(keys);
    r.Content = std::move(content);
    r.Target = std::vector<std::string>{"openid-1"};
    return r;
  }
  // Has no WHERE clause, so it is meant for a table holding exactly one message. column may be any
  // SQL expression, such as the JSON_VALUE call used further down.
  static std::string Stored(const std::string& column) {
    return testdb::Scalar("SELECT " + column + " FROM message");
  }
  testsupport::ServiceParts parts;
  std::unique_ptr<Service> s;
};

TEST_F(MessageTest, InsertMessageTypeTakesItsIdFromTheTable) {
  MessageTypeReq req;
  // An id in the request must have no effect: the two inserts below get 1 and 2, not 42. Every
  // other field has a value of its own, so that a mix-up of columns would show in the row
  // comparison.
  req.ID = 42;
  req.TypeName = "发货通知";
  req.SysName = "shop";
  req.RemindTypeID = 1;
  req.RemindType = "instant";
  req.PushDate = "d";
  req.PushTime = "09:30";
  req.IntervalTime = 7;
  req.PushLimit = 5;
  req.TemplateID = "TPL-1";
  testsupport::Capture out;
  auto r = s->InsertMessageType(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->ID, 1);
  EXPECT_EQ(testdb::Query("SELECT * FROM message_type"),
            (std::vector<testdb::Row>{
                {"1", "发货通知", "shop", "1", "instant", "d", "09:30", "7", "5", "TPL-1"}}));
  // The same request is accepted again and makes a second row; nothing about a type has to be
  // unique.
  EXPECT_EQ(s->InsertMessageType(req)->ID, 2);
  EXPECT_EQ(out.Text(), "");  // nothing logged

  req.TypeName = std::string(300, 'x');  // longer than the column admits
  testsupport::Capture failed;
  r = s->InsertMessageType(req);
  failed.Stop();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), ::testing::HasSubstr("Data too long"));
}

TEST_F(MessageTest, QueryMsgTypeLogsEachStep) {
  struct Case {
    bool withTypes;
    int64_t id;
    size_t found;  // 0: no list
    std::vector<std::string> lines;
  };
  const std::string none = "QueryMsgType=====没有匹配的模板";
  // The types in the table are A with id 1 and B with id 2. A positive id looks up one type and
  // logs an "sql" line, id 0 lists all types without that line, and a negative id goes straight to
  // the no-match line. An empty table ends id 0 with the same no-match line, so callers see no
  // list rather than an empty one.
  const std::vector<Case> cases = {
      {true,
       2,
       1,
       {"QueryMsgType=============enter", "QueryMsgType========params:2",
        "QueryMsgType========sql:\\{<nil> 1 0\\}", "QueryMsgType=====out====="}},
      {true,
       0,
       2,
       {"QueryMsgType=============enter", "QueryMsgType========params:0",
        "QueryMsgType=====out====="}},
      {true,
       9,
       0,
       {"QueryMsgType=============enter", "QueryMsgType========params:9",
        "QueryMsgType========sql:\\{record not found 0 0\\}", none}},
      {true, -1, 0, {"QueryMsgType=============enter", "QueryMsgType========params:-1", none}},
      {false, 0, 0, {"QueryMsgType=============enter", "QueryMsgType========params:0", none}},
  };
  for (const auto& c : cases) {
    testdb::Reset();
    if (c.withTypes) {
      AddType("A", 1);
      AddType("B", 2);
    }
    testsupport::Capture out;
    auto types = s->QueryMsgType(c.id);
    out.Stop();
    std::vector<::testing::Matcher<std::string>> want;
    // The expected lines are regular expressions that must match a whole message, which is why the
    // braces in the cases are escaped.
    for (const auto& l : c.lines) want.push_back(MatchesRegex(l));
    EXPECT_THAT(testsupport::LogMessages(out.Text()), ElementsAreArray(want)) << c.id;
    if (c.found == 0) {
      EXPECT_FALSE(types) << c.id;
    } else {
      ASSERT_TRUE(types) << c.id;
      ASSERT_EQ(types->size(), c.found);
      // The only positive id with a result is 2, so the type found has to be B.
      if (c.id > 0) {
        EXPECT_EQ((*types)[0].ID, c.id);
        EXPECT_EQ((*types)[0].TemplateID, "B");
      }
    }
  }
}

TEST_F(MessageTest, InsertMessageStoresThePayload) {
  // Two filler types push the real one to id 3 while its remind type is 1, so the stored
  // msg_type_id and remind_type_id differ and cannot be swapped unnoticed.
  AddType("X", 2);
  AddType("Y", 2);
  const int64_t type = AddType("TPL-1", 1);
  ASSERT_EQ(type, 3);
  MessageReq req = Req(3, {"first", "keyword1"}, {{"Order shipped", "red"}, {"A<B & C", ""}});
  req.Target = std::vector<std::string>{"openid-1", "openid-2"};

  testsupport::Capture out;
  auto r = s->InsertMessage(req);
  out.Stop();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Rows, 1);
  EXPECT_THAT(testsupport::LogMessages(out.Text()),
              ElementsAre("InsertMessage=============enter", "QueryMsgType=============enter",
                          "QueryMsgType========params:3", "QueryMsgType========sql:{<nil> 1 0}",
                          "QueryMsgType=====out====="));
  // The last column is 1 when create_at lies at most five seconds before the current UTC time,
  // which checks both that it was set and that it is kept in UTC.
  auto row = testdb::Query(
      "SELECT msg_type_id, remind_type_id, msg_content, target, update_at, push_count, "
      "push_limit, status, TIMESTAMPDIFF(SECOND, create_at, UTC_TIMESTAMP()) BETWEEN 0 AND 5 "
      "FROM message");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (testdb::Row{"3", "1",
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
  // Only the data member varies between the cases; the empty miniprogram and the template id
  // around it are the same for all and are added in the loop. The request with a miniprogram is
  // therefore checked separately after it.
  struct Case {
    std::string name;
    MessageReq req;
    std::string data;    // the stored "data" member
    std::string target;  // the stored target
  };
  // An unset target and an empty list are stored differently: JSON null for the first, [] for the
  // second.
  MessageReq noTarget = Req(1, {"a"}, {{"v", "c"}});
  noTarget.Target.reset();
  MessageReq emptyTarget = Req(1, {"a"}, {{"v", "c"}});
  emptyTarget.Target = std::vector<std::string>{};
  MessageReq mini = Req(1, {}, {});
  mini.Miniprogram = {"wx-app", "pages/a?x=<1>&y=2"};
  // Contents pair with keys by position. With key a given twice, the second content overwrites the
  // first, leaving "2". Bytewise order puts Z before the lower-case keys, and keyword10 before
  // keyword2 because "1" sorts below "2". An entity in the value is not interpreted: the ampersand
  // of "&amp;" is escaped like any other.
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
    // Removes the previous case's message, since Stored() expects a single row; the two notice
    // types stay.
    testdb::Exec("TRUNCATE TABLE message");
    testsupport::Capture out;
    auto r = s->InsertMessage(c.req);
    out.Stop();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(Stored("msg_content"),
              "{\"data\":" + c.data +
                  R"(,"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL-9"})")
        << c.name;
    EXPECT_EQ(Stored("target"), c.target) << c.name;
  }
  testdb::Exec("TRUNCATE TABLE message");
  testsupport::Capture out;
  ASSERT_TRUE(s->InsertMessage(mini).ok());
  EXPECT_EQ(
      Stored("msg_content"),
      R"({"data":{},"miniprogram":{"appid":"wx-app","pagepath":"pages/a?x=\u003c1\u003e\u0026y=2"},"template_id":"TPL-9"})");
}

TEST_F(MessageTest, InsertMessageWithTypeZeroUsesTheFirstType) {
  AddType("FIRST", 2);
  AddType("SECOND", 1);
  testsupport::Capture out;
  auto r = s->InsertMessage(Req(0, {"a"}, {{"v", ""}}));
  out.Stop();
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The message keeps the 0 of the request rather than the id of the type used. Remind type 2 and
  // the template id both show that the type with the lowest id supplied the rest.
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
  // The first case fails in the type lookup, which InsertMessage logs once more under its own
  // name. The second fails after a successful lookup, and InsertMessage adds no line for it, so
  // the lookup's closing line stays the last.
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
    testsupport::Capture out;
    auto r = s->InsertMessage(c.req);
    out.Stop();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.error) << c.name;
    auto lines = testsupport::LogMessages(out.Text());
    // Guards the subtraction below: with fewer lines than expected, lines.end() minus the count
    // would point before the start of the vector.
    ASSERT_GE(lines.size(), c.lastLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.lastLines.size(), lines.end()), c.lastLines)
        << c.name;
    EXPECT_EQ(testdb::Scalar("SELECT COUNT(*) FROM message"), "0") << c.name;
  }

  // A refused insert is logged with the database's error right after "Create".
  testdb::Exec("ALTER TABLE message MODIFY msg_content VARCHAR(10) NOT NULL");
  testsupport::Capture out;
  auto r = s->InsertMessage(Req(1, {"a"}, {{"a long value", ""}}));
  out.Stop();
  // The column is widened again before the assertions, because a failing ASSERT returns from the
  // test at once and would leave the table altered.
  testdb::Exec("ALTER TABLE message MODIFY msg_content LONGTEXT NOT NULL");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), MatchesRegex("Error 1406 \\(22001\\): Data too long.*"));
  EXPECT_THAT(testsupport::LogMessages(out.Text()).back(),
              MatchesRegex("InsertMessage=====CreateError 1406 \\(22001\\): Data too long.*"));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("INSERT INTO `message`"));  // the diagnostic
}

// A second phone for openid-1 replaces the first instead of adding a row. The phone of openid-2
// contains a quote and SQL words and must come back unchanged, as plain text.
TEST_F(MessageTest, InsertUserKeepsOnePhonePerFollower) {
  ASSERT_TRUE(s->InsertUser("13800000000", "openid-1").ok());
  ASSERT_TRUE(s->InsertUser("' OR 1=1 --", "openid-2").ok());
  ASSERT_TRUE(s->InsertUser("13900000000", "openid-1").ok());
  EXPECT_EQ(testdb::Query("SELECT openid, phone FROM user ORDER BY openid"),
            (std::vector<testdb::Row>{{"openid-1", "13900000000"}, {"openid-2", "' OR 1=1 --"}}));
}

TEST_F(MessageTest, DueInstantMessages) {
  // The server's clock stands still for the pool's connections.
  const int64_t now = 1700000000;
  auto fixed = parts.Open(testdb::DSN("parseTime=true&timestamp=" + std::to_string(now)));

  AddType("DELAY", 2);    // id 1
  AddType("INSTANT", 1);  // id 2
  // Gives the type a push limit of 9 while its messages carry 3, so that the check further down
  // can tell which of the two is returned.
  testdb::Exec("UPDATE message_type SET push_limit = 9, remind_type_id = 1 WHERE id = 2");
  // Every message has remind type 1 in its own row, even the one belonging to the delay type, so
  // message 9 can be left out only on account of its type. push_count 4 is already above
  // push_limit 3, yet messages are still selected: the limit plays no part in the selection.
  // updateAt is an SQL expression, so a literal date brings its own quotes.
  auto add = [&](int id, int type, int status, const std::string& updateAt) {
    testdb::Exec(
        "INSERT INTO message (id, msg_type_id, remind_type_id, msg_content, target, create_at, "
        "update_at, status, push_count, push_limit) VALUES (" +
        std::to_string(id) + ", " + std::to_string(type) + ", 1, '{\"k\":1}', '[\"o-" +
        std::to_string(id) + "\"]', '2024-01-02 03:04:05', " + updateAt + ", " +
        std::to_string(status) + ", 4, 3)");
  };
  auto ago = [&](int seconds) { return "FROM_UNIXTIME(" + std::to_string(now - seconds) + ")"; };
  add(5, 2, 1, "'0000-00-00'");    // never sent: due
  add(6, 2, 1, ago(7200));         // exactly two hours: not yet
  add(7, 2, 1, ago(7201));         // due
  add(8, 2, 0, "'0000-00-00'");    // inactive
  add(9, 1, 1, "'0000-00-00'");    // a delay type
  add(10, 99, 1, "'0000-00-00'");  // its type is gone

  testsupport::Capture out;
  Selection due = fixed->getMsgByType(1);
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  std::vector<int64_t> ids;
  for (const auto& m : due.Messages) ids.push_back(m.ID);
  // The order of the selection is not part of what is tested, so the ids are sorted before
  // comparing, and message 5 is picked by id below.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 7}));
  const model::Message& m = due.Messages[0].ID == 5 ? due.Messages[0] : due.Messages[1];
  EXPECT_EQ(m.MsgTypeID, 2);
  EXPECT_EQ(m.RemindTypeID, 1);
  EXPECT_EQ(m.PushCount, 4);
  EXPECT_EQ(m.PushLimit, 3);  // the message's own, not the type's 9
  EXPECT_EQ(m.MsgContent, "{\"k\":1}");
  EXPECT_EQ(m.Target, "[\"o-5\"]");
  // The zero date of the table arrives as a zero Time, which marks a message as never sent.
  EXPECT_TRUE(m.UpdateAt.IsZero());
  EXPECT_EQ(m.CreatedAt,
            platform::Time(platform::mysql::Zone().FromCivil({2024, 1, 2, 3, 4, 5, 0})));
  // The row was stored with status 1, but the selection does not carry the column over, so the
  // field keeps 0.
  EXPECT_EQ(m.status, 0);

  // Remind type 2 gives nothing although message 9 is active, never sent and belongs to such a
  // type; the result is an empty list without an error.
  for (int64_t other : {2, 3}) {
    Selection none = fixed->getMsgByType(other);
    EXPECT_TRUE(none.Err.ok());
    EXPECT_TRUE(none.Messages.empty());
  }
  EXPECT_EQ(out.Text(), "");

  // Without parseTime the rows come with an error naming the option.
  auto plain = parts.Open(testdb::DSN(""));
  testsupport::Capture failed;
  // This service runs on the real clock, under which message 5 is still due, so there is a row
  // whose dates have to be read.
  Selection bad = plain->getMsgByType(1);
  EXPECT_THAT(bad.Err.message(), ::testing::HasSubstr("parseTime=true"));
}

TEST_F(MessageTest, UpdateMessageSetsColumnsByName) {
  testdb::Exec(
      "INSERT INTO message (id, msg_type_id, remind_type_id, msg_content, target, create_at, "
      "update_at, push_count, push_limit) VALUES (3, 1, 2, '{}', '[]', NOW(), '0000-00-00', 4, 5)");
  // The time is built in the driver's own zone, so that the column reads back with the same civil
  // time, 07:08:09.
  const platform::Time t(platform::mysql::Zone().FromCivil({2024, 5, 6, 7, 8, 9, 0}));
  testsupport::Capture out;
  EXPECT_TRUE(
      s->UpdateMessage(2, 3, {{"update_at", t}, {"push_count", int64_t(5)}, {"status", int64_t(1)}})
          .ok());
  EXPECT_EQ(testdb::Query("SELECT update_at, push_count, status FROM message"),
            (std::vector<testdb::Row>{{"2024-05-06 07:08:09", "5", "1"}}));

  // Other remind types change nothing.
  EXPECT_TRUE(s->UpdateMessage(4, 3, {{"push_count", int64_t(9)}}).ok());
  // Remind types 0 and 4 are accepted with an OK status but leave push_count at 5, so an OK result
  // does not prove that a row was changed.
  EXPECT_TRUE(s->UpdateMessage(0, 3, {{"push_count", int64_t(9)}}).ok());
  EXPECT_EQ(Stored("push_count"), "5");
  EXPECT_EQ(out.Text(), "");

  // The SET list follows the column names' byte order; each value is a parameter.
  auto err = s->UpdateMessage(1, 3,
                              {{"zz_none", int64_t(1)},
                               {"update_at", t},
                               {"push_count", int64_t(2)},
                               {"status", int64_t(0)}});
  out.Stop();
  EXPECT_THAT(err.message(), ::testing::HasSubstr("Unknown column 'zz_none'"));
  // The columns were passed in another order, with zz_none first. The WHERE clause names the id
  // alone: the remind type passed is 1 while the row has 2, so that argument decides whether to
  // update at all and does not filter rows.
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("UPDATE `message` SET `push_count`=?,`status`=?,"
                                               "`update_at`=?,`zz_none`=? WHERE `id` = ?\n"));
  // SQL text inside a column name must make the call fail. Status was set to 1 above and would
  // read 0 if either this text or the failed update before it had taken effect.
  EXPECT_FALSE(s->UpdateMessage(1, 3, {{"status`=0 WHERE 1=1 -- ", int64_t(0)}}).ok());
  EXPECT_EQ(Stored("status"), "1");
}

}  // namespace
}  // namespace apiserver::service
