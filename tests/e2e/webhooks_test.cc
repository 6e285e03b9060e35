// Delivery webhooks end to end: the real binary (one, or two on one database) with [webhooks],
// the real database, the platform stand-in and a stand-in of the caller's receiver. The instant
// job runs on the quick schedule; the platform's reports of finished sends are posted as the
// platform posts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSecret = "the receiver's secret, 0123456789";

// The ledger rows of notice id, as the delivery route gives them.
nlohmann::json Rows(uint16_t port, const std::string& id) {
  return nlohmann::json::parse(
      support::Roundtrip(port, "GET", "/notice/message/delivery?id=" + id).body)["data"];
}

// Waits until every row of notice id is sent, then reports each send delivered, as the
// platform does; the rows.
nlohmann::json SentAndDelivered(uint16_t port, const std::string& token, const std::string& id,
                                size_t recipients) {
  EXPECT_TRUE(support::WaitUntil(60s, [&] {
    nlohmann::json rows = Rows(port, id);
    if (rows.size() != recipients) return false;
    for (const auto& r : rows) {
      if (r["state"] != "sent") return false;
    }
    return true;
  }));
  nlohmann::json rows = Rows(port, id);
  for (const auto& r : rows) {
    EXPECT_EQ(support::ReportFinished(port, token, r["openid"], r["msgid"]).status, 200);
  }
  return rows;
}

// Every batch is signed as the receiver checks it, JSON, and of at most 100 events.
void ExpectWellFormed(const std::vector<support::Batch>& batches) {
  for (const support::Batch& b : batches) {
    EXPECT_TRUE(b.signatureOK) << b.signature << " " << b.body.substr(0, 200);
    EXPECT_EQ(b.contentType, "application/json");
    EXPECT_GE(b.Events().size(), 1u);
    EXPECT_LE(b.Events().size(), 100u);
  }
}

// A notice to three recipients with the caller's metadata: exactly one sent and one delivered
// event per recipient, each with the row's key, state and the platform's answer, and the
// metadata; every batch signed; counted in the metrics.
TEST(Webhooks, ANormalPushGivesOneSentAndOneDeliveredEventPerRecipient) {
  support::ResetTables();
  support::FakePlatform fake;
  support::WebhookReceiver receiver(kSecret);
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.extraConf = "[push]\n" + support::kQuickInstantLine + receiver.Table();
  support::Apiserver api(o);
  const int64_t type = support::PostType(api.Port());
  std::string body = support::NoticeBody(type, {"w-0", "w-1", "w-2"});
  body.insert(body.size() - 1, R"(,"metadata":{"order":"A-1001","n":[1,2]})");
  support::HttpAnswer posted = support::PostJSON(api.Port(), "/notice/message", body);
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = posted.Header("Notice-Id");

  const nlohmann::json rows = SentAndDelivered(api.Port(), o.token, id, 3);
  ASSERT_TRUE(support::WaitUntil(30s, [&] { return receiver.Taken().size() >= 6; }));
  std::this_thread::sleep_for(2s);  // none more comes
  const std::vector<nlohmann::json> events = receiver.Taken();
  ASSERT_EQ(events.size(), 6u);
  ExpectWellFormed(receiver.Batches());

  std::map<std::string, std::vector<std::string>> byRecipient;
  std::set<int64_t> ids;
  for (const nlohmann::json& e : events) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "type", "notice_id", "openid",
                                                      "position", "cycle", "state", "errcode",
                                                      "errmsg", "msgid", "at", "metadata"));
    EXPECT_TRUE(ids.insert(e["id"].get<int64_t>()).second) << e;
    EXPECT_EQ(e["notice_id"].get<int64_t>(), std::stoll(id));
    EXPECT_EQ(e["type"], e["state"]);
    EXPECT_EQ(e["metadata"], nlohmann::json::parse(R"({"n":[1,2],"order":"A-1001"})"));
    EXPECT_EQ(e["cycle"], "0001-01-01T00:00:00Z");
    const int64_t position = e["position"];
    ASSERT_GE(position, 0);
    ASSERT_LT(position, 3);
    const auto& row = rows[static_cast<size_t>(position)];
    EXPECT_EQ(e["openid"], row["openid"]);
    EXPECT_EQ(e["errcode"], 0);
    EXPECT_EQ(e["errmsg"], "ok");
    EXPECT_EQ(e["msgid"], row["msgid"]);
    EXPECT_TRUE(e["at"].is_string());
    byRecipient[e["openid"]].push_back(e["state"]);
  }
  // In id order, which is each row's order of changes.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1]["id"], events[i]["id"]);
  EXPECT_THAT(byRecipient["w-0"], ElementsAre("sent", "delivered"));
  EXPECT_THAT(byRecipient["w-1"], ElementsAre("sent", "delivered"));
  EXPECT_THAT(byRecipient["w-2"], ElementsAre("sent", "delivered"));

  // What the receiver got is what docs/openapi.yaml describes.
  nlohmann::json exchanges = nlohmann::json::array();
  for (const support::Batch& b : receiver.Batches()) {
    exchanges.push_back(
        {{"webhook", "deliveryEvents"},
         {"headers", {{"Notice-Signature", b.signature}, {"Content-Type", b.contentType}}},
         {"body", b.body}});
  }
  support::TempDir dir("openapi");
  std::ofstream(dir.Path() + "/served.json")
      << support::Roundtrip(api.OpsPort(), "GET", "/openapi.json").body;
  std::ofstream(dir.Path() + "/exchanges.json") << exchanges.dump();
  const std::string src = NOTICE_SOURCE_DIR;
  support::ProcessResult checked = support::RunProcess(
      {"/usr/bin/python3", src + "/tests/support/openapi_check.py", src + "/docs/openapi.yaml",
       dir.Path() + "/served.json", dir.Path() + "/exchanges.json"},
      {.timeout = 60s});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;

  // The outbox is empty; the counts say so.
  EXPECT_TRUE(support::WaitUntil(
      5s, [] { return support::Scalar("SELECT COUNT(*) FROM webhook_event") == "0"; }));
  const std::string metrics = support::Roundtrip(api.OpsPort(), "GET", "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("notice_webhook_events_total{result=\"sent\"} 6\n"));
  EXPECT_THAT(metrics, HasSubstr("notice_webhook_events_total{result=\"failed\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("# TYPE notice_webhook_events_waiting gauge\n"));
  EXPECT_THAT(metrics, HasSubstr("# TYPE notice_webhook_oldest_event_age_seconds gauge\n"));
}

// Two instances on one database, each with the webhooks: one of them sends at a time, so no
// event reaches the receiver twice, and every one reaches it, in id order.
TEST(Webhooks, TwoInstancesDeliverNoEventTwice) {
  support::ResetTables();
  support::FakePlatform fake;
  support::WebhookReceiver receiver(kSecret);
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.extraConf = "stable_token = true\n[push]\n" + support::kQuickInstantLine + "concurrency = 8\n" +
                receiver.Table();
  support::Apiserver one(o), two(o);
  const int64_t type = support::PostType(one.Port());
  support::HttpAnswer posted = support::PostJSON(
      one.Port(), "/notice/message", support::NoticeBody(type, support::Recipients("two-", 150)));
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = posted.Header("Notice-Id");

  EXPECT_TRUE(support::WaitUntil(60s, [&] {
    nlohmann::json rows = Rows(one.Port(), id);
    size_t sent = 0;
    for (const auto& r : rows) sent += r["state"] == "sent" ? 1 : 0;
    return sent == 150;
  }));
  // The reports reach either instance, as the platform's may.
  nlohmann::json rows = Rows(one.Port(), id);
  for (size_t i = 0; i < rows.size(); ++i) {
    support::Apiserver& to = i % 2 == 0 ? one : two;
    EXPECT_EQ(
        support::ReportFinished(to.Port(), o.token, rows[i]["openid"], rows[i]["msgid"]).status,
        200);
  }
  ASSERT_TRUE(support::WaitUntil(60s, [&] { return receiver.Taken().size() >= 300; }));
  std::this_thread::sleep_for(2s);
  const std::vector<nlohmann::json> events = receiver.Taken();
  ExpectWellFormed(receiver.Batches());
  ASSERT_EQ(events.size(), 300u);
  std::set<int64_t> ids;
  std::set<std::pair<int64_t, std::string>> changes;
  for (const nlohmann::json& e : events) {
    EXPECT_TRUE(ids.insert(e["id"].get<int64_t>()).second) << "delivered twice: " << e;
    changes.insert({e["position"].get<int64_t>(), e["state"].get<std::string>()});
  }
  EXPECT_EQ(changes.size(), 300u);  // a sent and a delivered event of each recipient
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1]["id"], events[i]["id"]);
}

}  // namespace
