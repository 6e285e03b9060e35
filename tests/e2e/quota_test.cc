// The day's quota across instances end to end ([push] quota = "watch"): two instances of the
// real binary on one database against the sandbox with a quota of 500 template sends. The
// 501st send meets errcode 45009: both instances pause (skip lines, the metric) and the
// platform hears at most the calls in flight at that moment; once the quota is reset, a probe
// of quota/get (every 5 seconds) lifts the pause without a restart and the rest is sent. The
// metrics and the console show the quota.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/apiserver.h"
#include "support/browser.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"
#include "support/text.h"

namespace {

using support::Count;
using support::Sample;

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kSchedule = "*/5 * * * * *";
const std::string kUser = "operator";
const std::string kPassword = "quota console pw";

TEST(Quota, A45009PausesBothInstancesUntilTheQuotaIsBack) {
  support::ResetTables();
  support::FakePlatform fake({.args = {"--daily-quota=500"}});
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.consoleUser = kUser;
  o.consolePassword = kPassword;
  o.extraConf = "[push]\ninstant_schedule = \"" + std::string(kSchedule) +
                "\"\nconcurrency = 2\nquota = \"watch\"\nquota_probe = 5\n";
  support::Apiserver one(o), two(o);
  const int64_t type = support::PostType(one.Port());
  auto a = support::PostJSON(one.Port(), "/notice/message",
                             support::NoticeBody(type, support::Recipients("q-", 600)));
  ASSERT_EQ(a.status, 200) << a.body;
  auto stderrs = [&] { return one.Process().Stderr() + two.Process().Stderr(); };

  // 500 accepted, then the quota.
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kSchedule) + 20s, [&] {
    return stderrs().find("errcode 45009") != std::string::npos;
  })) << stderrs();
  // Five activations more: both instances skip, the platform hears no more sends.
  const auto fifth = support::NextActivation(kSchedule) + 4 * 5s;
  std::this_thread::sleep_until(fifth + 2s);
  EXPECT_EQ(fake.DeliveredMessages().size(), 500u);
  const size_t refused = fake.TemplateSends() - 500;
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 2u);
  const std::string err = stderrs();
  EXPECT_EQ(Count(err,
                  "SendInstantMsg: errcode 45009: the platform's quota of template messages "
                  "is used up: template sends pause on every instance until the quota day "
                  "ends ("),
            1u)
      << err;
  for (support::Apiserver* api : {&one, &two}) {
    EXPECT_THAT(api->Process().Stderr(),
                HasSubstr("SendInstantMsg skipped: the platform's quota of template messages is "
                          "used up (since "));
    const std::string metrics = support::Roundtrip(api->OpsPort(), "GET", "/metrics").body;
    EXPECT_GE(Sample(metrics, R"(notice_push_runs_skipped_total{job="instant",reason="quota"})"), 4)
        << metrics;
    EXPECT_EQ(Sample(metrics, "notice_platform_quota_daily_limit"), 500);
    EXPECT_GE(Sample(metrics, "notice_platform_quota_remaining"), 0);
  }
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'pending'"), "100");

  // The console shows the day's quota and the pause.
  const std::string console = "http://127.0.0.1:" + std::to_string(one.OpsPort()) + "/console/";
  auto out =
      support::Browse({{"login", kUser + ":" + kPassword},
                       {"steps",
                        {{{"go", console}},
                         {{"eval",
                           "[document.querySelector('[data-quota-limit]').dataset.quotaLimit, "
                           "document.querySelector('[data-paused-since]') !== null, "
                           "document.getElementById('quota').textContent]"}}}}});
  ASSERT_EQ(out["results"][0], 200) << out;
  EXPECT_EQ(out["results"][1][0], "500");
  EXPECT_EQ(out["results"][1][1], true);
  EXPECT_THAT(out["results"][1][2].get<std::string>(), HasSubstr("Paused since"));

  // The operator resets the quota: within two activations a probe finds it back, and the rest
  // goes out, without a restart.
  fake.SetLimits(R"({"used":0})");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kSchedule) + 5s + 4s,
                                 [&] { return fake.DeliveredMessages().size() >= 600; }))
      << fake.DeliveredMessages().size() << "\n"
      << stderrs();
  EXPECT_THAT(stderrs(), HasSubstr(": the platform shows quota again ("));
  EXPECT_EQ(fake.DeliveredPerRecipient().size(), 600u);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent'"), "600");
  EXPECT_EQ(support::Scalar("SELECT paused_at IS NULL FROM platform_quota"), "1");
}

}  // namespace
