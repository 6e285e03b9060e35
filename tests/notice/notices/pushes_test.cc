// The push runs' view of notices: the due selection of each remind type and the stamps.
#include "notice/notices/pushes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "notice/notices/fixture.h"
#include "support/apiserver.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/testdb.h"

namespace notice::notices {
namespace {

using model::MessageReq;
using model::MessageTypeReq;
using model::Tag;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

TEST_F(MessageTest, DueInstantMessages) {
  // The server's clock stands still for the pool's connections.
  const int64_t now = 1700000000;
  auto fixed = parts.Open(support::DSN("parseTime=true&timestamp=" + std::to_string(now)));

  AddType("DELAY", 2);    // id 1
  AddType("INSTANT", 1);  // id 2
  support::Exec("UPDATE message_type SET push_limit = 9, remind_type_id = 1 WHERE id = 2");
  auto add = [&](int id, int type, int status, const std::string& updateAt) {
    support::Exec(
        "INSERT INTO message (id, msg_type_id, remind_type_id, msg_content, target, create_at, "
        "update_at, status, push_count, push_limit) VALUES (" +
        std::to_string(id) + ", " + std::to_string(type) + ", 1, '{\"k\":1}', '[\"o-" +
        std::to_string(id) + "\"]', '2024-01-02 03:04:05', " + updateAt + ", " +
        std::to_string(status) + ", 4, 3)");
  };
  auto ago = [&](int seconds) { return "FROM_UNIXTIME(" + std::to_string(now - seconds) + ")"; };
  add(5, 2, 1, "'0000-00-00'");    // never sent: due
  add(6, 2, 1, ago(7200));         // exactly two hours: not yet
  add(7, 2, 1, ago(7201));         // due
  add(8, 2, 0, "'0000-00-00'");    // inactive
  add(9, 1, 1, "'0000-00-00'");    // a delay type
  add(10, 99, 1, "'0000-00-00'");  // its type is gone

  support::Capture out;
  Selection due = fixed->pushes.Due(model::RemindType::kInstant, std::chrono::system_clock::now());
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  std::vector<int64_t> ids;
  for (const auto& m : due.Messages) ids.push_back(m.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 7}));
  const model::Message& m = due.Messages[0].ID == 5 ? due.Messages[0] : due.Messages[1];
  EXPECT_EQ(m.MsgTypeID, 2);
  EXPECT_EQ(m.RemindTypeID, 1);
  EXPECT_EQ(m.PushCount, 4);
  EXPECT_EQ(m.PushLimit, 3);  // the message's own, not the type's 9
  EXPECT_EQ(m.MsgContent, "{\"k\":1}");
  EXPECT_EQ(m.Target, "[\"o-5\"]");
  EXPECT_TRUE(due.WithTargets);
  EXPECT_TRUE(m.UpdateAt.IsZero());
  EXPECT_EQ(m.CreatedAt, base::Time(mysql::Zone().FromCivil({2024, 1, 2, 3, 4, 5, 0})));
  EXPECT_EQ(m.status, 0);

  EXPECT_EQ(out.Text(), "");

  // Without parseTime the rows come with an error naming the option.
  auto plain = parts.Open(support::DSN(""));
  support::Capture failed;
  Selection bad = plain->pushes.Due(model::RemindType::kInstant, std::chrono::system_clock::now());
  EXPECT_THAT(bad.Err.message(), ::testing::HasSubstr("parseTime=true"));
}

// Delay and period notices are due by dates. The tests run in a zone ten hours ahead of UTC
// (where the database's times are written), so that a date taken in the wrong zone shows.
class DatedSelectionTest : public MessageTest {
 protected:
  using TimePoint = std::chrono::system_clock::time_point;

  // Adds a notice type; returns its id.
  static int64_t Type(int64_t remindType, const std::string& pushDate, int64_t interval,
                      int64_t limit) {
    support::Exec(
        "INSERT INTO message_type (type_name, remind_type_id, push_date, interval_time, "
        "push_limit, template_id) VALUES ('t', " +
        std::to_string(remindType) + ", '" + pushDate + "', " + std::to_string(interval) + ", " +
        std::to_string(limit) + ", 'TPL')");
    return std::stoll(support::Scalar("SELECT MAX(id) FROM message_type"));
  }
  // A time as the database stores it (UTC), or the zero date-time.
  static std::string At(std::optional<TimePoint> t) {
    if (!t) return "'0000-00-00'";
    return "FROM_UNIXTIME(" + std::to_string(std::chrono::system_clock::to_time_t(*t)) + ")";
  }
  struct Notice {
    int64_t type;
    std::optional<TimePoint> updateAt;  // none: never sent
    int64_t pushCount = 0;
    int64_t pushLimit = 0;
    int64_t status = 1;
    std::optional<TimePoint> createAt = std::nullopt;  // none: now
  };
  // Adds the notices with ids 1, 2, ... in order.
  static void Add(const std::vector<Notice>& notices) {
    for (const Notice& n : notices) {
      support::Exec(
          "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, create_at, "
          "update_at, status, push_count, push_limit) VALUES (" +
          std::to_string(n.type) + ", 2, '{}', '[]', " +
          (n.createAt ? At(n.createAt) : std::string("UTC_TIMESTAMP()")) + ", " + At(n.updateAt) +
          ", " + std::to_string(n.status) + ", " + std::to_string(n.pushCount) + ", " +
          std::to_string(n.pushLimit) + ")");
    }
  }
  static std::vector<int64_t> IDs(const Selection& s) {
    std::vector<int64_t> ids;
    for (const auto& m : s.Messages) ids.push_back(m.ID);
    return ids;
  }
  // The types passed over for their push_date, as "ID:push_date".
  static std::vector<std::string> Unsendable(const Selection& s) {
    std::vector<std::string> out;
    for (const UnsendableType& u : s.Unsendable) {
      out.push_back(std::to_string(u.TypeID) + ":" + u.PushDate);
    }
    return out;
  }

  support::ScopedTZ zone{"XXX-10"};
  // The run's time: 09:30 local on 15 June 2030.
  const TimePoint now = support::LocalTime(2030, 6, 15, 9, 30, 0);
  static TimePoint Day(int d, int h = 12, int mi = 0, int sec = 0) {
    return support::LocalTime(2030, 6, d, h, mi, sec);
  }
};

TEST_F(DatedSelectionTest, DueDelayNotices) {
  int64_t plain = Type(2, "", 0, 0);
  int64_t tomorrow = Type(2, "2030-06-16", 0, 0);
  int64_t today = Type(2, "2030-06-15", 0, 3);
  int64_t started = Type(2, "2030-06-14", 0, 3);
  int64_t instant = Type(1, "", 0, 0);
  int64_t period = Type(3, "", 0, 0);
  int64_t noDay = Type(2, "2025-02-30", 0, 0);
  int64_t words = Type(2, "next week", 0, 0);
  int64_t unpadded = Type(2, "2030-6-1", 0, 0);
  Add({
      {plain, std::nullopt},                 // 1: never sent, limit 1: due
      {plain, std::nullopt, 1},              // 2: sent once of 1
      {plain, Day(14, 23, 59, 59), 1, 5},    // 3: its own limit 5, sent yesterday: due
      {plain, Day(15, 0, 0, 0), 1, 5},       // 4: sent today already
      {plain, Day(16, 0, 0, 0), 1, 5},       // 5: sent "tomorrow" (a clock set back)
      {plain, std::nullopt, 0, 0, 0},        // 6: inactive
      {tomorrow, std::nullopt},              // 7: starts tomorrow
      {today, Day(14), 2},                   // 8: starts today, type's limit 3: due
      {today, Day(14), 3},                   // 9: at the type's limit
      {started, std::nullopt, 0, 0},         // 10: due
      {instant, std::nullopt},               // 11: not a delay type
      {period, std::nullopt},                // 12: nor this
      {99, std::nullopt},                    // 13: its type is gone
      {noDay, std::nullopt},                 // 14: not a date
      {words, std::nullopt},                 // 15: not a date
      {words, std::nullopt},                 // 16: the same type
      {unpadded, std::nullopt},              // 17: not zero-padded
      {started, Day(14, 23, 59, 59), 2, 0},  // 18: due
  });

  support::Capture err(2);
  Selection due = service->pushes.Due(model::RemindType::kDelay, now);
  err.Stop();
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  ASSERT_EQ(IDs(due), (std::vector<int64_t>{1, 3, 8, 10, 18}));
  std::vector<int64_t> limits;
  for (const auto& m : due.Messages) limits.push_back(m.PushLimit);
  EXPECT_EQ(limits, (std::vector<int64_t>{1, 5, 3, 3, 3}));  // own, else the type's, else 1
  EXPECT_EQ(due.Messages[1].PushCount, 1);
  EXPECT_EQ(due.Messages[1].RemindTypeID, 2);
  EXPECT_EQ(due.Messages[1].MsgTypeID, plain);
  EXPECT_EQ(due.Messages[2].UpdateAt,
            base::Time(std::chrono::time_point_cast<base::Micros::duration>(Day(14))));
  // Each type whose start date is not a date once, in the order of their first notice; the
  // selection writes nothing itself.
  EXPECT_THAT(Unsendable(due), ElementsAre("7:2025-02-30", "8:next week", "9:2030-6-1"));
  EXPECT_EQ(err.Text(), "");

  // The next day the notices sent today are due again, and the one that starts then.
  support::Capture quiet(2);
  EXPECT_EQ(IDs(service->pushes.Due(model::RemindType::kDelay, now + std::chrono::days{1})),
            (std::vector<int64_t>{1, 3, 4, 7, 8, 10, 18}));
}

TEST_F(DatedSelectionTest, DuePeriodNotices) {
  int64_t weekly14 = Type(3, "2030-06-01", 7, 0);  // 14 days before
  int64_t weekly15 = Type(3, "2030-05-31", 7, 0);  // 15 days before
  int64_t daily = Type(3, "", 0, 0);
  int64_t weeklyFromPost = Type(3, "", 7, 0);
  int64_t later = Type(3, "2030-06-16", 0, 0);
  int64_t negative = Type(3, "2030-06-15", -3, 0);
  int64_t startsToday = Type(3, "2030-06-15", 7, 0);
  int64_t bad = Type(3, "15.06.2030", 1, 0);
  int64_t delay = Type(2, "", 0, 0);
  Add({
      {weekly14, std::nullopt},                                     // 1: due
      {weekly15, std::nullopt},                                     // 2
      {daily, Day(15, 9, 0, 0), 0, 0, 1, Day(10)},                  // 3: due, whatever was sent
      {daily, std::nullopt, 0, 0, 1, Day(16, 0, 0, 0)},             // 4: posted "tomorrow"
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(8, 0, 0, 0)},     // 5: posted 7 days before: due
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(8, 23, 59, 59)},  // 6: due
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(9, 0, 0, 0)},     // 7: 6 days before
      {weeklyFromPost, std::nullopt, 0, 0, 1, Day(7, 23, 59, 59)},  // 8: 8 days before
      {later, std::nullopt},                                        // 9
      {negative, std::nullopt},                                     // 10: every day: due
      {startsToday, std::nullopt},                                  // 11: due
      {weekly14, std::nullopt, 9, 1},                               // 12: no limit here: due
      {weekly14, std::nullopt, 0, 0, 0},                            // 13: inactive
      {bad, std::nullopt},                                          // 14
      {delay, std::nullopt},                                        // 15: not a period type
  });

  support::Capture err(2);
  Selection due = service->pushes.Due(model::RemindType::kPeriod, now);
  err.Stop();
  ASSERT_TRUE(due.Err.ok()) << due.Err.message();
  EXPECT_EQ(IDs(due), (std::vector<int64_t>{1, 3, 5, 6, 10, 11, 12}));
  EXPECT_THAT(Unsendable(due), ElementsAre("8:15.06.2030"));
  EXPECT_EQ(err.Text(), "");

  // A day later: the daily ones, the one that starts then, and the one posted 7 days before.
  support::Capture quiet(2);
  EXPECT_EQ(IDs(service->pushes.Due(model::RemindType::kPeriod, now + std::chrono::days{1})),
            (std::vector<int64_t>{3, 4, 7, 9, 10}));
  // A week on, the weekly ones come round again.
  EXPECT_EQ(IDs(service->pushes.Due(model::RemindType::kPeriod, now + std::chrono::days{7})),
            (std::vector<int64_t>{1, 3, 4, 5, 6, 9, 10, 11, 12}));
}

// Stored times are read in the DSN's zone and dated in the process's.
TEST_F(DatedSelectionTest, StoredTimesAreReadInTheirZoneAndDatedInTheProcesssZone) {
  int64_t plain = Type(2, "", 0, 0);
  auto shanghai = parts.Open(support::DSN("parseTime=true&loc=Asia%2FShanghai"));
  // Local midnight of 15 June (UTC+10) is 22:00 of 14 June in Shanghai (UTC+8).
  support::Exec(
      "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, create_at, "
      "update_at, push_count, push_limit) VALUES "
      "(" +
      std::to_string(plain) +
      ", 2, '{}', '[]', NOW(), '2030-06-14 21:59:59', 0, 0), "
      "(" +
      std::to_string(plain) + ", 2, '{}', '[]', NOW(), '2030-06-14 22:00:00', 0, 0)");
  EXPECT_EQ(IDs(shanghai->pushes.Due(model::RemindType::kDelay, now)), (std::vector<int64_t>{1}));
  // Read as UTC, the same texts fall on 15 June local.
  EXPECT_EQ(IDs(service->pushes.Due(model::RemindType::kDelay, now)), (std::vector<int64_t>{}));
}

TEST_F(MessageTest, UpdateMessageSetsColumnsByName) {
  support::Exec(
      "INSERT INTO message (id, msg_type_id, remind_type_id, msg_content, target, create_at, "
      "update_at, push_count, push_limit) VALUES (3, 1, 2, '{}', '[]', NOW(), '0000-00-00', 4, 5)");
  const base::Time t(mysql::Zone().FromCivil({2024, 5, 6, 7, 8, 9, 0}));
  support::Capture out;
  EXPECT_TRUE(service->pushes
                  .UpdateMessage(
                      2, 3, {{"update_at", t}, {"push_count", int64_t(5)}, {"status", int64_t(1)}})
                  .ok());
  EXPECT_EQ(support::Query("SELECT update_at, push_count, status FROM message"),
            (std::vector<support::Row>{{"2024-05-06 07:08:09", "5", "1"}}));

  // Other remind types change nothing.
  EXPECT_TRUE(service->pushes.UpdateMessage(4, 3, {{"push_count", int64_t(9)}}).ok());
  EXPECT_TRUE(service->pushes.UpdateMessage(0, 3, {{"push_count", int64_t(9)}}).ok());
  EXPECT_EQ(Stored("push_count"), "5");
  EXPECT_EQ(out.Text(), "");

  // The SET list follows the column names' byte order; each value is a parameter.
  auto err = service->pushes.UpdateMessage(1, 3,
                                           {{"zz_none", int64_t(1)},
                                            {"update_at", t},
                                            {"push_count", int64_t(2)},
                                            {"status", int64_t(0)}});
  out.Stop();
  EXPECT_THAT(err.message(), ::testing::HasSubstr("Unknown column 'zz_none'"));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("UPDATE `message` SET `push_count`=?,`status`=?,"
                                               "`update_at`=?,`zz_none`=? WHERE `id` = ?\n"));
  EXPECT_FALSE(service->pushes.UpdateMessage(1, 3, {{"status`=0 WHERE 1=1 -- ", int64_t(0)}}).ok());
  EXPECT_EQ(Stored("status"), "1");
}

}  // namespace
}  // namespace notice::notices
