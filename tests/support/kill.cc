#include "support/kill.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"

namespace support {

using namespace std::chrono_literals;

std::map<std::string, int> SendsAfterAKill(int k, int concurrency) {
  ResetTables();
  FakePlatform fake;
  fake.Script(kTemplateSendPath, {}, FakeAnswer{.delayMs = 300, .builtin = true});
  ApiserverOptions o;
  o.apiURL = fake.URL();
  o.extraConf =
      "[push]\ninstant_schedule = \"* * * * * *\"\nconcurrency = " + std::to_string(concurrency) +
      "\n";
  const std::vector<std::string> to = Recipients("k-", kKilledRecipients);
  {
    Apiserver first(o);
    const int64_t type = PostType(first.Port());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(PostJSON(first.Port(), "/notice/message", NoticeBody(type, to)).status, 200);
    EXPECT_TRUE(WaitUntil(10s, [&] { return fake.TemplateSends() >= static_cast<size_t>(k); }))
        << "the k-th send never came";
    first.Process().Kill();
  }
  // The killed run's lease would run out within 30 seconds; the test lets it go at once.
  Exec("UPDATE job_lease SET expiry = UTC_TIMESTAMP(6)");
  Apiserver again(o);
  EXPECT_TRUE(WaitUntil(20s, [&] {
    return fake.SendsPerRecipient().size() == to.size() &&
           Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent'") ==
               std::to_string(kKilledRecipients);
  })) << "not every recipient was sent to";
  return fake.SendsPerRecipient();
}

void ExpectAtMostOneRepeatASlot(int concurrency) {
  for (int k = 2; k <= 8; ++k) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE("killed at send " + std::to_string(k) + ", try " + std::to_string(i + 1));
      const std::map<std::string, int> sends = SendsAfterAKill(k, concurrency);
      ASSERT_EQ(sends.size(), static_cast<size_t>(kKilledRecipients));
      int repeated = 0;
      for (const auto& [to, n] : sends) {
        EXPECT_LE(n, 2) << to;
        repeated += n > 1 ? 1 : 0;
      }
      // With concurrency 2, for example, two recipients may have got two sends each, but not three
      // recipients.
      EXPECT_LE(repeated, concurrency);
    }
  }
}

}  // namespace support
