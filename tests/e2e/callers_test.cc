// What the systems that post notices get, end to end with the real binary and MariaDB: API
// keys, their metadata read back beside pages of the ledger, a warning for a notice that is
// never sent, a retry whose body is written otherwise, and what a browser may send and read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/apiserver.h"
#include "support/browser.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"
#include "wx/crypto.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "shop-token-0123456789";
const std::string kOtherToken = "crm-token-9876543210";
const std::string kUser = "operator", kPassword = "console pw";

// Two keys, and the console.
support::ApiserverOptions keyed() {
  support::ApiserverOptions o;
  o.ops = true;
  o.consoleUser = kUser;
  o.consolePassword = kPassword;
  o.extraConf = support::APIKeyTable("shop", kToken) + support::APIKeyTable("crm", kOtherToken);
  return o;
}

const std::string kBearer = "Authorization: Bearer " + kToken;

std::string envelope401(const std::string& message) {
  return R"({"success":false,"code":401,"message":")" + message + R"(","data":null})";
}

TEST(Callers, APIKeysGuardEveryNoticeRouteAndNameTheNotice) {
  support::ResetTables();
  support::Apiserver api(keyed());
  const uint16_t port = api.Port();
  const std::string missing =
      "Authorization: the notice API asks for an API key's token (Authorization: Bearer TOKEN)";
  const std::string wrong = "Authorization: the token is not one of the API keys'";
  struct Route {
    std::string method, target, body;
  };
  const Route routes[] = {
      {"POST", "/notice/msgtype", R"({"remind_type_id":1,"template_id":"TPL-1"})"},
      {"GET", "/notice/msgtype?id=1", ""},
      {"POST", "/notice/message", support::NoticeBody(1, {"o-1"})},
      {"GET", "/notice/message/delivery?id=1", ""},
      {"POST", "/notice/message/cancel?id=99", ""},
  };
  struct Auth {
    std::vector<std::string> headers;
    std::string message;  // empty: admitted
  };
  const Auth auths[] = {
      {{}, missing},
      {{"Authorization: Bearer not-a-key"}, wrong},
      {{"Authorization: Basic " + kToken}, wrong},
      {{"Authorization: Bearer " + kToken.substr(0, kToken.size() - 1)}, wrong},
      {{"Authorization: Bearer"}, wrong},
  };
  for (const Route& r : routes) {
    for (const Auth& a : auths) {
      SCOPED_TRACE(r.method + " " + r.target + " " + (a.headers.empty() ? "" : a.headers[0]));
      support::HttpAnswer got = support::Roundtrip(port, r.method, r.target, a.headers, r.body);
      EXPECT_EQ(got.status, 401);
      EXPECT_EQ(got.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(got.body, envelope401(a.message));
    }
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_type"), "0");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0");
  // Refused before anything was read: no line of the routes.
  EXPECT_THAT(api.Process().Stdout(), Not(HasSubstr("cbody====")));

  // With either key's token, in any letter case of the scheme: the routes as always.
  const int64_t type = support::PostType(port, 1, "", {kBearer});
  EXPECT_EQ(type, 1);
  support::HttpAnswer shop =
      support::PostJSON(port, "/notice/message", support::NoticeBody(type, {"o-1"}), {kBearer});
  EXPECT_EQ(shop.status, 200);
  EXPECT_EQ(shop.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
  EXPECT_FALSE(shop.HasHeader("WWW-Authenticate"));
  support::HttpAnswer crm =
      support::PostJSON(port, "/notice/message", support::NoticeBody(type, {"o-2"}),
                        {"Authorization: bEaReR  " + kOtherToken + " "});
  EXPECT_EQ(crm.status, 200) << crm.body;
  EXPECT_EQ(support::Roundtrip(port, "GET", "/notice/msgtype?id=1", {kBearer}).status, 200);
  EXPECT_EQ(support::Roundtrip(port, "GET", "/notice/message/delivery?id=1", {kBearer}).body,
            R"({"success":true,"code":200,"message":"ok","data":[]})");
  // Each notice names the key it came with.
  EXPECT_EQ(support::Query("SELECT message_id, api_key, metadata FROM message_caller ORDER BY "
                           "message_id"),
            (std::vector<support::Row>{{"1", "shop", std::nullopt}, {"2", "crm", std::nullopt}}));

  // The platform's routes and the cross-origin preflight ask for no key.
  const std::string ts = "1700000000", nonce = "1";
  support::HttpAnswer verify =
      support::Roundtrip(port, "GET",
                         "/wx?signature=" + wx::Signature({"test-token", ts, nonce}) +
                             "&timestamp=" + ts + "&nonce=" + nonce + "&echostr=hello");
  EXPECT_EQ(verify.status, 200);
  EXPECT_EQ(verify.body, "hello");
  support::HttpAnswer preflight =
      support::Roundtrip(port, "OPTIONS", "/notice/message",
                         {"Origin: https://app.example",
                          "Access-Control-Request-Headers: authorization, "
                          "idempotency-key"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "\"Options Request!\"");
  // With keys, a browser may send Idempotency-Key and read the notice API's own headers.
  EXPECT_THAT(preflight.Header("Access-Control-Allow-Headers"),
              ::testing::EndsWith(", Content-Type, Pragma, Idempotency-Key"));
  EXPECT_THAT(preflight.Header("Access-Control-Expose-Headers"),
              ::testing::EndsWith(", FooBar, Notice-Id, Idempotent-Replayed, Warning"));

  // The console names the key on the notice's page and in the list, in the browser.
  auto url = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(api.OpsPort()) + path;
  };
  auto out = support::Browse(
      {{"login", kUser + ":" + kPassword},
       {"steps",
        {{{"go", url("/console/notice?id=2")}},
         {{"eval",
           "Array.from(document.querySelectorAll('dl.facts dt')).filter(e => e.textContent == "
           "'API key').map(e => e.nextElementSibling.textContent)"}},
         {{"go", url("/console/notices")}},
         {{"eval",
           "Array.from(document.querySelectorAll('tr[data-notice-id] td:nth-child(3) .muted'))"
           ".map(e => e.textContent)"}}}}});
  EXPECT_EQ(out["results"][1], nlohmann::json::array({"crm"}));
  EXPECT_EQ(out["results"][3], nlohmann::json::array({"by crm", "by shop"}));
  EXPECT_TRUE(out["exceptions"].empty()) << out["exceptions"];
}

// Metadata is stored with the notice, in the system's JSON form, and read back beside a page
// of its ledger; what is no object of at most 4096 bytes is refused, nothing stored.
TEST(Callers, MetadataIsStoredAndReadBack) {
  support::ResetTables();
  support::Apiserver api;
  const uint16_t port = api.Port();
  const int64_t type = support::PostType(port);
  auto withMetadata = [&](const std::string& metadata) {
    std::string body = support::NoticeBody(type, {"o-1", "o-2"});
    body.insert(body.size() - 1, R"(, "metadata" : )" + metadata);
    return support::PostJSON(port, "/notice/message", body);
  };
  const std::string refusal =
      R"({"success":false,"code":400,"message":"metadata: a JSON object of at most 4096 bytes )"
      R"(as written, the caller's own reference","data":null})";
  const std::string big = R"({"k":")" + std::string(4096 - 8, 'x') + R"("})";
  ASSERT_EQ(big.size(), 4096u - 8 + 8);
  const std::string tooBig = R"({"k":")" + std::string(4096 - 7, 'x') + R"("})";
  for (const std::string& bad : {std::string("[1]"), std::string(R"("order-1")"), std::string("42"),
                                 std::string("true"), tooBig, std::string(R"({"a":"\ud800"})")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    support::HttpAnswer a = withMetadata(bad);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, refusal);
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_caller"), "0");

  // null is none: stored as a notice without metadata (and without a row of its own).
  support::HttpAnswer none = withMetadata("null");
  ASSERT_EQ(none.status, 200) << none.body;
  support::HttpAnswer kept =
      withMetadata(R"({"order": "1234", "<b>":[1, 2.5, {"z":null,"a":true}]})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  support::HttpAnswer largest = withMetadata(big);
  ASSERT_EQ(largest.status, 200) << largest.body;
  EXPECT_EQ(
      support::Query("SELECT message_id, api_key, metadata FROM message_caller ORDER BY "
                     "message_id"),
      (std::vector<support::Row>{
          {"2", std::nullopt, R"({"\u003cb\u003e":[1,2.5,{"a":true,"z":null}],"order":"1234"})"},
          {"3", std::nullopt, big}}));

  const std::string page2 =
      support::Roundtrip(port, "GET", "/notice/message/delivery?id=2&limit=10").body;
  EXPECT_EQ(page2,
            R"({"success":true,"code":200,"message":"ok","data":{"status":"active","counts":{},)"
            R"("rows":[],"next":null,"metadata":{"\u003cb\u003e":[1,2.5,{"a":true,"z":null}],)"
            R"("order":"1234"}}})");
  const std::string page1 =
      support::Roundtrip(port, "GET", "/notice/message/delivery?id=1&after=").body;
  EXPECT_EQ(page1,
            R"({"success":true,"code":200,"message":"ok","data":{"status":"active","counts":{},)"
            R"("rows":[],"next":null,"metadata":null}})");
  // The ledger's own answer is as it was.
  EXPECT_EQ(support::Roundtrip(port, "GET", "/notice/message/delivery?id=2").body,
            R"({"success":true,"code":200,"message":"ok","data":[]})");
}

// The ledger of a notice of 50,000 recipients (two cycles, as runs record them) read a page at
// a time: every row once, in the ledger's order, with the notice's counts and status.
TEST(Callers, TheLedgerOfALargeNoticeInPages) {
  support::ResetTables();
  // The rows are written by the test; a run of the instant job would resume the later cycle's
  // pending ones and change the counts under the pages.
  support::ApiserverOptions o;
  o.extraConf = "[push]\ninstant_schedule = \"0 0 0 1 1 *\"\n";
  support::Apiserver api(o);
  const uint16_t port = api.Port();
  const int64_t type = support::PostType(port);
  ASSERT_EQ(support::PostJSON(port, "/notice/message", support::NoticeBody(type, {"o-0"})).status,
            200);
  // The first cycle: 50,000 recipients, one in ten failed; a later cycle: the first 3 again.
  support::Exec(
      "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
      "msgid, recorded_at, sent_at, finished_at) SELECT 1, '0000-00-00 00:00:00', seq, "
      "CONCAT('o-', seq), IF(seq % 10 = 9, 'failed', 'delivered'), 0, 'ok', NULL, NOW(), NOW(), "
      "NULL FROM seq_0_to_49999");
  support::Exec(
      "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
      "msgid, recorded_at, sent_at, finished_at) SELECT 1, '2027-01-02 03:04:05', seq, "
      "CONCAT('o-', seq), 'pending', NULL, '', NULL, NOW(), NULL, NULL FROM seq_0_to_2");

  for (const char* bad : {"limit=0", "limit=1001", "limit=x", "after=12", "after=z:-1",
                          "after=abc:1", "limit=5&after=z"}) {
    support::HttpAnswer a =
        support::Roundtrip(port, "GET", std::string("/notice/message/delivery?id=1&") + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_THAT(a.body, HasSubstr(R"("success":false,"code":400,"message":")")) << bad;
  }
  EXPECT_EQ(support::Roundtrip(port, "GET", "/notice/message/delivery?id=9&limit=5").body,
            R"({"success":false,"code":400,"message":"id: no notice has the id 9","data":null})");

  // Pages of 1000, and of 3 across the cycles' border.
  for (int limit : {1000, 3}) {
    SCOPED_TRACE(limit);
    std::string after;
    std::vector<std::string> seen;
    int pages = 0;
    for (;;) {
      std::string target = "/notice/message/delivery?id=1&limit=" + std::to_string(limit);
      if (!after.empty()) target += "&after=" + after;
      support::HttpAnswer a = support::Roundtrip(port, "GET", target);
      ASSERT_EQ(a.status, 200) << a.body;
      const nlohmann::json data = nlohmann::json::parse(a.body)["data"];
      ++pages;
      EXPECT_EQ(data["status"], "active");
      EXPECT_EQ(data["counts"],
                nlohmann::json::parse(R"({"delivered":45000,"failed":5000,"pending":3})"));
      EXPECT_LE(data["rows"].size(), static_cast<size_t>(limit));
      for (const auto& row : data["rows"]) {
        seen.push_back(row["cycle"].get<std::string>() + " " + row["openid"].get<std::string>());
      }
      if (data["next"].is_null()) break;
      EXPECT_EQ(data["rows"].size(), static_cast<size_t>(limit));
      after = data["next"];
      if (limit == 3 && pages > 20) break;  // enough of the small pages
    }
    if (limit == 3) {
      ASSERT_GE(seen.size(), 6u);
      EXPECT_THAT(seen[0], ::testing::EndsWith(" o-0"));
      EXPECT_THAT(seen[2], ::testing::EndsWith(" o-2"));
      EXPECT_EQ(seen[3], "0001-01-01T00:00:00Z o-0");  // the older cycle, from its start
      continue;
    }
    EXPECT_EQ(pages, 51);
    ASSERT_EQ(seen.size(), 50003u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 50003u);
    EXPECT_THAT(seen[0], ::testing::StartsWith("2027-01-02T"));
    EXPECT_EQ(seen[3], "0001-01-01T00:00:00Z o-0");
    EXPECT_EQ(seen[3 + 49999], "0001-01-01T00:00:00Z o-49999");
  }

  // Cancelled: the pending rows become cancelled, the status says so.
  ASSERT_EQ(support::PostJSON(port, "/notice/message/cancel?id=1", "").status, 200);
  const nlohmann::json data = nlohmann::json::parse(
      support::Roundtrip(port, "GET", "/notice/message/delivery?id=1&limit=1").body)["data"];
  EXPECT_EQ(data["status"], "cancelled");
  EXPECT_EQ(data["counts"]["cancelled"], 3);
  EXPECT_EQ(data["rows"][0]["state"], "cancelled");
}

// A notice that no push job will send as stored is still stored, with a Warning that says
// why; the console marks it. A notice that will be sent has none.
TEST(Callers, ANoticeNeverSentIsStoredWithAWarning) {
  support::ResetTables();
  support::ApiserverOptions o;
  o.ops = true;
  o.consoleUser = kUser;
  o.consolePassword = kPassword;
  support::Apiserver api(o);
  const uint16_t port = api.Port();
  const int64_t instant = support::PostType(port);
  const int64_t odd = support::PostType(port, 7);
  const int64_t undated = support::PostType(port, 2, R"(,"push_date":"next week")");
  const std::string prefix = "199 - \"no push job will send this notice as stored: ";
  struct Case {
    std::string body;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {support::NoticeBody(instant, {"o-1"}), ""},
      {support::NoticeBody(0, {"o-1"}),
       prefix + "msg_type_id 0 is the id of no notice type, so no push job sends it\""},
      {support::NoticeBody(instant, {}), prefix + "its target names no recipient\""},
      {R"({"msg_type_id":1,"keys":["first"],"content":[{"value":"Hi"}]})",
       prefix + "its target names no recipient\""},
      {support::NoticeBody(odd, {}),
       prefix + "notice type 2 has remind_type_id 7, which no push job sends\", " + prefix +
           "its target names no recipient\""},
      {support::NoticeBody(undated, {"o-1"}),
       prefix +
           "notice type 3 has a push_date that is not a date written YYYY-MM-DD, so its notices "
           "are not sent\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    support::HttpAnswer a = support::PostJSON(port, "/notice/message", c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
    EXPECT_EQ(a.HasHeader("Warning"), !c.warning.empty());
    EXPECT_EQ(a.Header("Warning"), c.warning);
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "6");

  auto url = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(api.OpsPort()) + path;
  };
  auto out = support::Browse(
      {{"login", kUser + ":" + kPassword},
       {"steps",
        {{{"go", url("/console/notices")}},
         {{"eval",
           "Array.from(document.querySelectorAll('tr[data-notice-id]')).map(e => [e.dataset."
           "noticeId, !!e.querySelector('.badge.never-sent')])"}},
         {{"go", url("/console/notice?id=2")}},
         {{"eval", "document.querySelector('dd.never-sent').textContent"}}}}});
  EXPECT_EQ(out["results"][1], nlohmann::json::parse(R"([["6",true],["5",true],["4",true],)"
                                                     R"(["3",true],["2",true],["1",false]])"));
  EXPECT_EQ(out["results"][3],
            "msg_type_id 0 is the id of no notice type, so no push job sends it");
}

// A retry whose body holds the same JSON written otherwise is the same request; with API keys,
// the same key from another caller is another request.
TEST(Callers, ARetryWrittenOtherwiseIsAReplay) {
  support::ResetTables();
  support::Apiserver api(keyed());
  const uint16_t port = api.Port();
  const int64_t type = support::PostType(port, 1, "", {kBearer});
  const std::string body = support::NoticeBody(type, {"o-1"});
  nlohmann::json reordered = nlohmann::json::parse(body);
  std::string rewritten = "{\n  \"content\" : " + reordered["content"].dump(2) +
                          ",\n  \"target\": [ \"o-1\" ], \"keys\":[\"first\"], \"msg_type_id\": " +
                          std::to_string(type) + "\n}\n";
  const std::vector<std::string> key = {kBearer, "Idempotency-Key: order-1"};
  support::HttpAnswer first = support::PostJSON(port, "/notice/message", body, key);
  ASSERT_EQ(first.status, 200) << first.body;
  support::HttpAnswer again = support::PostJSON(port, "/notice/message", rewritten, key);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.Header("Notice-Id"), first.Header("Notice-Id"));
  EXPECT_EQ(again.body, first.body);
  // Another value is another request.
  support::HttpAnswer other =
      support::PostJSON(port, "/notice/message", support::NoticeBody(type, {"o-2"}), key);
  EXPECT_EQ(other.status, 422);
  // The same key and body from the other caller.
  support::HttpAnswer crm =
      support::PostJSON(port, "/notice/message", body,
                        {"Authorization: Bearer " + kOtherToken, "Idempotency-Key: order-1"});
  EXPECT_EQ(crm.status, 422);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "1");
}

// [http] cors_extras alone: a browser may send Idempotency-Key and read Notice-Id, without keys.
TEST(Callers, CorsExtrasLetABrowserSendAndReadTheNoticeHeaders) {
  support::ResetTables();
  support::ApiserverOptions o;
  o.extraConf = "[http]\ncors_extras = true\n";
  support::Apiserver api(o);
  const std::string allow =
      "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, thumbnail, "
      "session, X_Requested_With, Accept, Origin, Host, Connection, Accept-Encoding, "
      "Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, X-Requested-With, "
      "If-Modified-Since, Cache-Control, Content-Type, Pragma, Idempotency-Key";
  const std::string expose =
      "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
      "Content-Language, Content-Type, Expires, Last-Modified, Pragma, FooBar, Notice-Id, "
      "Idempotent-Replayed, Warning";
  support::HttpAnswer preflight =
      support::Roundtrip(api.Port(), "OPTIONS", "/notice/message", {"Origin: https://app.example"});
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), allow);
  EXPECT_EQ(preflight.Header("Access-Control-Expose-Headers"), expose);
  const int64_t type = support::PostType(api.Port());
  support::HttpAnswer posted =
      support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, {"o-1"}),
                        {"Origin: https://app.example", "Idempotency-Key: k-1"});
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.Header("Notice-Id"), "1");
  EXPECT_EQ(posted.Header("Access-Control-Expose-Headers"), expose);
  // No keys: nothing asks for a token.
  EXPECT_FALSE(posted.HasHeader("WWW-Authenticate"));
}

}  // namespace
