// The push runs' delivery ledger and lease on the test database: the rows a run records and
// marks, what the next run reads back, the lease between instances, and a pool of one
// connection. The platform is the in-memory sender.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "mysql/mysql.h"
#include "notice/push/job.h"
#include "notice/push/run.h"
#include "support/capture.h"
#include "support/push.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::push {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A ledger row as the tests look at it.
struct Row {
  std::string openid, state, errcode, errmsg;
  bool hasMsgID;
  std::string cycle;
};

class DeliveryTest : public support::ServiceTest {
 protected:
  // One run of a job, with its lease, which must not fail; standard error as its trace has it.
  std::string Run(const JobSpec& job, int64_t concurrency = 1) {
    config::PushConfig config;
    config.Concurrency = concurrency;
    return Run(job, config);
  }
  std::string Run(const JobSpec& job, const config::PushConfig& config) {
    support::RecordedTrace trace;
    EXPECT_TRUE(
        RunJob(job, {service->store, sender, trace, config}, *service->db, RunTime::clock::now())
            .ok());
    return trace.ErrText();
  }

  int64_t AddType(int64_t remindType) {
    model::MessageTypeReq req;
    req.RemindTypeID = remindType;
    req.TemplateID = "TPL-1";
    support::Capture quiet;
    auto r = service->types.InsertMessageType(req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->ID : 0;
  }
  void AddNotice(int64_t type, std::vector<std::string> target) {
    model::MessageReq req;
    req.MsgTypeID = type;
    req.Keys = {"first"};
    req.Content = {model::Tag{"Hello", ""}};
    req.Target = std::move(target);
    support::Capture quiet;
    ASSERT_TRUE(service->intake.InsertMessage(req).ok());
  }
  static std::vector<std::string> Recipients(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("r" + std::to_string(i));
    return out;
  }

  // The recipients of the template sends since the test began (or since from).
  std::vector<std::string> Sent(size_t from = 0) const {
    auto all = sender.Recipients();
    return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
  }

  static std::vector<Row> Ledger(int64_t message) {
    std::vector<Row> out;
    for (const auto& r : support::Query(
             "SELECT openid, state, IFNULL(errcode, 'null'), errmsg, msgid IS NOT NULL, `cycle` "
             "FROM delivery WHERE message_id = " +
             std::to_string(message) + " ORDER BY `cycle` DESC, `position`")) {
      out.push_back({*r[0], *r[1], *r[2], *r[3], *r[4] == "1", *r[5]});
    }
    return out;
  }
  static std::vector<std::string> States(int64_t message) {
    std::vector<std::string> out;
    for (const Row& r : Ledger(message)) out.push_back(r.openid + ":" + r.state);
    return out;
  }
  // Ledger rows of message 1 written directly, as a run that ended early leaves them.
  static void AddLedgerRow(int64_t position, const std::string& openid, const std::string& state,
                           const std::string& cycle = "0000-00-00") {
    support::Exec(
        "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errmsg, "
        "recorded_at) VALUES (1, '" +
        cycle + "', " + std::to_string(position) + ", '" + openid + "', '" + state +
        "', '', NOW())");
  }

  support::ScriptedSender sender;
};

const support::SenderAnswer kRefused =
    support::Refused(R"({"errcode":40003,"errmsg":"invalid openid"})");
const support::SenderAnswer kQuota =
    support::Refused(R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})");
const support::SenderAnswer kAccept = support::Accepted();

TEST_F(DeliveryTest, EachSendIsMarkedInTheLedgerAndShownByTheQuery) {
  AddNotice(AddType(1), {"a", "b", "c"});
  sender.Script({kAccept, kRefused, kAccept});

  Run(kInstantJob);

  auto rows = Ledger(1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state, "sent");
  EXPECT_EQ(rows[0].errcode, "0");
  EXPECT_TRUE(rows[0].hasMsgID);
  EXPECT_EQ(rows[1].state, "failed");
  EXPECT_EQ(rows[1].errcode, "40003");
  EXPECT_EQ(rows[1].errmsg, "invalid openid");
  EXPECT_FALSE(rows[1].hasMsgID);
  EXPECT_EQ(rows[2].state, "sent");
  // The cycle of a notice never sent before.
  for (const Row& r : rows) EXPECT_EQ(r.cycle, "0000-00-00 00:00:00");

  auto q = service->deliveries.Query(1);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 3u);
  EXPECT_EQ((*q)[0].OpenID, "a");
  EXPECT_TRUE((*q)[0].MsgID.has_value());
  EXPECT_NE((*q)[0].MsgID, (*q)[2].MsgID);  // the platform's own number of each send
  EXPECT_TRUE((*q)[0].SentAt.has_value());
  EXPECT_FALSE((*q)[0].FinishedAt.has_value());
  EXPECT_EQ((*q)[1].Errcode, 40003);
  EXPECT_TRUE(service->deliveries.Query(99).ok());
  EXPECT_TRUE(service->deliveries.Query(99)->empty());

  // The lease was given back at the run's end.
  EXPECT_EQ(support::Scalar("SELECT expiry <= UTC_TIMESTAMP(6) FROM job_lease WHERE job = "
                            "'SendInstantMsg'"),
            "1");
}

// The platform's report of each send moves its row on; the event is acknowledged either way.
TEST_F(DeliveryTest, TemplateSendJobFinishRecordsTheFateOfASend) {
  AddNotice(AddType(1), {"a", "b", "c"});
  Run(kInstantJob);
  auto sent = service->deliveries.Query(1);
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->size(), 3u);

  auto event = [](int64_t msgID, const std::string& status) {
    return "<xml><ToUserName><![CDATA[gh_account]]></ToUserName><FromUserName><![CDATA[a]]>"
           "</FromUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[event]]>"
           "</MsgType><Event><![CDATA[TEMPLATESENDJOBFINISH]]></Event><MsgID>" +
           std::to_string(msgID) + "</MsgID><Status><![CDATA[" + status + "]]></Status></xml>";
  };
  const std::pair<std::string, std::string> fates[] = {{"success", "delivered"},
                                                       {"failed:user block", "blocked"},
                                                       {"failed:system failed", "system_failed"}};
  for (size_t i = 0; i < 3; ++i) {
    support::Capture quiet;
    callbacks::Received got =
        service->callbacks.ReceiveMessage(event(*(*sent)[i].MsgID, fates[i].first));
    EXPECT_TRUE(got.Acknowledged);
    EXPECT_FALSE(got.Reply);
  }
  support::Capture quiet;
  callbacks::Received unknown = service->callbacks.ReceiveMessage(event(123456789, "success"));
  quiet.Stop();
  EXPECT_TRUE(unknown.Acknowledged);

  EXPECT_THAT(States(1), ElementsAre("a:delivered", "b:blocked", "c:system_failed"));
  auto q = service->deliveries.Query(1);
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE((*q)[0].FinishedAt.has_value());
  EXPECT_EQ((*q)[0].FinishedAt->Point().time_since_epoch(), std::chrono::seconds(1700000000));
}

// A run that ended after some sends (its notice stamped by the first) left the others pending:
// the next run sends exactly those, as any send, although the notice is not due.
TEST_F(DeliveryTest, PendingRecipientsOfAnInterruptedRunAreSentByTheNextRun) {
  AddNotice(AddType(1), Recipients(6));
  support::Exec("UPDATE message SET update_at = UTC_TIMESTAMP() WHERE id = 1");
  for (int i = 0; i < 6; ++i) AddLedgerRow(i, "r" + std::to_string(i), i < 2 ? "sent" : "pending");

  std::string err = Run(kInstantJob);

  EXPECT_THAT(Sent(), ElementsAre("r2", "r3", "r4", "r5"));
  EXPECT_THAT(err, HasSubstr("[]string{\"r2\", \"r3\", \"r4\", \"r5\"}\ndata2++++++++++"));
  EXPECT_THAT(States(1),
              ElementsAre("r0:sent", "r1:sent", "r2:sent", "r3:sent", "r4:sent", "r5:sent"));

  // Nothing is left: the next run sends nothing.
  Run(kInstantJob);
  EXPECT_EQ(Sent().size(), 4u);
}

// A notice due again goes to every recipient in its new cycle; pending rows of its older cycle
// are closed rather than sent as well.
TEST_F(DeliveryTest, ANoticeDueAgainClosesThePendingRowsOfItsOlderCycle) {
  AddNotice(AddType(1), Recipients(3));
  support::Exec("UPDATE message SET update_at = '2020-01-01 10:00:00' WHERE id = 1");
  AddLedgerRow(0, "r0", "sent");
  AddLedgerRow(1, "r1", "pending");
  AddLedgerRow(2, "r2", "pending");

  Run(kInstantJob);

  EXPECT_THAT(Sent(), ElementsAre("r0", "r1", "r2"));
  auto rows = Ledger(1);
  ASSERT_EQ(rows.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].cycle, "2020-01-01 10:00:00");
    EXPECT_EQ(rows[i].state, "sent");
  }
  EXPECT_EQ(rows[3].state, "sent");
  EXPECT_EQ(rows[4].state, "failed");
  EXPECT_THAT(rows[4].errmsg, HasSubstr("not sent"));
  EXPECT_EQ(rows[5].state, "failed");
}

// A delay cycle is counted once, however many runs it takes.
TEST_F(DeliveryTest, AResumedDelayCycleCountsOnePush) {
  struct Case {
    std::string first;  // state of the cycle's first recipient
    std::string countBefore, countAfter;
  };
  const Case cases[] = {
      {"sent", "1", "1"},     // counted when the first was accepted
      {"failed", "0", "1"},   // nothing accepted yet: this run counts it
      {"pending", "0", "1"},  // the whole cycle left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    support::ResetTables();
    AddNotice(AddType(2), {"d0", "d1"});
    // Sent today (or given up on): not due; its limit (none: once) would refuse it anyway.
    support::Exec("UPDATE message SET status = 1, update_at = UTC_TIMESTAMP(), push_count = " +
                  c.countBefore + " WHERE id = 1");
    AddLedgerRow(0, "d0", c.first, "2024-05-01");
    AddLedgerRow(1, "d1", "pending", "2024-05-01");
    size_t before = Sent().size();

    Run(kDelayJob);

    std::vector<std::string> want = {"d1"};
    if (c.first == "pending") want = {"d0", "d1"};
    EXPECT_EQ(Sent(before), want);
    EXPECT_EQ(support::Scalar("SELECT push_count FROM message WHERE id = 1"), c.countAfter);
  }
}

TEST_F(DeliveryTest, QuotaEndsTheSendingAndLeavesTheRestPending) {
  AddNotice(AddType(1), Recipients(6));
  sender.Script({kAccept, kAccept, kQuota, kQuota});

  std::string err = Run(kInstantJob);

  EXPECT_THAT(Sent(), ElementsAre("r0", "r1", "r2"));
  EXPECT_THAT(err, HasSubstr("SendInstantMsg: errcode 45009: the platform's quota"));
  EXPECT_THAT(States(1), ElementsAre("r0:sent", "r1:sent", "r2:pending", "r3:pending", "r4:pending",
                                     "r5:pending"));
  EXPECT_EQ(Ledger(1)[2].errcode, "45009");  // why it waits

  // A later run, once the platform accepts again, sends the rest.
  sender.Script({});
  Run(kInstantJob);
  EXPECT_THAT(Sent(), ElementsAre("r0", "r1", "r2", "r2", "r3", "r4", "r5"));
  EXPECT_THAT(States(1),
              ElementsAre("r0:sent", "r1:sent", "r2:sent", "r3:sent", "r4:sent", "r5:sent"));
}

TEST_F(DeliveryTest, ARunSkipsWhileAnotherInstanceHoldsTheLease) {
  AddNotice(AddType(1), {"a"});
  support::Exec(
      "INSERT INTO job_lease (job, owner, expiry) VALUES ('SendInstantMsg', 'other:42:run', "
      "UTC_TIMESTAMP(6) + INTERVAL 1 MINUTE)");

  // The process's own streams: the skip's line is stamped.
  support::Capture out(1), err(2);
  EXPECT_TRUE(RunJob(kInstantJob, {service->store, sender, service->trace, {}}, *service->db,
                     RunTime::clock::now())
                  .ok());
  out.Stop();
  err.Stop();
  EXPECT_EQ(out.Text(), "send instant msg\n");
  EXPECT_THAT(err.Text(),
              ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} SendInstantMsg skipped: another "
                                      "instance is running it \\(lease held by other:42:run "
                                      "until [0-9: .-]+ UTC\\)\n"));
  EXPECT_TRUE(Sent().empty());

  // Once the holder's lease has run out, the next run takes it.
  support::Exec("UPDATE job_lease SET expiry = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND");
  Run(kInstantJob);
  EXPECT_THAT(Sent(), ElementsAre("a"));
}

// The lease, the ledger and parallel sends with a pool of one connection: nothing holds a
// connection while it waits for another.
TEST_F(DeliveryTest, ARunWorksWithAPoolOfOneConnection) {
  service->db->SetMaxOpenConns(1);
  service->db->SetMaxIdleConns(1);
  AddNotice(AddType(1), Recipients(12));

  Run(kInstantJob, 4);

  EXPECT_EQ(Sent().size(), 12u);
  for (const std::string& s : States(1)) EXPECT_THAT(s, ::testing::EndsWith(":sent"));
}

// The sending controls read what was accepted from the ledger, across notices and runs: the
// cap counts today's accepted sends, the window finds the same message sent before, and the
// rows of held-back sends count for neither.
TEST_F(DeliveryTest, TheSendingControlsLookBackOnTheLedger) {
  config::PushConfig config;
  config.FollowerDailyCap = 2;
  config.DedupeWindow = 3600;
  const int64_t type = AddType(1);
  AddNotice(type, {"r0", "r1"});
  Run(kInstantJob, config);  // r0 and r1: one each
  AddNotice(type, {"r0"});   // the same message again: a duplicate
  model::MessageReq other;
  other.MsgTypeID = type;
  other.Keys = {"first"};
  other.Content = {model::Tag{"Other", ""}};
  other.Target = std::vector<std::string>{"r0", "r1"};
  for (int i = 0; i < 2; ++i) {
    support::Capture quiet;
    ASSERT_TRUE(service->intake.InsertMessage(other).ok());
  }
  // Notice 3 is sent to both (r0's second of today); notice 4 is the same message again.
  std::string err = Run(kInstantJob, config);
  EXPECT_THAT(Sent(), ElementsAre("r0", "r1", "r0", "r1"));
  EXPECT_THAT(States(2), ElementsAre("r0:duplicate"));
  EXPECT_THAT(States(3), ElementsAre("r0:sent", "r1:sent"));
  EXPECT_THAT(States(4), ElementsAre("r0:duplicate", "r1:duplicate"));
  EXPECT_THAT(err, HasSubstr("held back 3 sends: 0 capped, 3 duplicate, 0 suppressed"));
  // Without the window, both are at their cap for today (notices 1 and 3), in notice 4's next
  // cycle (the one recorded already keeps its rows, handled).
  config.DedupeWindow = 0;
  support::Exec("UPDATE message SET update_at = NOW() - INTERVAL 3 HOUR WHERE id = 4");
  Run(kInstantJob, config);
  EXPECT_TRUE(Sent(4).empty());
  EXPECT_THAT(States(4), ElementsAre("r0:capped", "r1:capped", "r0:duplicate", "r1:duplicate"));
  EXPECT_EQ(support::Scalar("SELECT state FROM delivery WHERE message_id = 4 AND openid = 'r0' "
                            "ORDER BY id DESC LIMIT 1"),
            "capped");
  EXPECT_EQ(support::Scalar("SELECT errmsg FROM delivery WHERE message_id = 4 AND openid = 'r0' "
                            "ORDER BY id DESC LIMIT 1"),
            "not sent: the follower has had 2 template messages today ([push] "
            "follower_daily_cap)");
}

}  // namespace
}  // namespace notice::push
