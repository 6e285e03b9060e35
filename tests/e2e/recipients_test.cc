// Recipients with data of their own, end to end: a notice posted with "recipients" in place of
// "target" through the real binary, stored in MariaDB, and sent by the instant job (on the quick
// schedule) to the platform stand-in, each recipient its own template message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The template message the stand-in gets for to, with fields (the members of its "data").
std::string Sent(const std::string& fields, const std::string& to) {
  return R"({"data":{)" + fields +
         R"(},"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL-1","touser":")" + to +
         "\"}";
}

// Three recipients: one whose field replaces the notice's, one whose fields add to them, one
// without data of its own. Each send carries that recipient's values byte for byte in the
// system's JSON form, the notice's other values unchanged; the lines show what was sent.
TEST(Recipients, EachGetsItsOwnDataBesideTheNoticesOwn) {
  support::ResetTables();
  support::FakePlatform fake;
  support::NoticeService service(fake);
  const std::string body =
      R"({"msg_type_id":1,"keys":["first","keyword1","remark"],"content":[)"
      R"({"value":"Hello","color":"#173177"},{"value":"A-0","color":""},{"value":"Thanks","color":""}],)"
      R"("recipients":[{"openid":"r-1","data":{"keyword1":{"value":"Order <1> & co","color":"#FF0000"}}},)"
      R"({"openid":"r-2","data":{"remark":{"value":"第二\u2028"},"keyword2":{"value":"new","color":"blue"}}},)"
      R"({"openid":"r-3"}],"metadata":{"batch":7}})";
  support::HttpAnswer posted = service.Post("/notice/message", body);
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
  const std::string id = posted.Header("Notice-Id");

  ASSERT_TRUE(support::WaitUntil(45s, [&] { return fake.TemplateSends() >= 3; }));
  std::vector<std::string> sends;
  for (const auto& r : fake.Requests(support::kTemplateSendPath)) sends.push_back(r.body);
  const std::string first = R"("first":{"color":"#173177","value":"Hello"})";
  const std::string keyword = R"("keyword1":{"color":"","value":"A-0"})";
  const std::string remark = R"("remark":{"color":"","value":"Thanks"})";
  EXPECT_THAT(
      sends,
      ElementsAre(
          Sent(first +
                   R"(,"keyword1":{"color":"#FF0000","value":"Order \u003c1\u003e \u0026 co"},)" +
                   remark,
               "r-1"),
          Sent(
              first + "," + keyword +
                  R"(,"keyword2":{"color":"blue","value":"new"},"remark":{"color":"","value":"第二\u2028"})",
              "r-2"),
          Sent(first + "," + keyword + "," + remark, "r-3")));
  EXPECT_THAT(service.Api().Process().Stderr(), HasSubstr("jsonstr++++++++\n" + sends[0] + "\n"));
  EXPECT_THAT(service.Api().Process().Stderr(), HasSubstr("[]string{\"r-1\", \"r-2\", \"r-3\"}\n"));
  ASSERT_TRUE(support::WaitUntil(10s, [&] { return service.States(id).size() == 3; }));
  EXPECT_THAT(service.States(id, true), ElementsAre("r-1:sent", "r-2:sent", "r-3:sent"));
}

// A list that cannot be stored as given is a 400 that names the recipient, and nothing is
// stored.
TEST(Recipients, ARefusedListStoresNothing) {
  support::ResetTables();
  support::FakePlatform fake;
  support::NoticeService service(fake);
  const std::string head = R"({"msg_type_id":1,"keys":["first"],"content":[{"value":"v"}],)";
  struct Case {
    std::string members, message;
  };
  const Case cases[] = {
      {R"("target":["a"],"recipients":[{"openid":"a"}])",
       "recipients: in place of target, not beside it: give one of the two"},
      {R"("recipients":[{"openid":"a"},{"data":{}}])",
       "recipients[1]: openid: each recipient needs its OpenID, a non-empty string"},
      {R"("recipients":[{"openid":"a","data":[{"value":"v"}]}])",
       "recipients[0]: json: cannot unmarshal array into field RecipientReq.data of type "
       "map[string]http.Tag (each recipient is {\"openid\":TEXT,\"data\":{FIELD:{\"value\":TEXT,"
       "\"color\":TEXT}}})"},
  };
  for (const Case& c : cases) {
    support::HttpAnswer a = service.Post("/notice/message", head + c.members + "}");
    EXPECT_EQ(a.status, 400) << c.members;
    EXPECT_EQ(a.body, R"({"success":false,"code":400,"message":)" +
                          nlohmann::json(c.message).dump() + R"(,"data":null})");
    EXPECT_EQ(a.Header("Notice-Id"), "");
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_recipient_data"), "0");
}

}  // namespace
