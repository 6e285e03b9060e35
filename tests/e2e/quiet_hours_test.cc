// Quiet hours end to end: the real binary, the real database and the platform stand-in, on the
// real clock. The quiet hours are the current minute of local time; the instant and delay jobs
// run every 10 seconds (never at second 0, where the quiet hours end), so that both come due
// inside them and are held, and run once when they end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// t's local time as HH:MM.
std::string LocalHHMM(system_clock::time_point t) {
  time_t secs = system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[8];
  strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// Posts a notice type of remindType and a notice of it to one recipient.
void PostNotice(support::Apiserver& api, int remindType, const std::string& to) {
  const int64_t type = support::PostType(api.Port(), remindType, R"(,"push_limit":5)");
  auto notice = support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, {to}));
  ASSERT_EQ(notice.status, 200) << notice.body;
}

TEST(QuietHours, NothingIsSentInThemAndHeldJobsRunOnceWhenTheyEnd) {
  support::ResetTables();
  support::FakePlatform fake;
  // At least 25 seconds of the minute left, for setting up and for activations inside it.
  auto now = system_clock::now();
  if (now - floor<minutes>(now) > 35s) std::this_thread::sleep_until(ceil<minutes>(now) + 1s);
  const auto end = ceil<minutes>(system_clock::now());
  const std::string quiet = LocalHHMM(end - 1min) + "-" + LocalHHMM(end);

  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.extraConf =
      "[push]\ninstant_schedule = \"5/10 * * * * *\"\n"
      "delay_schedule = \"7/10 * * * * *\"\nquiet_hours = \"" +
      quiet + "\"\n";
  support::Apiserver api(o);
  PostNotice(api, 1, "instant-1");
  PostNotice(api, 2, "delay-1");

  // While they last nothing goes out, and each job says why at its activations.
  ASSERT_FALSE(support::WaitUntil(end - 1s, [&] {
    return !fake.Requests(support::kTemplateSendPath).empty();
  })) << api.Process().Stderr();
  const std::string err = api.Process().Stderr();
  EXPECT_THAT(err, HasSubstr("SendInstantMsg skipped: quiet hours (" + quiet +
                             "): nothing is sent; what is due stays due, and the job runs when "
                             "they end\n"));
  EXPECT_THAT(err, HasSubstr("SendDelayMsg skipped: quiet hours (" + quiet + ")"));

  // When they end, each held job runs once at once: both notices within a few seconds, before
  // the jobs' own next activations (second 5 and 7).
  auto runs = [&](const std::string& first) {
    const std::string out = api.Process().Stdout();
    size_t n = 0;
    for (size_t at = out.find(first); at != std::string::npos; at = out.find(first, at + 1)) ++n;
    return n;
  };
  const size_t instantRuns = runs("send instant msg\n"), delayRuns = runs("send delay msg\n");
  ASSERT_TRUE(support::WaitUntil(end + 4s, [&] { return fake.SendsPerRecipient().size() == 2; }))
      << api.Process().Stdout() << api.Process().Stderr();
  std::this_thread::sleep_until(end + 4s);
  EXPECT_EQ(runs("send instant msg\n"), instantRuns + 1);
  EXPECT_EQ(runs("send delay msg\n"), delayRuns + 1);
  // And then only on their schedules: the instant notice is not due for two hours, the delay
  // notice not before tomorrow.
  std::this_thread::sleep_until(end + 20s);
  auto sent = fake.SendsPerRecipient();
  EXPECT_EQ(sent["instant-1"], 1);
  EXPECT_EQ(sent["delay-1"], 1);
  EXPECT_EQ(sent.size(), 2u);

  std::string metrics = support::Roundtrip(api.OpsPort(), "GET", "/metrics").body;
  EXPECT_THAT(metrics, ::testing::ContainsRegex(
                           "notice_push_runs_skipped_total\\{job=\"instant\",reason=\"quiet_"
                           "hours\"\\} [1-9]"));
  EXPECT_THAT(metrics, HasSubstr("notice_push_runs_skipped_total{job=\"period\",reason=\"quiet_"
                                 "hours\"} 0\n"));
}

}  // namespace
