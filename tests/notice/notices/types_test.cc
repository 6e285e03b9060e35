// Notice types against the test database: registration, lookups and their log lines, and the
// types kept for a second.
#include "notice/notices/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "notice/notices/fixture.h"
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
  auto r = service->types.InsertMessageType(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->ID, 1);
  EXPECT_EQ(support::Query("SELECT * FROM message_type"),
            (std::vector<support::Row>{
                {"1", "发货通知", "shop", "1", "instant", "d", "09:30", "7", "5", "TPL-1"}}));
  EXPECT_EQ(service->types.InsertMessageType(req)->ID, 2);
  EXPECT_EQ(out.Text(), "");  // nothing logged

  req.TypeName = std::string(300, 'x');  // longer than the column admits
  support::Capture failed;
  r = service->types.InsertMessageType(req);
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
    Types fresh(*service->db, parts.Log());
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
  auto listed = [&](Types& n) {
    support::Capture quiet;
    auto types = n.QueryMsgType(0);
    return types ? types->size() : 0;
  };
  auto templateOf = [&](int64_t id) {
    support::Capture quiet;
    auto types = service->types.QueryMsgType(id);
    return types ? types->front().TemplateID : "";
  };
  ASSERT_EQ(listed(service->types), 1u);
  ASSERT_EQ(templateOf(first), "A");

  // Another instance on the same database registers a type: a lookup by id finds it at once
  // (a type not found is not kept); the listing here shows it within the second.
  Types other(*service->db, parts.Log());
  MessageTypeReq req;
  req.TemplateID = "B";
  auto b = other.InsertMessageType(req);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_EQ(templateOf(b->ID), "B");
  // A type changed by hand is seen within the second too.
  support::Exec("UPDATE message_type SET template_id = 'A2' WHERE id = " + std::to_string(first));
  EXPECT_EQ(listed(service->types), 1u);  // still the listing read before
  EXPECT_EQ(templateOf(first), "A");
  std::this_thread::sleep_for(Types::kTypesKeptFor + std::chrono::milliseconds(100));
  EXPECT_EQ(listed(service->types), 2u);
  EXPECT_EQ(templateOf(first), "A2");

  // A type registered here is listed at once.
  req.TemplateID = "C";
  ASSERT_TRUE(service->types.InsertMessageType(req).ok());
  EXPECT_EQ(listed(service->types), 3u);
}

}  // namespace
}  // namespace notice::notices
