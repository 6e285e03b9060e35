// Deliveries end to end: the real binary (two of them, or one killed and started again), the
// real database and the platform stand-in, on the real clock. The instant job runs on the quick
// schedule (every 20 seconds); each test waits for real activations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"
#include "wx/crypto.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The [push] table of every service here.
const std::string kPush = "[push]\n" + support::kQuickInstantLine;

// Leaves at least lead before the next activation, for setting up.
system_clock::time_point ActivationAfter(seconds lead) {
  if (support::NextQuickActivation() - system_clock::now() < lead) {
    std::this_thread::sleep_until(support::NextQuickActivation() + 1s);
  }
  return support::NextQuickActivation();
}

// Posts a notice type of remind type 1 and a notice of it to the recipients.
void PostNotice(support::Apiserver& api, const std::vector<std::string>& to) {
  const int64_t type = support::PostType(api.Port());
  auto notice = support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, to));
  ASSERT_EQ(notice.status, 200) << notice.body;
}

// t as the database holds times written in UTC.
std::string UTC(system_clock::time_point t) {
  time_t secs = system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Two instances on one database, sending 16 at a time with stable tokens: each recipient gets
// exactly one send in the cycle, one instance skips, the sends follow the activation closely,
// and the ledger tells each send's fate as the platform reports it.
TEST(Delivery, TwoInstancesSendEachRecipientOnceAndTrackEverySend) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 100, .builtin = true});
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.extraConf = "stable_token = true\n" + kPush + "concurrency = 16\n";
  auto activation = ActivationAfter(12s);
  support::Apiserver one(o), two(o);
  PostNotice(one, support::Recipients("many-", 200));  // message 1
  PostNotice(two, support::Recipients("few-", 3));     // message 2
  ASSERT_GT(activation - system_clock::now(), 1s) << "setting up took too long";

  ASSERT_TRUE(support::WaitUntil(activation + 20s, [&] { return fake.TemplateSends() >= 203; }))
      << fake.TemplateSends() << " sends\n"
      << one.Process().Stderr() << two.Process().Stderr();
  std::this_thread::sleep_for(3s);  // nothing more comes

  auto per = fake.SendsPerRecipient();
  EXPECT_EQ(per.size(), 203u);
  for (const auto& [to, n] : per) EXPECT_EQ(n, 1) << to;
  // Both fired; one ran, the other skipped.
  EXPECT_THAT(one.Process().Stdout(), HasSubstr("send instant msg\n"));
  EXPECT_THAT(two.Process().Stdout(), HasSubstr("send instant msg\n"));
  std::string skipped = "SendInstantMsg skipped: another instance is running it";
  bool oneSkipped = one.Process().Stderr().find(skipped) != std::string::npos;
  bool twoSkipped = two.Process().Stderr().find(skipped) != std::string::npos;
  EXPECT_NE(oneSkipped, twoSkipped);
  EXPECT_TRUE(fake.Requests(support::kTokenPath).empty());
  EXPECT_FALSE(fake.Requests(support::kStableTokenPath).empty());
  // Sent within 6 seconds of the activation, by the ledger's own record.
  EXPECT_LE(std::stoi(support::Scalar("SELECT TIMESTAMPDIFF(SECOND, '" + UTC(activation) +
                                      "', MAX(sent_at)) FROM delivery")),
            6);

  // The sender's lines: each recipient's data2, jsonstr and its text, and wxresp together.
  std::istringstream err((oneSkipped ? two : one).Process().Stderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  size_t groups = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch to;
    if (!std::regex_search(lines[i], to, std::regex(" data2\\+{10}.*touser:([a-z]+-[0-9]+)\\]$"))) {
      continue;
    }
    ASSERT_LT(i + 3, lines.size());
    EXPECT_THAT(lines[i + 1], ::testing::EndsWith(" jsonstr++++++++"));
    EXPECT_THAT(lines[i + 2], HasSubstr("\"touser\":\"" + to[1].str() + "\"}"));
    EXPECT_THAT(lines[i + 3], HasSubstr(" wxresp========="));
    ++groups;
  }
  EXPECT_EQ(groups, 203u);

  // The ledger of message 2 through the API.
  auto a = support::Roundtrip(one.Port(), "GET", "/notice/message/delivery?id=2",
                              {"Origin: http://example.test"});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  auto body = nlohmann::json::parse(a.body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["code"], 200);
  ASSERT_TRUE(body["data"].is_array());
  ASSERT_EQ(body["data"].size(), 3u);
  std::vector<int64_t> msgids;
  for (size_t i = 0; i < 3; ++i) {
    const auto& row = body["data"][i];
    EXPECT_EQ(row["openid"], "few-" + std::to_string(i));
    EXPECT_EQ(row["cycle"], "0001-01-01T00:00:00Z");  // never sent before this cycle
    EXPECT_EQ(row["state"], "sent");
    EXPECT_EQ(row["errcode"], 0);
    EXPECT_EQ(row["errmsg"], "ok");
    ASSERT_TRUE(row["msgid"].is_number_integer()) << row;
    msgids.push_back(row["msgid"]);
    EXPECT_TRUE(row["sent_at"].is_string());
    EXPECT_TRUE(row["finished_at"].is_null());
  }
  EXPECT_EQ(support::Roundtrip(one.Port(), "GET", "/notice/message/delivery?id=77").body,
            R"({"success":true,"code":200,"message":"ok","data":[]})");
  for (const char* bad : {"", "?id=", "?id=abc", "?id=0", "?id=-2"}) {
    auto refused =
        support::Roundtrip(one.Port(), "GET", std::string("/notice/message/delivery") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body,
              R"({"success":false,"code":400,"message":"id: the notice's id, a positive integer",)"
              R"("data":null})")
        << bad;
  }

  // The platform reports each send's fate: plain, encrypted, and for a send of nobody's.
  const std::string timestamp = "1700000001", nonce = "4242";
  const std::string query = "signature=" + wx::Signature({o.token, timestamp, nonce}) +
                            "&timestamp=" + timestamp + "&nonce=" + nonce;
  auto plain = support::Roundtrip(one.Port(), "POST", "/wx?" + query, {},
                                  support::FinishEvent("few-0", msgids[0], "success"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "");
  auto key = wx::DecodeAESKey(o.aesKey);
  ASSERT_TRUE(key.ok());
  auto encrypt =
      wx::Encrypt(*key, "0123456789abcdef",
                  support::FinishEvent("few-1", msgids[1], "failed:user block"), o.appID);
  ASSERT_TRUE(encrypt.ok());
  auto encrypted = support::Roundtrip(
      two.Port(), "POST",
      "/wx?" + query +
          "&encrypt_type=aes&msg_signature=" + wx::Signature({o.token, timestamp, nonce, *encrypt}),
      {},
      "<xml><ToUserName><![CDATA[gh_account]]></ToUserName><Encrypt><![CDATA[" + *encrypt +
          "]]></Encrypt></xml>");
  EXPECT_EQ(encrypted.status, 200);
  EXPECT_EQ(encrypted.body, "");
  auto unknown = support::Roundtrip(one.Port(), "POST", "/wx?" + query, {},
                                    support::FinishEvent("few-2", 987654321, "success"));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "");

  body = nlohmann::json::parse(
      support::Roundtrip(one.Port(), "GET", "/notice/message/delivery?id=2").body);
  EXPECT_EQ(body["data"][0]["state"], "delivered");
  EXPECT_EQ(body["data"][1]["state"], "blocked");
  EXPECT_EQ(body["data"][2]["state"], "sent");
  EXPECT_TRUE(body["data"][0]["finished_at"].is_string());
}

// A second database on the test server, with the schema, for a service that runs beside the
// one on the test database.
std::string SecondDatabase(const std::string& name) {
  std::ifstream in(std::string(NOTICE_SOURCE_DIR) + "/deploy/schema.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  support::Exec("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name +
                " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE " + name + "; " +
                schema.str());
  return support::DatabaseUser() + ":" + support::DatabasePassword() +
         "@tcp(127.0.0.1:" + std::to_string(support::DatabasePort()) + ")/" + name +
         "?parseTime=true";
}

// Two cases over the same two activations, each on a database of its own:
//   - a service killed with SIGKILL after about 5 of 20 sends and started again: the next
//     activations send the rest of the cycle, at most one recipient twice (the send in flight);
//   - the platform's quota (errcode 45009) at the 3rd send: exactly 3 sends, the rest pending,
//     and sent by the next run once the platform accepts again.
TEST(Delivery, AKilledRunAndAQuotaLeaveTheRestForTheNextRun) {
  support::ResetTables();
  const std::string quotaDSN = SecondDatabase("notice_quota");
  support::FakePlatform killFake, quotaFake;
  killFake.Script(support::kTemplateSendPath, {},
                  support::FakeAnswer{.delayMs = 300, .builtin = true});
  const support::FakeAnswer quota{
      .body = R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})"};
  quotaFake.Script(support::kTemplateSendPath, {{.builtin = true}, {.builtin = true}}, quota);
  support::ApiserverOptions ko, qo;
  ko.apiURL = killFake.URL();
  qo.apiURL = quotaFake.URL();
  qo.dsn = quotaDSN;
  ko.extraConf = qo.extraConf = kPush;

  auto first = ActivationAfter(12s);
  auto killed = std::make_unique<support::Apiserver>(ko);
  support::Apiserver quotaService(qo);
  PostNotice(*killed, support::Recipients("k-", 20));
  PostNotice(quotaService, support::Recipients("q-", 10));
  ASSERT_GT(first - system_clock::now(), 1s) << "setting up took too long";

  // The first activation: about 5 sends, then the end of the process, in the middle of a send
  // (each takes 300 ms). The marks of the sends answered before it are written by then: they
  // are gathered for 5 ms, and a kill within that time could resend one more recipient.
  ASSERT_TRUE(support::WaitUntil(first + 20s, [&] { return killFake.TemplateSends() >= 5; }));
  std::this_thread::sleep_for(100ms);
  killed->Process().Kill();
  size_t atKill = killFake.TemplateSends();
  EXPECT_LT(atKill, 20u);
  killed = std::make_unique<support::Apiserver>(ko);  // on the same database

  ASSERT_TRUE(support::WaitUntil(first + 10s, [&] {
    return quotaService.Process().Stderr().find("errcode 45009") != std::string::npos;
  })) << quotaService.Process().Stderr();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(quotaFake.TemplateSends(), 3u);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM notice_quota.delivery WHERE state = 'pending'"),
            "8");
  quotaFake.Script(support::kTemplateSendPath, {});  // the quota is back

  // Everything has gone out once the killed instance's lease has run out (30 s) and the next
  // activation after it has run.
  ASSERT_TRUE(support::WaitUntil(first + 30s + 20s + 20s,
                                 [&] {
                                   return killFake.SendsPerRecipient().size() == 20u &&
                                          quotaFake.TemplateSends() == 11u;
                                 }))
      << killed->Process().Stdout() << killed->Process().Stderr();
  std::this_thread::sleep_for(3s);

  auto per = killFake.SendsPerRecipient();
  int twice = 0;
  for (const auto& [to, n] : per) {
    EXPECT_LE(n, 2) << to;
    twice += n - 1;
  }
  EXPECT_LE(twice, 1);
  EXPECT_EQ(killFake.TemplateSends(), 20u + twice);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent' AND `cycle` = "
                            "'0000-00-00 00:00:00'"),
            "20");

  auto q = quotaFake.SendsPerRecipient();
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q["q-2"], 2);  // refused for the quota, then sent
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM notice_quota.delivery WHERE state = 'sent'"),
            "10");
  support::Exec("DROP DATABASE notice_quota");
}

}  // namespace
