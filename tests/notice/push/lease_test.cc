// The push jobs' lease against the test database: one holder at a time, given back at its end,
// renewed while held, running out when its holder stops renewing.
#include "notice/push/lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/capture.h"
#include "support/testdb.h"

namespace notice::push {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public support::DatabaseTest {
 protected:
  // A try that must reach the database.
  Lease::Try Take(LeaseTimes times = {}) {
    auto t = Lease::Take(*db, "SendInstantMsg", times);
    EXPECT_TRUE(t.ok()) << t.status().message();
    return t.ok() ? std::move(*t) : Lease::Try{};
  }
};

TEST_F(LeaseTest, OneHolderAtATimeUntilItGivesTheLeaseBack) {
  Lease::Try first = Take();
  ASSERT_TRUE(first.lease);
  EXPECT_EQ(support::Scalar("SELECT owner FROM job_lease WHERE job = 'SendInstantMsg'"),
            first.lease->Owner());
  EXPECT_THAT(first.lease->Owner(), ::testing::MatchesRegex(".+:[0-9]+:[0-9a-f]{16}"));

  Lease::Try second = Take();
  EXPECT_FALSE(second.lease);
  EXPECT_THAT(second.holder, ::testing::StartsWith(first.lease->Owner() + " until "));
  // Another job's lease is a lease of its own.
  auto other = Lease::Take(*db, "SendDelayMsg");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->lease);

  first.lease.reset();  // given back
  Lease::Try third = Take();
  EXPECT_TRUE(third.lease);
}

// Renewals keep a lease held beyond its lifetime; a holder that stops renewing (it died)
// loses it by itself, and learns so at its next renewal.
TEST_F(LeaseTest, RenewedWhileHeldAndRunningOutWithoutRenewals) {
  {
    Lease::Try held = Take({.ttl = 400ms, .renewEvery = 100ms});
    ASSERT_TRUE(held.lease);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(Take().lease);
    EXPECT_FALSE(held.lease->Lost());
  }

  Lease::Try stalled = Take({.ttl = 300ms, .renewEvery = 1200ms});
  ASSERT_TRUE(stalled.lease);
  EXPECT_FALSE(Take().lease);
  std::this_thread::sleep_for(500ms);
  Lease::Try taker = Take();
  ASSERT_TRUE(taker.lease);
  for (int i = 0; i < 30 && !stalled.lease->Lost(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stalled.lease->Lost());
  // Giving back a lost lease leaves the new holder's alone.
  stalled.lease.reset();
  EXPECT_EQ(support::Scalar("SELECT owner FROM job_lease WHERE job = 'SendInstantMsg'"),
            taker.lease->Owner());
  EXPECT_FALSE(Take().lease);
}

// Taking, renewing and giving back need no more than one connection, while the holder uses it
// too.
TEST_F(LeaseTest, WorksWithAPoolOfOneConnection) {
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  Lease::Try held = Take({.ttl = 2s, .renewEvery = 20ms});
  ASSERT_TRUE(held.lease);
  for (int i = 0; i < 50; ++i) {
    mysql::Rows rows;
    ASSERT_TRUE(db->Query(rows, "SELECT 1").Err.ok());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(held.lease->Lost());
  held.lease.reset();
  EXPECT_TRUE(Take().lease);
}

// Another instance taking the lease at the same moment (here it holds the lease's row while
// this take waits past its lock wait) has it: the take gives no lease and no error.
TEST_F(LeaseTest, ALostRaceForTheLeaseIsNoLease) {
  ASSERT_TRUE(Take().lease);  // the job's row exists, given back at once
  auto r = mysql::DB::Open(support::DSN());
  ASSERT_TRUE(r.ok());
  std::unique_ptr<mysql::DB> other = std::move(*r);
  other->SetMaxOpenConns(1);  // one connection: the transaction is its own
  other->SetMaxIdleConns(1);
  ASSERT_TRUE(other->Exec("SET autocommit = 0").Err.ok());
  ASSERT_TRUE(
      other->Exec("UPDATE job_lease SET owner = 'other' WHERE job = 'SendInstantMsg'").Err.ok());
  auto impatient = mysql::DB::Open(support::DSN("parseTime=true&innodb_lock_wait_timeout=1"));
  ASSERT_TRUE(impatient.ok());
  support::Capture quiet;  // the database layer reports the lost race
  auto t = Lease::Take(**impatient, "SendInstantMsg");
  quiet.Stop();
  other->Exec("ROLLBACK").Err.IgnoreError();
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_FALSE(t->lease);
  EXPECT_NE(quiet.Text().find("Error 1205"), std::string::npos) << quiet.Text();
}

// A holder whose renewals fail says so before its lease can have run out, so that its run
// stops; a renewal that goes through again in time keeps it.
TEST_F(LeaseTest, AHolderThatCannotRenewSaysSoBeforeTheLeaseRunsOut) {
  Lease::Try held = Take({.ttl = 1500ms, .renewEvery = 500ms});
  ASSERT_TRUE(held.lease);
  support::Capture quiet;  // the database layer reports the failed renewals
  support::Exec("RENAME TABLE job_lease TO job_lease_away");
  std::this_thread::sleep_for(600ms);  // a renewal failed
  EXPECT_EQ(held.lease->Unrenewable(), "");
  support::Exec("RENAME TABLE job_lease_away TO job_lease");
  std::this_thread::sleep_for(1200ms);  // and went through again
  EXPECT_EQ(held.lease->Unrenewable(), "");

  support::Exec("RENAME TABLE job_lease TO job_lease_away");
  std::string why;
  for (int i = 0; i < 150 && why.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    why = held.lease->Unrenewable();
  }
  // Said while the lease still held, by the database's clock.
  const std::string stillHeld = support::Scalar(
      "SELECT expiry > UTC_TIMESTAMP(6) FROM job_lease_away WHERE job = 'SendInstantMsg'");
  support::Exec("RENAME TABLE job_lease_away TO job_lease");
  quiet.Stop();
  EXPECT_THAT(why, ::testing::HasSubstr("job_lease"));
  EXPECT_EQ(stillHeld, "1");
  EXPECT_FALSE(held.lease->Lost());
}

// Without the database there is no lease: the error says why.
TEST_F(LeaseTest, NoDatabaseNoLease) {
  support::StartDatabaseOnExit restart;
  support::StopDatabase();
  support::Capture quiet;  // the database layer reports the failed statement
  auto t = Lease::Take(*db, "SendInstantMsg");
  quiet.Stop();
  EXPECT_FALSE(t.ok());
}

}  // namespace
}  // namespace notice::push
