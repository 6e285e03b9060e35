// The ledger's events for the delivery webhooks on the test database: each change of a row's
// state writes its event in the change's transaction, only with the webhooks on, only of the
// types asked for, and never without the change.
#include "notice/ledger/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mysql/mysql.h"
#include "notice/ledger/deliveries.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::ledger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EventsTest : public support::ServiceTest {
 protected:
  // Ledger rows of notice 1, cycle zero, positions from 0, in state.
  static void AddRows(int n, const std::string& state, int from = 0,
                      const std::string& cycle = "0000-00-00") {
    std::string sql =
        "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errmsg, msgid, "
        "recorded_at) VALUES ";
    for (int i = from; i < from + n; ++i) {
      sql += (i > from ? ",(1, '" : "(1, '") + cycle + "', " + std::to_string(i) + ", 'o" +
             std::to_string(i) + "', '" + state + "', '', " +
             (state == "sent" ? std::to_string(500 + i) : "NULL") + ", NOW())";
    }
    support::Exec(sql);
  }
  // The events as "type:openid/position:state:errcode:errmsg:msgid".
  static std::vector<std::string> Outbox() {
    std::vector<std::string> out;
    for (const auto& r : support::Query(
             "SELECT type, openid, `position`, state, IFNULL(errcode, 'null'), errmsg, "
             "IFNULL(msgid, 'null'), message_id, `cycle` FROM webhook_event ORDER BY id")) {
      EXPECT_EQ(*r[7], "1");
      out.push_back(*r[0] + ":" + *r[1] + "/" + *r[2] + ":" + *r[3] + ":" + *r[4] + ":" + *r[5] +
                    ":" + *r[6]);
    }
    return out;
  }
  static Mark MarkOf(int position, const std::string& state, SendResult result = {}) {
    return {{1, base::Time(), position},
            "o" + std::to_string(position),
            state,
            std::move(result),
            base::Time::Now(),
            0};
  }
  void SetUp() override {
    support::ServiceTest::SetUp();
    ledger = std::make_unique<Deliveries>(*service->db, Events::Every());
  }
  std::unique_ptr<Deliveries> ledger;
};

TEST(Events, TypesAndTheChoiceOfThem) {
  EXPECT_EQ(EventType(kSent), "sent");
  EXPECT_EQ(EventType("delivered"), "delivered");
  for (const char* held : {kCapped, kDuplicate, kSuppressed})
    EXPECT_EQ(EventType(held), "held_back");
  EXPECT_FALSE(Events().On());
  EXPECT_FALSE(Events().Wants(kSent));
  EXPECT_TRUE(Events::Every().Wants(kCancelled));
  EXPECT_FALSE(Events::Every().Wants(kPending));
  const Events some = Events::Only({"delivered", "held_back"});
  EXPECT_TRUE(some.Wants("delivered"));
  EXPECT_TRUE(some.Wants(kDuplicate));
  EXPECT_FALSE(some.Wants(kSent));
  EXPECT_FALSE(Events::Only({}).Wants(kSent));
}

// A batch of marks and their events go in one transaction; a mark that leaves its row pending
// (the quota) is no event; the event says what the row then says.
TEST_F(EventsTest, MarksAndTheirEventsGoTogether) {
  AddRows(5, "pending");
  ASSERT_TRUE(
      ledger
          ->RecordMarks({MarkOf(0, kSent, {0, "ok", 9001}),
                         MarkOf(1, kFailed, {40003, "invalid openid", std::nullopt}),
                         MarkOf(2, kPending, {45009, "quota", std::nullopt}),
                         MarkOf(3, kCapped, {std::nullopt, "not sent: capped", std::nullopt}),
                         MarkOf(4, kCancelled, {std::nullopt, kCancelledErrmsg, std::nullopt})})
          .ok());
  EXPECT_THAT(Outbox(), ElementsAre("sent:o0/0:sent:0:ok:9001",
                                    "failed:o1/1:failed:40003:invalid openid:null",
                                    "held_back:o3/3:capped:null:not sent: capped:null",
                                    "cancelled:o4/4:cancelled:null:not sent: the notice was "
                                    "cancelled:null"));

  // The outbox refuses the events: the marks are not written either.
  support::Exec("TRUNCATE TABLE webhook_event; TRUNCATE TABLE delivery");
  AddRows(2, "pending");
  support::Exec("ALTER TABLE webhook_event MODIFY type VARCHAR(2) NOT NULL");
  base::Status err = ledger->RecordMarks({MarkOf(0, kSent, {0, "ok", 1}), MarkOf(1, kSent)});
  support::Exec("ALTER TABLE webhook_event MODIFY type VARCHAR(16) NOT NULL");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(support::Scalar("SELECT GROUP_CONCAT(state) FROM delivery"), "pending,pending");
  EXPECT_THAT(Outbox(), IsEmpty());

  // Without the webhooks, or of other types only: no event.
  service->deliveries.RecordMarks({MarkOf(0, kSent, {0, "ok", 1})}).IgnoreError();
  Deliveries delivered(*service->db, Events::Only({"delivered"}));
  ASSERT_TRUE(delivered.RecordMarks({MarkOf(1, kSent, {0, "ok", 2})}).ok());
  EXPECT_EQ(support::Scalar("SELECT GROUP_CONCAT(state) FROM delivery"), "sent,sent");
  EXPECT_THAT(Outbox(), IsEmpty());
}

// The platform's report changes a row once: a report delivered again changes no state, and
// makes no event.
TEST_F(EventsTest, AFinishedSendIsOneEvent) {
  AddRows(2, "sent");
  auto changed = ledger->Finished(500, "delivered", base::Time::Now());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 1);
  changed = ledger->Finished(500, "delivered", base::Time::Now());
  ASSERT_TRUE(changed.ok());
  changed = ledger->Finished(501, "blocked", base::Time::Now());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(*ledger->Finished(777, "delivered", base::Time::Now()), 0);  // no such send
  EXPECT_THAT(Outbox(),
              ElementsAre("delivered:o0/0:delivered:null::500", "blocked:o1/1:blocked:null::501"));
}

// A cancel closes every pending row with its event, a chunk at a time; a notice due again
// closes its older cycle's rows so too.
TEST_F(EventsTest, CancelledAndSupersededRowsAreEvents) {
  AddRows(2500, "pending");
  AddRows(1, "sent", 2500);
  auto cancelled = ledger->CancelPending(1);
  ASSERT_TRUE(cancelled.ok()) << cancelled.status().message();
  EXPECT_EQ(cancelled->closed, 2500);
  EXPECT_EQ(cancelled->cycleRows, 2501);
  EXPECT_EQ(cancelled->cancelled, 2500);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM webhook_event WHERE type = 'cancelled' AND "
                            "errmsg = 'not sent: the notice was cancelled'"),
            "2500");
  EXPECT_EQ(support::Scalar("SELECT COUNT(DISTINCT `position`) FROM webhook_event"), "2500");

  support::Exec("TRUNCATE TABLE webhook_event; TRUNCATE TABLE delivery");
  AddRows(2, "pending", 0, "2026-12-16 07:00:00");
  AddRows(1, "pending", 0, "2026-12-16 09:00:00");
  std::vector<model::Delivery> newest;
  ASSERT_TRUE(
      service->db->Find(newest, "SELECT `cycle` FROM delivery ORDER BY `cycle` DESC LIMIT 1")
          .Err.ok());
  ASSERT_EQ(newest.size(), 1u);
  Deliveries failedOnly(*service->db, Events::Only({"failed"}));
  ASSERT_TRUE(failedOnly.SupersedePending(1, newest[0].Cycle).ok());
  EXPECT_THAT(Outbox(), ElementsAre("failed:o0/0:failed:null:not sent: the notice was due again "
                                    "and its next cycle went to every recipient:null",
                                    "failed:o1/1:failed:null:not sent: the notice was due again "
                                    "and its next cycle went to every recipient:null"));
  EXPECT_EQ(
      support::Scalar("SELECT GROUP_CONCAT(state ORDER BY `cycle`, `position`) FROM delivery"),
      "failed,failed,pending");
}

}  // namespace
}  // namespace notice::ledger
