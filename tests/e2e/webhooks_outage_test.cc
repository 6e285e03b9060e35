// Delivery webhooks through outages, end to end: a receiver that refuses connections for a
// minute, and a service killed with SIGKILL while events wait, then started again. The real
// binary, the real database, the platform stand-in and the receiver's stand-in; the instant job
// on the quick schedule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/receiver.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kSecret = "the receiver's secret, 0123456789";

nlohmann::json Rows(uint16_t port, const std::string& id) {
  return nlohmann::json::parse(
      support::Roundtrip(port, "GET", "/notice/message/delivery?id=" + id).body)["data"];
}

// Posts a notice to n recipients and waits until each is sent; its id and rows.
std::pair<std::string, nlohmann::json> PushedNotice(uint16_t port, const std::string& prefix,
                                                    int n) {
  const int64_t type = support::PostType(port);
  std::string body = support::NoticeBody(type, support::Recipients(prefix, n));
  body.insert(body.size() - 1, R"(,"metadata":{"batch":")" + prefix + "\"}");
  support::HttpAnswer posted = support::PostJSON(port, "/notice/message", body);
  EXPECT_EQ(posted.status, 200) << posted.body;
  const std::string id = posted.Header("Notice-Id");
  EXPECT_TRUE(support::WaitUntil(60s, [&] {
    nlohmann::json rows = Rows(port, id);
    size_t sent = 0;
    for (const auto& r : rows) sent += r["state"] == "sent" ? 1 : 0;
    return sent == static_cast<size_t>(n);
  }));
  return {id, Rows(port, id)};
}

// Every change of every recipient of rows arrived once, in id order, signed: each recipient's
// sent and delivered event.
void ExpectEveryEventOnce(const support::WebhookReceiver& receiver, const nlohmann::json& rows) {
  const std::vector<nlohmann::json> events = receiver.Taken();
  std::set<int64_t> ids;
  std::set<std::pair<std::string, std::string>> changes;
  for (const nlohmann::json& e : events) {
    EXPECT_TRUE(ids.insert(e["id"].get<int64_t>()).second) << "twice: " << e;
    changes.insert({e["openid"].get<std::string>(), e["state"].get<std::string>()});
  }
  for (const auto& r : rows) {
    const std::string openid = r["openid"];
    EXPECT_TRUE(changes.contains({openid, "sent"})) << openid;
    EXPECT_TRUE(changes.contains({openid, "delivered"})) << openid;
  }
  EXPECT_EQ(events.size(), 2 * rows.size());
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1]["id"], events[i]["id"]);
  for (const support::Batch& b : receiver.Batches()) EXPECT_TRUE(b.signatureOK) << b.signature;
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM webhook_event"), "0");
}

// The receiver refuses connections for 60 seconds, from before the push to after its reports:
// the events wait in the outbox (the console shows them, the metrics count the failed tries)
// and all of them arrive once it is up again, none lost, in id order.
TEST(WebhooksOutage, AReceiverDownForAMinuteGetsEveryEventAfterwards) {
  support::ResetTables();
  support::FakePlatform fake;
  support::WebhookReceiver receiver(kSecret);
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.consoleUser = "operator";
  o.consolePassword = "console pw";
  o.extraConf = "[push]\n" + support::kQuickInstantLine + "concurrency = 8\n" + receiver.Table();
  support::Apiserver api(o);
  receiver.Refuse(60s);
  const auto up = std::chrono::system_clock::now() + 60s;
  const double upUnix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      60;

  auto [id, rows] = PushedNotice(api.Port(), "down-", 120);
  for (const auto& r : rows) {
    EXPECT_EQ(support::ReportFinished(api.Port(), o.token, r["openid"], r["msgid"]).status, 200);
  }
  ASSERT_LT(std::chrono::system_clock::now(), up) << "the push took longer than the outage";
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM webhook_event"), "240");
  EXPECT_TRUE(api.Process().WaitStderr("webhooks: " + receiver.URL() + " did not take ", 10s));
  EXPECT_THAT(api.Process().Stderr(), HasSubstr("Failed to connect"));
  const std::string console =
      support::Roundtrip(
          api.OpsPort(), "GET", "/console/",
          {"Authorization: Basic b3BlcmF0b3I6Y29uc29sZSBwdw=="})  // operator:console pw
          .body;
  EXPECT_THAT(console, HasSubstr("data-webhook-waiting=\"240\">240 events wait for the receiver"));
  EXPECT_TRUE(support::WaitUntil(15s, [&] {
    return support::Roundtrip(api.OpsPort(), "GET", "/metrics")
               .body.find("notice_webhook_events_waiting 240\n") != std::string::npos;
  }));

  // Up again: tried again within the pause's most (a minute), and then everything.
  ASSERT_TRUE(support::WaitUntil(up + 90s, [&] { return receiver.Taken().size() >= 240; }));
  std::this_thread::sleep_for(2s);
  ExpectEveryEventOnce(receiver, rows);
  for (const support::Batch& b : receiver.Batches()) EXPECT_GE(b.at, upUnix - 1);  // none before
}

// Events waiting when the service is killed with SIGKILL are in the outbox: the service started
// again (its lease run out) sends every one of them.
TEST(WebhooksOutage, EventsWaitingThroughAKillArriveAfterTheRestart) {
  support::ResetTables();
  support::FakePlatform fake;
  support::WebhookReceiver receiver(kSecret);
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.extraConf = "[push]\n" + support::kQuickInstantLine + receiver.Table();
  receiver.Answer(503, -1);  // the receiver takes nothing for now
  auto api = std::make_unique<support::Apiserver>(o);
  auto [id, rows] = PushedNotice(api->Port(), "kill-", 10);
  for (const auto& r : rows) {
    EXPECT_EQ(support::ReportFinished(api->Port(), o.token, r["openid"], r["msgid"]).status, 200);
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM webhook_event"), "20");
  ASSERT_TRUE(support::WaitUntil(10s, [&] { return !receiver.Batches().empty(); }));
  api->Process().Kill();
  api.reset();

  receiver.Answer(200, 0);
  support::Apiserver again(o);
  ASSERT_TRUE(support::WaitUntil(60s, [&] { return receiver.Taken().size() >= 20; }));
  std::this_thread::sleep_for(2s);
  ExpectEveryEventOnce(receiver, rows);
  // The oldest events first, each try.
  for (const support::Batch& b : receiver.Batches()) EXPECT_EQ(b.Events()[0]["id"], 1) << b.body;
}

}  // namespace
