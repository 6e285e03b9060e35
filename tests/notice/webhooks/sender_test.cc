// The sender of the delivery webhooks on the test database, against the receiver's stand-in:
// signed batches of at most 100 events in id order, deleted once taken; a batch refused tried
// again after a growing pause, events past 24 hours dropped with a line and a count; and one
// instance at a time, by the lease.
#include "notice/webhooks/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/metrics/metrics.h"
#include "mysql/mysql.h"
#include "support/apiserver.h"
#include "support/capture.h"
#include "support/receiver.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::webhooks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSecret = "0123456789abcdef-secret";

class SenderTest : public support::ServiceTest {
 protected:
  // Events of notice 1 (sent, positions from 0, msgid 100 + position), changed ago before now.
  static void AddEvents(int n, int from = 0, std::chrono::hours ago = 0h) {
    std::string sql =
        "INSERT INTO webhook_event (type, message_id, openid, `position`, `cycle`, state, "
        "errcode, errmsg, msgid, at) VALUES ";
    for (int i = from; i < from + n; ++i) {
      sql += std::string(i > from ? "," : "") + "('sent', 1, 'o" + std::to_string(i) + "', " +
             std::to_string(i) + ", '0000-00-00', 'sent', 0, 'ok', " + std::to_string(100 + i) +
             ", UTC_TIMESTAMP(6) - INTERVAL " + std::to_string(ago.count()) + " HOUR)";
    }
    support::Exec(sql);
  }
  std::unique_ptr<Sender> Start(const support::WebhookReceiver& receiver) {
    return std::make_unique<Sender>(*service->db, Settings{receiver.URL(), kSecret}, parts.Log(),
                                    &metrics);
  }
  std::string Metrics() const { return metrics.Text(); }

  base::metrics::Registry metrics;
};

TEST(Sender, SignatureAndPauses) {
  // As Python's hmac module computes it: the receiver's check.
  EXPECT_EQ(Signature(kSecret, 1700000000, R"({"events":[]})"),
            "t=1700000000,v1=3ffe8fa549a8cc210586c77c404ce1fd79db1372c85551ff148f191f58e002d7");
  std::vector<int64_t> pauses;
  std::chrono::seconds p{0};
  for (int i = 0; i < 9; ++i) pauses.push_back((p = Sender::NextPause(p)).count());
  EXPECT_THAT(pauses, ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
}

// 250 events: three batches, oldest first, each signed, each event in its form with its
// notice's metadata; gone from the outbox once taken, and counted.
TEST_F(SenderTest, BatchesGoInIdOrderAndAreDeletedOnceTaken) {
  support::Exec("INSERT INTO message_caller (message_id, metadata) VALUES (1, '{\"k\":\"v\"}')");
  AddEvents(250);
  support::WebhookReceiver receiver(kSecret);
  auto sender = Start(receiver);
  ASSERT_TRUE(support::WaitUntil(20s, [&] { return receiver.Taken().size() >= 250; }));
  sender.reset();

  std::vector<size_t> sizes;
  for (const support::Batch& b : receiver.Batches()) {
    EXPECT_TRUE(b.signatureOK) << b.signature;
    EXPECT_EQ(b.status, 200);
    sizes.push_back(b.Events().size());
  }
  EXPECT_THAT(sizes, ElementsAre(100u, 100u, 50u));
  const auto events = receiver.Taken();
  ASSERT_EQ(events.size(), 250u);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["id"], i + 1);
  std::string first = events[0].dump();
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"re(\{"at":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)",)re"
                        R"re("cycle":"0001-01-01T00:00:00Z","errcode":0,"errmsg":"ok","id":1,)re"
                        R"re("metadata":\{"k":"v"\},"msgid":100,"notice_id":1,"openid":"o0",)re"
                        R"re("position":0,"state":"sent","type":"sent"\})re")))
      << first;
  // In the system's form, members in the order of the record.
  EXPECT_THAT(
      receiver.Batches()[0].body,
      ::testing::StartsWith(R"({"events":[{"id":1,"type":"sent","notice_id":1,"openid":)"
                            R"("o0","position":0,"cycle":"0001-01-01T00:00:00Z",)"
                            R"("state":"sent","errcode":0,"errmsg":"ok","msgid":100,"at":")"));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM webhook_event"), "0");
  EXPECT_THAT(Metrics(), HasSubstr("notice_webhook_events_total{result=\"sent\"} 250\n"));
}

// A receiver that answers 500: the same batch is tried again, after 1 s, then 2 s; the events
// it has not taken within 24 hours of their change are dropped, said and counted.
TEST_F(SenderTest, ARefusedBatchIsTriedAgainAndOldEventsAreDropped) {
  AddEvents(10, 0, 25h);
  AddEvents(20, 10);
  support::WebhookReceiver receiver(kSecret);
  receiver.Answer(500, 2);
  support::Capture err(2);
  auto sender = Start(receiver);
  ASSERT_TRUE(support::WaitUntil(20s, [&] { return receiver.Taken().size() >= 20; }));
  sender.reset();
  err.Stop();

  std::vector<std::string> tries;
  for (const support::Batch& b : receiver.Batches()) {
    const auto events = b.Events();
    tries.push_back(std::to_string(b.status) + ":" + events.front()["id"].dump() + "-" +
                    events.back()["id"].dump());
  }
  EXPECT_THAT(tries, ElementsAre("500:1-30", "500:11-30", "200:11-30"));
  EXPECT_THAT(err.Text(), HasSubstr("webhooks: " + receiver.URL() +
                                    " did not take 30 events (ids 1 to 30): it answered 500 "
                                    "Internal Server Error; tried again in 1 s\n"));
  EXPECT_THAT(err.Text(),
              HasSubstr("webhooks: dropped 10 events (ids 1 to 10) that " + receiver.URL() +
                        " has not taken within 24 hours of their change\n"));
  EXPECT_THAT(err.Text(), HasSubstr("did not take 20 events (ids 11 to 30): it answered 500 "
                                    "Internal Server Error; tried again in 2 s\n"));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM webhook_event"), "0");
  const std::string m = Metrics();
  EXPECT_THAT(m, HasSubstr("notice_webhook_events_total{result=\"sent\"} 20\n"));
  EXPECT_THAT(m, HasSubstr("notice_webhook_events_total{result=\"failed\"} 50\n"));
  EXPECT_THAT(m, HasSubstr("notice_webhook_events_total{result=\"dropped\"} 10\n"));
}

// While another instance holds the lease, this one sends nothing; once it is free, it does.
// The backlog is counted all the same.
TEST_F(SenderTest, OnlyTheLeaseHolderSends) {
  support::Exec(
      "INSERT INTO job_lease (job, owner, expiry) VALUES ('WebhookEvents', 'other:1:1', "
      "UTC_TIMESTAMP(6) + INTERVAL 1 MINUTE)");
  AddEvents(3);
  support::WebhookReceiver receiver(kSecret);
  auto sender = Start(receiver);
  ASSERT_TRUE(support::WaitUntil(5s, [&] {
    return Metrics().find("notice_webhook_events_waiting 3\n") != std::string::npos;
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(receiver.Batches().empty());
  support::Exec("UPDATE job_lease SET expiry = UTC_TIMESTAMP(6) WHERE job = 'WebhookEvents'");
  ASSERT_TRUE(support::WaitUntil(15s, [&] { return receiver.Taken().size() >= 3; }));
  EXPECT_EQ(receiver.Taken().size(), 3u);
}

}  // namespace
}  // namespace notice::webhooks
