// The mirror of the followers and the lists of audiences on the test database: callbacks and
// syncs as they mark followers, and a list taken in ranges, resumed where a run left it.
#include "notice/followers/mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "notice/followers/audience.h"
#include "support/testdb.h"

namespace {

using notice::followers::AudienceLists;
using notice::followers::Mirror;
using notice::notices::Audience;

class MirrorTest : public support::DatabaseTest {};

base::Time At(int64_t seconds) { return base::Time(base::Micros(std::chrono::seconds(seconds))); }

std::vector<std::string> Named(std::string_view prefix, int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    std::string digits = std::to_string(i);
    out.push_back(std::string(prefix) + std::string(6 - digits.size(), '0') + digits);
  }
  return out;
}

TEST_F(MirrorTest, CallbacksSyncsAndRefusalsMarkFollowers) {
  Mirror m(*db);
  ASSERT_TRUE(m.Seen(Named("f-", 0, 2500), At(1'700'000'000)).ok());
  ASSERT_TRUE(m.Unfollowed("f-000003", At(1'700'000'100)).ok());
  ASSERT_TRUE(m.Left({"f-000004", "x-1"}).ok());
  ASSERT_TRUE(m.Followed("n-1", At(1'700'000'200)).ok());
  auto c = m.Count();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->followed, 2499);  // 2500 - 2 + n-1
  EXPECT_EQ(c->left, 3);
  auto left = m.WhoLeft({"f-000003", "f-000005", "x-1", "nobody"});
  ASSERT_TRUE(left.ok());
  EXPECT_THAT(*left, ::testing::ElementsAre("f-000003", "x-1"));

  // The next sync lists 2,000 of them: once complete, the 500 others are left, and n-1 (seen at
  // its callback, before the sync began); a follower who subscribed since it began, and one who
  // left before, stay as they are.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const base::Time sync = base::Time::Now();
  ASSERT_TRUE(m.Seen(Named("f-", 0, 2000), sync).ok());
  ASSERT_TRUE(m.Followed("n-2", At(1'700'001'001)).ok());
  auto changed = m.LeftUnseen(sync);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 501);
  c = m.Count();
  EXPECT_EQ(c->followed, 2001);  // f-000000..f-001999 and n-2
  EXPECT_EQ(c->left, 502);       // f-002000..f-002499, n-1 and x-1
  // Listed again: back, and followed since that sync.
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'f-000003'"), "1");
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'n-2'"), "1");
}

TEST_F(MirrorTest, AnAudienceIsTakenInRangesAndAResumedTakeGoesOn) {
  Mirror m(*db);
  const base::Time sync = At(1'700'000'000);
  ASSERT_TRUE(m.Seen(Named("f-", 0, 25000), sync).ok());
  ASSERT_TRUE(m.Left({"f-000001"}).ok());
  ASSERT_TRUE(m.SeenUnderTag(7, Named("f-", 0, 12000), sync).ok());
  support::Exec(
      "INSERT INTO message (id, msg_content, target, create_at, update_at) VALUES "
      "(1, '{}', '{\"audience\":{\"all\":true}}', NOW(), NOW()), "
      "(2, '{}', '{\"audience\":{\"tag\":7}}', NOW(), NOW())");
  // A run killed after its first range of notice 1: the next one goes on from there.
  support::Exec(
      "INSERT INTO message_audience (message_id, position, openid) VALUES (1, 0, 'f-000000'), "
      "(1, 1, 'f-000002')");
  AudienceLists lists(*db);
  auto all = lists.Take(1, Audience{});
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(*all, 24999);
  auto tag = lists.Take(2, Audience{7});
  ASSERT_TRUE(tag.ok()) << tag.status().message();
  EXPECT_EQ(*tag, 11999);
  EXPECT_EQ(support::Scalar("SELECT target FROM message WHERE id = 1"),
            R"({"audience":{"all":true},"recipients":24999})");
  EXPECT_EQ(support::Scalar("SELECT target FROM message WHERE id = 2"),
            R"({"audience":{"tag":7},"recipients":11999})");
  // In OpenID order, each position once, without the one who left.
  EXPECT_EQ(support::Scalar("SELECT COUNT(DISTINCT openid) FROM message_audience WHERE "
                            "message_id = 1 AND openid <> 'f-000001'"),
            "24999");
  EXPECT_EQ(support::Scalar("SELECT MAX(position) FROM message_audience WHERE message_id = 1"),
            "24998");
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_audience a JOIN message_audience b ON "
                            "a.message_id = b.message_id AND b.position = a.position + 1 WHERE "
                            "a.message_id = 1 AND b.openid <= a.openid"),
            "0");
  auto members = lists.Members(2, 9998, 5);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].position, 9999);
  EXPECT_EQ((*members)[0].openid, "f-010000");
  // A follower who arrives now is not in a list taken already.
  ASSERT_TRUE(m.Followed("f-000001", At(1'700'000'500)).ok());
  EXPECT_EQ(*m.Size(Audience{}), 25000);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_audience WHERE message_id = 1"), "24999");
}

}  // namespace
