// Notice types and notices against the test database, with the log lines they write.
#include "notice/notices/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "support/apiserver.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/service.h"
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

class MessageTest : public support::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    s = &service->notices;
  }
  // Adds a notice type directly; returns its id.
  static int64_t AddType(const std::string& templateID, int64_t remindType) {
    support::Exec(
        "INSERT INTO message_type (type_name, remind_type_id, template_id) VALUES ('t', " +
        std::to_string(remindType) + ", '" + templateID + "')");
    return std::stoll(support::Scalar("SELECT MAX(id) FROM message_type"));
  }
  static MessageReq Req(int64_t type, std::vector<std::string> keys, std::vector<Tag> content) {
    MessageReq r;
    r.MsgTypeID = type;
    r.Keys = std::move(keys);
    r.Content = std::move(content);
    r.Target = std::vector<std::string>{"openid-1"};
    return r;
  }
  static std::string Stored(const std::string& column) {
    return support::Scalar("SELECT " + column + " FROM message");
  }
  Notices* s = nullptr;
};

TEST_F(MessageTest, InsertMessageTypeTakesItsIdFromTheTable) {
  MessageTypeReq req;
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
  support::Capture out;
  auto r = s->InsertMessageType(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->ID, 1);
  EXPECT_EQ(support::Query("SELECT * FROM message_type"),
            (std::vector<support::Row>{
                {"1", "发货通知", "shop", "1", "instant", "d", "09:30", "7", "5", "TPL-1"}}));
  EXPECT_EQ(s->InsertMessageType(req)->ID, 2);
  EXPECT_EQ(out.Text(), "");  // nothing logged

  req.TypeName = std::string(300, 'x');  // longer than the column admits
  support::Capture failed;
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
    support::ResetTables();
    if (c.withTypes) {
      AddType("A", 1);
      AddType("B", 2);
    }
    // A store of its own for each case: the system never removes a type, as the reset does,
    // and the types read are kept for a while.
    Notices fresh(*service->db, parts.Log());
    support::Capture out;
    auto types = fresh.QueryMsgType(c.id);
    out.Stop();
    std::vector<::testing::Matcher<std::string>> want;
    for (const auto& l : c.lines) want.push_back(MatchesRegex(l));
    EXPECT_THAT(support::LogMessages(out.Text()), ElementsAreArray(want)) << c.id;
    if (c.found == 0) {
      EXPECT_FALSE(types) << c.id;
    } else {
      ASSERT_TRUE(types) << c.id;
      ASSERT_EQ(types->size(), c.found);
      if (c.id > 0) {
        EXPECT_EQ((*types)[0].ID, c.id);
        EXPECT_EQ((*types)[0].TemplateID, "B");
      }
    }
  }
}

TEST_F(MessageTest, TypesReadAreKeptForASecond) {
  const int64_t first = AddType("A", 1);
  auto listed = [&](Notices& n) {
    support::Capture quiet;
    auto types = n.QueryMsgType(0);
    return types ? types->size() : 0;
  };
  auto templateOf = [&](int64_t id) {
    support::Capture quiet;
    auto types = s->QueryMsgType(id);
    return types ? types->front().TemplateID : "";
  };
  ASSERT_EQ(listed(*s), 1u);
  ASSERT_EQ(templateOf(first), "A");

  // Another instance on the same database registers a type: a lookup by id finds it at once
  // (a type not found is not kept); the listing here shows it within the second.
  Notices other(*service->db, parts.Log());
  MessageTypeReq req;
  req.TemplateID = "B";
  auto b = other.InsertMessageType(req);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_EQ(templateOf(b->ID), "B");
  // A type changed by hand is seen within the second too.
  support::Exec("UPDATE message_type SET template_id = 'A2' WHERE id = " + std::to_string(first));
  EXPECT_EQ(listed(*s), 1u);  // still the listing read before
  EXPECT_EQ(templateOf(first), "A");
  std::this_thread::sleep_for(Notices::kTypesKeptFor + std::chrono::milliseconds(100));
  EXPECT_EQ(listed(*s), 2u);
  EXPECT_EQ(templateOf(first), "A2");

  // A type registered here is listed at once.
  req.TemplateID = "C";
  ASSERT_TRUE(s->InsertMessageType(req).ok());
  EXPECT_EQ(listed(*s), 3u);
}

TEST_F(MessageTest, InsertMessageStoresThePayload) {
  AddType("X", 2);
  AddType("Y", 2);
  const int64_t type = AddType("TPL-1", 1);
  ASSERT_EQ(type, 3);
  MessageReq req = Req(3, {"first", "keyword1"}, {{"Order shipped", "red"}, {"A<B & C", ""}});
  req.Target = std::vector<std::string>{"openid-1", "openid-2"};

  support::Capture out;
  auto r = s->InsertMessage(req);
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
    auto r = s->InsertMessage(c.req);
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
  ASSERT_TRUE(s->InsertMessage(mini).ok());
  EXPECT_EQ(
      Stored("msg_content"),
      R"({"data":{},"miniprogram":{"appid":"wx-app","pagepath":"pages/a?x=\u003c1\u003e\u0026y=2"},"template_id":"TPL-9"})");
}

TEST_F(MessageTest, InsertMessageWithTypeZeroUsesTheFirstType) {
  AddType("FIRST", 2);
  AddType("SECOND", 1);
  support::Capture out;
  auto r = s->InsertMessage(Req(0, {"a"}, {{"v", ""}}));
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
    auto r = s->InsertMessage(c.req);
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
  auto r = s->InsertMessage(Req(1, {"a"}, {{"a long value", ""}}));
  out.Stop();
  support::Exec("ALTER TABLE message MODIFY msg_content LONGTEXT NOT NULL");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), MatchesRegex("Error 1406 \\(22001\\): Data too long.*"));
  EXPECT_THAT(support::LogMessages(out.Text()).back(),
              MatchesRegex("InsertMessage=====CreateError 1406 \\(22001\\): Data too long.*"));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("INSERT INTO `message`"));  // the diagnostic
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
      s->InsertMessage(Req(1, {"k"}, {{v, ""}}),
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

TEST_F(MessageTest, InsertUserKeepsOnePhonePerFollower) {
  ASSERT_TRUE(service->users.InsertUser("13800000000", "openid-1").ok());
  ASSERT_TRUE(service->users.InsertUser("' OR 1=1 --", "openid-2").ok());
  ASSERT_TRUE(service->users.InsertUser("13900000000", "openid-1").ok());
  EXPECT_EQ(support::Query("SELECT openid, phone FROM user ORDER BY openid"),
            (std::vector<support::Row>{{"openid-1", "13900000000"}, {"openid-2", "' OR 1=1 --"}}));
}

TEST_F(MessageTest, DueInstantMessages) {
  // The server's clock stands still for the pool's connections.
  const int64_t now = 1700000000;
  auto fixed = parts.Open(support::DSN("parseTime=true&timestamp=" + std::to_string(now)));

  AddType("DELAY", 2);    // id 1
  AddType("INSTANT", 1);  // id 2
  support::Exec("UPDATE message_type SET push_limit = 9, remind_type_id = 1 WHERE id = 2");
  auto add = [&](int id, int type, int status, const std::string& updateAt) {
    support::Exec(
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

  support::Capture out;
  Selection due = fixed->notices.Due(model::RemindType::kInstant, std::chrono::system_clock::now());
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  std::vector<int64_t> ids;
  for (const auto& m : due.Messages) ids.push_back(m.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 7}));
  const model::Message& m = due.Messages[0].ID == 5 ? due.Messages[0] : due.Messages[1];
  EXPECT_EQ(m.MsgTypeID, 2);
  EXPECT_EQ(m.RemindTypeID, 1);
  EXPECT_EQ(m.PushCount, 4);
  EXPECT_EQ(m.PushLimit, 3);  // the message's own, not the type's 9
  EXPECT_EQ(m.MsgContent, "{\"k\":1}");
  EXPECT_EQ(m.Target, "[\"o-5\"]");
  EXPECT_TRUE(m.UpdateAt.IsZero());
  EXPECT_EQ(m.CreatedAt, base::Time(mysql::Zone().FromCivil({2024, 1, 2, 3, 4, 5, 0})));
  EXPECT_EQ(m.status, 0);

  EXPECT_EQ(out.Text(), "");

  // Without parseTime the rows come with an error naming the option.
  auto plain = parts.Open(support::DSN(""));
  support::Capture failed;
  Selection bad = plain->notices.Due(model::RemindType::kInstant, std::chrono::system_clock::now());
  EXPECT_THAT(bad.Err.message(), ::testing::HasSubstr("parseTime=true"));
}

// Delay and period notices are due by dates. The tests run in a zone ten hours ahead of UTC
// (where the database's times are written), so that a date taken in the wrong zone shows.
class DatedSelectionTest : public MessageTest {
 protected:
  using TimePoint = std::chrono::system_clock::time_point;

  // Adds a notice type; returns its id.
  static int64_t Type(int64_t remindType, const std::string& pushDate, int64_t interval,
                      int64_t limit) {
    support::Exec(
        "INSERT INTO message_type (type_name, remind_type_id, push_date, interval_time, "
        "push_limit, template_id) VALUES ('t', " +
        std::to_string(remindType) + ", '" + pushDate + "', " + std::to_string(interval) + ", " +
        std::to_string(limit) + ", 'TPL')");
    return std::stoll(support::Scalar("SELECT MAX(id) FROM message_type"));
  }
  // A time as the database stores it (UTC), or the zero date-time.
  static std::string At(std::optional<TimePoint> t) {
    if (!t) return "'0000-00-00'";
    return "FROM_UNIXTIME(" + std::to_string(std::chrono::system_clock::to_time_t(*t)) + ")";
  }
  struct Notice {
    int64_t type;
    std::optional<TimePoint> updateAt;  // none: never sent
    int64_t pushCount = 0;
    int64_t pushLimit = 0;
    int64_t status = 1;
    std::optional<TimePoint> createAt = std::nullopt;  // none: now
  };
  // Adds the notices with ids 1, 2, ... in order.
  static void Add(const std::vector<Notice>& notices) {
    for (const Notice& n : notices) {
      support::Exec(
          "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, create_at, "
          "update_at, status, push_count, push_limit) VALUES (" +
          std::to_string(n.type) + ", 2, '{}', '[]', " +
          (n.createAt ? At(n.createAt) : std::string("UTC_TIMESTAMP()")) + ", " + At(n.updateAt) +
          ", " + std::to_string(n.status) + ", " + std::to_string(n.pushCount) + ", " +
          std::to_string(n.pushLimit) + ")");
    }
  }
  static std::vector<int64_t> IDs(const Selection& s) {
    std::vector<int64_t> ids;
    for (const auto& m : s.Messages) ids.push_back(m.ID);
    return ids;
  }
  // The types passed over for their push_date, as "ID:push_date".
  static std::vector<std::string> Unsendable(const Selection& s) {
    std::vector<std::string> out;
    for (const UnsendableType& u : s.Unsendable) {
      out.push_back(std::to_string(u.TypeID) + ":" + u.PushDate);
    }
    return out;
  }

  support::ScopedTZ zone{"XXX-10"};
  // The run's time: 09:30 local on 15 June 2030.
  const TimePoint now = support::LocalTime(2030, 6, 15, 9, 30, 0);
  static TimePoint Day(int d, int h = 12, int mi = 0, int sec = 0) {
    return support::LocalTime(2030, 6, d, h, mi, sec);
  }
};

TEST_F(DatedSelectionTest, DueDelayNotices) {
  int64_t plain = Type(2, "", 0, 0);
  int64_t tomorrow = Type(2, "2030-06-16", 0, 0);
  int64_t today = Type(2, "2030-06-15", 0, 3);
  int64_t started = Type(2, "2030-06-14", 0, 3);
  int64_t instant = Type(1, "", 0, 0);
  int64_t period = Type(3, "", 0, 0);
  int64_t noDay = Type(2, "2025-02-30", 0, 0);
  int64_t words = Type(2, "next week", 0, 0);
  int64_t unpadded = Type(2, "2030-6-1", 0, 0);
  Add({
      {plain, std::nullopt},                 // 1: never sent, limit 1: due
      {plain, std::nullopt, 1},              // 2: sent once of 1
      {plain, Day(14, 23, 59, 59), 1, 5},    // 3: its own limit 5, sent yesterday: due
      {plain, Day(15, 0, 0, 0), 1, 5},       // 4: sent today already
      {plain, Day(16, 0, 0, 0), 1, 5},       // 5: sent "tomorrow" (a clock set back)
      {plain, std::nullopt, 0, 0, 0},        // 6: inactive
      {tomorrow, std::nullopt},              // 7: starts tomorrow
      {today, Day(14), 2},                   // 8: starts today, type's limit 3: due
      {today, Day(14), 3},                   // 9: at the type's limit
      {started, std::nullopt, 0, 0},         // 10: due
      {instant, std::nullopt},               // 11: not a delay type
      {period, std::nullopt},                // 12: nor this
      {99, std::nullopt},                    // 13: its type is gone
      {noDay, std::nullopt},                 // 14: not a date
      {words, std::nullopt},                 // 15: not a date
      {words, std::nullopt},                 // 16: the same type
      {unpadded, std::nullopt},              // 17: not zero-padded
      {started, Day(14, 23, 59, 59), 2, 0},  // 18: due
  });

  support::Capture err(2);
  Selection due = s->Due(model::RemindType::kDelay, now);
  err.Stop();
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  ASSERT_EQ(IDs(due), (std::vector<int64_t>{1, 3, 8, 10, 18}));
  std::vector<int64_t> limits;
  for (const auto& m : due.Messages) limits.push_back(m.PushLimit);
  EXPECT_EQ(limits, (std::vector<int64_t>{1, 5, 3, 3, 3}));  // own, else the type's, else 1
  EXPECT_EQ(due.Messages[1].PushCount, 1);
  EXPECT_EQ(due.Messages[1].RemindTypeID, 2);
  EXPECT_EQ(due.Messages[1].MsgTypeID, plain);
  EXPECT_EQ(due.Messages[2].UpdateAt,
            base::Time(std::chrono::time_point_cast<base::Micros::duration>(Day(14))));
  // Each type whose start date is not a date once, in the order of their first notice; the
  // selection writes nothing itself.
  EXPECT_THAT(Unsendable(due), ElementsAre("7:2025-02-30", "8:next week", "9:2030-6-1"));
  EXPECT_EQ(err.Text(), "");

  // The next day the notices sent today are due again, and the one that starts then.
  support::Capture quiet(2);
  EXPECT_EQ(IDs(s->Due(model::RemindType::kDelay, now + std::chrono::days{1})),
            (std::vector<int64_t>{1, 3, 4, 7, 8, 10, 18}));
}

TEST_F(DatedSelectionTest, DuePeriodNotices) {
  int64_t weekly14 = Type(3, "2030-06-01", 7, 0);  // 14 days before
  int64_t weekly15 = Type(3, "2030-05-31", 7, 0);  // 15 days before
  int64_t daily = Type(3, "", 0, 0);
  int64_t weeklyFromPost = Type(3, "", 7, 0);
  int64_t later = Type(3, "2030-06-16", 0, 0);
  int64_t negative = Type(3, "2030-06-15", -3, 0);
  int64_t startsToday = Type(3, "2030-06-15", 7, 0);
  int64_t bad = Type(3, "15.06.2030", 1, 0);
  int64_t delay = Type(2, "", 0, 0);
  Add({
      {weekly14, std::nullopt},                                     // 1: due
      {weekly15, std::nullopt},                                     // 2
      {daily, Day(15, 9, 0, 0), 0, 0, 1, Day(10)},                  // 3: due, whatever was sent
      {daily, std::nullopt, 0, 0, 1, Day(16, 0, 0, 0)},             // 4: posted "tomorrow"
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(8, 0, 0, 0)},     // 5: posted 7 days before: due
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(8, 23, 59, 59)},  // 6: due
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(9, 0, 0, 0)},     // 7: 6 days before
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(7, 23, 59, 59)},  // 8: 8 days before
      {later, std::nullopt},                                        // 9
      {negative, std::nullopt},                                     // 10: every day: due
      {startsToday, std::nullopt},                                  // 11: due
      {weekly14, std::nullopt, 9, 1},                               // 12: no limit here: due
      {weekly14, std::nullopt, 0, 0, 0},                            // 13: inactive
      {bad, std::nullopt},                                          // 14
      {delay, std::nullopt},                                        // 15: not a period type
  });

  support::Capture err(2);
  Selection due = s->Due(model::RemindType::kPeriod, now);
  err.Stop();
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  EXPECT_EQ(IDs(due), (std::vector<int64_t>{1, 3, 5, 6, 10, 11, 12}));
  EXPECT_THAT(Unsendable(due), ElementsAre("8:15.06.2030"));
  EXPECT_EQ(err.Text(), "");

  // A day later: the daily ones, the one that starts then, and the one posted 7 days before.
  support::Capture quiet(2);
  EXPECT_EQ(IDs(s->Due(model::RemindType::kPeriod, now + std::chrono::days{1})),
            (std::vector<int64_t>{3, 4, 7, 9, 10}));
  // A week on, the weekly ones come round again.
  EXPECT_EQ(IDs(s->Due(model::RemindType::kPeriod, now + std::chrono::days{7})),
            (std::vector<int64_t>{1, 3, 4, 5, 6, 9, 10, 11, 12}));
}

// Stored times are read in the DSN's zone and dated in the process's.
TEST_F(DatedSelectionTest, StoredTimesAreReadInTheirZoneAndDatedInTheProcesssZone) {
  int64_t plain = Type(2, "", 0, 0);
  auto shanghai = parts.Open(support::DSN("parseTime=true&loc=Asia%2FShanghai"));
  // Local midnight of 15 June (UTC+10) is 22:00 of 14 June in Shanghai (UTC+8).
  support::Exec(
      "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, create_at, "
      "update_at, push_count, push_limit) VALUES "
      "(" +
      std::to_string(plain) +
      ", 2, '{}', '[]', NOW(), '2030-06-14 21:59:59', 0, 0), "
      "(" +
      std::to_string(plain) + ", 2, '{}', '[]', NOW(), '2030-06-14 22:00:00', 0, 0)");
  EXPECT_EQ(IDs(shanghai->notices.Due(model::RemindType::kDelay, now)), (std::vector<int64_t>{1}));
  // Read as UTC, the same texts fall on 15 June local.
  EXPECT_EQ(IDs(s->Due(model::RemindType::kDelay, now)), (std::vector<int64_t>{}));
}

TEST_F(MessageTest, UpdateMessageSetsColumnsByName) {
  support::Exec(
      "INSERT INTO message (id, msg_type_id, remind_type_id, msg_content, target, create_at, "
      "update_at, push_count, push_limit) VALUES (3, 1, 2, '{}', '[]', NOW(), '0000-00-00', 4, 5)");
  const base::Time t(mysql::Zone().FromCivil({2024, 5, 6, 7, 8, 9, 0}));
  support::Capture out;
  EXPECT_TRUE(
      s->UpdateMessage(2, 3, {{"update_at", t}, {"push_count", int64_t(5)}, {"status", int64_t(1)}})
          .ok());
  EXPECT_EQ(support::Query("SELECT update_at, push_count, status FROM message"),
            (std::vector<support::Row>{{"2024-05-06 07:08:09", "5", "1"}}));

  // Other remind types change nothing.
  EXPECT_TRUE(s->UpdateMessage(4, 3, {{"push_count", int64_t(9)}}).ok());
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
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("UPDATE `message` SET `push_count`=?,`status`=?,"
                                               "`update_at`=?,`zz_none`=? WHERE `id` = ?\n"));
  EXPECT_FALSE(s->UpdateMessage(1, 3, {{"status`=0 WHERE 1=1 -- ", int64_t(0)}}).ok());
  EXPECT_EQ(Stored("status"), "1");
}

}  // namespace
}  // namespace notice::notices
