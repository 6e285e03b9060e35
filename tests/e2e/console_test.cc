// The operator console of the real binary, in headless Chromium: its login, the overview's
// chart and the notice's page after a push, stored markup shown as text, Cancel on a slow
// notice, and no request that leaves loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/apiserver.h"
#include "support/browser.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/testdb.h"
#include "support/wx_sample.h"
#include "wx/crypto.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kUser = "operator";
const std::string kPassword = "s3cret console pw";
// Stored values that a page must show as text, never run.
const std::string kScriptOpenID = "<script>window.__ran='openid'</script>";
const std::string kImgValue = "<img src=x onerror=\"window.__ran='payload'\">";

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

class Console {
 public:
  explicit Console(const support::FakePlatform& fake, const std::string& push = "") {
    support::ApiserverOptions o;
    o.apiURL = fake.URL();
    o.token = support::wxsample::kToken;
    o.appID = support::wxsample::kAppID;
    o.ops = true;
    o.consoleUser = kUser;
    o.consolePassword = kPassword;
    o.extraConf = "[push]\n" + support::kQuickInstantLine + push;
    api = std::make_unique<support::Apiserver>(o);
    auto type = Post("/notice/msgtype", R"({"type_name":"<b>shipped</b>","remind_type_id":1,)"
                                        R"("remind_type":"instant","template_id":"TPL-1"})");
    EXPECT_EQ(type.status, 200) << type.body;
  }

  support::HttpAnswer Post(const std::string& target, const std::string& body) {
    return support::Roundtrip(api->Port(), "POST", target, {"Content-Type: application/json"},
                              body);
  }
  // Posts a notice of type 1 to recipients; gives its id.
  std::string Notice(const std::vector<std::string>& to) {
    nlohmann::json body = {{"msg_type_id", 1},
                           {"target", to},
                           {"keys", {"first"}},
                           {"content", {{{"value", kImgValue}, {"color", ""}}}}};
    auto a = Post("/notice/message", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Header("Notice-Id");
  }
  nlohmann::json Delivery(const std::string& id) {
    auto a = support::Roundtrip(api->Port(), "GET", "/notice/message/delivery?id=" + id);
    return nlohmann::json::parse(a.body)["data"];
  }
  // The platform's report of a finished send, signed as the platform signs it.
  void Report(const std::string& openid, int64_t msgid, const std::string& status) {
    const std::string ts = "1700000000", nonce = "7";
    auto a = support::Roundtrip(
        api->Port(), "POST",
        "/wx?signature=" + wx::Signature({support::wxsample::kToken, ts, nonce}) +
            "&timestamp=" + ts + "&nonce=" + nonce,
        {},
        "<xml><ToUserName><![CDATA[gh_account]]></ToUserName><FromUserName><![CDATA[" + openid +
            "]]></FromUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[event]]>"
            "</MsgType><Event><![CDATA[TEMPLATESENDJOBFINISH]]></Event><MsgID>" +
            std::to_string(msgid) + "</MsgID><Status><![CDATA[" + status + "]]></Status></xml>");
    EXPECT_EQ(a.status, 200);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api->OpsPort()) + path;
  }
  // Runs steps in the browser with the console's login.
  nlohmann::json Browse(const nlohmann::json& steps) const {
    return support::Browse({{"login", kUser + ":" + kPassword}, {"steps", steps}});
  }
  // Every request the browser made went to the console's own address.
  void ExpectLoopbackOnly(const nlohmann::json& out) const {
    ASSERT_FALSE(out["requests"].empty());
    for (const auto& url : out["requests"]) {
      EXPECT_THAT(url.get<std::string>(), StartsWith(URL("/"))) << "a request left the console";
    }
  }

  std::unique_ptr<support::Apiserver> api;
};

// The checks a page of the console passes when it rendered whole: its own style sheet and
// script applied, no script error, no stored script run.
const char* kRendered =
    "[getComputedStyle(document.querySelector('header')).backgroundColor,"
    " document.documentElement.getAttribute('data-script'), typeof window.__ran]";
const nlohmann::json kRenderedWhole = {"rgb(29, 39, 51)", "ready", "undefined"};

TEST(Console, AsksForItsLoginOnTheOperationsAddressOnly) {
  support::ResetTables();
  support::FakePlatform fake;
  Console c(fake);
  const uint16_t ops = c.api->OpsPort();
  const std::string good = "Authorization: Basic b3BlcmF0b3I6czNjcmV0IGNvbnNvbGUgcHc=";
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {{"Authorization: Basic b3BlcmF0b3I6d3Jvbmc="}, 401},  // operator:wrong
      {{"Authorization: Bearer b3BlcmF0b3I6czNjcmV0IGNvbnNvbGUgcHc="}, 401},
      {{"Authorization: Basic not base64!"}, 401},
      {{good}, 200},
      {{"Authorization: basic   b3BlcmF0b3I6czNjcmV0IGNvbnNvbGUgcHc= "}, 200},
  };
  for (const std::string path : {"/console/", "/console/notices", "/console/console.css"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(path + " " + ::testing::PrintToString(k.headers));
      auto a = support::Roundtrip(ops, "GET", path, k.headers);
      EXPECT_EQ(a.status, k.status);
      if (k.status == 401) {
        EXPECT_EQ(a.Header("WWW-Authenticate"), "Basic realm=\"notice console\"");
        EXPECT_THAT(a.body, Not(HasSubstr("<html")));
      }
    }
  }
  // Never on the main address; the operations endpoints need no login.
  EXPECT_EQ(support::Roundtrip(c.api->Port(), "GET", "/console/", {good}).status, 404);
  EXPECT_EQ(support::Roundtrip(ops, "GET", "/healthz").status, 200);
  // A page of another site cannot cancel through the browser's login.
  auto forged = support::Roundtrip(
      ops, "POST", "/console/notice/cancel",
      {good, "Origin: http://evil.example", "Content-Type: application/x-www-form-urlencoded"},
      "id=1");
  EXPECT_EQ(forged.status, 403);

  // The browser meets the challenge and, without the login, shows the refusal.
  auto out = support::Browse({{"login", nullptr}, {"steps", {{{"go", c.URL("/console/")}}}}});
  EXPECT_EQ(out["results"][0], 401);
  EXPECT_THAT(out["challenges"], Contains("basic realm=\"notice console\""));
}

// After a push and the platform's reports, the overview's bar for today counts each ledger row
// once in its state, and the notice's page lists each recipient with its state; stored markup
// shows as text.
TEST(Console, ShowsAPushOnTheOverviewAndTheNoticesPage) {
  support::ResetTables();
  support::FakePlatform fake;
  Console c(fake);
  fake.Script(support::kTemplateSendPath,
              {{.builtin = true},
               {.builtin = true},
               {.builtin = true},
               {.body = R"({"errcode":43004,"errmsg":"require subscribe"})"}});
  const std::vector<std::string> to = {"o-delivered", "o-blocked", kScriptOpenID, "o-failed"};
  const std::string id = c.Notice(to);
  ASSERT_TRUE(support::WaitUntil(45s, [&] {
    auto rows = c.Delivery(id);
    return rows.size() == 4 && rows[3]["state"] == "failed";
  })) << c.Delivery(id);
  auto rows = c.Delivery(id);
  c.Report("o-delivered", rows[0]["msgid"].get<int64_t>(), "success");
  c.Report("o-blocked", rows[1]["msgid"].get<int64_t>(), "failed:user block");

  const std::string today = Today();
  auto out = c.Browse({
      {{"go", c.URL("/console/")}},
      {{"eval", "Array.from(document.querySelectorAll('[data-day=\"" + today +
                    "\"][data-state]')).map(e => [e.dataset.state, +e.dataset.count])"}},
      {{"eval", "document.querySelectorAll('.chart [data-day]').length"}},
      {{"eval", kRendered}},
      {{"go", c.URL("/console/notice?id=" + id)}},
      {{"eval",
        "Array.from(document.querySelectorAll('tr[data-openid]')).map(e => [e.dataset.openid, "
        "e.dataset.state, e.querySelector('td.mono').textContent])"}},
      {{"eval", "document.querySelector('pre.payload').textContent"}},
      {{"eval", kRendered}},
      {{"go", c.URL("/console/notices?state=blocked")}},
      {{"eval",
        "Array.from(document.querySelectorAll('tr[data-notice-id]')).map(e => "
        "e.dataset.noticeId)"}},
      {{"go", c.URL("/console/types")}},
      {{"eval", "document.querySelector('table.types td:nth-child(2)').textContent"}},
  });
  const auto& r = out["results"];
  EXPECT_EQ(r[0], 200);
  // delivered counts as delivered only, not also as sent.
  EXPECT_EQ(r[1], nlohmann::json::parse(R"([["sent",1],["delivered",1],["failed",1],)"
                                        R"(["blocked",1],["system_failed",0]])"));
  EXPECT_EQ(r[2], 14 * 5);  // a bar for each of the five states on each of the 14 days
  EXPECT_EQ(r[3], kRenderedWhole);
  EXPECT_EQ(r[4], 200);
  EXPECT_EQ(r[5], nlohmann::json::array({{"o-delivered", "delivered", "o-delivered"},
                                         {"o-blocked", "blocked", "o-blocked"},
                                         {kScriptOpenID, "sent", kScriptOpenID},
                                         {"o-failed", "failed", "o-failed"}}));
  EXPECT_THAT(r[6].get<std::string>(), HasSubstr("<img src=x onerror="));
  EXPECT_EQ(r[7], kRenderedWhole);
  EXPECT_EQ(r[9], nlohmann::json::array({id}));
  EXPECT_EQ(r[11], "<b>shipped</b>");
  EXPECT_TRUE(out["exceptions"].empty()) << out["exceptions"];
  c.ExpectLoopbackOnly(out);
}

// Cancel on a notice that is being sent slowly asks first; dismissed, nothing changes;
// accepted, the run makes none of its remaining sends and they are recorded cancelled.
TEST(Console, CancelStopsASlowNotice) {
  support::ResetTables();
  support::FakePlatform fake;
  Console c(fake);
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 300, .builtin = true});
  std::vector<std::string> to;
  for (int i = 0; i < 60; ++i) to.push_back("slow-" + std::to_string(i));
  const std::string id = c.Notice(to);
  ASSERT_TRUE(support::WaitUntil(45s, [&] { return fake.TemplateSends() >= 3; }));

  const std::string page = c.URL("/console/notice?id=" + id);
  auto out = c.Browse({
      {{"go", page}},
      {{"click", "#cancel"}, {"dialog", "dismiss"}},
      {{"eval", "location.href"}},
      {{"click", "#cancel"}, {"dialog", "accept"}, {"wait_load", true}},
      {{"eval", "[location.pathname, document.getElementById('cancelled').textContent]"}},
  });
  const auto& r = out["results"];
  ASSERT_TRUE(r.size() == 5 && r[4].is_array()) << out;
  EXPECT_EQ(r[0], 200);
  EXPECT_THAT(r[1].get<std::string>(), StartsWith("Cancel notice " + id + "?"));
  EXPECT_EQ(r[2], page);  // dismissed: still on the page, nothing sent
  EXPECT_THAT(r[3].get<std::string>(), StartsWith("Cancel notice " + id + "?"));
  EXPECT_EQ(r[4][0], "/console/notice");
  EXPECT_THAT(r[4][1].get<std::string>(), HasSubstr("is cancelled"));
  c.ExpectLoopbackOnly(out);

  // The run stops after its send in flight: the rest is cancelled, and stays unsent.
  const size_t sends = fake.TemplateSends();
  EXPECT_LT(sends, to.size());
  std::this_thread::sleep_for(1s);
  EXPECT_LE(fake.TemplateSends(), sends + 1);
  auto rows = c.Delivery(id);
  ASSERT_EQ(rows.size(), to.size());
  size_t sent = 0, cancelled = 0;
  for (const auto& row : rows) {
    sent += row["state"] == "sent" ? 1 : 0;
    cancelled += row["state"] == "cancelled" ? 1 : 0;
  }
  EXPECT_EQ(sent + cancelled, to.size()) << rows;
  EXPECT_GT(cancelled, 0u);
  EXPECT_EQ(sent, fake.TemplateSends());
}

}  // namespace
