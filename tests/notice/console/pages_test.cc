// The console's pages show stored values as text.
#include "notice/console/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace notice::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Pages, EscapeEveryStoredValue) {
  EXPECT_EQ(Escape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  EXPECT_EQ(Escape("通知 😀"), "通知 😀");

  // Every place a stored text reaches: the type's name, the payload, the recipient's OpenID
  // (text and attribute), errmsg; and the types page.
  const std::string evil = "\"><script>x()</script>";
  NoticeView v;
  v.notice.summary = {7, 1, evil, base::Time(), 1, {{evil, 1}}};
  v.notice.MsgContent = "{\"data\":{\"first\":{\"value\":\"" + evil + "\"}}";  // not JSON
  v.notice.Target = "[]";
  v.notice.cycles = {base::Time()};
  v.rows = {{0, {evil, base::Time(), evil, std::nullopt, evil, std::nullopt, {}, {}}}};
  model::MessageType t;
  t.TypeName = t.SysName = t.RemindType = t.PushDate = t.PushTime = t.TemplateID = evil;
  for (const std::string& page : {NoticePage(v), TypesPage({t})}) {
    EXPECT_THAT(page, Not(HasSubstr("<script>x()")));
    EXPECT_THAT(page, HasSubstr("&lt;script&gt;x()"));
  }
}

}  // namespace
}  // namespace notice::console
