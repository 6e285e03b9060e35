#include "base/json/binder.h"

#include <gtest/gtest.h>

#include "base/format/format.h"
#include "notice/model/api.h"

namespace {

using base::format::Sprintf;
using notice::model::MessageReq;
using notice::model::MessageTypeReq;

struct Case {
  const char* name;
  std::string body;
  std::string err;   // expected failure text; empty: success
  std::string want;  // %+v of the record after a success
};

const std::string kEmptyReq =
    "{MsgTypeID:0 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] Content:[]}";

TEST(Bind, MessageReqBodies) {
  const Case cases[] = {
      {"empty body", "", "EOF", ""},
      {"white space only", " \t\r\n ", "EOF", ""},
      {"null leaves the record empty", "null", "", kEmptyReq},
      {"empty object", "{}", "", kEmptyReq},
      {"every field",
       R"({"msg_type_id":3,"miniprogram":{"appid":"wx1","pagepath":"p/i"},"target":["o1","o2"],)"
       R"("keys":["k1"],"content":[{"value":"v","color":"#f00"}]})",
       "",
       "{MsgTypeID:3 Miniprogram:{AppID:wx1 PagePath:p/i} Target:[o1 o2] Keys:[k1] "
       "Content:[{Value:v Color:#f00}]}"},
      {"keys in other letter case", R"({"MSG_Type_ID":5,"MiniProgram":{"AppId":"a"}})", "",
       "{MsgTypeID:5 Miniprogram:{AppID:a PagePath:} Target:[] Keys:[] Content:[]}"},
      {"a later folded key overwrites an earlier exact one", R"({"msg_type_id":1,"MSG_TYPE_ID":2})",
       "", "{MsgTypeID:2 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] Content:[]}"},
      {"unknown keys, id included, are ignored",
       R"({"id":9,"x":{"y":[1,{"z":null}],"w":"\u00e9"},"msg_type_id":4})", "",
       "{MsgTypeID:4 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] Content:[]}"},
      {"null fields stay empty", R"({"msg_type_id":null,"target":null,"keys":null})", "",
       kEmptyReq},
      {"text after the value is ignored", R"({"msg_type_id":2} trailing {{{)", "",
       "{MsgTypeID:2 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] Content:[]}"},
      {"escapes and UTF-8",
       R"({"keys":["a\"b\\c\/\n\t","\u4e2d文","\ud83d\ude00","\ud800x",)"
       "\"bad\xff\"]}",
       "",
       "{MsgTypeID:0 Miniprogram:{AppID: PagePath:} Target:[] Keys:[a\"b\\c/\n\t 中文 😀 "
       "\xef\xbf\xbdx bad\xef\xbf\xbd] Content:[]}"},
      {"largest int64", R"({"msg_type_id":9223372036854775807})", "",
       "{MsgTypeID:9223372036854775807 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] "
       "Content:[]}"},
      {"smallest int64", R"({"msg_type_id":-9223372036854775808})", "",
       "{MsgTypeID:-9223372036854775808 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] "
       "Content:[]}"},

      {"truncated object", R"({"msg_type_id":)", "unexpected EOF", ""},
      {"truncated string", R"({"keys":["ab)", "unexpected EOF", ""},
      {"truncated literal", "nul", "unexpected EOF", ""},
      {"not JSON", "msg_type_id=1", "invalid character 'm' looking for beginning of value", ""},
      {"missing colon", R"({"msg_type_id" 1})", "invalid character '1' after object key", ""},
      {"missing comma", R"({"keys":["a" "b"]})", "invalid character '\"' after array element", ""},
      {"trailing comma", R"({"keys":["a",]})",
       "invalid character ']' looking for beginning of value", ""},
      {"unquoted key", R"({msg_type_id:1})",
       "invalid character 'm' looking for beginning of object key string", ""},
      {"bad literal", R"({"x":trux})", "invalid character 'x' in literal true (expecting 'e')", ""},
      {"control character in a string", "{\"keys\":[\"a\nb\"]}",
       "invalid character '\\n' in string literal", ""},
      {"bad escape", R"({"keys":["\q"]})", "invalid character 'q' in string escape code", ""},
      {"bad number", R"({"msg_type_id":-x})", "invalid character 'x' in numeric literal", ""},
      {"malformed JSON wins over a wrong kind", R"({"msg_type_id":"1","keys":[1,}})",
       "invalid character '}' looking for beginning of value", ""},

      {"string for an integer", R"({"msg_type_id":"1"})",
       "json: cannot unmarshal string into field MessageReq.msg_type_id of type int64", ""},
      {"fraction for an integer", R"({"msg_type_id":1.5})",
       "json: cannot unmarshal number 1.5 into field MessageReq.msg_type_id of type int64", ""},
      {"exponent for an integer", R"({"msg_type_id":1e2})",
       "json: cannot unmarshal number 1e2 into field MessageReq.msg_type_id of type int64", ""},
      {"integer beyond 64 bits", R"({"msg_type_id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field MessageReq.msg_type_id of "
       "type int64",
       ""},
      {"number for a text", R"({"keys":[1]})",
       "json: cannot unmarshal number into field MessageReq.keys of type string", ""},
      {"object for a list", R"({"target":{}})",
       "json: cannot unmarshal object into field MessageReq.target of type []string", ""},
      {"wrong kind inside a nested record", R"({"content":[{"value":true}]})",
       "json: cannot unmarshal bool into field MessageReq.content.value of type string", ""},
      {"array for a record", R"({"miniprogram":[]})",
       "json: cannot unmarshal array into field MessageReq.miniprogram of type http.Miniprogram",
       ""},
      {"not an object", R"("hello")",
       "json: cannot unmarshal string into value of type http.MessageReq", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReq req;
    base::Status err = base::json::Bind(c.body, req);
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(Sprintf("%+v", req), c.want);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

TEST(Bind, TargetTellsAbsentFromEmpty) {
  MessageReq absent, null, empty;
  ASSERT_TRUE((base::json::Bind(R"({"msg_type_id":1})", absent)).ok());
  ASSERT_TRUE((base::json::Bind(R"({"target":null})", null)).ok());
  ASSERT_TRUE((base::json::Bind(R"({"target":[]})", empty)).ok());
  EXPECT_FALSE(absent.Target.has_value());
  EXPECT_FALSE(null.Target.has_value());
  ASSERT_TRUE(empty.Target.has_value());
  EXPECT_TRUE(empty.Target->empty());
}

TEST(Bind, MessageTypeReq) {
  MessageTypeReq req;
  ASSERT_TRUE(
      (base::json::Bind(
           R"({"id":7,"type_name":"到期提醒","sys_name":"crm","remind_type_id":2,"remind_type":"delay",)"
           R"("push_date":"2024-05-01","push_time":"09:00","interval_time":60,"push_limit":3,)"
           R"("template_id":"T<1>&"})",
           req))
          .ok());
  EXPECT_EQ(Sprintf("%+v", req),
            "{ID:7 TypeName:到期提醒 SysName:crm RemindTypeID:2 RemindType:delay "
            "PushDate:2024-05-01 PushTime:09:00 IntervalTime:60 PushLimit:3 TemplateID:T<1>&}");
}

// Nesting far deeper than any record is skipped without recursion.
TEST(Bind, DeeplyNestedUnknownValue) {
  const size_t depth = 1000000;
  std::string body =
      R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"msg_type_id":8})";
  MessageReq req;
  ASSERT_TRUE((base::json::Bind(body, req)).ok());
  EXPECT_EQ(req.MsgTypeID, 8);

  std::string open = R"({"x":)" + std::string(depth, '[');
  EXPECT_EQ(base::json::Bind(open, req).message(), "unexpected EOF");
}

}  // namespace

namespace {

// The members of a notice's body beyond its record go to the extras, Raw values as written.
TEST(Bind, ExtrasTakeTheMembersTheRecordDoesNotName) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;
    std::string req;       // %+v of the record
    std::string metadata;  // the extras' Raw text
  };
  const Case cases[] = {
      {"metadata as written, beside the record's members",
       R"({"msg_type_id":3,"Metadata": {"order" : "1234", "n":[1, {"x":null}]},"keys":["k"]})", "",
       "{MsgTypeID:3 Miniprogram:{AppID: PagePath:} Target:[] Keys:[k] Content:[]}",
       R"({"order" : "1234", "n":[1, {"x":null}]})"},
      {"a value of any kind", R"({"metadata":"text"})", "", kEmptyReq, R"("text")"},
      {"null is none", R"({"metadata":null})", "", kEmptyReq, ""},
      {"absent", R"({"msg_type_id":1})", "",
       "{MsgTypeID:1 Miniprogram:{AppID: PagePath:} Target:[] Keys:[] Content:[]}", ""},
      {"malformed inside", R"({"metadata":{"a":}})",
       "invalid character '}' looking for beginning of value", "", ""},
      {"a body that is no object binds as before", "null", "", kEmptyReq, ""},
      {"empty body", "", "EOF", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReq req;
    notice::model::MessageExtras extras;
    base::Status err = base::json::Bind(c.body, req, extras);
    EXPECT_EQ(err.message(), c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(Sprintf("%+v", req), c.req);
    EXPECT_EQ(extras.Metadata.text, c.metadata);
  }
}

// A list of records read one at a time: each element bound into the same record, a map of
// records from an object, and the element that does not fit named.
TEST(Bind, EachElementOfAListInTurn) {
  using notice::model::RecipientReq;
  struct Each {
    const char* name;
    std::string list;
    std::string err;
    std::vector<std::string> got;  // per element: openid, then key=value/color of its data
  };
  const Each cases[] = {
      {"recipients with and without data",
       R"([{"openid":"o-1","data":{"k2":{"value":"b"},"k1":{"value":"a","color":"red"}}},)"
       R"({"OpenID":"o-2"},{"openid":"o-3","data":null,"extra":[1,2]}])",
       "",
       {"o-1 k1=a/red k2=b/", "o-2", "o-3"}},
      {"a repeated key keeps its last value",
       R"([{"openid":"o","data":{"k":{"value":"x"},"k":{"color":"c"}}}])",
       "",
       {"o k=/c"}},
      {"an empty list", "[]", "", {}},
      {"null is an empty list", "null", "", {}},
      {"no list",
       R"({"openid":"o"})",
       "json: cannot unmarshal object into value of type []http.RecipientReq",
       {}},
      {"an element that is no record",
       R"([{"openid":"o"},"o-2"])",
       "[1]: json: cannot unmarshal string into value of type http.RecipientReq",
       {"o"}},
      {"data that is no object",
       R"([{"openid":"o","data":[1]}])",
       "[0]: json: cannot unmarshal array into field RecipientReq.data of type "
       "map[string]http.Tag",
       {}},
      {"a field that is no tag",
       R"([{"openid":"o","data":{"k":"text"}}])",
       "[0]: json: cannot unmarshal string into field RecipientReq.data.k of type http.Tag",
       {}},
      {"malformed", R"([{"openid":"o"},)", "[1]: unexpected EOF", {"o"}},
  };
  for (const Each& c : cases) {
    SCOPED_TRACE(c.name);
    RecipientReq r;
    std::vector<std::string> got;
    base::Status err = base::json::BindEach(c.list, r, [&](size_t i) {
      EXPECT_EQ(i, got.size());
      std::string one = r.OpenID;
      for (const auto& [k, tag] : r.Data) one += " " + k + "=" + tag.Value + "/" + tag.Color;
      got.push_back(one);
      return base::Status();
    });
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(got, c.got);
  }
  // each's error ends the list.
  RecipientReq r;
  int seen = 0;
  base::Status stopped = base::json::BindEach(R"([{"openid":"a"},{"openid":"b"}])", r, [&](size_t) {
    ++seen;
    return base::InvalidArgumentError("enough");
  });
  EXPECT_EQ(stopped.message(), "enough");
  EXPECT_EQ(seen, 1);
}

}  // namespace
