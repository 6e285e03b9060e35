#include "base/format/format.h"

#include <gtest/gtest.h>

#include "base/format/json_value.h"
#include "notice/model/api.h"
#include "notice/model/model.h"

namespace {

using base::format::Sprint;
using base::format::Sprintf;

// Only text arrays can be handed to the formatter; any other array is refused at compile time.
template <class T>
concept Formattable = requires(const T& v) {
  base::format::MakeArg(v);
};
static_assert(Formattable<char[4]>);
static_assert(Formattable<const char[4]>);
static_assert(!Formattable<int[2]>);
static_assert(!Formattable<unsigned char[4]>);

TEST(Format, Verbs) {
  notice::model::MessageTypeReq req;
  EXPECT_EQ(Sprintf("receivebody====%+v", &req),
            "receivebody====&{ID:0 TypeName: SysName: RemindTypeID:0 RemindType: PushDate: "
            "PushTime: IntervalTime:0 PushLimit:0 TemplateID:}");
  std::vector<std::string> targets{"openid-1", "openid-2"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v|%d|%s", int64_t{-5}, 7, "x"), "-5|7|x"},
      {Sprintf("invalid boolean value %q for -%s: %v", "no", "stdout", "parse error"),
       "invalid boolean value \"no\" for -stdout: parse error"},
      {Sprintf("%#v", targets), "[]string{\"openid-1\", \"openid-2\"}"},
      {Sprintf("%v", targets), "[openid-1 openid-2]"},
      {Sprintf("%#v", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%v", base::Status()), "<nil>"},
      {Sprintf("%v", base::InternalError("boom")), "boom"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%#v", std::vector<uint8_t>{0x7b, 0x22}), "[]byte{0x7b, 0x22}"},
      {Sprintf("%v", nlohmann::json::parse(R"({"b":{"y":"2","x":"1"},"a":[1,"s"]})")),
       "map[a:[1 s] b:map[x:1 y:2]]"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", "b"), "ab"},
      {Sprint("a", 1, 2, "b"), "a1 2b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, CharArraysAreReadNoFurtherThanTheirEnd) {
  // Lays out an unterminated buffer and the bytes after it in one object, so that reading past
  // the array is visible in the output (and to the address sanitizer, without the struct).
  struct {
    char unterminated[3] = {'a', 'b', 'c'};
    char after[4] = {'X', 'Y', 'Z', '\0'};
  } bytes;
  char shorter[8] = "hi";
  EXPECT_EQ(Sprintf("%s|%v|%q", bytes.unterminated, shorter, bytes.unterminated), "abc|hi|\"abc\"");
  EXPECT_EQ(Sprint(bytes.unterminated, "!"), "abc!");
}

TEST(Format, RecordSourceForm) {
  notice::model::Tag tag{"v", "red"};
  EXPECT_EQ(Sprintf("%#v", tag), "http.Tag{Value:\"v\", Color:\"red\"}");
  EXPECT_EQ(Sprintf("%v", tag), "{v red}");
  notice::model::Message m;
  m.ID = 5;
  std::string s = Sprintf("%#v", m);
  EXPECT_EQ(s.rfind("model.Message{ID:5, MsgTypeID:0,", 0), 0u) << s;
  EXPECT_NE(s.find("UpdateAt:\"0001-01-01 00:00:00 +0000 UTC\""), std::string::npos) << s;
}

}  // namespace
