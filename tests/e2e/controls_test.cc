// The sending controls end to end: the real binary, the real database and the platform
// stand-in, with the instant job on the quick schedule (every 20 seconds). One service caps
// each follower at two sends a day, holds back the same message within 10 seconds, and sends
// only to four followers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(SendingControls, CapDuplicatesAndAllowOnly) {
  support::ResetTables();
  support::FakePlatform fake;
  if (support::NextQuickActivation() - system_clock::now() < 12s) {
    std::this_thread::sleep_until(support::NextQuickActivation());
  }
  const auto first = support::NextQuickActivation();
  support::NoticeService service(fake,
                                 "follower_daily_cap = 2\ndedupe_window = 10\n"
                                 "allow_only = [\"cap-1\", \"cap-2\", \"dup-1\", \"allow-1\"]\n",
                                 /*ops=*/true);
  service.Notice({"cap-1", "cap-2"}, "one");           // 1
  service.Notice({"cap-1"}, "two");                    // 2
  service.Notice({"cap-1"}, "three");                  // 3: over cap-1's two a day
  service.Notice({"dup-1"}, "same");                   // 4
  service.Notice({"dup-1"}, "same");                   // 5: the same message again
  service.Notice({"allow-1", "no-1", "no-2"}, "few");  // 6: two not allowed
  ASSERT_GT(first - system_clock::now(), 1s) << "setting up took too long";

  ASSERT_TRUE(support::WaitUntil(first + 10s, [&] { return fake.TemplateSends() >= 5; }))
      << service.Api().Process().Stderr();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fake.SendsPerRecipient(),
            (std::map<std::string, int>{{"allow-1", 1}, {"cap-1", 2}, {"cap-2", 1}, {"dup-1", 1}}));
  EXPECT_THAT(service.States("1", true), ::testing::ElementsAre("cap-1:sent", "cap-2:sent"));
  EXPECT_THAT(service.States("3", true), ::testing::ElementsAre("cap-1:capped"));
  EXPECT_THAT(service.States("5", true), ::testing::ElementsAre("dup-1:duplicate"));
  EXPECT_THAT(service.States("6", true),
              ::testing::ElementsAre("allow-1:sent", "no-1:suppressed", "no-2:suppressed"));
  const std::string err = service.Api().Process().Stderr();
  EXPECT_THAT(err, HasSubstr("push: sending is limited to 4 followers ([push] allow_only)\n"));
  EXPECT_THAT(err, HasSubstr("SendInstantMsg: the sending controls held back 4 sends: 1 capped, 1 "
                             "duplicate, 2 suppressed\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("touser:no-1")));

  // Outside the window the same message goes out again; nothing held back is tried again.
  service.Notice({"dup-1"}, "same");  // 7
  ASSERT_TRUE(support::WaitUntil(first + 30s, [&] { return fake.TemplateSends() >= 6; }))
      << service.Api().Process().Stderr();
  std::this_thread::sleep_until(first + 40s + 3s);
  EXPECT_EQ(fake.SendsPerRecipient(),
            (std::map<std::string, int>{{"allow-1", 1}, {"cap-1", 2}, {"cap-2", 1}, {"dup-1", 2}}));
  EXPECT_THAT(service.States("7", true), ::testing::ElementsAre("dup-1:sent"));
  EXPECT_THAT(service.States("3", true), ::testing::ElementsAre("cap-1:capped"));

  const std::string metrics = support::Roundtrip(service.Api().OpsPort(), "GET", "/metrics").body;
  for (const auto& [result, n] :
       {std::pair{"ok", 6}, {"capped", 1}, {"duplicate", 1}, {"suppressed", 2}}) {
    EXPECT_THAT(metrics, HasSubstr("notice_push_sends_total{job=\"instant\",result=\"" +
                                   std::string(result) + "\"} " + std::to_string(n) + "\n"));
  }
}

}  // namespace
