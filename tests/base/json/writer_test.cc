#include "base/json/writer.h"

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "notice/model/api.h"
#include "notice/model/model.h"

namespace {

using base::json::Marshal;

TEST(JsonWriter, Records) {
  notice::model::MessageType t;
  t.ID = 7;
  t.RemindTypeID = 1;
  EXPECT_EQ(Marshal(t),
            R"({"ID":7,"TypeName":"","SysName":"","RemindTypeID":1,"RemindType":"",)"
            R"("PushDate":"","PushTime":"","IntervalTime":0,"PushLimit":0,"TemplateID":""})");
  EXPECT_EQ(Marshal(notice::model::MessageResp{1}), R"({"rows":1})");
  notice::model::Response r{false, 400, "EOF", {}};
  EXPECT_EQ(Marshal(r), R"({"success":false,"code":400,"message":"EOF","data":null})");
  r = {true, 200, "ok", {Marshal(notice::model::MessageResp{1})}};
  EXPECT_EQ(Marshal(r), R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
}

TEST(JsonWriter, Texts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A<B & C>", R"("A\u003cB \u0026 C\u003e")"},
      {"中文", "\"中文\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"q\"b\\n\n\t\x01", R"("q\"b\\n\n\t\u0001")"},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in;
}

TEST(JsonWriter, MapsAndLists) {
  EXPECT_EQ(
      base::json::Marshal(std::map<std::string, std::string>{{"userinfo", "42"}, {"openid", "o1"}}),
      R"({"openid":"o1","userinfo":"42"})");
  EXPECT_EQ(Marshal(std::optional<std::vector<std::string>>{}), "null");
  EXPECT_EQ(Marshal(std::optional<std::vector<std::string>>{std::vector<std::string>{}}), "[]");
  auto payload = nlohmann::json::parse(
      R"({"template_id":"T","data":{"keyword10":{"value":"x","color":""},"keyword2":{}}})");
  payload["touser"] = "o1";
  EXPECT_EQ(base::json::MarshalValue(payload),
            R"({"data":{"keyword10":{"color":"","value":"x"},"keyword2":{}},)"
            R"("template_id":"T","touser":"o1"})");
}

}  // namespace
