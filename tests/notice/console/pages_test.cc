// The console's pages show stored values as text.
#include "notice/console/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/html.h"

namespace notice::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Pages, EscapeEveryStoredValue) {
  EXPECT_EQ(web::EscapeHTML("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;");
  EXPECT_EQ(web::EscapeHTML("通知 😀"), "通知 😀");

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

// A notice that no push job will send as stored is marked, with why; the API key it came with
// is named. Neither shows for a notice without them.
TEST(Pages, MarkNoticesNeverSentAndNameTheirKey) {
  NoticeSummary plain{1, 1, "t", base::Time(), 1, {}};
  NoticeSummary marked = plain;
  marked.ID = 2;
  marked.NeverSent = {"its target names no recipient"};
  marked.APIKey = "shop<1>";
  NoticeList l;
  l.notices = {plain, marked};
  const std::string list = NoticesPage(l);
  EXPECT_THAT(list, HasSubstr("<span class=\"badge never-sent\" title=\"its target names no "
                              "recipient\">never sent</span>"));
  EXPECT_THAT(list, HasSubstr("by shop&lt;1&gt;"));
  EXPECT_EQ(list.find("never sent"), list.rfind("never sent"));  // the marked one only

  NoticeView v;
  v.notice.summary = marked;
  v.notice.Target = "[]";
  const std::string page = NoticePage(v);
  EXPECT_THAT(page, HasSubstr("<dt>Never sent</dt><dd class=\"never-sent\">its target names no "
                              "recipient<br></dd>"));
  EXPECT_THAT(page, HasSubstr("<dt>API key</dt><dd>shop&lt;1&gt;</dd>"));
  v.notice.summary = plain;
  EXPECT_THAT(NoticePage(v), Not(HasSubstr("never")));
  EXPECT_THAT(NoticePage(v), Not(HasSubstr("API key")));
}

// With webhooks, the overview says how many events wait for the receiver and since when;
// without them it says nothing of them.
TEST(Pages, TheOverviewShowsTheWebhooksBacklog) {
  Overview o;
  EXPECT_THAT(OverviewPage(o), Not(HasSubstr("Webhook")));
  o.webhooks = webhooks::Backlog{};
  EXPECT_THAT(OverviewPage(o), HasSubstr("<h2>Webhook events waiting</h2><p "
                                         "data-webhook-waiting=\"0\">No event waits for the "
                                         "receiver.</p>"));
  o.webhooks = webhooks::Backlog{1234, base::Time()};
  EXPECT_THAT(OverviewPage(o), HasSubstr("data-webhook-waiting=\"1234\">1234 events wait for the "
                                         "receiver; the oldest is of "));
}

}  // namespace
}  // namespace notice::console
